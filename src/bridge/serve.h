#pragma once
// `quorvance bridge serve`: the long-running companion on an operator's
// machine. It keeps a link to each of its daemons, republishes what they
// push, and serves the admin page for them on a loopback address.

#include <string>
#include <vector>

#include "base/context.h"
#include "bridge/events.h"
#include "bridge/identity.h"
#include "bridge/manager.h"
#include "transport/peers/peers.h"

namespace quorvance::bridge {

struct ServeEnv {
  // Ends on SIGINT or SIGTERM.
  base::Context root;
  PINPrompter prompt_pin;
};

// The exit status: 0 after a signal, 1 for a failed start, 2 for a bad
// bridge.yaml or flag.
int Serve(const std::vector<std::string>& args, const ServeEnv& env);

// Prompt pushes become "bridge_prompt" events (and a notification), event
// pushes are published as they are, anything else is logged.
IncomingHandler MakeIncomingHandler(std::shared_ptr<EventBus> bus, std::shared_ptr<Notifier> notifier,
                                    base::Logger log);

// The one pinned peer a "<label or fingerprint prefix>" names.
base::Result<transport::peers::Peer> FindBridgePeer(const std::vector<transport::peers::Peer>& pinned,
                                                    const std::string& spec);

struct ConnectEntry {
  std::string spec, addr;
};
// "<peer-spec>@<host:port>", split at the last "@" so that a label may
// hold one.
base::Result<ConnectEntry> ParseConnectEntry(const std::string& entry);

// Whether a listen address names a loopback host.
bool LoopbackListen(const std::string& addr);

}  // namespace quorvance::bridge
