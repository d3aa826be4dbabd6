/*
 * Pairs this bridge with a daemon from the daemon's token, through BridgePairer::PairFromToken or
 * at the command line through RunBridgePair. Both decode the token, pin the daemon's key in
 * peers.yaml, race the addresses with RaceDialDaemon and save the winner as a connect entry. An
 * address wins when the daemon answers the claim as paired; a handshake alone is not enough. If
 * none wins, PairFromToken fails, while RunBridgePair prints a token for the operator to carry to
 * the daemon. Pinning comes before dialing, so a repeated run has to accept a daemon already
 * pinned.
 */
#include "bridge/pair.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include "base/jsonlib.h"
#include <thread>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "bridge/state.h"
#include "clicfg/clicfg.h"
#include "transport/dial/dial.h"
#include "transport/identity/identity.h"
#include "transport/mux/router.h"
#include "transport/pair/pair.h"

namespace quorvance::bridge {

namespace mux = transport::mux;
namespace peers = transport::peers;

namespace {

// One dial: handshake, then the claim as the link's first request (the
// daemon admits a console only once it has sent one).
bool probeDaemon(const base::Context& ctx, const std::string& addr, const transport::noise::Identity& id,
                 const std::string& daemon_key, const std::string& secret) {
  transport::dial::Dialer d;
  d.local = id;
  d.remote_static = daemon_key;
  auto conn = d.Dial(ctx, "tcp", addr);
  if (!conn) return false;
  // No handler for unasked frames: this link carries one request and is closed before the reply is
  // examined.
  auto router = mux::NewRouter(mux::New(std::move(*conn)), nullptr);
  nlohmann::json claim = nlohmann::json::object();
  if (!secret.empty()) {
    // The proof is computed from the token's secret and both public keys. Without a secret the
    // claim goes out as an empty object.
    claim["proof"] = base::Base64Encode(transport::pair::ClaimProof(secret, daemon_key, id.public_key));
  }
  auto reply = router->Request(ctx, mux::Op::kPairClaim, claim.dump());
  (void)router->Close();
  if (!reply) return false;
  // Malformed input parses to a discarded value instead of throwing, and the type is checked
  // before get, so garbage or a "paired" holding a string counts as a refusal. An exception here
  // would end the process, as this runs on a worker thread.
  auto j = nlohmann::json::parse(reply->payload, nullptr, false);
  return j.is_object() && j.contains("paired") && j["paired"].is_boolean() && j["paired"].get<bool>();
}

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void errLine(std::string_view s) {
  std::string line = std::string(s) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
// Returns the exit code of a failed run, so a caller can report and leave in one statement; usage
// mistakes return 2 instead.
int pairStop(std::string_view msg) {
  errLine(std::string("quorvance bridge pair: ") + std::string(msg));
  return 1;
}

}  // namespace

// Returns the first address to pair, by time of finishing and not by place in the list, or an
// empty string when all fail or limit runs out. The limit covers the whole race, including
// addresses still waiting for a free worker.
std::string RaceDialDaemon(const std::vector<std::string>& addrs, const transport::noise::Identity& id,
                           const std::string& daemon_key, const std::string& secret, base::Duration limit) {
  if (addrs.empty()) return "";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  // Room for every address: no dial ever waits to report.
  base::Channel<std::string> won(addrs.size());
  // The next address to try, shared by the workers. With three addresses and two workers, 0 and 1
  // start together and whichever ends first takes 2; an index of 3 or more ends a worker.
  std::atomic<size_t> next{0};
  const size_t workers = std::min(addrs.size(), kMaxDialsInFlight);
  std::atomic<size_t> live{workers};
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; w++) {
      pool.emplace_back([&, ctx = ctx] {
        for (;;) {
          size_t i = next.fetch_add(1);
          if (i >= addrs.size() || ctx.Done()) break;
          if (probeDaemon(ctx, addrs[i], id, daemon_key, secret)) (void)won.TrySend(addrs[i]);
        }
        // The last worker out closes the channel, so Recv returns once every dial has failed
        // instead of waiting for the limit. A winner sends before it counts itself out, so its
        // address is queued ahead of the close.
        if (live.fetch_sub(1) == 1) won.Close();
      });
    }
    auto first = won.Recv(ctx);
    // The dials still running end with the context.
    cancel();
    // Destroying the jthreads joins them. They refer to won, next, live and the caller's
    // arguments, so none may outlast this call.
    pool.clear();
    return first.value_or("");
  }
}

