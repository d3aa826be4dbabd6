#pragma once
// Where the bridge keeps its own state: a per-user directory below the home
// directory, apart from the daemon's host state and from XDG_CONFIG_HOME.

#include <string>

#include "base/error.h"

namespace quorvance::bridge {

// <home>/.config/quorvance/bridge/<name>; home is $HOME, else the system's
// record of the user. Computes only; creates nothing.
base::Result<std::string> BridgeStateFile(const std::string& name);
// "<host name>-bridge", or "quorvance-bridge" without a host name.
std::string DefaultBridgeLabel();

}  // namespace quorvance::bridge
