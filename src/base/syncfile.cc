#include "base/syncfile.h"

#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvance::base {

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  auto opened = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  auto fail = [&](std::string_view step) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return ErrnoError(std::string(step) + " " + path, e);
  };
  // The umask must not loosen or tighten what the caller asked for.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return ErrnoError("close " + path, e);
  }
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  auto data = ReadFile(path);
  if (data) return std::optional<std::string>(std::move(*data));
  if (data.error().Is(kNotExist)) return std::optional<std::string>();
  return Fail(data.error());
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove " + path, errno);
  return {};
}

}  // namespace quorvance::base
