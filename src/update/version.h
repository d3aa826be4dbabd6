#pragma once
// Release version texts: "v1.2.3", "1.2.3-rc1", "1.2.3+build5".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::update {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string suffix;  // from the first '-' or '+', that character included
};

base::Result<Semver> ParseSemver(std::string_view v);

// -1, 0 or 1 as a ranks below, with or above b; a suffixed version ranks
// below the plain one, and two suffixes compare byte by byte.
base::Result<int> CompareVersions(std::string_view a, std::string_view b);

// A tag that may be recommended, put in a download address or a printed
// command: a version of at most 64 characters, with a suffix of letters,
// digits, '.', '-' and '+' only.
bool IsVersionTag(std::string_view tag);

// Text from a release server made safe for a terminal: control characters
// and backslashes escaped, invalid UTF-8 replaced, cut at max bytes (0: not
// cut, for texts whose parts are bounded already).
std::string SafeText(std::string_view s, size_t max = 200);

}  // namespace quorvance::update
