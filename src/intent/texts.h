#pragma once
// Fixed texts handed to agents: the usage guidance appended to an agent's
// system prompt, and the extension that gives the pi agent the intent tools.

#include <string_view>

namespace quorvance::intent {

// How an agent should use the intent tools (no line feed at the end).
std::string_view GuidanceText();
// The TypeScript module staged for a pi run and loaded with -e.
std::string_view PiExtensionSource();

}  // namespace quorvance::intent
