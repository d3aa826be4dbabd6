#pragma once
// The memory cluster's client configuration ("memory-client.json") and the
// embedding endpoint's ("memory-embed.json"), each installed process-wide
// under its own mutex; the daemon's memory operations and the environment
// of agent runs read them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::memory {

struct ClientConfig {
  std::string rqlite_url;
  std::vector<std::string> rqlite_urls;
  std::string user, pass;
  std::string ca_cert;  // PEM of the cluster's own certificate; may be empty
};

struct EmbedConfig {
  std::string url, model, key;
};

base::Result<ClientConfig> DecodeClientConfig(std::string_view json);
base::Result<EmbedConfig> DecodeEmbedConfig(std::string_view json);

void InstallClientConfig(std::optional<ClientConfig> c);
std::optional<ClientConfig> CurrentClientConfig();
void InstallEmbedConfig(std::optional<EmbedConfig> c);
std::optional<EmbedConfig> CurrentEmbedConfig();

// Deletes "memory-client.json" and installs none (the node is gone).
void DropClientConfig();

// Read the files from the host-state directory; any failure installs none.
void LoadClientConfig();
void LoadEmbedConfig();

// The op handlers' bodies: the reply JSON.
std::string HandleMemoryConfig(std::string_view payload);
std::string HandleEmbedConfig(std::string_view payload);

// The cluster and embedder variables of a run ("NAME=value").
std::vector<std::string> RqliteEnv();
std::vector<std::string> EmbedEnv();

}  // namespace quorvance::memory
