#pragma once
// Wall-clock times on the wire: RFC 3339 in UTC, with nanoseconds and the
// trailing zeros of the fraction trimmed ("2026-12-14T13:00:00.5Z").

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

Time Now();
Time FromUnixNanos(int64_t ns);
int64_t UnixNanos(Time t);
int64_t UnixSeconds(Time t);

// "2026-12-14T13:00:00.123456789Z" with the fraction's trailing zeros (and a
// bare dot) removed.
std::string FormatRFC3339Nano(Time t);
// The same in the host's local zone, with its offset ("+01:00"; "Z" where
// the zone is UTC).
std::string FormatRFC3339NanoLocal(Time t);
// Whole seconds: "2026-12-14T13:00:00Z".
std::string FormatRFC3339(Time t);
// Accepts an optional fraction of up to nine digits and "Z" or "+hh:mm".
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace quorvance::base
