#pragma once
// Picking a local listen address: the configured port, or the next free one.

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::net {

// Returns the first host:port, from the given port up to `bumps` ports above
// it, on which a TCP listener can be opened. A failure other than the
// address being in use ends the search at once.
base::Result<std::string> PickAvailableAddr(const std::string& addr, int bumps);

// True when the error says the address is already in use.
bool IsAddrInUse(const base::Error& err);

// Splits "host:port" ("[::1]:80" for IPv6) into its parts.
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr);
std::string JoinHostPort(const std::string& host, const std::string& port);

// The port of "host:port" in decimal, 0 when it does not split or parse.
int ListenPortFromAddr(std::string_view addr);

// The host name; "quorvance-daemon" when unknown or empty.
std::string DefaultDaemonLabel();

// Opens, and at once closes, a TCP listener on host:port.
base::Status TryListen(const std::string& host, const std::string& port);

}  // namespace quorvance::net