std::string ConnectEntryFor(const std::string& daemon_key, const std::string& addr) {
  return peers::Fingerprint(daemon_key) + "@" + addr;
}

// Callers here pass label@address as replaces, naming the same target by its label instead of its
// fingerprint. The result is the saved file's path, for messages.
base::Result<std::string> PersistBridgeConnect(const std::string& entry, const std::string& replaces) {
  auto saved = clicfg::AddBridgeConnect(entry, replaces);
  if (!saved.status) return base::Fail(saved.status.error());
  return saved.path;
}

base::Result<PairResult> BridgePairer::PairFromToken(const base::Context& ctx, const std::string& token,
                                                     const std::string& address) {
  auto p = transport::pair::DecodeToken(token);
  if (!p) return base::Wrap(p.error(), "decode token");
  if (p->kind != "daemon") return base::Fail(fmt::format("expected a daemon token, got kind={}", base::Quote(p->kind)));
  std::vector<std::string> candidates = p->addresses;
  std::string manual(base::TrimSpace(address));
  // The typed address joins the race behind the token's own and is not listed twice: if the token
  // has h:1, then h:1 typed with stray spaces is trimmed and found.
  if (!manual.empty() && std::find(candidates.begin(), candidates.end(), manual) == candidates.end()) {
    candidates.push_back(manual);
  }
  if (candidates.empty()) {
    return base::Fail(
        "token has no addresses and no manual address was provided — enter the daemon's host:port in the address "
        "field below the token, or re-run `quorvance pair` on the daemon side (v0.28+ embeds addresses "
        "automatically).");
  }
  auto store_path = BridgeStateFile("peers.yaml");
  if (!store_path) return base::Wrap(store_path.error(), "bridge peer store path");
  auto store = peers::Store::Open(*store_path);
  if (!store) return base::Wrap(store.error(), fmt::format("open peer store {}", *store_path));
  peers::Peer daemon{.kind = std::string(peers::kKindDaemon), .label = p->label, .pubkey = p->pubkey,
                     .added_at = base::Now()};
  // An existing pin is accepted, since an earlier attempt may have pinned the daemon and then
  // found no address that worked.
  if (auto st = (*store)->Add(daemon); !st && !st.error().Is(peers::kErrAlreadyPinned)) {
    return base::Wrap(st.error(), "pin daemon");
  }
  std::string won = RaceDialDaemon(candidates, id_, p->pubkey, p->secret);
  if (won.empty()) {
    return base::Fail(fmt::format(
        "daemon pinned but no address worked — tried {} ([{}]). Check the daemon is reachable from this host",
        candidates.size(), fmt::join(candidates, " ")));
  }
  PairResult r{.DaemonLabel = p->label, .DaemonFingerprint = daemon.ShortFingerprint(), .ConnectedAddress = won};
  auto saved = PersistBridgeConnect(ConnectEntryFor(p->pubkey, won), p->label + "@" + won);
  if (!saved) {
    // The handshake pinned both ends: connect now, and say that the next
    // start will not find this daemon on its own.
    log_.Warn("could not save the connect target; connected for this run only",
              {{"daemon", p->label}, {"addr", won}, base::ErrAttr(saved.error())});
    r.Warning = "couldn't save connect target to bridge.yaml: " + saved.error().message();
  }
  // The probe link of the race is closed by now, so the lasting link is made here. The pairing
  // stands whatever this connect returns.
  if (connect_) {
    auto [cctx, cancel] = base::WithTimeout(ctx, kPairConnectTimeout);
    (void)connect_(cctx, daemon, won);
    cancel();
  }
  return r;
}

