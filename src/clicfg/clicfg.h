#pragma once
// Launch settings that are not policy: "serve.yaml" for the daemon and
// "bridge.yaml" for the operator-side bridge. A missing file means defaults.

#include <string>
#include <vector>

#include "base/error.h"

namespace quorvance::clicfg {

struct ServeConfig {
  std::string Enforcer;                  // "enforcer": "noop", "linux" or "auto"
  std::vector<std::string> Profiles;     // "profile"
  std::string BrokerAddr;                // "broker_addr"
  std::string AuthAddr;                  // "auth_addr"
  std::string BridgeAddr;                // "bridge_addr"
  std::string LogLevel;                  // "log_level"
  bool NoSeal = false;                   // "no_seal"
  bool StopProtect = false;              // "stop_protect"
  std::string NoiseListen;               // "noise_listen"
  std::string PasswayRelay;              // "passway_relay"
  std::string DeferralSyncWindow;        // "deferral_sync_window", duration text
  std::string DeferralMaxPendingTTL;     // "deferral_max_pending_ttl", duration text
  std::vector<std::string> DeferralScopes;  // "deferral_scopes"
  bool AmbientAgentWatch = false;        // "ambient_agent_watch"
  std::vector<std::string> AgentBinaries;  // "agent_binaries"
  std::string AmbientSweepInterval;      // "ambient_sweep_interval", duration text
  bool AmbientAdoptTTYless = false;      // "ambient_adopt_ttyless"
  std::string EnforcementLevel;          // "enforcement_level"
  bool SSHBlocked = false;               // "ssh_blocked"

  // Fills empty texts that have a default.
  void Defaults();
};

struct BridgeConfig {
  std::string AdminListen;           // "admin_listen"
  std::string ListenTCP;             // "listen_tcp"
  std::vector<std::string> Connect;  // "connect": daemon addresses
  bool Notifications = false;        // "notifications"
  std::string LogLevel;              // "log_level"

  void Defaults();
};

// The path read or written (empty when none) and the outcome.
struct PathResult {
  std::string path;
  base::Status status;
};

// $QUORVANCE_SERVE_CONFIG alone when set; else the first readable of
// <config home>/quorvance/serve.yaml and /etc/quorvance/config.yaml.
PathResult LoadServe(ServeConfig* c);
// $QUORVANCE_BRIDGE_CONFIG when set, else <config home>/quorvance/bridge.yaml.
PathResult LoadBridge(BridgeConfig* c);
PathResult SaveBridge(const std::string& admin_listen, const std::string& listen_tcp,
                      const std::vector<std::string>& connect, bool notifications, const std::string& log_level);
// Adds entry to bridge.yaml's connect list, in place of replaces when that
// is listed, and changes nothing else: the operator's other lines and
// comments stay byte for byte, and the file keeps its mode. Nothing is
// written when entry is listed already; a missing file is written whole
// with the defaults. A layout this edit cannot change alone is refused,
// never rewritten.
PathResult AddBridgeConnect(const std::string& entry, const std::string& replaces = "");

// Rewrite one key of serve.yaml (empty path: the per-user file), keeping the
// other keys; comments and key order are not kept.
PathResult SaveEnforcementLevel(const std::string& path, const std::string& level);
PathResult SaveSSHBlocked(const std::string& path, bool blocked);

// $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known.
std::string ConfigHome();

namespace detail {
// Replaces the system-wide serve candidate (tests).
void SetSystemServePath(std::string path);
}  // namespace detail

}  // namespace quorvance::clicfg
