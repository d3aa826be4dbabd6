#pragma once
// Pieces of `quorvance pair` that the terminal shell's pairing screens share:
// the keys a token carries, the daemon's reachable addresses, the token
// layout and the pairing-window calls to the running daemon.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvance::shell::pair {

// One network interface as the address walk sees it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> addrs;  // raw address bytes: 4 (IPv4) or 16 (IPv6)
};

// The machine's interfaces (getifaddrs), in the system's order.
std::vector<NetInterface> SystemInterfaces();

// "host:port" texts at which the daemon can be reached: public IPv4, public
// IPv6, private IPv4, private IPv6, then "<host>.local:port". Empty for a
// port outside 1..65535.
std::vector<std::string> DiscoverPairAddresses(int port, const std::vector<NetInterface>& ifs,
                                               std::string_view host);
std::vector<std::string> DiscoverPairAddresses(int port);

// RFC 1918, link-local IPv4 and unique-local IPv6 (an IPv4-mapped address
// counts as IPv4). addr: 4 or 16 raw bytes.
bool IsPrivateIP(std::string_view addr);
std::string FormatAddressList(const std::vector<std::string>& addrs);
// n "-"-separated pieces a line, each line indented four spaces.
std::string WrapTokenCLI(std::string_view text, int n);

// POST /v0/pair-window on the broker with the token's one-time secret (raw
// bytes); the window's end when it answered 200, else why it did not open.
base::Result<base::Time> OpenTOFUWindow(const std::string& broker_addr, int seconds, const std::string& secret);
// GET /v0/pair-window/status, waiting until the window's end plus a margin;
// on a pairing prints the console's fingerprint and label to out.
bool WaitForTOFUPair(const std::string& broker_addr, base::Time window_end, std::ostream& out);

inline constexpr int kDefaultNoisePort = 7424;
inline constexpr const char* kDefaultBrokerAddr = "127.0.0.1:7421";

// What a daemon token and its pairing window take from the launch
// configuration (whose errors leave the defaults).
struct PairLaunch {
  int port = kDefaultNoisePort;  // of noise_listen; the default when unset or unparsable
  std::string broker;            // broker_addr, or kDefaultBrokerAddr
  // noise_listen's host when it names one address or name rather than every
  // address of the machine (0.0.0.0, ::); empty otherwise.
  std::string host;
  // Taken from the running daemon's record rather than the launch file,
  // whose broker must then be the record owner's listener.
  bool recorded = false;
  uid_t owner = 0;
};
// The running daemon's recorded addresses, as every client takes them; the
// launch file's when no daemon recorded any.
PairLaunch LoadPairLaunch();

// The host of a listen address when it is a specific one: "" for an empty
// host and for an unspecified address (0.0.0.0, ::, and their other forms).
std::string SpecificListenHost(const std::string& host);

// The addresses a daemon token advertises: the listen host alone when
// noise_listen names one (the listener is bound there and nowhere else),
// else discover(port).
std::vector<std::string> PairAddresses(const PairLaunch& launch,
                                       const std::function<std::vector<std::string>(int port)>& discover);

// A public key for a token, and whether this call created its identity.
struct TokenKey {
  std::string pubkey;
  bool created = false;
};

// The daemon's: a sealed identity cannot be opened without the running
// daemon's sealer, so its public half beside it ("<path>.pub") stands in;
// only a missing identity is created (plain).
base::Result<TokenKey> LoadDaemonKey(const std::string& identity_path);

// The bridge's. With a seal credential registered the identity must be
// sealed, which only `bridge serve` can do: its public half is read, and a
// missing identity is an error that says so rather than a plaintext one.
// Without a credential, as the daemon's but never reading a public half.
base::Result<TokenKey> LoadBridgeKey(const std::string& identity_path, bool seal_credential);

}  // namespace quorvance::shell::pair
