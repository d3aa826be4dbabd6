#pragma once
// The broker's side of intent approvals: settled from network policy or the
// trust list without a person where possible, otherwise one prompt for the
// whole plan, whose answer becomes trust-list entries or per-session
// pre-approvals (per resource for a "grants:" answer).

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "broker/network_hook.h"

namespace quorvance::broker {

// Whether a resource looks like a host, address or URL rather than a path.
bool isNetworkResource(std::string_view s);
// The tier an approval with these methods needs.
std::string requiredTier(const std::vector<std::string>& methods);
// Agent text as the operator sees it: control characters (other than the
// breaks a prompt puts in itself) removed, line breaks and tabs made spaces,
// invalid UTF-8 replaced, and at most max bytes (then "…").
std::string agentText(std::string_view s, size_t max);

// Bounds on what one agent field may take of a prompt.
inline constexpr size_t kPromptSummaryBytes = 512;
inline constexpr size_t kPromptPlanBytes = 2048;
inline constexpr size_t kPromptWhyBytes = 512;
inline constexpr size_t kPromptResourceBytes = 1024;

}  // namespace quorvance::broker
