#pragma once
// Files written whole: content goes to a fresh temporary beside the target
// (base/syncfile.h), is synced and renamed over the target, so a reader never
// sees half a file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// open(2) for a file the daemon writes: never through a symbolic link
// (O_NOFOLLOW) and never inherited by a child (O_CLOEXEC). A link in the last
// component fails with "open <path>: refusing a symbolic link".
Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);
Result<std::string> ReadFile(const std::string& path);
// Reads an open descriptor to its end (the descriptor stays open); an
// error reads "<what>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view what = "read");
// Opens a regular file for reading without blocking, so that a FIFO in its
// place is refused rather than waited on. An error is the bare cause, for
// the caller to prefix: the open's errno text ("Is a directory" for a
// directory) or "not a regular file".
Result<int> OpenRegularFile(const std::string& path);
// The whole of such a file, refused past max bytes ("larger than <max in
// MiB> MiB"); errors bare as above.
Result<std::string> ReadRegularFile(const std::string& path, size_t max);
// Creates the directory and its missing parents; the last one gets mode,
// the parents it creates parent_mode. An existing directory keeps its mode
// unless fix_mode (the last one only).
Status MakeDirs(const std::string& path, mode_t mode, bool fix_mode = false, mode_t parent_mode = 0755);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// fsync of a directory, so a rename inside it is durable.
Status SyncDir(const std::string& dir);

// Owns a descriptor and closes it on every path.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A directory removed with its contents when the object goes away (tests).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace quorvance::base
