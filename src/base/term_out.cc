/*
 * Writes to a descriptor in pieces, taking only what a terminal, pipe or socket has room for. The
 * constructor picks the route once: a reopened non-blocking descriptor in own_, socket sends, or
 * the caller's fd, polled first unless it is a regular file. WriteSome tries that route, and
 * WriteAll repeats it, waiting for room in between.
 */
#include "base/term_out.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvance::base {

NonBlockingOut::NonBlockingOut(int fd) : fd_(fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    socket_ = true;
    return;
  }
  if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) return;
  if (S_ISCHR(st.st_mode) && !::isatty(fd)) return;  // /dev/null and the like never stall
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  int nb = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Not an error: own_ stays -1 and WriteSome polls fd_ before each write instead.
  if (nb < 0) return;
  // The same file, not another one put at the name meanwhile.
  struct stat got {};
  if (::fstat(nb, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino || got.st_rdev != st.st_rdev) {
    ::close(nb);
    return;
  }
  own_ = nb;
}

NonBlockingOut::~NonBlockingOut() {
  if (own_ >= 0) ::close(own_);
}

ssize_t NonBlockingOut::WriteSome(std::string_view s) {
  if (s.empty()) return 0;
  for (;;) {
    ssize_t n;
    if (own_ >= 0) {
      n = ::write(own_, s.data(), s.size());
    } else if (socket_) {
      // MSG_NOSIGNAL turns a closed peer into EPIPE, so -1 here, rather than a SIGPIPE.
      n = ::send(fd_, s.data(), s.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      // Without a description of its own a terminal or pipe is written only
      // while it has room, and no more than a pipe takes in one go.
      struct pollfd p {fd_, POLLOUT, 0};
      if (struct stat st {}; ::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
        int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & POLLOUT) == 0) return (p.revents & (POLLERR | POLLNVAL)) ? -1 : 0;
        s = s.substr(0, std::min<size_t>(s.size(), PIPE_BUF));
      }
      n = ::write(fd_, s.data(), s.size());
    }
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool NonBlockingOut::WriteAll(std::string_view s, std::chrono::steady_clock::time_point until, int wake_fd) {
  while (!s.empty()) {
    ssize_t n = WriteSome(s);
    if (n < 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
    if (s.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    // Checked after a write attempt, so a deadline already past still gets one try.
    if (now >= until) return false;
    // The cast truncates: with 0.4 ms left it gives 0, and the added 1 keeps poll from spinning.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    struct pollfd p[2] = {{PollFd(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    // A hangup or error on wake_fd also ends the wait.
    if (wake_fd >= 0 && p[1].revents != 0) return false;
  }
  return true;
}

}  // namespace quorvance::base
