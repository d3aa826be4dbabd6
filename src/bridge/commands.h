#pragma once
// The small `bridge` subcommands: the bridge's own fingerprint, and the
// daemons it has pinned.

#include <string>
#include <vector>

#include "bridge/identity.h"

namespace quorvance::bridge {

// The usage of `quorvance bridge`: its subcommands and the helper launch.
const std::string& BridgeUsage();

// `quorvance bridge fingerprint [--short]`: the exit status.
int RunBridgeFingerprint(const std::vector<std::string>& args, PINPrompter prompt_pin);
// `quorvance bridge peers list | revoke <fingerprint>`: the exit status.
int RunBridgePeers(const std::vector<std::string>& args);

}  // namespace quorvance::bridge
