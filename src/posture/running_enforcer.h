#pragma once
// The enforcer a running daemon actually uses, as the daemon records it once
// its enforcer has started, so that `status` can tell without asking the
// daemon whether enforcement fell back to nothing.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::posture {

inline constexpr std::string_view kRunningEnforcerFile = "enforcer.json";

struct RunningEnforcer {
  std::string kind;       // "linux" or "noop"
  bool degraded = false;  // the requested enforcer failed and noop stands in
  std::string reason;     // why noop runs in place of the Linux enforcer; empty when chosen
  pid_t pid = 0;          // the daemon that wrote it

  // {"kind","degraded","reason","pid"}
  std::string ToJSON() const;
  // nullopt for anything but a whole, well-formed record.
  static std::optional<RunningEnforcer> FromJSON(std::string_view text);
};

// Replaces the record at path (mode 0644).
base::Status WriteRunningEnforcer(const std::string& path, const RunningEnforcer& r);

// The record at path when the process that wrote it still runs; nullopt when
// it is missing, malformed, oversized or stale.
std::optional<RunningEnforcer> ReadRunningEnforcer(const std::string& path);

}  // namespace quorvance::posture
