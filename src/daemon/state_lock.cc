#include "daemon/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "base/strings.h"

namespace quorvance::daemon {

base::Result<StateLock> StateLock::Take(const std::string& dir) {
  const std::string path = base::JoinPath(dir, "serve.lock");
  // Anyone who can open the file can hold the lock and keep every later
  // start out ("already running"): it is the daemon's user's alone, also
  // when an earlier version left it readable.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("chmod " + path, err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      holder = std::string(base::TrimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    }
    ::close(fd);
    if (err != EWOULDBLOCK) return base::ErrnoError("lock " + path, err);
    return base::Fail("already running (pid " + (holder.empty() ? std::string("unknown") : holder) + ")");
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("write " + path, err);
  }
  return StateLock(fd);
}

StateLock::~StateLock() {
  // Closing releases the lock; the file stays for the next start.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvance::daemon
