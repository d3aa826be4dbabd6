#pragma once
// One daemon per host-state directory. A second `serve` on the same
// directory would rewrite the running daemon's token, bind beside its ports
// and take over its mounts: it is refused before it writes anything.

#include <string>

#include "base/error.h"

namespace quorvance::daemon {

class StateLock {
 public:
  // Locks "<dir>/serve.lock" (made when missing) for as long as this object
  // lives and records this process's pid in it. Another holder: an error
  // "already running (pid N)".
  static base::Result<StateLock> Take(const std::string& dir);

  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvance::daemon
