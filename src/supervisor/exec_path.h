#pragma once
// The files a tracee's exec names, found as the tracee sees them (its own
// root, working directory and descriptors) and known by device and inode:
// a name means nothing in the supervisor's own context, and a file reached
// by another name (a link, a hard link, another directory) is the same file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"

namespace quorvance::supervisor {

// A file by identity: device and inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};
inline FileId IdOf(const struct stat& st) { return FileId{static_cast<uint64_t>(st.st_dev), st.st_ino}; }

// The file a path names on this host, links followed; nullopt when it names none.
std::optional<FileId> FileIdOf(const std::string& path);

// An owned descriptor that can be moved.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A file a tracee named, held open (O_PATH) so it stays the same file.
struct TraceeFile {
  OwnedFd fd;
  FileId id;
  struct timespec ctime {};  // changes when the file's content or attributes do
  bool regular = false;
  std::string path;  // the file's own path as this process names it (its mounts and root)
};

// A file as it was judged: device, inode and change time. Another file put
// at its name, or the file changed, is another version.
using FileVersion = std::tuple<uint64_t, uint64_t, int64_t, long>;
inline FileVersion VersionOf(const TraceeFile& f) {
  return {f.id.dev, f.id.ino, static_cast<int64_t>(f.ctime.tv_sec), f.ctime.tv_nsec};
}

// Opens what `name` names for process pid as its own lookup would: an
// absolute name from its root, a relative one from dirfd (AT_FDCWD: its
// working directory, even a removed one; else its descriptor), symbolic
// links followed in its view ("/proc/self" being pid itself, a descriptor
// link being its file), ".." never above its root. An empty name is dirfd's
// own file. Never resolves a name in the supervisor's context.
// With root_fixed, also tells whether no user but root can make the name
// reach another file: every folder the lookup reads a name in, and the
// file, are root's and closed to other writers (a sticky folder counts for
// an entry of root's), and no link of /proc's is passed.
base::Result<TraceeFile> OpenAsTracee(int pid, std::string_view name, int dirfd = AT_FDCWD,
                                      bool* root_fixed = nullptr);

// Opens the program pid runs (its /proc/<pid>/exe): after an exec, the
// very file the kernel loaded.
base::Result<TraceeFile> OpenProgramOf(int pid);

// The path name (and dirfd) names for pid, as pid sees it, for messages:
// the file's own path when it exists, else its folder's path and the last
// component (a file still to be made); the name as given when neither is found.
std::string TraceeTargetPath(int pid, const std::string& name, int dirfd = AT_FDCWD);

// The NUL-terminated text at addr in pid's memory (a stopped tracee's call
// argument or its auxiliary vector's strings); nullopt when unreadable.
std::optional<std::string> ReadTraceeString(int pid, uint64_t addr);

// The name the exec that pid has just completed was given (AT_EXECFN of the
// new program); nullopt when it cannot be read.
std::optional<std::string> ExecNameOf(int pid);

// The interpreter a `#!` script's first line names, read as the kernel
// reads it; nullopt when the file is no script or cannot be read.
std::optional<std::string> ScriptInterpreter(const TraceeFile& f);

// The program interpreter (an ELF's PT_INTERP) the kernel loaded with the
// program pid has just exec'd: the file mapped at the interpreter's load
// address (AT_BASE), opened as pid finds it by its name and checked to be
// that very file. nullopt when the program has none; an error when it
// cannot be told.
base::Result<std::optional<TraceeFile>> ProgramInterpreterOf(int pid);

}  // namespace quorvance::supervisor
