#pragma once
// The built-in trust and quarantine profiles: fixed tables, complete before
// any command runs and never changed, so every reader shares them unlocked.

#include <map>
#include <string>
#include <vector>

namespace quorvance::daemon {

// Profile name -> ordered list (same shape as config::ProfileTable).
using ProfileTable = std::map<std::string, std::vector<std::string>>;

// Trust profiles: absolute paths of programs and devices an agent needs.
const ProfileTable& BuiltinProfiles();
// Quarantine profiles: globs of credential and key files.
const ProfileTable& BuiltinQuarantineProfiles();

// Every trust profile name, then every quarantine profile name, sorted by
// byte value; a name in both tables appears twice.
std::vector<std::string> profileNames();

}  // namespace quorvance::daemon