// Collects trimmed lines until they decode as a token, a blank line follows them, or input ends.
// The text returned may be empty or undecodable, so the caller has to decode it again. Reading one
// byte at a time leaves whatever follows the token unread in fd.
base::Result<std::string> ReadDaemonToken(int fd) {
  std::string text, line;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", errno);
    }
    if (n == 0 || c == '\n') {
      std::string_view l = base::TrimSpace(line);
      if (l.empty()) {
        // A blank line ends a token that has begun; before one, it is skipped.
        if (n == 0 || any) return text;
      } else {
        if (any) text += '\n';
        text.append(l);
        any = true;
        // Trying after each line lets a pasted token finish without a blank line or end of input.
        // For a token split into AB and CD, AB alone fails to decode and reading goes on; then
        // both lines are tried together.
        if (n == 0 || transport::pair::DecodeToken(text)) return text;
      }
      line.clear();
      continue;
    }
    if (c == '\r') continue;
    line.push_back(c);
    // Counts the kept text plus the line being read, so a line that does not end is stopped as
    // well. Skipped blank lines do not add up, because line is cleared after each.
    if (text.size() + line.size() > kMaxTokenInput) {
      return base::Fail(fmt::format("token too long (over {} bytes)", kMaxTokenInput));
    }
  }
}

