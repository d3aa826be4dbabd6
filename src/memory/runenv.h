#pragma once
// What the daemon and the memory command share: where an agent's local
// memory file lives, how pool keys and the embedder come from the
// environment, the registry of each session's memory environment that the
// broker serves to the command, and the end-of-session clean-up.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/memory.h"

namespace quorvance::memory {

// "<host-state>/memory/<agent>.json"; none for an id that is empty or holds
// a "/" (it must stay one file name inside that directory).
std::optional<std::string> StorePath(std::string_view agent_id);

// 64 hex digits, or standard base64 (padded or not), of 32 bytes.
base::Result<std::string> DecodeKey(std::string_view text);

// The endpoint embedder when QUORVANCE_MEMORY_EMBED_URL is set, else the
// hash embedder of 256 dimensions.
std::unique_ptr<Embedder> EmbedderFromEnv();

// The store the daemon keeps for an agent: the local file (the memory
// cluster when one is configured).
base::Result<std::unique_ptr<Store>> OpenAgentStore(std::string_view agent_id);

// Forgets the session's scope of the agent; failures go to standard error.
void DiscardSessionMemory(std::string_view agent_id, std::string_view session_id);

// A terminal's memory mode: "ephemeral" is off; "session" with a session id
// scopes to the session; anything else is long-lived.
struct ModeBinding {
  bool on = false;
  std::string scope;
};
ModeBinding BindMode(std::string_view mode, std::string_view session_id);

// The run memory environment ("NAME=value" items) of a bound run.
std::vector<std::string> BuildRunEnv(std::string_view agent_id, const std::vector<std::string>& encoded_keys,
                                     std::string_view scope, std::string_view session_id);

void RegisterRunEnv(const std::string& session_id, const std::vector<std::string>& env);
void UnregisterRunEnv(const std::string& session_id);
std::vector<std::string> RunEnv(const std::string& session_id);

}  // namespace quorvance::memory
