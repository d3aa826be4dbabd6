/*
 * Carries out the bridge subcommands that print its fingerprint and list or unpin its daemons, and
 * holds the usage text. Each run works from one state file named through BridgeStateFile, prints
 * results on standard output and sends failures to standard error. The returned number is meant as
 * the exit status: 0 for success or help, 1 when a step fails, and 2 when the peers command is
 * worded wrongly. A failing step ends the run at once, so later steps can rely on the earlier
 * results.
 */
#include "bridge/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "base/flags.h"
#include "base/fs.h"
#include "base/strings.h"
#include "bridge/state.h"
#include "transport/identity/identity.h"
#include "transport/peers/peers.h"

namespace quorvance::bridge {
namespace {

void cmdOut(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Joins prefix, message and newline before a single write, and hands back the code so that a
// caller can report and leave in one return statement.
int cmdFail(std::string_view prefix, std::string_view msg, int code = 1) {
  std::string line = std::string(prefix) + std::string(msg) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return code;
}

constexpr std::string_view kPeersUsage = "usage: quorvance bridge peers list | revoke <fingerprint>";

bool helpFlag(std::string_view w) { return w == "-h" || w == "-help" || w == "--help"; }

}  // namespace

const std::string& BridgeUsage() {
  static const std::string u =
      "quorvance bridge — the operator console's side of the peer link\n"
      "\n"
      "USAGE:\n"
      "    quorvance bridge serve [flags]         dial the pinned daemons, keep their channels up and serve the "
      "bridge admin page\n"
      "    quorvance bridge pair [flags]          pin a daemon: paste the token `quorvance pair` printed (or pass "
      "it on standard input)\n"
      "    quorvance bridge peers list            list the daemons this bridge has pinned\n"
      "    quorvance bridge peers revoke <fp>     unpin a daemon by fingerprint (or its short prefix)\n"
      "    quorvance bridge fingerprint [--short] print this bridge's transport identity fingerprint\n"
      "    quorvance bridge [helper args...]      any other words: run the hardware-key helper program\n"
      "                                           quorvance-fido-bridge (from PATH, else beside this program)\n"
      "                                           with them\n"
      "\n"
      "Run \"quorvance bridge <subcommand> -h\" for its flags.\n";
  return u;
}

int RunBridgeFingerprint(const std::vector<std::string>& args, PINPrompter prompt_pin) {
  constexpr std::string_view kPre = "quorvance bridge fingerprint: ";
  bool short_only = false;
  base::FlagSet fs("quorvance bridge fingerprint");
  fs.Bool(&short_only, "short", false, "print only the 16-char short fingerprint (no envelope, machine-readable)");
  fs.ParseOrExit(args);
  auto path = BridgeStateFile("transport-identity");
  if (!path) return cmdFail(kPre, path.error().message());
  auto idctx = LoadIdentityContext(std::move(prompt_pin));
  if (!idctx) return cmdFail(kPre, idctx.error().message());
  // idctx owns the sealer and Load gets a plain pointer to it, so idctx has to stay alive across
  // this call.
  auto id = transport::identity::Load(*path, idctx->sealer.get());
  if (!id) {
    return cmdFail(kPre, fmt::format("load identity at {}: {} (run `quorvance bridge pair` first)", *path,
                                     id.error().message()));
  }
  std::string fp = transport::peers::Fingerprint(id->public_key);
  if (short_only) {
    // The short form leaves before any heading is printed, so a script reads just 16 characters
    // and a newline.
    cmdOut(fp.substr(0, 16) + "\n");
    return 0;
  }
  cmdOut("Bridge transport identity\n");
  cmdOut(fmt::format("  path:               {}\n", *path));
  // The file is read again only for its size. Exactly 64 bytes is reported as plaintext and any
  // other length as sealed, so 100 bytes prints "SEALED (100 bytes)". If this read fails, the line
  // is left out and the command still succeeds.
  if (auto data = base::ReadFile(*path)) {
    cmdOut(fmt::format("  on-disk state:      {}\n",
                       data->size() == 64 ? std::string("PLAINTEXT (64 bytes)")
                                          : fmt::format("SEALED ({} bytes)", data->size())));
  }
  cmdOut(fmt::format("  short fingerprint:  {}\n", fp.substr(0, 16)));
  cmdOut(fmt::format("  full fingerprint:   {}\n", fp));
  cmdOut("\nCompare this against the daemon's `peers.yaml` to confirm the bridge\n"
         "you're starting is the one the daemon has pinned. If the daemon shows\n"
         "a different fingerprint, you need to re-pair.\n");
  return 0;
}

int RunBridgePeers(const std::vector<std::string>& args) {
  if (args.empty()) {
    (void)cmdFail("", "quorvance bridge peers: missing subcommand");
    return cmdFail("", kPeersUsage, 2);
  }
  // Help is sought in all words before the state file is touched, so `peers list -h` works even
  // when the store cannot be opened. A "--" ends the search. The bare word "help" counts only in
  // first place, which the address comparison tests; after `revoke` it is taken as a fingerprint.
  for (const auto& a : args) {
    if (a == "--") break;
    if (helpFlag(a) || (&a == &args.front() && a == "help")) {
      cmdOut(std::string(kPeersUsage) + "\n");
      return 0;
    }
  }
  constexpr std::string_view kPre = "quorvance bridge peers: ";
  auto path = BridgeStateFile("peers.yaml");
  if (!path) return cmdFail(kPre, path.error().message());
  auto store = transport::peers::Store::Open(*path);
  if (!store) return cmdFail(kPre, fmt::format("open {}: {}", *path, store.error().message()));
  const std::string& sub = args.front();
  if (sub == "list") {
    auto pinned = (*store)->List();
    if (pinned.empty()) {
      cmdOut("No daemons pinned. Run `quorvance bridge pair` and paste a daemon token to pair one.\n");
      return 0;
    }
    cmdOut(fmt::format("Pinned daemons ({}):\n\n", *path));
    for (const auto& p : pinned) {
      cmdOut(transport::peers::ListLine(p));
    }
    return 0;
  }
  if (sub == "revoke") {
    if (args.size() < 2) return cmdFail("", "quorvance bridge peers revoke: missing fingerprint argument", 2);
    if (auto st = (*store)->RemoveByFingerprint(args[1]); !st) {
      return cmdFail("quorvance bridge peers revoke: ", st.error().message());
    }
    cmdOut(fmt::format("Removed pinned peer matching {}.\n", base::Quote(args[1])));
    return 0;
  }
  // The subcommand is judged only after the store has opened, so with an unreadable store a
  // mistyped word is reported as the open failure, with status 1 and not 2.
  return cmdFail("", fmt::format("quorvance bridge peers: unknown subcommand {}", base::Quote(sub)), 2);
}

}  // namespace quorvance::bridge
