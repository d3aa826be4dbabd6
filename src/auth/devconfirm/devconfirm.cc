#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace quorvance::auth::devconfirm {

namespace {

// One prompt on screen at a time: an answer belongs to the question just
// above it, never to another prompt that happens to be open beside it. The
// terminal is the process's, so the turn is too.
struct Screen {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;  // guarded by mu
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
  // Wait for the screen. A prompt whose ctx ends before its turn was never
  // shown, so it has no end to name.
  Screen& s = screen();
  {
    auto wake = ctx.OnDone([&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return !s.busy || ctx.Done(); });
    if (ctx.Done()) return base::Fail(ctx.Err());
    s.busy = true;
  }
  struct Release {
    Screen& s;
    ~Release() {
      {
        std::lock_guard lock(s.mu);
        s.busy = false;
      }
      s.cv.notify_all();
    }
  } release{s};

  discardWaiting(in_fd_);
  const auto asked = base::Clock::now();
  write(fmt::format("\n--- quorvance approval ---\n{}\n{}\nApprove? [y/N]: ", req.title, req.detail));
  auto line = readLine(ctx);
  if (!line) {
    if (ctx.Done()) write("  → " + PromptEnd(ctx, asked) + "\n");
    return std::unexpected(line.error());
  }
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

}  // namespace quorvance::auth::devconfirm
