#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace quorvance::auth::devconfirm {

namespace {

// Serialises reads of the answer stream between prompts open at once, so a
// reader never blocks in read() on bytes another prompt has taken.
std::mutex& readMu() {
  static std::mutex mu;
  return mu;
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
    std::lock_guard lock(readMu());
    // One byte at a time, and only while bytes are waiting: the rest of the
    // stream stays for the next prompt.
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

namespace {

// How a prompt that got no answer ended: its bound run out ("no answer
// within 300 s"), or the cause it was withdrawn for ("session ended").
std::string endOf(const base::Context& ctx, base::Clock::time_point asked) {
  const base::Error cause = ctx.Cause();
  if (cause.Is(base::kDeadlineExceeded)) {
    if (auto d = ctx.Deadline()) {
      // The bound was set just before the prompt was asked: rounded up.
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*d - asked).count();
      if (us > 1'000'000) return fmt::format("no answer within {} s", (us + 999'999) / 1'000'000);
      return fmt::format("no answer within {} ms", (us + 999) / 1000);
    }
    return "no answer in time";
  }
  if (cause.Is(base::kCanceled)) return "withdrawn";
  std::string_view why = cause.message();
  if (why.starts_with("quorvance: ")) why.remove_prefix(11);
  return std::string(why);
}

}  // namespace

base::Result<Assertion> Authenticator::Prompt(const base::Context& ctx, const PromptRequest& req) {
  const auto asked = base::Clock::now();
  write(fmt::format("\n--- quorvance approval ---\n{}\n{}\nApprove? [y/N]: ", req.title, req.detail));
  auto line = readLine(ctx);
  if (!line) {
    if (ctx.Done()) write("  → " + endOf(ctx, asked) + "\n");
    return std::unexpected(line.error());
  }
  std::string answer = base::ToLower(base::TrimSpace(*line));
  if (answer != "y" && answer != "yes") return base::Fail(kErrUserDenied);
  Assertion a;
  a.authenticator_kind = std::string(kKindDevConfirm);
  a.credential_id = "dev";
  a.at = base::Now();
  return a;
}

}  // namespace quorvance::auth::devconfirm
