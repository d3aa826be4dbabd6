#pragma once
// File steps for writers that need to order several files on disk: a synced
// write without the rename, and a read that tells "missing" apart from a
// failure.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvance::base {

// Writes all of data to fd, again after EINTR and short writes: 0, or the
// errno of the write that failed.
int WriteAll(int fd, std::string_view data);
// A new file opened for writing beside path, under a name nothing can have
// been put at beforehand ("<path>.tmp-" and random hex), created with mode
// (masked by the umask): its descriptor and name.
Result<std::pair<int, std::string>> CreateFreshBeside(const std::string& path, mode_t mode);
// The first half of WriteFileAtomic, for writers that order several files:
// data, synced with exactly `mode`, under a new name beside path
// ("<path>.tmp-" and random hex) that nothing can have been put at
// beforehand. The content is written before the name exists where the file
// system allows. Returns that name; the caller renames or removes it.
Result<std::string> WriteFreshBeside(const std::string& path, std::string_view data, mode_t mode);
// rename(2) of such a file over its target, removing it when the rename
// fails, then a sync of the directory.
Status RenameFresh(const std::string& fresh, const std::string& path);
// Creates or truncates path with exactly `mode`, writes data and fsyncs it.
// A failed write removes the file.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// The content, or nullopt when the file does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// Removes a file; a file that does not exist counts as success.
Status RemoveIfExists(const std::string& path);

}  // namespace quorvance::base
