#pragma once
// Helpers of the broker's agent-permission callbacks that tests reach.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvance::broker {

// An agent's self-chosen text made fit for a prompt: control and
// direction-override characters dropped, invalid UTF-8 replaced, cut to
// max_chars characters (the cut marked with "…").
std::string PromptText(std::string_view s, size_t max_chars);

// The prompt title's name of an agent: its subject, or "<sub> (sub-agent of
// <parent>)", each cleaned for the prompt.
std::string AgentDisplay(std::string_view subject, std::string_view parent);

// Why an agent may not have pid pre-authorised: not the caller's own (any
// for root), the host's init, the broker or one of its ancestors, or gone.
// caller_uid -1 means the caller is unknown.
std::optional<std::string> AgentPIDCheck(int64_t caller_uid, int64_t pid);

inline constexpr size_t kPromptNameChars = 128;
inline constexpr size_t kPromptTargetChars = 1024;
inline constexpr size_t kPromptDetailChars = 1024;

}  // namespace quorvance::broker
