#pragma once
// The byte-stream connection a channel runs over, and a socket-backed one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::transport::noise {

inline constexpr base::Sentinel kErrEOF{"EOF"};
inline constexpr base::Sentinel kErrUnexpectedEOF{"unexpected EOF"};
inline constexpr base::Sentinel kErrClosed{"use of closed network connection"};
inline constexpr base::Sentinel kErrTimeout{"i/o timeout"};

// A reliable, ordered byte stream (a TCP connection, a relay connection).
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads at least one byte into buf; kErrEOF at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data.
  virtual base::Status Write(std::string_view data) = 0;
  // Unblocks pending reads and writes; they then fail with kErrClosed.
  virtual base::Status Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  // How many bytes a Read would return now without waiting, with the first
  // head.size() of them (at most) copied into head and left unread;
  // nullopt when the stream cannot tell. Only a guess while another thread
  // reads.
  virtual std::optional<size_t> Waiting(std::span<char> head) {
    (void)head;
    return std::nullopt;
  }
};

// Reads exactly n bytes: kErrEOF when the stream ends before the first byte,
// kErrUnexpectedEOF when it ends inside.
base::Status ReadFull(RawConn& raw, char* buf, size_t n);

// A connected stream socket. Owns the descriptor; safe for one reader, one
// writer and any number of Close callers at once.
class FdConn : public RawConn {
 public:
  using Clock = std::chrono::steady_clock;

  FdConn(int fd, std::string remote_addr, std::string local_addr = {});
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  base::Status Close() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const { return local_; }
  std::optional<size_t> Waiting(std::span<char> head) override;

  // Reads and writes that would wait past the deadline fail with
  // kErrTimeout; nullopt clears it. Applies to operations started afterwards.
  void SetDeadline(std::optional<Clock::time_point> deadline);

 private:
  // Counts operations in flight so that Close never frees the descriptor
  // number while another thread may still use it.
  base::Status enter();
  void leave();
  int pollTimeoutMs() const;

  const std::string remote_;
  const std::string local_;
  std::atomic<int64_t> deadline_ns_{0};  // steady-clock ticks; 0: none
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  int fd_;          // guarded by mu_ once closing; -1 after close(2)
  int active_ = 0;  // guarded by mu_
};

// A connected pair of local stream sockets, for tests and benchmarks.
base::Status SocketPair(std::unique_ptr<FdConn>& a, std::unique_ptr<FdConn>& b);

}  // namespace quorvance::transport::noise
