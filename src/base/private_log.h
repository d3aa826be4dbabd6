#pragma once
// A log file a user keeps to itself and names to the daemon by an open
// descriptor: the daemon acts on the file's name, which must go on naming
// that file and no other.

#include <sys/types.h>

#include <optional>
#include <string>

namespace quorvance::base {

// Why the file open at fd cannot stand as uid's private log, or nullopt
// when it can; *path then gets its name. It must be a regular file of
// uid's, open for writing, with one link, in a folder no other uid can
// write (uid's or root's, with no group or other write bit).
std::optional<std::string> PrivateLogProblem(int fd, uid_t uid, std::string* path);

}  // namespace quorvance::base
