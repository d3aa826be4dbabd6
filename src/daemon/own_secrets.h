#pragma once
// The daemon's own credentials: files no supervised agent may open, whatever
// trust or an approval says. They go into the kernel's quarantined paths at
// start, before any process is watched, by name, so that a file created later
// under one of these names is covered from its first byte.

#include <string>
#include <vector>

namespace quorvance::daemon {

struct OwnSecretPlaces {
  std::string state_dir;        // the host-state directory
  std::string user_config_dir;  // the daemon user's configuration folder ("" when none)
  std::vector<std::string> homes;  // home folders whose bridge identity a watched agent could reach
  std::string memory_node_dir;  // the memory host's node folder
};

// The places of this process: host state, $XDG_CONFIG_HOME or $HOME/.config,
// the agent home folders and root's home.
OwnSecretPlaces CurrentOwnSecretPlaces();

// Absolute, cleaned, sorted and unique.
std::vector<std::string> OwnSecretFiles(const OwnSecretPlaces& p);

}  // namespace quorvance::daemon
