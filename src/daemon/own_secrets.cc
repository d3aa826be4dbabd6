#include "daemon/own_secrets.h"

#include <algorithm>

#include "base/fs.h"
#include "config/store.h"
#include "keybroker/broker.h"
#include "memory/host/host.h"
#include "org/saml/manager.h"
#include "paths/agent_homes.h"
#include "paths/paths.h"
#include "transport/passway/manager.h"

namespace quorvance::daemon {

namespace {

// Names under the host-state directory that hold a key, a token or a
// credential. Public halves (certificates, audit.pubkey) stay readable.
const std::vector<std::string>& stateSecretNames() {
  static const std::vector<std::string> names = {
      "transport-identity",  // the Noise static private key
      "audit.log.key",       // the audit log's signing key
      "admin-token",
      // The policy document names the sinks' credentials (an S3 secret
      // key, webhook and OTLP tokens); a watched agent has no need to read
      // the daemon's policy. Its temporaries have fresh names that are
      // gone again before anyone could learn them (base::WriteFreshBeside).
      "config.yaml",
      "config.yaml.prev",
      "config.yaml.sealed",
      "config.yaml.sealed.sig",
      "peers.yaml",
      std::string(keybroker::kConfigFile),
      std::string(org::saml::kKeyFile),
      std::string(org::saml::kPendingFile),  // join tokens of pending enrolments
      std::string(org::saml::kConfigFile),
      std::string(transport::passway::kKeyFile),
      "memory-client.json",  // cluster user and password
      "memory-embed.json",   // the embedder's API key
      "vault/docker-compose.yml",  // the vault's admin token
  };
  return names;
}

}  // namespace

OwnSecretPlaces CurrentOwnSecretPlaces() {
  OwnSecretPlaces p;
  p.state_dir = paths::HostState();
  if (auto d = paths::UserConfigDir()) p.user_config_dir = *d;
  p.homes = paths::AgentHomeDirs();
  p.homes.push_back("/root");
  p.memory_node_dir = std::string(memory::host::kNodeDir);
  return p;
}

std::vector<std::string> OwnSecretFiles(const OwnSecretPlaces& p) {
  std::vector<std::string> out;
  // The kernel matches whole absolute paths; a relative place would name
  // nothing it ever sees.
  auto add = [&](const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.front() != '/') return;
    out.push_back(paths::Clean(base::JoinPath(dir, name)));
  };
  for (const auto& n : stateSecretNames()) add(p.state_dir, n);
  // Plain configurations set aside by sealing, named by when they were made.
  if (!p.state_dir.empty() && p.state_dir.front() == '/') {
    for (const auto& f : config::SetAsidePaths(base::JoinPath(p.state_dir, "config.yaml"))) {
      add(p.state_dir, base::BaseName(f));
    }
  }
  // The passkey store and the seal credential live in the daemon user's
  // configuration folder.
  add(p.user_config_dir, "quorvance/credentials.json");
  add(p.user_config_dir, "quorvance/seal-cred.json");
  add(p.memory_node_dir, "users.json");
  add(p.memory_node_dir, "key.pem");
  // A bridge's plain identity, for a bridge that shares a user with an agent.
  for (const auto& h : p.homes) add(h, ".config/quorvance/bridge/transport-identity");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvance::daemon
