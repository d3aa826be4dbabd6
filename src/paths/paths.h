#pragma once
// The host-state directory: one home for every daemon state file.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::paths {

// Resolved once per process: QUORVANCE_STATE_DIR, else /var/lib/quorvance
// when writable, else the per-user configuration directory, else ".".
// The directory is not guaranteed to exist.
std::string HostState();
// The host-state directory joined with name, cleaned.
std::string File(std::string_view name);
// Creates the directory (0750) when missing.
base::Status EnsureHostState();
// The older per-user location: <user config dir>/quorvance.
base::Result<std::string> LegacyDir();
// Copies the legacy state files that are missing here; never overwrites.
// Returns the names copied, also on failure.
struct MigrateResult {
  std::vector<std::string> copied;
  base::Status status;
};
MigrateResult Migrate(const std::string& legacy_dir);

// The user configuration directory: $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::string> UserConfigDir();
// The user's passkey file: <user config dir>/quorvance/credentials.json, or
// "credentials.json" in the working directory when there is none.
std::string CredentialsPath();
// Lexical cleaning of a path ("a//b/../c" -> "a/c").
std::string Clean(std::string_view path);

namespace detail {
// Resolution with the system location as a parameter, uncached.
std::string ResolveHostState(const std::string& system_dir);
// Forgets the cached directory and resolves future calls against system_dir.
void ResetForTest(const std::string& system_dir);
}  // namespace detail

}  // namespace quorvance::paths
