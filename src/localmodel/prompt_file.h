#pragma once
// The coding agent's first prompt as a file it reads ("@<path>"): the text
// may hold a password, and a command line is readable by every user in
// /proc, so the prompt waits in a file of root's alone, in a folder of
// root's alone, until the agent that reads it has ended.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::localmodel {

// The daemon's prompt folder below the default host-state directory.
inline constexpr std::string_view kPromptDir = "/var/lib/quorvance/prompts";

// Writes prompt to "<dir>/<id>.md" (0600, created anew, never through a
// link) and returns that path. dir must be absolute; it is made (0700) when
// missing and refused unless it is a directory of this user's alone. id is
// 1 to 64 of [A-Za-z0-9_-].
base::Result<std::string> WritePromptFile(const std::string& dir, std::string_view id, std::string_view prompt);

// Removes the prompt files ("*.md", regular) in dir last changed before
// `before`: what agents of an earlier daemon left behind. A folder that is
// not this user's alone is left as it is. Returns how many went.
size_t ClearStalePrompts(const std::string& dir, std::chrono::system_clock::time_point before);

}  // namespace quorvance::localmodel
