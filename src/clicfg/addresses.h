#pragma once
// The addresses the running daemon bound, recorded in the host-state
// directory ("addresses.json") so that clients need not guess: the approval
// address moves to the next free port when its own is taken.

#include <optional>
#include <string>

#include "base/error.h"

namespace quorvance::clicfg {

inline constexpr std::string_view kAddressesFile = "addresses.json";

struct DaemonAddresses {
  std::string broker;  // broker API, host:port
  std::string auth;    // approval pages and the admin page, host:port
};

base::Status WriteDaemonAddresses(const std::string& path, const DaemonAddresses& a);
// Nothing when the file is missing, unreadable or not ours.
std::optional<DaemonAddresses> ReadDaemonAddresses(const std::string& path);

// The approval address for a client: the flag's value when given, else the
// running daemon's recorded one, else the flag's default.
std::string ClientAuthAddr(const std::string& flag_value, bool flag_set);
// The broker address (host:port) for a client, the same way: a daemon
// started with --addr elsewhere is found through its record.
std::string ClientBrokerAddr(const std::string& flag_value, bool flag_set);
// As ClientBrokerAddr for flags that take a URL ("http://host:port").
std::string ClientBrokerURL(const std::string& flag_value, bool flag_set);

}  // namespace quorvance::clicfg
