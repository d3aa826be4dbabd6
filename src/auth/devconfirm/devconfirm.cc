#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <signal.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace quorvance::auth::devconfirm {

namespace {

// The prompts open at once, in the order they were shown. The last one's
// question is the one on screen and the only one that reads answers: a
// prompt asked later takes the screen from it, and gives it back (asking
// its question again) when it ends. The terminal is the process's, so the
// list is too.
struct Shown {
  base::CancelFunc preempt;  // ends the read in progress; empty while not reading
  bool stale = false;        // another question was written below this one
};

struct Screen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Shown*> open;  // guarded by mu; back() is on screen
};

Screen& screen() {
  static Screen s;
  return s;
}

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

bool readable(int fd) {
  struct pollfd p {fd, POLLIN, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Throws away what was typed before the question is shown: a "y" meant for
// a prompt that has already ended must not approve the next one. A terminal
// drops its queued input; a pipe or file is read off up to a bound (a writer
// that never stops cannot hold the prompt).
void discardWaiting(int fd) {
  if (::isatty(fd)) {
    // A daemon in the background of its own terminal leaves the input alone:
    // it is the foreground job's, and the flush would stop the daemon
    // (SIGTTOU). Another terminal (not the controlling one) is ours.
    const pid_t fg = ::tcgetpgrp(fd);
    if (fg < 0 || fg == ::getpgrp()) (void)::tcflush(fd, TCIFLUSH);
    return;
  }
  char buf[512];
  for (size_t dropped = 0; dropped < (1u << 20) && readable(fd);) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input or an error: the read of the answer reports it
    dropped += static_cast<size_t>(n);
  }
}

// The prompt's texts as the terminal shows them: the title on one line,
// the detail on the lines it breaks itself into, each cut clearly past a
// bound.
constexpr size_t kMaxShownLine = 2000;

std::string shownLines(std::string_view text) {
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    if (!out.empty()) out += '\n';
    out += base::TerminalText(line, kMaxShownLine);
  }
  return out;
}

// Why the terminal cannot be asked, or nothing. A terminal the daemon is in
// the background of is the foreground job's: reading it would take that
// job's input (or stop the daemon), so it is never read. Another terminal
// (not the controlling one) and a pipe are read.
std::optional<std::string> cannotAsk(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_WRONLY) return "the daemon has no input to read an answer from";
  if (!::isatty(fd)) return std::nullopt;
  const pid_t fg = ::tcgetpgrp(fd);
  if (fg >= 0 && fg != ::getpgrp()) {
    return "the daemon runs in the background of its terminal and does not read it (bring it to the foreground "
           "with `fg` to answer here)";
  }
  return std::nullopt;
}

// Blocks SIGTTIN and SIGTTOU on the calling thread while it lives: a read or
// a flush of the terminal from the background then fails rather than
// stopping the whole daemon.
struct NoJobStops {
  sigset_t old;
  NoJobStops() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTIN);
    sigaddset(&set, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &set, &old);
  }
  ~NoJobStops() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// A pipe that turns the end of a context into something poll() sees.
struct Waker {
  Pipe pipe;
  std::optional<base::Context::Registration> reg;
  explicit Waker(const base::Context& ctx) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipe.r = fds[0];
    pipe.w = fds[1];
    reg.emplace(ctx.OnDone([w = pipe.w] { [[maybe_unused]] auto n = ::write(w, "x", 1); }));
  }
  bool ok() const { return pipe.r >= 0; }
};

