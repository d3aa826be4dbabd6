#include "auth/devconfirm/devconfirm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

base::Result<Assertion> Authenticator::Prompt(const base::Context& ctx, const PromptRequest& req) {
  write(fmt::format("\n--- quorvance approval ---\n{}\n{}\nApprove? [y/N]: ", req.title, req.detail));
  auto line = readLine(ctx);
  if (!line) {
    if (ctx.Done() && (line.error().Is(base::kCanceled) || line.error().Is(base::kDeadlineExceeded))) {
      write("  → timed out\n");
    }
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
