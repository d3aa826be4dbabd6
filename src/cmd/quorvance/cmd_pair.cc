// `quorvance pair`: prints this daemon's pairing token and pins an
// operator's console, either through the running daemon's pairing window
// or from the console's token pasted back; `pair list` and `pair revoke`
// show and remove pinned peers.

#include <unistd.h>

#include <cmath>
#include <optional>
#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "net/listen.h"
#include "proc/sockets.h"
#include "shell/pair/addrs.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"

namespace quorvance::cmd {
namespace {

using shell::pair::DiscoverPairAddresses;
using shell::pair::FormatAddressList;
using shell::pair::OpenTOFUWindow;
using shell::pair::WaitForTOFUPair;
using shell::pair::WrapTokenCLI;

constexpr size_t kMaxLabelBytes = 255;
constexpr size_t kMaxPasteBytes = 8192;
constexpr int kDefaultWindowSeconds = 120;

std::string helpText() {
  return "quorvance pair — one-time pairing with a bridge\n"
         "\n"
         "USAGE:\n"
         "    quorvance pair                emit the daemon's pairing token + wait for the bridge's token "
         "(default flow)\n"
         "    quorvance pair --token-only   emit the daemon's token and exit\n"
         "    quorvance pair list           list every bridge pinned to this daemon\n"
         "    quorvance pair revoke <fp>    remove a pinned bridge by fingerprint (or its short prefix)\n"
         "\n"
         "Prints this daemon's pairing token and opens a pairing window on the running daemon; paste the token "
         "into `quorvance bridge pair` on the operator's machine, and the bridge that proves it is pinned "
         "here, as this daemon is pinned there. A pinned bridge may then reach this daemon over the encrypted peer "
         "link, see its prompts and answer them.\n"
         "\n"
         "The fingerprint is a public value. A token printed while the pairing window opens carries a one-time "
         "secret: the daemon pins only the console that proves it, inside the encrypted channel, before any "
         "other request. What pairing locks in is the pin: only the two endpoints that exchanged tokens can "
         "later establish a Noise channel with each other.\n"
         "\n";
}

struct DaemonKey {
  std::string path;
  std::string pubkey;
  bool created = false;
};

DaemonKey loadDaemonKey() {
  DaemonKey k{.path = StateFile("transport-identity")};
  auto loaded = shell::pair::LoadDaemonKey(k.path);
  if (!loaded) Die("quorvance pair: load/create identity at {}: {}", k.path, loaded.error().message());
  k.pubkey = loaded->pubkey;
  k.created = loaded->created;
  return k;
}

// One line of standard input of at most kMaxPasteBytes; Die on a read error
// or no input.
std::string readPasteLine() {
  std::string line;
  bool any = false;
  for (;;) {
    int c = std::cin.get();
    if (c == EOF) break;
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > kMaxPasteBytes) Die("quorvance pair: read stdin: token too long (over {} bytes)", kMaxPasteBytes);
  }
  if (std::cin.bad()) Die("quorvance pair: read stdin: input error");
  if (!any) Die("quorvance pair: no input received");
  return line;
}

// The secret goes only to the running daemon's broker: a listener of
// another user on its port gets nothing. A failure says why no window opens.
base::Status windowOwnerCheck(const shell::pair::PairLaunch& launch) {
  auto hp = net::SplitHostPort(launch.broker);
  if (!hp) return base::Fail("the broker address " + base::Quote(launch.broker) + " is not host:port");
  auto uid = proc::ListenerUID(hp->first, std::atoi(hp->second.c_str()), 300);
  if (!uid) return base::Fail("the daemon is not running: nothing listens at " + launch.broker);
  if (*uid != 0 && !(launch.recorded && *uid == launch.owner)) {
    return base::Fail(fmt::format("its broker address {} is held by uid {}, not the daemon", launch.broker, *uid));
  }
  return {};
}

// The daemon's pairing identity and pinned consoles are in its own user's
// state folder: a token this user made would carry an identity the daemon
// never holds, next to the daemon's address. Said before anything is made.
base::Status daemonUserCheck(const shell::pair::PairLaunch& launch) {
  const uid_t me = ::geteuid();
  if (me == 0) return {};
  std::optional<uid_t> owner;
  if (auto hp = net::SplitHostPort(launch.broker)) {
    owner = proc::ListenerUID(hp->first, std::atoi(hp->second.c_str()), 300);
  }
  if (!owner && launch.recorded) owner = launch.owner;
  // Another user's listener that is not the daemon's is the window's to report.
  if (!owner || *owner == me || (*owner != 0 && !(launch.recorded && *owner == launch.owner))) return {};
  if (*owner == 0) {
    return base::Fail(fmt::format(
        "the daemon at {} runs as root, not as this user (uid {}): its pairing identity and pinned consoles are "
        "root's, and no pairing window opens for this user. Run `quorvance pair` as root (for example with sudo); "
        "nothing was created",
        launch.broker, me));
  }
  return base::Fail(fmt::format(
      "the daemon at {} runs as uid {}, not as this user (uid {}): its pairing identity and pinned consoles are "
      "that user's, and no pairing window opens for this user. Run `quorvance pair` as uid {}; nothing was created",
      launch.broker, *owner, me, *owner));
}

int runPairList(const Args&) {
  std::string path = StateFile("peers.yaml");
  auto store = transport::peers::Store::Open(path);
  if (!store) Die("quorvance pair list: open {}: {}", path, store.error().message());
  auto peers = (*store)->List();
  if (!peers.empty()) {
    std::cout << fmt::format("Pinned peers ({}):\n\n", path);
    for (const auto& p : peers) {
      std::cout << transport::peers::ListLine(p);
    }
    return 0;
  }
  std::cout << fmt::format("No bridges pinned (daemon side; reading {}).\n", path);
  // Looked at, never created: the console's store may not exist here.
  if (auto bridge = BridgeStateFile("peers.yaml"); bridge && base::FileExists(*bridge)) {
    if (auto bs = transport::peers::Store::Open(*bridge); bs && !(*bs)->List().empty()) {
      std::cout << "\n"
                << fmt::format("  Bridge-side store at {} has {} pinned daemon(s).\n", *bridge, (*bs)->List().size())
                << "  Run `quorvance bridge peers list` to see them.\n";
      return 0;
    }
  }
  std::cout << "Run `quorvance pair` to pair one.\n";
  return 0;
}

int runPairRevoke(const Args& args) {
  if (args.empty()) {
    std::fflush(stdout);
    std::cerr << "quorvance pair revoke: missing fingerprint argument\n"
              << "usage: quorvance pair revoke <fingerprint-or-prefix>\n";
    return 2;
  }
  std::string path = StateFile("peers.yaml");
  auto store = transport::peers::Store::Open(path);
  if (!store) Die("quorvance pair revoke: open {}: {}", path, store.error().message());
  if (auto st = (*store)->RemoveByFingerprint(args[0]); !st) Die("quorvance pair revoke: {}", st.error().message());
  std::cout << fmt::format("Removed pinned peer matching {}.\n", base::Quote(args[0]));
  return 0;
}

}  // namespace

