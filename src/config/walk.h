#pragma once
// A depth-first walk below a directory in byte order of names, without
// following symbolic links into directories; unreadable parts are skipped.

#include <functional>
#include <string>

namespace quorvance::config {

// Calls fn with every entry that is not a directory (base joined with its
// relative path); a base that is not a directory is reported itself.
void WalkFiles(const std::string& base, const std::function<void(const std::string&)>& fn);

}  // namespace quorvance::config
