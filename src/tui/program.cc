/*
 * Drives a model on a terminal: one loop waits in poll for input, resizes, inbox messages or the
 * next timer, turns them into messages for Update and then draws one frame. Escapes, clipboard
 * text and frames collect in one output string that is written just before the wait. Signal
 * handlers cannot reach the loop's locals, so what they need to give the terminal back lives in
 * globals, and a resize is announced through a pipe.
 */
#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tui/keys.h"
#include "tui/render.h"
#include "tui/style.h"

namespace quorvance::tui {

namespace {

// State the signal and exit paths need to give the terminal back; written
// before g_raw_active is set and read only while it is.
volatile sig_atomic_t g_raw_active = 0;
int g_raw_fd = -1;
int g_raw_out = -1;
termios g_raw_saved{};
char g_raw_leave[64];
size_t g_raw_leave_len = 0;

constexpr std::array<int, 4> kEndSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
std::array<struct sigaction, kEndSignals.size()> g_old_actions{};
std::array<bool, kEndSignals.size()> g_installed{};

void restoreTerminalNow() {
  if (!g_raw_active) return;
  g_raw_active = 0;
  ::tcsetattr(g_raw_fd, TCSANOW, &g_raw_saved);
  if (g_raw_leave_len > 0) {
    ssize_t ignored = ::write(g_raw_out, g_raw_leave, g_raw_leave_len);
    (void)ignored;
  }
}

// The old action has to be back in place before the raise; otherwise the signal would enter this
// handler again instead of ending the process, and the parent would not see a death by that
// signal.
void onEndSignal(int sig) {
  int saved_errno = errno;
  restoreTerminalNow();
  for (size_t i = 0; i < kEndSignals.size(); i++) {
    if (kEndSignals[i] == sig && g_installed[i]) {
      ::sigaction(sig, &g_old_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
  // Delivered again, with the old disposition, once this handler returns.
  ::raise(sig);
  errno = saved_errno;
}

void onExit() { restoreTerminalNow(); }

int g_winch_pipe[2] = {-1, -1};

// Leaves the real work to the loop, which poll wakes when the byte arrives. The pipe is
// non-blocking, so a full one cannot stall the handler, and the bytes already in it wake the loop
// anyway.
void onWinch(int) {
  int saved_errno = errno;
  char b = 'w';
  ssize_t ignored = ::write(g_winch_pipe[1], &b, 1);
  (void)ignored;
  errno = saved_errno;
}

base::Status makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("pipe", errno);
  return base::Ok();
}

void drainFd(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      return base::ErrnoError("write output", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

constexpr std::string_view kEnterSeq = "\x1b[?25l\x1b[?2004h";
constexpr std::string_view kLeaveSeq = "\x1b[?2004l\x1b[?25h";

}  // namespace

// On failure the outputs keep their old values, so Run goes on with the last size it knew. Zero
// columns counts as failure.
bool TerminalSize(int fd, int* width, int* height) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return false;
  *width = ws.ws_col;
  *height = ws.ws_row;
  return true;
}

// Does nothing and returns Ok when in_fd is not a terminal, which lets Run read from a pipe. A
// second object fails while another is active, because the globals describe a single terminal.
base::Status RawMode::Enter(int in_fd, int out_fd, std::string leave) {
  if (active_ || !::isatty(in_fd)) return base::Ok();
  if (g_raw_active) return base::Fail("raw mode: already active");
  termios t{};
  if (::tcgetattr(in_fd, &t) != 0) return base::ErrnoError("raw mode: tcgetattr", errno);
  saved_ = t;
  fd_ = in_fd;
  g_raw_fd = in_fd;
  g_raw_out = out_fd;
  g_raw_saved = t;
  g_raw_leave_len = std::min(leave.size(), sizeof g_raw_leave);
  std::memcpy(g_raw_leave, leave.data(), g_raw_leave_len);
  static bool at_exit = (std::atexit(onExit), true);
  (void)at_exit;
  for (size_t i = 0; i < kEndSignals.size(); i++) {
    struct sigaction old{};
    ::sigaction(kEndSignals[i], nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // an ignored signal ends nothing
    struct sigaction sa{};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(kEndSignals[i], &sa, &g_old_actions[i]) == 0) g_installed[i] = true;
  }
  // With ICRNL off, Enter arrives as "\r", and with ISIG off, Ctrl+C arrives as byte 0x03 instead
  // of raising SIGINT. With OPOST off, "\n" no longer returns to the first column, so output has
  // to write "\r\n".
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // Set before tcsetattr, so a signal that lands between the two still restores the terminal; at
  // worst it reapplies the mode already in force.
  g_raw_active = 1;
  active_ = true;
  if (::tcsetattr(in_fd, TCSANOW, &t) != 0) {
    int err = errno;
    Restore();
    return base::ErrnoError("raw mode: tcsetattr", err);
  }
  return base::Ok();
}

void RawMode::Restore() {
  if (!active_) return;
  active_ = false;
  g_raw_active = 0;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  for (size_t i = 0; i < kEndSignals.size(); i++) {
    if (g_installed[i]) ::sigaction(kEndSignals[i], &g_old_actions[i], nullptr);
    g_installed[i] = false;
  }
}

Inbox::Inbox() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Inbox::~Inbox() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

void Inbox::Send(std::any value) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(value));
  }
  char b = 'm';
  ssize_t ignored = ::write(fds_[1], &b, 1);  // a full pipe already wakes the loop
  (void)ignored;
}

std::deque<std::any> Inbox::Drain() {
  // The pipe is emptied before the queue is taken. In the other order, a Send between the two
  // steps would lose its wake-up byte while its value stayed queued, and the loop could sleep on
  // it. This way the worst case is a wake-up that finds nothing.
  drainFd(fds_[0]);
  std::lock_guard lock(mu_);
  return std::exchange(queue_, {});
}

base::Status Run(Model& model, const Options& opts) {
  if (g_winch_pipe[0] < 0) {
    if (auto st = makePipe(g_winch_pipe); !st) return st;
  }
  struct sigaction winch{}, old_winch{};
  winch.sa_handler = onWinch;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &winch, &old_winch);
  drainFd(g_winch_pipe[0]);