int RunPair(const Args& args) {
  base::FlagSet fs("quorvance pair");
  std::string label;
  bool token_only = false, manual = false;
  int window = kDefaultWindowSeconds;
  fs.String(&label, "label", net::DefaultDaemonLabel(), "operator-chosen name for this daemon (free text, ≤255 bytes)");
  fs.Bool(&token_only, "token-only", false,
          "print the daemon's token and exit; don't wait for a bridge token (use this when running over the wire "
          "with a separate revoke step)");
  fs.Bool(&manual, "manual", false,
          "skip TOFU auto-pair window; read the bridge's token on stdin. Use when the local "
          "daemon isn't running.");
  fs.Int(&window, "window", kDefaultWindowSeconds,
         "pairing window in seconds (default 120 = 2 min, as the shell's pairing screen uses). Within it the "
         "daemon's noise listener pins the first bridge that proves it holds this token's one-time secret; a bridge "
         "that cannot prove it is refused and pins nothing. Up to 3600 (1h); 0 or less asks the daemon for its 1h "
         "maximum.");
  fs.SetUsage([&fs] { return helpText() + "FLAGS:\n" + fs.Defaults(); });

  if (!args.empty()) {
    const std::string& w = args[0];
    if (IsHelpWord(w)) {
      PrintUsage(fs.Usage());
      return 0;
    }
    if (w == "list" || w == "revoke") {
      Args rest(args.begin() + 1, args.end());
      if (!rest.empty() && IsHelpFlag(rest[0])) {
        PrintUsage(fs.Usage());
        return 0;
      }
      return w == "list" ? runPairList(rest) : runPairRevoke(rest);
    }
  }
  fs.ParseOrExit(args);

  // Checked before anything is created or any window opened.
  if (label.size() > kMaxLabelBytes) Die("quorvance pair: encode token: pair: label exceeds 255 bytes");

  auto launch = shell::pair::LoadPairLaunch();
  if (auto st = daemonUserCheck(launch); !st) Die("quorvance pair: {}", st.error().message());

  // After the owner check: finding the wait record resolves this user's
  // state folder, which another user's daemon must not have made. A start
  // that waits for the unseal has no peer listener and may yet
  // seal its identity: a token made now would open no window, and the key
  // it names might be made beside the daemon's.
  if (std::string wait = UnsealWaitText(base::Now()); !wait.empty()) {
    Die("quorvance pair: the daemon is starting and {}: it opens no pairing window until it is unsealed (`sudo "
        "quorvance admin` prints the page's address with its token); unseal it, then run `quorvance pair` again. "
        "Nothing was created",
        wait);
  }

  DaemonKey key = loadDaemonKey();
  std::string broker = launch.broker;
  auto addrs = shell::pair::PairAddresses(launch, [](int p) { return DiscoverPairAddresses(p); });

  // The window admits only the console that proves this token's secret;
  // a token that opens no window carries none.
  const bool opens_window = !token_only && !manual;
  transport::pair::PairingPayload payload{
      .kind = "daemon",
      .label = label,
      .pubkey = key.pubkey,
      .addresses = addrs,
      .secret = opens_window ? crypto::RandomBytes(transport::pair::kSecretBytes) : std::string()};
  auto token = payload.Token();
  if (!token) Die("quorvance pair: encode token: {}", token.error().message());

  if (key.created) {
    std::cout << "Generated a new daemon transport identity.\n"
              << fmt::format("  identity:    {}\n", key.path)
              << "  Stored PLAINTEXT for now — will be sealed under ConfigKEK on the first `quorvance serve`\n"
              << "  with a keychain attached (passkey registered + bridge reachable).\n"
              << "\n";
  }
  std::cout << "Daemon pairing token:\n\n"
            << WrapTokenCLI(*token, 6) << "\n\n"
            << fmt::format("Daemon fingerprint (read aloud to confirm): {}\n", payload.ShortFingerprint());
  if (!addrs.empty()) {
    std::cout << "\nReachable addresses advertised in this token:\n" << FormatAddressList(addrs) << "\n";
  }
  // Never as an argument: every user of that machine can read a command
  // line, and the secret wins the window for whoever proves it first.
  std::cout << "\nOn the machine where your bridge runs, run:\n"
            << "    quorvance bridge pair\n"
            << "and paste the token above when it asks (or pass it on standard input). Never give it as an argument:\n"
            << "other users can read a command line.\n"
            << std::flush;
  if (token_only) return 0;

  if (opens_window) {
    auto checked = windowOwnerCheck(launch);
    auto end = checked ? OpenTOFUWindow(broker, window, payload.secret) : base::Result<base::Time>(base::Fail(checked.error()));
    if (!end) {
      // Said before anything is asked: the bridge cannot dial in by itself.
      std::cout << "\n"
                << fmt::format("The pairing window did not open: {}.\n", end.error().message())
                << "The bridge cannot pair by dialling in; paste its token below instead (or mend that and run "
                   "`quorvance pair` again).\n\n"
                << std::flush;
    } else {
      // The daemon may keep an already open window longer than asked.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(*end - base::Now() + std::chrono::milliseconds(999));
      std::cout << "\n"
                << fmt::format("Waiting up to {}s for the bridge to dial in (auto-pair window OPEN)…\n",
                               std::max<int64_t>(0, left.count()))
                << std::flush;
      if (WaitForTOFUPair(broker, *end, std::cout)) {
        std::cout << "\nPaired. Bridge auto-pinned from the noise handshake.\n"
                  << "Run `quorvance pair list` to see it. No paste-back needed.\n"
                  << std::flush;
        return 0;
      }
      std::cout << "\nTOFU window expired without a successful bridge dial.\n"
                << "Falling back to manual paste-back. If you'd rather start over:\n"
                << "    quorvance pair --window=120\n"
                << "\n";
    }
  }

  std::cout << "Then paste the bridge's token here and press enter.\n"
            << "Bridge token > " << std::flush;
  std::string line(base::TrimSpace(readPasteLine()));
  if (line.empty()) Die("quorvance pair: empty bridge token");
  auto bridge = transport::pair::DecodeToken(line);
  if (!bridge) Die("quorvance pair: decode bridge token: {}", bridge.error().message());
  if (bridge->kind != "bridge") Die("quorvance pair: expected a bridge token, got kind={}", base::Quote(bridge->kind));

  std::string path = StateFile("peers.yaml");
  auto store = transport::peers::Store::Open(path);
  if (!store) Die("quorvance pair: open peer store {}: {}", path, store.error().message());
  auto added =
      (*store)->Add(transport::peers::Peer{.kind = "bridge", .label = bridge->label, .pubkey = bridge->pubkey});
  if (!added) {
    if (added.error().Is(transport::peers::kErrAlreadyPinned)) {
      std::cout << "\n"
                << fmt::format("Bridge {} (fingerprint {}) was already pinned at {} — re-pairing is a no-op.\n",
                               base::Quote(bridge->label), bridge->ShortFingerprint(), path);
      return 0;
    }
    Die("quorvance pair: pin bridge: {}", added.error().message());
  }
  std::cout << "\n"
            << fmt::format("Paired. Bridge {} (fingerprint {}) is now pinned at {}.\n", base::Quote(bridge->label),
                           bridge->ShortFingerprint(), path);
  return 0;
}

}  // namespace quorvance::cmd
