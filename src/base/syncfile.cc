#include "base/syncfile.h"

#include "base/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvance::base {
namespace {

// 0, or the errno of the source that failed: getrandom, else /dev/urandom
// (a kernel or a filter without the call).
int randomBytes(unsigned char* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(out + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) return 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  UniqueFd guard(fd);
  for (got = 0; got < len;) {
    ssize_t n = ::read(fd, out + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// Without a random source there is no name an intruder could not guess:
// the write fails.
Result<std::string> freshName(const std::string& path) {
  unsigned char r[8];
  if (int e = randomBytes(r, sizeof r)) return ErrnoError("temporary for " + path + ": read random source", e);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = path + ".tmp-";
  for (unsigned char c : r) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An unnamed file in dir when the file system offers one, else -1 with
// errno set.
int openUnnamed(const std::string& dir, mode_t mode) {
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

// Gives the unnamed file fd the name `name`; false with errno set.
bool linkUnnamed(int fd, const std::string& name) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  // No /proc: the descriptor itself, which needs CAP_DAC_READ_SEARCH.
  return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

Result<std::pair<int, std::string>> CreateFreshBeside(const std::string& path, mode_t mode) {
  for (int tries = 0; tries < 8; ++tries) {
    auto name = freshName(path);
    if (!name) return Fail(name.error());
    int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair{fd, std::move(*name)};
    if (errno != EEXIST) break;
  }
  return ErrnoError("create temporary for " + path, errno);
}

Result<std::string> WriteFreshBeside(const std::string& path, std::string_view data, mode_t mode) {
  // An agent that can guess the temporary's name could occupy it (a
  // directory there stops every write) or read the secret under a name no
  // rule covers; an unnamed file has no name to take, and the random one it
  // gets just before the rename cannot be foreseen.
  std::string name;
  int fd = openUnnamed(DirName(path), mode);
  bool unnamed = fd >= 0;
  if (!unnamed) {
    auto made = CreateFreshBeside(path, mode);
    if (!made) return Fail(made.error());
    fd = made->first;
    name = std::move(made->second);
  }
  UniqueFd guard(fd);
  auto fail = [&](std::string_view step) {
    int e = errno;
    if (!name.empty()) ::unlink(name.c_str());
    return ErrnoError(std::string(step) + " temporary for " + path, e);
  };
  // open's mode is masked by the umask; the file must end up exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (int e = WriteAll(fd, data)) {
    errno = e;
    return fail("write");
  }
  if (::fsync(fd) != 0) return fail("fsync");
  if (unnamed) {
    int e = EEXIST;
    for (int tries = 0; tries < 8 && e == EEXIST; ++tries) {
      auto fresh = freshName(path);
      if (!fresh) return Fail(fresh.error());
      name = std::move(*fresh);
      e = linkUnnamed(fd, name) ? 0 : errno;
    }
    if (e != 0) {
      name.clear();
      errno = e;
      return fail("link");
    }
  }
  if (::close(guard.release()) != 0) return fail("close");
  return name;
}

Status RenameFresh(const std::string& fresh, const std::string& path) {
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return ErrnoError("rename " + fresh, e);
  }
  (void)SyncDir(DirName(path));
  return {};
}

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
  if (int e = WriteAll(fd, data)) {
    errno = e;
    return fail("write");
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
