#pragma once
// Duration text: "90s", "1h30m", "500ms", "-1.5h", "0". Same syntax, limits
// and printed form as the configuration files and wire use everywhere.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

using Duration = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), with an optional sign.
Result<Duration> ParseDuration(std::string_view text);

// The canonical text: "1h30m0s", "500ms", "1.5µs", "0s".
std::string FormatDurationText(Duration d);

}  // namespace quorvance::base