// The place a prompt holds on the screen, from its question to its end
// line. Leaving it, the prompt below it (if any) asks again.
class Slot {
 public:
  Slot() : me_(std::make_shared<Shown>()) {
    Screen& s = screen();
    std::lock_guard lock(s.mu);
    if (!s.open.empty()) {
      Shown* below = s.open.back();
      below->stale = true;
      below->preempt();  // a no-op while it does not read
    }
    s.open.push_back(me_.get());
  }
  ~Slot() {
    Screen& s = screen();
    std::lock_guard lock(s.mu);
    const bool top = s.open.back() == me_.get();
    s.open.erase(std::find(s.open.begin(), s.open.end(), me_.get()));
    if (!s.open.empty() && !top) {
      // Its end was written below the question on screen.
      s.open.back()->stale = true;
      s.open.back()->preempt();
    }
    s.cv.notify_all();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Shown& me() { return *me_; }

 private:
  std::shared_ptr<Shown> me_;
};

// Writes an end line: under the question when it is still the last thing
// on screen, else as a block of its own that names the prompt.
void writeEnd(base::NonBlockingOut& out, bool on_screen, const std::string& title, const std::string& who,
              const std::string& end) {
  const std::string text = on_screen ? "  → " + end + "\n"
                                     : fmt::format("\n--- quorvance approval ended ---\n{}\n{}\n  → {}\n", title, who, end);
  // The decision does not wait on a terminal that takes nothing (its output
  // stopped): the line is then lost.
  (void)out.WriteAll(text, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

// An approval typed at the terminal keeps its place on screen (and the log
// held back) until the decision it led to is told: "y" is an answer, not
// yet an approval, which the broker may still refuse.
class Told final : public Outcome {
 public:
  Told(std::unique_ptr<Slot> slot, std::shared_ptr<base::NonBlockingOut> out, std::string title, std::string who)
      : slot_(std::move(slot)), out_(std::move(out)), title_(std::move(title)), who_(std::move(who)) {}
  // Untold, the answer is what happened.
  ~Told() override { Tell("approved once"); }
  void Tell(std::string_view end) override {
    std::lock_guard once(mu_);
    if (!slot_) return;
    {
      // Held while writing, so no question is drawn between the look and
      // the line (the line would read as its end).
      Screen& s = screen();
      std::lock_guard lock(s.mu);
      writeEnd(*out_, !slot_->me().stale, title_, who_, base::TerminalText(end, kMaxShownLine));
    }
    slot_.reset();
    hold_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<Slot> slot_;  // guarded by mu_; empty once told
  std::optional<base::TerminalLogHold> hold_{std::in_place};
  std::shared_ptr<base::NonBlockingOut> out_;
  const std::string title_;
  const std::string who_;
};

}  // namespace

bool Authenticator::show(std::string_view text, int wake_fd) {
  return out_->WriteAll(text, std::chrono::steady_clock::time_point::max(), wake_fd);
}

void Authenticator::say(std::string_view text) {
  // The decision does not wait on a terminal that takes nothing (its output
  // stopped): the line is then lost.
  (void)out_->WriteAll(text, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

base::Status Authenticator::settle(const base::Context& ctx, int wake_fd) {
  const auto until = base::Clock::now() + settle_;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    const auto now = base::Clock::now();
    if (now >= until) break;
    if (auto why = cannotAsk(in_fd_)) return base::Fail(base::Error(*why, kErrCannotAsk));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", errno);
    }
    if (p[1].revents != 0 || p[0].revents == 0) continue;
    // Read off and thrown away; the end of input ends the prompt now.
    char buf[512];
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n == 0) return base::Fail(kErrEOF);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return base::Fail(base::ErrnoText(errno));
  }
  // A terminal also holds a line begun in the settling time and not yet
  // ended (line mode): that goes too.
  if (::isatty(in_fd_)) (void)::tcflush(in_fd_, TCIFLUSH);
  return base::Ok();
}

base::Result<std::string> Authenticator::readLine(const base::Context& ctx, int wake_fd) {
  std::string line;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto why = cannotAsk(in_fd_)) return base::Fail(base::Error(*why, kErrCannotAsk));
    struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", errno);
    }
    if (p[1].revents != 0) continue;  // ctx ended; reported at the loop's top
    if (p[0].revents == 0) continue;
    // The terminal may have become another job's since the look above.
    if (auto why = cannotAsk(in_fd_)) return base::Fail(base::Error(*why, kErrCannotAsk));
    // One byte at a time, and only while bytes are waiting, so the read never
    // blocks past the end of ctx.
    while (readable(in_fd_)) {
      char c;
      ssize_t n = ::read(in_fd_, &c, 1);
      if (n == 0) return base::Fail(kErrEOF);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) break;
        return base::Fail(base::ErrnoText(errno));
      }
      line.push_back(c);
      if (c == '\n') return line;
      // A line longer than any answer is no answer; the rest is read off.
      if (line.size() > 256) line.erase(0, line.size() - 256);
    }
  }
}

