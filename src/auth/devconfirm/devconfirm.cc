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
#include <vector>

#include <fmt/format.h>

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

}  // namespace

void Authenticator::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(out_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to ask; the read decides
    text.remove_prefix(static_cast<size_t>(n));
  }
}

base::Result<std::string> Authenticator::readLine(const base::Context& ctx) {
  // The wake pipe turns the end of ctx into something poll() sees, so a
  // prompt that ends leaves no reader behind to eat the next answer.
  Pipe wake;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::ErrnoError("wake pipe", errno);
  wake.r = fds[0];
  wake.w = fds[1];
  auto reg = ctx.OnDone([w = wake.w] { [[maybe_unused]] auto n = ::write(w, "x", 1); });

  std::string line;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    struct pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake.r, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", errno);
    }
    if (p[1].revents != 0) continue;  // ctx ended; reported at the loop's top
    if (p[0].revents == 0) continue;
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
    }
  }
}

base::Result<Assertion> Authenticator::Prompt(const base::Context& ctx, const PromptRequest& req) {
  const auto asked = base::Clock::now();
  const std::string question =
      fmt::format("\n--- quorvance approval ---\n{}\n{}\nApprove? [y/N]: ", req.title, req.detail);
  Screen& s = screen();
  Shown me;
  {
    std::lock_guard lock(s.mu);
    if (!s.open.empty()) {
      Shown* below = s.open.back();
      below->stale = true;
      below->preempt();  // a no-op while it does not read
    }
    s.open.push_back(&me);
  }
  // Leaving the screen: the prompt below it, if any, asks again.
  struct Leave {
    Screen& s;
    Shown* me;
    ~Leave() {
      std::lock_guard lock(s.mu);
      const bool top = s.open.back() == me;
      s.open.erase(std::find(s.open.begin(), s.open.end(), me));
      if (!s.open.empty() && !top) {
        // Its end was written below the question on screen.
        s.open.back()->stale = true;
        s.open.back()->preempt();
      }
      s.cv.notify_all();
    }
  } leave{s, &me};
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });

  bool asked_once = false;  // a prompt never shown has no end to name
  auto ended = [&](bool on_screen) {
    if (!asked_once) return;
    if (on_screen) {
      write("  → " + PromptEnd(ctx, asked) + "\n");
    } else {
      write(fmt::format("\n--- quorvance approval ended ---\n{}\n  → {}\n", req.title, PromptEnd(ctx, asked)));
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
        ended(top && shown);
        return base::Fail(ctx.Err());
      }
      if (me.stale) shown = false;
      me.stale = false;
      std::tie(rctx, stop_read) = base::WithCancel(ctx);
      me.preempt = stop_read;
    }
    if (!shown) {
      // What was typed before the question appeared answers nothing.
      discardWaiting(in_fd_);
      write(question);
      shown = asked_once = true;
    }
    auto line = readLine(rctx);
    bool taken;  // another question took the screen
    {
      std::lock_guard lock(s.mu);
      me.preempt = base::CancelFunc();
      taken = me.stale;
    }
    stop_read();
    if (line) {
      std::string answer = base::ToLower(base::TrimSpace(*line));
      if (answer != "y" && answer != "yes") {
        write("  → REFUSED\n");
        return base::Fail(kErrUserDenied);
      }
      write("  → approved once\n");
      Assertion a;
      a.authenticator_kind = std::string(kKindDevConfirm);
      a.credential_id = "dev";
      a.at = base::Now();
      return a;
    }
    if (ctx.Done()) {
      ended(shown && !taken);
      return std::unexpected(line.error());
    }
    // Another question took the screen: this one waits for its turn again.
    if (taken && !line.error().Is(kErrEOF)) continue;
    return std::unexpected(line.error());
  }
}

}  // namespace quorvance::auth::devconfirm