  RawMode raw;
  std::string leave = "\r\n" + std::string(kLeaveSeq);
  if (auto st = raw.Enter(opts.in_fd, opts.out_fd, leave); !st) {
    ::sigaction(SIGWINCH, &old_winch, nullptr);
    return st;
  }
  // Covers the error returns after Enter as well as the normal one. A normal quit puts the leaving
  // escapes into its last output and sets `left`, so they are not written twice.
  struct Cleanup {
    RawMode& raw;
    struct sigaction old_winch;
    int out_fd;
    bool left = false;  // the leaving escapes were written
    ~Cleanup() {
      if (!left) (void)writeAll(out_fd, "\r\n" + std::string(kLeaveSeq));
      raw.Restore();
      ::sigaction(SIGWINCH, &old_winch, nullptr);
    }
  } cleanup{raw, old_winch, opts.out_fd};

  Renderer renderer;
  KeyDecoder decoder;
  int width = 0, height = 0;
  struct Pending {
    uint64_t id;
    TimePoint due;
  };
  std::vector<Pending> timers;
  std::deque<Msg> queue;
  bool quit = false;
  std::string out(kEnterSeq);

  auto apply = [&](Cmd cmd) {
    TimePoint now = Clock::now();
    for (auto& t : cmd.timers) timers.push_back({t.id, now + t.after});
    for (auto& c : cmd.clipboard) out += Osc52(c);
    if (cmd.quit) quit = true;
  };
  auto flush = [&]() -> base::Status {
    auto st = writeAll(opts.out_fd, out);
    out.clear();
    return st;
  };

  if (TerminalSize(opts.out_fd, &width, &height) || TerminalSize(opts.in_fd, &width, &height))
    queue.push_back(WindowSize{width, height});
  apply(model.Start());

  TimePoint last_input = Clock::now();
  std::string buf(64 * 1024, '\0');
  while (true) {
    // Everything queued is applied before a single View. Once an update quits, messages still
    // queued behind it are discarded.
    while (!queue.empty() && !quit) {
      Msg m = std::move(queue.front());
      queue.pop_front();
      apply(model.Update(m));
    }
    if (quit) break;
    out += renderer.Frame(model.View(), width, height);
    if (auto st = flush(); !st) return st;

    TimePoint now = Clock::now();
    std::optional<TimePoint> wake;
    for (auto& t : timers) wake = wake ? std::min(*wake, t.due) : t.due;
    if (decoder.Pending()) {
      TimePoint esc = last_input + kEscWait;
      wake = wake ? std::min(*wake, esc) : esc;
    }
    int timeout = -1;
    if (wake) {
      // Rounds up because 0.4 ms cut to 0 would make the loop spin until the timer is due. An
      // overdue timer gives 0, and a wait beyond a minute is capped at 60000 so it fits an int;
      // waking early just computes the rest of the wait again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    std::array<pollfd, 3> fds{{{opts.in_fd, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}, {-1, POLLIN, 0}}};
    if (opts.inbox) fds[2].fd = opts.inbox->ReadFd();
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    now = Clock::now();

    if (n > 0 && (fds[1].revents & POLLIN)) {
      drainFd(g_winch_pipe[0]);
      if (TerminalSize(opts.out_fd, &width, &height) || TerminalSize(opts.in_fd, &width, &height)) {
        // An unchanged view would otherwise produce no output, although its lines may now need
        // cutting to another width.
        renderer.Invalidate();
        queue.push_back(WindowSize{width, height});
      }
    }
    if (n > 0 && (fds[2].revents & POLLIN)) {
      for (auto& v : opts.inbox->Drain()) queue.push_back(Custom{std::move(v)});
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t r = ::read(opts.in_fd, buf.data(), buf.size());
      if (r == 0 || (r < 0 && errno == EIO)) return base::Fail(kInputClosed);
      if (r < 0 && errno != EINTR && errno != EAGAIN) return base::ErrnoError("read input", errno);
      if (r > 0) {
        last_input = now;
        for (auto& k : decoder.Feed(std::string_view(buf.data(), static_cast<size_t>(r))))
          queue.push_back(std::move(k));
      }
    } else if (decoder.Pending() && now >= last_input + kEscWait) {
      // Reached only when this round brought no input, so an ESC whose remaining bytes have just
      // arrived is decoded as a sequence instead of being flushed as the Escape key.
      for (auto& k : decoder.Flush()) queue.push_back(std::move(k));
    }
    // Timers due now, in the order they fall due.
    std::stable_sort(timers.begin(), timers.end(), [](auto& a, auto& b) { return a.due < b.due; });
    // Timers fire once and are then erased. Those with equal due times keep the order in which
    // they were scheduled.
    size_t fired = 0;
    while (fired < timers.size() && timers[fired].due <= now) {
      queue.push_back(Tick{timers[fired].id, now});
      fired++;
    }
    timers.erase(timers.begin(), timers.begin() + static_cast<long>(fired));
  }
  out += renderer.Final(model.View(), width, height);
  out += kLeaveSeq;
  cleanup.left = true;
  return flush();
}

}  // namespace quorvance::tui
