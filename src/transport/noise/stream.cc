/*
 * Moves bytes over a stream socket, with blocking behaviour built on a non-blocking descriptor:
 * recv and send are tried first, and poll waits when the kernel has no data or no room. Reads,
 * writes and peeks register through enter and leave under mu_, so Close can mark the connection
 * closed at once while the last operation in flight releases the descriptor. ReadFull sits on the
 * abstract RawConn and loops over its short reads.
 */
#include "transport/noise/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace quorvance::transport::noise {

base::Status ReadFull(RawConn& raw, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = raw.Read(buf + got, n - got);
    if (!r) {
      // Where the stream ends decides the error: asked for 4 bytes, an end after 3 gives
      // kErrUnexpectedEOF, an end after 0 gives kErrEOF.
      if (r.error().Is(kErrEOF) && got > 0) return base::Fail(kErrUnexpectedEOF);
      return base::Fail(r.error());
    }
    got += *r;
  }
  return base::Ok();
}

FdConn::FdConn(int fd, std::string remote_addr, std::string local_addr)
    : remote_(std::move(remote_addr)), local_(std::move(local_addr)), fd_(fd) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

void FdConn::SetDeadline(std::optional<Clock::time_point> deadline) {
  int64_t ns = 0;
  // 0 is reserved for no deadline, so a time point at or before the clock's epoch is raised to 1,
  // which is already past.
  if (deadline) ns = std::max<int64_t>(1, deadline->time_since_epoch().count());
  deadline_ns_.store(ns, std::memory_order_relaxed);
}

int FdConn::pollTimeoutMs() const {
  int64_t ns = deadline_ns_.load(std::memory_order_relaxed);
  if (ns == 0) return -1;
  auto left = Clock::time_point(Clock::duration(ns)) - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so 0.3 ms left waits 1 ms; rounding down would give 0, which the callers take as
  // expired.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

base::Status FdConn::enter() {
  std::lock_guard lock(mu_);
  if (closed_.load() || fd_ < 0) return base::Fail(kErrClosed);
  ++active_;
  return base::Ok();
}

void FdConn::leave() {
  std::lock_guard lock(mu_);
  if (--active_ == 0 && closed_.load() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Result<size_t> FdConn::Read(char* buf, size_t n) {
  if (auto s = enter(); !s) return base::Fail(s.error());
  struct Leave {
    FdConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  // recv returns 0 for an empty buffer as well, which would read as the end of the stream below.
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    // Checked before r == 0 because the shutdown in Close also makes recv return 0, which must not
    // pass for the peer's end of stream.
    if (closed_.load()) return base::Fail(kErrClosed);
    if (r == 0) return base::Fail(kErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError("read", errno);
    int timeout = pollTimeoutMs();
    if (timeout == 0) return base::Fail(kErrTimeout);
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, timeout);
    if (pr < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    // poll can run out while the deadline has been moved or lies beyond the 1 << 30 ms cap, so the
    // time left is computed again.
    if (pr == 0 && pollTimeoutMs() == 0) return base::Fail(kErrTimeout);
  }
}

base::Status FdConn::Write(std::string_view data) {
  if (auto s = enter(); !s) return s;
  struct Leave {
    FdConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // Bytes that left before a concurrent Close were sent: only a write that
    // could not finish reports the close.
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (closed_.load()) return base::Fail(kErrClosed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError("write", errno);
    int timeout = pollTimeoutMs();
    if (timeout == 0) return base::Fail(kErrTimeout);
    pollfd p{fd_, POLLOUT, 0};
    int pr = ::poll(&p, 1, timeout);
    if (pr < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    if (pr == 0 && pollTimeoutMs() == 0) return base::Fail(kErrTimeout);
  }
  return base::Ok();
}

std::optional<size_t> FdConn::Waiting(std::span<char> head) {
  if (!enter()) return size_t{0};
  struct Leave {
    FdConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0) return std::nullopt;
  if (n <= 0) return size_t{0};
  if (!head.empty()) {
    ssize_t got = ::recv(fd_, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return size_t{0};
    // A peek shorter than head reports its own length, so the caller does not rely on head bytes
    // that were not filled: a head of 32 with 10 copied gives 10, with 32 copied it gives the
    // FIONREAD count.
    if (static_cast<size_t>(got) < head.size()) return static_cast<size_t>(got);
  }
  return static_cast<size_t>(n);
}

base::Status FdConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_.load() || fd_ < 0) return base::Fail(kErrClosed);
  closed_.store(true);
  // shutdown wakes a reader or writer blocked in poll; the descriptor itself
  // is released by the last operation in flight.
  ::shutdown(fd_, SHUT_RDWR);
  if (active_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return base::Ok();
}

base::Status SocketPair(std::unique_ptr<FdConn>& a, std::unique_ptr<FdConn>& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::ErrnoError("socketpair", errno);
  a = std::make_unique<FdConn>(fds[0], "pipe");
  b = std::make_unique<FdConn>(fds[1], "pipe");
  return base::Ok();
}

}  // namespace quorvance::transport::noise
