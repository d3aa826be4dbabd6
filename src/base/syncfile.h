#pragma once
// File steps for writers that need to order several files on disk: a synced
// write without the rename, and a read that tells "missing" apart from a
// failure.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

// Creates or truncates path with exactly `mode`, writes data and fsyncs it.
// A failed write removes the file.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// The content, or nullopt when the file does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);
// Removes a file; a file that does not exist counts as success.
Status RemoveIfExists(const std::string& path);

}  // namespace quorvance::base
