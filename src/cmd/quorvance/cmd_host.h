#pragma once
// Bodies of the host commands (`status`, `doctor`), with the machine, the
// state files and the terminal passed in so tests can run them on fixtures.

#include <cstdlib>
#include <istream>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "cmd/quorvance/cli.h"
#include "posture/host.h"

namespace quorvance::cmd {

// The state files `status` reads.
struct StatusFiles {
  std::string sealed_config;    // host state "config.yaml.sealed"
  std::string daemon_identity;  // host state "transport-identity"
  std::string daemon_peers;     // host state "peers.yaml"
  base::Result<std::string> bridge_identity;  // the bridge's own "transport-identity"
  base::Result<std::string> bridge_peers;     // the bridge's own "peers.yaml"
};

int StatusBody(const posture::Host& h, const Args& args, const StatusFiles& files, std::ostream& out,
               bool terminal, base::Time now);

int DoctorBody(const posture::Host& h, const Args& args, std::istream& in, std::ostream& out, bool colour);

// A file of the host-state directory: QUORVANCE_STATE_DIR, else
// /var/lib/quorvance. Interim, until the shared host-state paths are in place.
inline std::string StateFile(std::string_view name) {
  const char* dir = std::getenv("QUORVANCE_STATE_DIR");
  return base::JoinPath(dir && *dir ? dir : "/var/lib/quorvance", name);
}

// The bridge's per-user state file: $HOME/.config/quorvance/bridge/<name>.
base::Result<std::string> BridgeStateFile(std::string_view name);

}  // namespace quorvance::cmd
