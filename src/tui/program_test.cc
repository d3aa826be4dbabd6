/*
 * Runs models on pseudo-terminals and checks the messages they receive, the bytes they write and
 * the terminal mode they leave behind. The test plays the user on the master end while Run gets
 * the slave end, usually in a second thread. Recorder stores messages under a mutex and signals a
 * condition variable, so a test can wait for one step to take effect before it starts the next.
 * The signal test uses a child process, since the signal has to kill what it hits.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tui/style.h"

namespace quorvance::tui {
namespace {

using namespace std::chrono_literals;

// O_NOCTTY keeps the pair from becoming the test's controlling terminal. Resizing it therefore
// sends this process no SIGWINCH, and a test that wants one raises it itself.
struct PtyPair {
  int master = -1;
  int slave = -1;
  PtyPair(int cols, int rows) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave, 0);
    Resize(cols, rows);
  }
  ~PtyPair() {
    ::close(slave);
    ::close(master);
  }
  void Resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master, TIOCSWINSZ, &ws);
  }
  void Write(std::string_view s) const { ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads the other end until `want` shows up or the deadline passes.
  std::string ReadUntil(std::string& seen, std::string_view want) const {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // `seen` keeps what earlier calls read, so text that has already arrived counts as found. The
    // short poll lets the deadline be checked; when it passes there is no failure here, and the
    // caller's own expectation reports it.
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) seen.append(buf, static_cast<size_t>(n));
      }
    }
    return seen;
  }
};

// Records every message it sees; quits on enter.
class Recorder : public Model {
 public:
  Cmd Start() override { return Cmd::After(1ms, timer); }
  Cmd Update(const Msg& m) override {
    std::lock_guard lock(mu);
    if (const Key* k = AsKey(m)) {
      seen.push_back("key:" + k->name);
      // Quit and clipboard travel in one command, to check that the text is still written when the
      // same update ends the run. "tok" is "dG9r" in base64, which the test looks for in the
      // output.
      if (k->name == "enter") return Cmd::Quit() += Cmd::Clipboard("tok");
    } else if (const auto* w = std::get_if<WindowSize>(&m)) {
      seen.push_back("size:" + std::to_string(w->width) + "x" + std::to_string(w->height));
    } else if (const auto* t = std::get_if<Tick>(&m)) {
      if (t->id == timer) seen.push_back("tick");
    } else if (const auto* c = std::get_if<Custom>(&m)) {
      seen.push_back("custom:" + std::any_cast<std::string>(c->value));
    }
    cv.notify_all();
    return {};
  }
  std::string View() const override { return quit_view; }
  bool WaitFor(const std::string& what) {
    std::unique_lock lock(mu);
    // Searches the whole history, so a message that came in before this call is found at once
    // instead of being waited for.
    return cv.wait_for(lock, 30s, [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  }
  uint64_t timer = NextTimerId();
  std::string quit_view = "frame";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // guarded by mu
};

TEST(Program, RunsAModelOnATerminalAndGivesItBack) {
  SetColorEnabled(false);
  PtyPair pty(120, 40);
  Recorder m;
  auto inbox = std::make_shared<Inbox>();
  base::Status st;
  std::thread runner([&] { st = tui::Run(m, Options{pty.slave, pty.slave, inbox}); });
  std::string out;

  // Messages are handled only after Run has entered raw mode, so once the size is seen the mode
  // check below cannot come too early.
  ASSERT_TRUE(m.WaitFor("size:120x40"));
  ASSERT_TRUE(m.WaitFor("tick"));
  termios raw{};
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  // Ctrl+C is a key in raw mode, and a lone ESC is Escape once nothing follows.
  pty.Write("\x03\x1b");
  ASSERT_TRUE(m.WaitFor("key:esc"));
  // The new size has to be set before the signal, because the loop reads it on waking. The handler
  // runs in this thread, and the byte it writes to the pipe wakes the runner's poll.
  pty.Resize(20, 5);
  ::raise(SIGWINCH);
  ASSERT_TRUE(m.WaitFor("size:20x5"));
  inbox->Send(std::string("hello"));
  ASSERT_TRUE(m.WaitFor("custom:hello"));
  pty.Write("\r");
  runner.join();
  ASSERT_TRUE(st) << st.error().message();

  out = pty.ReadUntil(out, "\x1b[?25h");
  EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(out.find("\x1b]52;c;dG9r\a"), std::string::npos);
  // Ordinary frames of this one-line view stop after the erase escape; the line break behind it
  // comes from the final draw.
  EXPECT_NE(out.find("frame\x1b[K\r\n"), std::string::npos);  // the last frame stays
  EXPECT_NE(out.find("\x1b[?2004l\x1b[?25h"), std::string::npos);
  {
    std::lock_guard lock(m.mu);
    EXPECT_NE(std::find(m.seen.begin(), m.seen.end(), "key:ctrl+c"), m.seen.end());
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
}

// Counts what it is given and how often it is drawn.
class Counter : public Model {
 public:
  Cmd Update(const Msg& m) override {
    if (const Key* k = AsKey(m)) bytes += k->runes.size();
    return bytes >= kWant ? Cmd::Quit() : Cmd{};
  }
  std::string View() const override {
    views++;
    return std::to_string(bytes);
  }
  static constexpr size_t kWant = 1 << 20;
  size_t bytes = 0;
  mutable std::atomic<int> views{0};
};

TEST(Program, AMebibyteTypedAtOnceIsDrawnPerReadNotPerCharacter) {
  PtyPair pty(80, 24);
  Counter m;
  base::Status st;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    st = tui::Run(m, Options{pty.slave, pty.slave, nullptr});
    done = true;
  });
  std::thread typist([&] {
    // Typed before the program has made its terminal raw, the bytes would
    // meet the line discipline's canonical buffer, which keeps 4 KiB of a
    // line and drops the rest: the program would wait for good.
    while (!done) {
      termios t{};
      if (::tcgetattr(pty.slave, &t) == 0 && !(t.c_lflag & ICANON)) break;
      ::usleep(1000);
    }
    std::string mib(Counter::kWant, 'x');
    std::string_view rest = mib;
    while (!rest.empty() && !done) {
      pollfd p{pty.master, POLLOUT, 0};
      // The timeout lets the thread notice `done` if the run ends early, instead of blocking on a
      // terminal that nobody reads.
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::write(pty.master, rest.data(), std::min<size_t>(rest.size(), 4096));
      if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  // Drain the frames so the program never waits on its output.
  char buf[4096];
  while (!done) {
    pollfd p{pty.master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) (void)::read(pty.master, buf, sizeof buf);
  }
  typist.join();
  runner.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(m.bytes, Counter::kWant);
  // At up to 4096 bytes a write, 1048576 bytes take at least 256 writes. A limit of 2000 leaves
  // room for shorter reads and is still far below one frame per character.
  EXPECT_LT(m.views.load(), 2000) << "one frame per read of input, not per character";
}

TEST(Program, InputThatEndsFailsTheRun) {
  PtyPair pty(80, 24);
  Recorder m;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // With its write end closed, the empty pipe reports end of file on the first read. It is not a
  // terminal either, so raw mode is skipped and the failure comes from the read.
  auto st = tui::Run(m, Options{fds[0], pty.slave, nullptr});
  ::close(fds[0]);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kInputClosed));
}

TEST(Program, ASignalThatEndsTheProgramRestoresTheTerminal) {
  PtyPair pty(80, 24);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Recorder m;
    // _exit skips exit handlers and the test framework's own shutdown in the child. Either exit
    // code would fail the WIFSIGNALED check in the parent.
    auto st = tui::Run(m, Options{pty.slave, pty.slave, nullptr});
    ::_exit(st ? 0 : 3);
  }
  std::string out;
  // The first frame is written after raw mode and its signal handlers are in place, so SIGTERM
  // cannot arrive before them.
  pty.ReadUntil(out, "frame");
  ASSERT_NE(out.find("frame"), std::string::npos);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  termios after{};
  // The parent's own slave descriptor keeps the terminal open after the child dies, so its
  // settings can still be read.
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
  pty.ReadUntil(out, "\x1b[?25h");
  EXPECT_NE(out.find("\x1b[?2004l\x1b[?25h"), std::string::npos);
}

}  // namespace
}  // namespace quorvance::tui
