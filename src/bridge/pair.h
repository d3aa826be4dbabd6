#pragma once
// Pairing the bridge with a daemon from the daemon's token: pin the daemon,
// then race the token's addresses for one where the daemon completes a
// handshake and accepts the token's one-time proof (which pins the bridge
// through the daemon's open pairing window), and save that address as a
// connect entry for later starts.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/http.h"
#include "bridge/identity.h"
#include "transport/noise/noise.h"
#include "transport/peers/peers.h"

namespace quorvance::bridge {

inline constexpr auto kRaceLimit = std::chrono::seconds(8);
// Dials running at once, whatever the number of addresses in a token.
inline constexpr size_t kMaxDialsInFlight = 32;
inline constexpr auto kPairConnectTimeout = std::chrono::seconds(5);

// The first address, in order of completion, whose handshake with the daemon
// key completed and where the daemon answered the pairing claim (with the
// proof of secret when the token carried one); "" when none did within
// limit. The caller's context plays no part.
std::string RaceDialDaemon(const std::vector<std::string>& addrs, const transport::noise::Identity& id,
                           const std::string& daemon_key, const std::string& secret,
                           base::Duration limit = kRaceLimit);

// "<64-hex fingerprint>@<host:port>": a daemon's label is free text that
// two daemons may share or that may hold "@", its key is neither.
std::string ConnectEntryFor(const std::string& daemon_key, const std::string& addr);

// Adds entry to bridge.yaml's connect list unless it is there already; an
// entry equal to replaces (the older "<label>@<address>" form for the same
// daemon and address) is replaced in place. The rest of the file stays as
// the operator wrote it. The path written.
base::Result<std::string> PersistBridgeConnect(const std::string& entry, const std::string& replaces = "");

using ConnectFn = std::function<base::Status(const base::Context&, const transport::peers::Peer&, const std::string&)>;

class BridgePairer final : public Pairer {
 public:
  BridgePairer(transport::noise::Identity id, ConnectFn connect, base::Logger log)
      : id_(std::move(id)), connect_(std::move(connect)), log_(std::move(log)) {}
  base::Result<PairResult> PairFromToken(const base::Context& ctx, const std::string& token,
                                         const std::string& address) override;

 private:
  const transport::noise::Identity id_;
  const ConnectFn connect_;
  const base::Logger log_;
};

// Longest daemon token read from standard input, line breaks included.
inline constexpr size_t kMaxTokenInput = 8192;
inline constexpr std::string_view kBridgePairUsage =
    "usage: quorvance bridge pair [--label <name>] [--connect <host:port>]  (then paste the daemon token, or pass it "
    "on standard input)";

// A daemon token as pasted or piped: lines, with surrounding blanks removed,
// until those read decode as a token (the printed form is wrapped over
// several lines), a blank line after some text, or the end of input; blank
// lines before the token are skipped. Read a byte at a time, so what
// follows the token (a PIN for a sealed identity) is left for its reader.
base::Result<std::string> ReadDaemonToken(int fd);

// `quorvance bridge pair [flags]`, the daemon token on standard input (a
// prompt asks for it on a terminal; an argument is refused, since every
// user can read a command line): the exit status.
int RunBridgePair(const std::vector<std::string>& args, PINPrompter prompt_pin);

}  // namespace quorvance::bridge
