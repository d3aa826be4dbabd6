#pragma once
// The path an exec named, read from a stopped tracee: for a `#!` script it
// is the script, while /proc/<pid>/exe names only its interpreter.

#include <cstdint>
#include <string>

namespace quorvance::supervisor {

// A path a tracee named, as given and as it resolves on this host.
struct NamedPath {
  std::string given;     // absolute form, lexically (relative names joined to the directory they were relative to)
  std::string resolved;  // symbolic links resolved; empty when it does not resolve
};

// The path the exec that pid has just completed named (AT_EXECFN of the new
// program), resolved against the process's working directory; empty members
// when it cannot be read. A name that is exe itself is taken as resolved
// to it, without looking.
NamedPath ExecNamedPath(int pid, const std::string& exe);

// The NUL-terminated path at addr in pid's memory (a stopped tracee's call
// argument), relative names taken from dirfd (AT_FDCWD: the working
// directory) and an empty one naming dirfd's own file; empty members when
// it cannot be read.
NamedPath TraceePath(int pid, uint64_t addr, int dirfd);

}  // namespace quorvance::supervisor
