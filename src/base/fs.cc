/*
 * File helpers over the POSIX calls that return a Result or Status. Whole-file writes go through a
 * fresh file that is then renamed, reads collect chunks until read returns 0, and directories are
 * created from the top down. Functions that return a descriptor hand its ownership to the caller;
 * UniqueFd closes it on early returns until release is called. Since later calls can overwrite
 * errno, it is saved wherever another call comes before the error is built.
 */
#include "base/fs.h"

#include "base/syncfile.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvance::base {

Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  int e = errno;
  struct stat st;
  // ELOOP can also come from too many links earlier in the path, so lstat checks that the last
  // component itself is a link before the message says so.
  if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Fail("open " + path + ": refusing a symbolic link");
  }
  return ErrnoError("open " + path, e);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto fresh = WriteFreshBeside(path, data, mode);
  if (!fresh) return Fail(fresh.error());
  return RenameFresh(*fresh, path);
}

Result<std::string> ReadAll(int fd, std::string_view what) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no error, so it is tried
      // again.
      if (errno == EINTR) continue;
      return ErrnoError(what, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<int> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoText(errno));
  UniqueFd guard(fd);
  struct stat st {};
  // Asks the open descriptor, not the path, so the type belongs to the very file that will be
  // read.
  if (::fstat(fd, &st) != 0) return Fail(ErrnoText(errno));
  // A read-only open of a directory succeeds, so the error is produced by hand.
  if (S_ISDIR(st.st_mode)) return Fail(ErrnoText(EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  return guard.release();
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max) {
  auto fd = OpenRegularFile(path);
  if (!fd) return std::unexpected(fd.error());
  UniqueFd guard(*fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Counts bytes actually read, so a file that grows meanwhile is bounded too. Exactly max bytes
    // pass, and the buffer can exceed max by at most one chunk before the refusal.
    if (out.size() > max) return Fail("larger than " + std::to_string(max >> 20) + " MiB");
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  auto out = ReadAll(fd, "read " + path);
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, mode_t mode, bool fix_mode, mode_t parent_mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + path + ": not a directory");
    // The mask drops the file type bits, which would make the comparison with mode fail every
    // time.
    if (fix_mode && (st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0) {
      return ErrnoError("chmod " + path, errno);
    }
    return {};
  }
  std::string parent = DirName(path);
  // The recursion ends at an existing ancestor, at "/" or at ".". Parents are passed fix_mode
  // false, so existing ones keep their mode.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto s = MakeDirs(parent, parent_mode, false, parent_mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir " + path, errno);
  // mkdir applies the umask, so 0775 under umask 022 would end as 0755; chmod sets the exact mode.
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("chmod " + path, errno);
  return {};
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Puts exactly one slash at the seam: "a/" and "/b" give "a/b". An empty side returns the other
// unchanged.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// Trailing slashes are ignored: "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("fsync " + dir, e);
  return {};
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the string's own buffer. A constructor without
  // a Result can't report failure, hence the abort.
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  path_ = tmpl;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

TempDir::~TempDir() {
  // Tests make directories read-only; open them up before removing.
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        if (S_ISDIR(st->st_mode)) ::chmod(p, 0700);
        return 0;
      },
      16, FTW_PHYS);
  ::nftw(
      path_.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        // FTW_DEPTH visits contents before their directory, so rmdir finds it empty. FTW_PHYS
        // removes links themselves and does not follow them.
        return S_ISDIR(st->st_mode) ? ::rmdir(p) : ::unlink(p);
      },
      16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace quorvance::base
