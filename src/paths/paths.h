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

// The user's home: $HOME when it is an absolute path, else the home of the
// effective user in the password database (a service started without HOME
// still finds the files its user stored), else kNoHome.
std::string UserHomeDir();
inline constexpr std::string_view kNoHome = "/nonexistent";
// The user configuration directory: $XDG_CONFIG_HOME when absolute, else
// <user home>/.config. Always an absolute path.
base::Result<std::string> UserConfigDir();
// A file of this user's own: <user config dir>/quorvance/<name>.
std::string UserFile(std::string_view name);
// The user's passkey file: UserFile("credentials.json").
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
