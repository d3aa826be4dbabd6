#pragma once
// The coding-agent terminal ("pi"): the agent `pi` under the `run`
// supervisor, bound when asked to a durable roster agent with its keys and
// memory, with its model from a cloud provider, this machine's Ollama, an
// organisation inference host or an OpenAI-compatible endpoint.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broker/catalog.h"
#include "inference/host.h"
#include "inference/shim.h"
#include "keybroker/hooks.h"
#include "localmodel/prompt_file.h"
#include "localmodel/server.h"
#include "terminal/relay.h"

namespace quorvance::terminal {

// This machine's model server as the agent is told to dial it: an address
// literal, not a name that may resolve to another family first.
inline constexpr std::string_view kLocalOllamaURL = "http://127.0.0.1:11434/v1";

// "ollama-" and the id's letters, digits and "-". The id is the terminal's
// own (never one a console chose), so that no other terminal can replace or
// remove the entry.
std::string OllamaSessionProvider(std::string_view terminal_id);

// [A-Za-z0-9_-]{1,64}.
bool ValidSessionID(std::string_view id);

struct PiDeps {
  std::shared_ptr<broker::SessionCatalog> catalog;          // null: nothing is catalogued
  std::shared_ptr<transport::listener::OwnerTable> owners;  // null: no owners kept
  // The key and binding hooks; null: keybroker::CurrentHooks.
  std::function<std::shared_ptr<const keybroker::Hooks>()> hooks;
  // Opens an organisation inference host for (source, model); null: split
  // inference to a machine is unavailable.
  std::function<base::Result<std::unique_ptr<inference::InferenceClient>>(
      const base::Context&, std::string_view source, std::string_view model)>
      open_machine;
  // The environment terminals start from; null: InheritedEnvironment.
  std::function<std::vector<std::string>()> base_env;
  std::string home = "/root";  // the agent's home: its model file lives below it
  // This daemon's broker as `run` dials it; empty: the default of `run`.
  std::string broker_addr;
  // Set when the daemon's broker does not listen: why. No agent is then
  // started, under a broker that is not the daemon's.
  std::string broker_down;
  // Where a terminal's first prompt waits for its agent, one 0600 file per
  // terminal: it never goes on a command line, which every user may read.
  std::string prompt_dir = std::string(localmodel::kPromptDir);
  // This machine's model server, checked before an agent is pointed at it.
  std::string local_server_host = localmodel::kServerHost;
  int local_server_port = localmodel::kServerPort;
  std::string local_server_user = localmodel::kServiceUser;
  base::Logger log;
};

KindOpener PiOpener(PiDeps deps);

}  // namespace quorvance::terminal