// Returns 0 when the daemon paired or the bridge token was printed for finishing by hand, 1 on
// failure and 2 on misuse or missing input.
int RunBridgePair(const std::vector<std::string>& args, PINPrompter prompt_pin) {
  std::string label, connect;
  base::FlagSet fs("quorvance bridge pair");
  fs.String(&label, "label", DefaultBridgeLabel(), "operator-chosen name for this bridge (free text, ≤255 bytes)");
  fs.String(&connect, "connect", "",
            "<host:port> — daemon's reachable address. When set, saved to ~/.config/quorvance/bridge.yaml as the "
            "default connect target so subsequent `quorvance bridge serve` (no args) dials it automatically.");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) {
    // A command line is readable by every user of this machine, and the
    // token's secret wins the daemon's pairing window for whoever uses it
    // first: it is refused there, unread.
    errLine("quorvance bridge pair: the daemon token is not taken as an argument, where other users can read it "
            "(print a new one with `quorvance pair`); paste it when asked, or pass it on standard input");
    errLine(std::string(kBridgePairUsage));
    return 2;
  }
  const bool interactive = ::isatty(STDIN_FILENO) == 1;
  if (interactive) {
    out("Paste the daemon token printed by `quorvance pair` and press enter.\nDaemon token > ");
    std::fflush(stdout);
  }
  auto text = ReadDaemonToken(STDIN_FILENO);
  if (!text) return pairStop("read standard input: " + text.error().message());
  if (base::TrimSpace(*text).empty()) {
    errLine("quorvance bridge pair: no daemon token on standard input");
    errLine(std::string(kBridgePairUsage));
    return 2;
  }
  auto p = transport::pair::DecodeToken(*text);
  // Wiped before the decode result is looked at, so a failed decode clears the text too.
  std::fill(text->begin(), text->end(), '\0');
  if (!p) return pairStop("decode daemon token: " + p.error().message());
  if (p->kind != "daemon") return pairStop(fmt::format("expected a daemon token, got kind={}", base::Quote(p->kind)));

  auto id_path = BridgeStateFile("transport-identity");
  if (!id_path) return pairStop(id_path.error().message());
  // Fails when a passkey is registered but its helper does not answer, so LoadOrCreate is not
  // reached without a sealer in that case.
  auto idctx = LoadIdentityContext(std::move(prompt_pin));
  if (!idctx) return pairStop(idctx.error().message());
  auto id = transport::identity::LoadOrCreate(*id_path, idctx->sealer.get());
  if (!id) return pairStop(fmt::format("load/create identity at {}: {}", *id_path, id.error().message()));
  if (id->second) {
    out("Generated a new bridge transport identity.\n");
    out(fmt::format("  identity:    {}\n", *id_path));
    out(idctx->sealer ? "  Sealed under YubiKey hmac-secret.\n"
                      : "  Stored PLAINTEXT (no passkey registered) — register a YubiKey with `quorvance seal-init` "
                        "to enable sealing.\n");
    out("\n");
  }

  auto store_path = BridgeStateFile("peers.yaml");
  if (!store_path) return pairStop(store_path.error().message());
  auto store = peers::Store::Open(*store_path);
  if (!store) return pairStop(fmt::format("open peer store {}: {}", *store_path, store.error().message()));
  peers::Peer daemon{.kind = std::string(peers::kKindDaemon), .label = p->label, .pubkey = p->pubkey,
                     .added_at = base::Now()};
  if (auto st = (*store)->Add(daemon); st) {
    out(fmt::format("Pinned daemon {} (fingerprint {}) at {}.\n", base::Quote(p->label), daemon.ShortFingerprint(),
                    *store_path));
  } else if (st.error().Is(peers::kErrAlreadyPinned)) {
    out(fmt::format("Daemon {} already pinned (fingerprint {}).\n", base::Quote(p->label), daemon.ShortFingerprint()));
  } else {
    return pairStop("pin daemon: " + st.error().message());
  }
  out("\n");

  // Encoded before the dial although the fallback alone prints it: an encoding failure then stops
  // the command before the daemon has admitted this bridge.
  transport::pair::PairingPayload mine{.kind = "bridge", .label = label, .pubkey = id->first.public_key};
  auto token = mine.Token();
  if (!token) return pairStop("encode bridge token: " + token.error().message());
  out(fmt::format("Bridge fingerprint (read aloud to confirm): {}\n\n", peers::ShortFingerprint(id->first.public_key)));
  // Output is buffered, and the fingerprint should be readable while the dials are still running.
  std::fflush(stdout);

  if (!p->addresses.empty()) {
    out(fmt::format("\nDialing daemon at {} advertised address(es)…\n", p->addresses.size()));
    std::fflush(stdout);
    std::string won = RaceDialDaemon(p->addresses, id->first, p->pubkey, p->secret);
    if (!won.empty()) {
      out(fmt::format("  ✓ noise handshake at {} — daemon should have auto-pinned us.\n", won));
      auto saved = PersistBridgeConnect(ConnectEntryFor(p->pubkey, won), p->label + "@" + won);
      // Both ends are paired by now, so a failed save is a warning and the exit code stays 0.
      if (!saved) {
        out(fmt::format("  Warning: couldn't save connect target to bridge.yaml: {}\n", saved.error().message()));
      } else {
        out(fmt::format("  ✓ Saved connect target to {}\n", *saved));
      }
      out("\nPaired. The daemon's /pair process should print success on the other side.\n"
          "Run `quorvance bridge serve` (no args) to keep the channel up.\n");
      return 0;
    }
    out("  ✗ no address worked — falling back to manual paste-back.\n\n");
  }
  // The daemon pins this bridge from its token only when no dial did it.
  out("Bridge pairing token:\n\n  " + *token + "\n\n");
  if (auto qr = transport::pair::TerminalQR(*token); !qr.empty()) out(qr + "\n");
  out("Paste the bridge token back on the daemon host (where you ran `quorvance pair`)\n"
      "to complete pairing. After it confirms, both ends are pinned.\n");
  // Reached in the fallback alone; the address is saved as given, without a dial to it first.
  if (!connect.empty()) {
    std::string entry = ConnectEntryFor(p->pubkey, connect);
    auto saved = PersistBridgeConnect(entry, p->label + "@" + connect);
    out("\n");
    if (!saved) {
      out(fmt::format("Warning: couldn't persist connect target to bridge.yaml ({}) — pass --connect={} manually to "
                      "/bridge serve.\n",
                      saved.error().message(), entry));
    } else {
      out(fmt::format("Saved connect target to {}:\n  connect: [{}]\nSubsequent `quorvance bridge serve` (no args) "
                      "will dial this daemon automatically.\n",
                      *saved, entry));
    }
  }
  return 0;
}

}  // namespace quorvance::bridge
