#pragma once
// The client side of `quorvance policy list`: fetching the broker's live
// policy view and rendering it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvance::cmd {

struct PolicySnapshot {
  struct Rule {
    std::string name, kind, target_glob, action, tier;
  };
  // Absent when the daemon left the key out (printed as null with --json).
  std::optional<std::vector<std::string>> network_allow, network_deny, trust_paths, quarantine;
  std::optional<std::vector<Rule>> rules;
  // The daemon's enforcer kind ("linux", "noop"; empty when it does not say).
  std::string enforcer;
};

// No answer came from the broker (nothing listens, or it did not answer in
// time): the one failure that may mean the daemon is not running.
inline constexpr base::Sentinel kErrNoBrokerAnswer{"no answer from the broker"};

// Asked once the connection stands, before the request is sent, with the
// server's address and port and this end's; an error ends the fetch with it.
using BrokerEndCheck = std::function<base::Status(const std::string& server_ip, int server_port,
                                                  const std::string& local_ip, int local_port)>;

// GET <base>/v0/policy: plain HTTP only, 3 s for the whole exchange, a body
// of at most 8 MiB; the connection is checked first when check is given.
base::Result<PolicySnapshot> FetchPolicy(std::string_view base, const BrokerEndCheck& check = {});
// The text report for a filter; colour adds SGR sequences.
std::string PrintPolicy(const PolicySnapshot& s, std::string_view filter, bool colour);
// The snapshot as indented JSON, every key present.
std::string PolicySnapshotJSON(const PolicySnapshot& s);
// Control characters (fleet pushes can carry them) as visible escapes, so
// an entry cannot drive the terminal.
std::string EscapeForTerminal(std::string_view s);

}  // namespace quorvance::cmd
