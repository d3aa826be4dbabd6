/*
 * Works out from configuration and environment which store, key and embedder an agent's memory
 * uses, and describes that choice as "NAME=value" items for a run. OpenAgentStore and BuildRunEnv
 * both prefer the cluster and fall back to the file named by StorePath, so the two must keep the
 * same preference. A mutex-guarded map, shared by the whole process, holds such lists by session
 * id between RegisterRunEnv and UnregisterRunEnv.
 */
#include "memory/runenv.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/strings.h"
#include "memory/clientcfg.h"
#include "paths/paths.h"

namespace quorvance::memory {

namespace {

// An unset variable and an empty one look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The result points into the caller's buffer and lives no longer than it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> envs;
};

// Created on first use and not deleted, so it can still be used while static objects are being
// destroyed at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::optional<std::string> StorePath(std::string_view agent_id) {
  if (agent_id.empty() || agent_id.find('/') != std::string_view::npos) return std::nullopt;
  std::string name = "memory/";
  name.append(agent_id).append(".json");
  return paths::File(name);
}

base::Result<std::string> DecodeKey(std::string_view text) {
  text = trimBlanks(text);
  // Hex goes first. A 64-character text that is not hex falls through, but as base64 it would give
  // 46 to 48 bytes, so the size check still rejects it.
  if (text.size() == 64) {
    if (auto k = base::HexDecode(text); k && k->size() == 32) return *k;
  }
  // 32 bytes take 44 base64 characters with padding and 43 without, hence the two attempts.
  if (auto k = base::Base64Decode(text, base::Base64::kStd); k && k->size() == 32) return *k;
  if (auto k = base::Base64Decode(text, base::Base64::kRawStd); k && k->size() == 32) return *k;
  return base::Fail("QUORVANCE_MEMORY_KEY must be a 32-byte key (hex or base64)");
}

std::unique_ptr<Embedder> EmbedderFromEnv() {
  // The string copy is made before the temporary from envOr dies; keeping only the view would
  // leave it dangling. Trailing slashes are then removed because the embedder appends
  // "/embeddings".
  std::string url(trimBlanks(envOr("QUORVANCE_MEMORY_EMBED_URL")));
  if (url.empty()) return std::make_unique<HashEmbedder>(256);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string model(trimBlanks(envOr("QUORVANCE_MEMORY_EMBED_MODEL")));
  if (model.empty()) model = "text-embedding-3-small";
  std::string key(trimBlanks(envOr("QUORVANCE_MEMORY_EMBED_KEY")));
  return std::make_unique<EndpointEmbedder>(std::move(url), std::move(model), std::move(key), 1536);
}

base::Result<std::unique_ptr<Store>> OpenAgentStore(std::string_view agent_id) {
  // With a cluster the agent id is only a value in the store, so ids that StorePath refuses are
  // not refused here.
  if (auto c = CurrentClientConfig(); c && !c->rqlite_url.empty()) {
    return OpenRqlite(c->rqlite_url, c->user, c->pass, c->rqlite_urls, c->ca_cert);
  }
  auto path = StorePath(agent_id);
  if (!path) return base::Fail("memory: agent id \"" + std::string(agent_id) + "\" cannot name a memory file");
  return OpenLocal(*path);
}

void DiscardSessionMemory(std::string_view agent_id, std::string_view session_id) {
  // The empty scope is the long-lived one, so an empty session id must not reach Forget.
  if (agent_id.empty() || session_id.empty()) return;
  auto store = OpenAgentStore(agent_id);
  if (!store) {
    std::fprintf(stderr, "quorvance memory: discard session scope: %s\n", store.error().what());
    return;
  }
  // Forgetting needs no key or embedder, so this uses the store directly, without a Service.
  auto n = (*store)->Forget(base::Context::Background(), agent_id, session_id);
  if (!n) std::fprintf(stderr, "quorvance memory: discard session scope: %s\n", n.error().what());
  (void)(*store)->Close();
}

// The session id is trimmed only to test for blanks and is returned as given. An unknown mode, or
// "session" with a blank id, leaves memory on and long-lived.
ModeBinding BindMode(std::string_view mode, std::string_view session_id) {
  mode = trimBlanks(mode);
  if (mode == "ephemeral") return {false, ""};
  if (mode == "session" && !trimBlanks(session_id).empty()) return {true, std::string(session_id)};
  return {true, ""};
}

std::vector<std::string> BuildRunEnv(std::string_view agent_id, const std::vector<std::string>& encoded_keys,
                                     std::string_view scope, std::string_view session_id) {
  std::vector<std::string> env;
  env.push_back("QUORVANCE_AGENT=" + std::string(agent_id));
  std::string keys;
  for (size_t i = 0; i < encoded_keys.size(); ++i) {
    if (i) keys.push_back(',');
    keys += encoded_keys[i];
  }
  env.push_back("QUORVANCE_MEMORY_KEYS=" + keys);
  env.push_back("QUORVANCE_MEMORY_SCOPE=" + std::string(scope));
  env.push_back("QUORVANCE_MEMORY_ORIGIN=" + std::string(session_id));
  auto cluster = RqliteEnv();
  // Only the first item is examined, so RqliteEnv must put the URL first for the cluster to be
  // chosen.
  if (!cluster.empty() && cluster.front().starts_with("QUORVANCE_MEMORY_RQLITE_URL=")) {
    env.push_back("QUORVANCE_MEMORY_REQUIRED=1");
    env.insert(env.end(), cluster.begin(), cluster.end());
  } else {
    env.push_back("QUORVANCE_MEMORY_STORE=" + StorePath(agent_id).value_or(""));
  }
  auto embed = EmbedEnv();
  env.insert(env.end(), embed.begin(), embed.end());
  return env;
}

void RegisterRunEnv(const std::string& session_id, const std::vector<std::string>& env) {
  // An empty list does not clear an earlier registration; that takes UnregisterRunEnv.
  if (session_id.empty() || env.empty()) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.envs[session_id] = env;
}

void UnregisterRunEnv(const std::string& session_id) {
  if (session_id.empty()) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.envs.erase(session_id);
}

// Returns a copy, which stays valid after the lock is released. An unknown session gives an empty
// list.
std::vector<std::string> RunEnv(const std::string& session_id) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.envs.find(session_id);
  return it == r.envs.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace quorvance::memory
