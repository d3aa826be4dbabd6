/*
 * Decides whether an open file can stand as a user's private log. Kind, owner and link count are
 * read from the descriptor itself; the name comes from /proc/self/fd and is then checked back
 * against the same file, and last its folder is checked. The caller's path is set only once every
 * check has passed.
 */
#include "base/private_log.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace quorvance::base {

std::optional<std::string> PrivateLogProblem(int fd, uid_t uid, std::string* path) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return "not an open descriptor";
  const int access = flags & O_ACCMODE;
  if ((flags & O_PATH) == O_PATH || (access != O_WRONLY && access != O_RDWR)) return "not open for writing";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != uid) return fmt::format("not a file of uid {}", uid);
  if (st.st_nlink != 1) return fmt::format("a file with {} links", st.st_nlink);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return "a file without a name";
  std::string name(buf, static_cast<size_t>(n));
  // The name must still be the file's (not deleted, not renamed since).
  struct stat named {};
  // lstat does not follow links, so a symbolic link now standing at that name shows its own inode
  // and fails.
  if (::lstat(name.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return "a file its name no longer names";
  }
  // Keeps at least one character: /a.log gives / and /x/a.log gives /x.
  const std::string dir = name.substr(0, std::max<size_t>(name.rfind('/'), 1));
  struct stat d {};
  if (::lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || (d.st_uid != uid && d.st_uid != 0) ||
      (d.st_mode & 022) != 0) {
    return fmt::format("in a folder another user can write ({})", dir);
  }
  *path = std::move(name);
  return std::nullopt;
}

}  // namespace quorvance::base
