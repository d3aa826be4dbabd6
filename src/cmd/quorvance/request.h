#pragma once
// The `request` command's agent identity.

#include <string>
#include <string_view>

#include "aauth/aauth.h"
#include "base/error.h"

namespace quorvance::cmd {

// s with every "+", "@" and " " turned into "-".
std::string AAuthSafeName(std::string_view s);

// The agent identity of `request`: from QUORVANCE_AGENT_ID and
// QUORVANCE_AGENT_KEY (64 bytes, unpadded URL-safe base64) when both are
// usable, else `name` with a fresh key; the id is the name, "@" and the
// host name, its person server the broker address.
base::Result<aauth::AgentIdentity> RunAgentIdentity(const std::string& broker, const std::string& name);

}  // namespace quorvance::cmd