base::Result<Assertion> Authenticator::Prompt(const base::Context& ctx, const PromptRequest& req) {
  const auto asked = base::Clock::now();
  NoJobStops no_job_stops;
  const std::string title = base::TerminalText(req.title, kMaxShownLine);
  const std::string detail = shownLines(req.detail);
  const std::string body = fmt::format("\n--- quorvance approval ---\n{}\n{}\n", title, detail);
  constexpr std::string_view kAsk = "Approve? [y/N]: ";
  // What names the program and its process: the detail's first line.
  const std::string who = detail.substr(0, detail.find('\n'));
  // A question that cannot be read is refused before it takes the screen.
  if (auto why = cannotAsk(in_fd_)) {
    say(body + "  → refused: " + *why + "\n");
    return base::Fail(base::Error(*why, kErrCannotAsk));
  }
  // Log lines wait while the question is on the terminal: none lands
  // inside it.
  base::TerminalLogHold hold_log;
  Screen& s = screen();
  auto slot = std::make_unique<Slot>();
  Shown& me = slot->me();
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });

  bool asked_once = false;  // a prompt never shown has no end to name
  auto ended = [&](bool on_screen, const std::string& end) {
    if (!asked_once) return;
    if (on_screen) {
      say("  → " + end + "\n");
    } else {
      say(fmt::format("\n--- quorvance approval ended ---\n{}\n{}\n  → {}\n", title, who, end));
    }
  };
  bool shown = false;  // this question is the last thing written
  for (;;) {
    base::Context rctx = ctx;
    base::CancelFunc stop_read;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.open.back() == &me || ctx.Done(); });
      if (ctx.Done()) {
        const bool top = s.open.back() == &me && !me.stale;
        lock.unlock();
        ended(top && shown, PromptEnd(ctx, asked));
        return base::Fail(ctx.Err());
      }
      if (me.stale) shown = false;
      me.stale = false;
      std::tie(rctx, stop_read) = base::WithCancel(ctx);
      me.preempt = stop_read;
    }
    Waker waker(rctx);
    base::Result<std::string> line = base::Fail("cannot watch the end of the prompt");
    if (waker.ok()) {
      if (!shown) {
        // What was typed before the question appeared answers nothing, and
        // nor does what comes while it settles: the operator was reading
        // what was on screen before.
        discardWaiting(in_fd_);
        shown = asked_once = true;
        if (!show(body, waker.pipe.r)) {
          line = base::Fail(rctx.Done() ? rctx.Err() : base::Error("cannot write the question to the terminal"));
        } else if (auto st = settle(rctx, waker.pipe.r); !st) {
          line = base::Fail(st.error());
        } else if (!show(kAsk, waker.pipe.r)) {
          line = base::Fail(rctx.Done() ? rctx.Err() : base::Error("cannot write the question to the terminal"));
        } else {
          line = readLine(rctx, waker.pipe.r);
        }
      } else {
        line = readLine(rctx, waker.pipe.r);
      }
    }
    bool taken;  // another question took the screen
    {
      std::lock_guard lock(s.mu);
      me.preempt = base::CancelFunc();
      taken = me.stale;
    }
    // The read's context ended with nobody taking the screen: the prompt's
    // own context ended. At its deadline the two fire apart, the read's at
    // times first, so the prompt's end is waited for, then named as its own
    // (never "refused: context deadline exceeded").
    const bool prompt_ending = !line && !taken && rctx.Done();
    stop_read();
    if (prompt_ending) (void)ctx.WaitFor(std::chrono::seconds(1));
    if (line) {
      std::string answer = base::ToLower(base::TrimSpace(*line));
      if (answer != "y" && answer != "yes") {
        say("  → REFUSED\n");
        return base::Fail(kErrUserDenied);
      }
      // The end line waits for the decision the approval comes to.
      Assertion a;
      a.authenticator_kind = std::string(kKindDevConfirm);
      a.credential_id = "dev";
      a.at = base::Now();
      a.outcome = std::make_shared<Told>(std::move(slot), out_, title, who);
      return a;
    }
    if (ctx.Done()) {
      ended(shown && !taken, PromptEnd(ctx, asked));
      return std::unexpected(line.error());
    }
    // Another question took the screen: this one waits for its turn again.
    if (taken && !line.error().Is(kErrEOF) && !line.error().Is(kErrCannotAsk)) continue;
    if (line.error().Is(kErrEOF)) {
      ended(shown && !taken, "refused: the daemon's input has ended (nothing can answer here)");
    } else {
      ended(shown && !taken, "refused: " + line.error().message());
    }
    return std::unexpected(line.error());
  }
}

}  // namespace quorvance::auth::devconfirm
