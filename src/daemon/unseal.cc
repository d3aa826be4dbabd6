/*
 * Decides how the daemon starts: an outcome with an exit status stops it, one without lets it go
 * on. Unseal clears the wait file, then takes one route: a plain reload under no_seal, the helper
 * when a seal credential file exists, the browser passkey otherwise. Both key routes meet in
 * attach, which derives the keychain and gives it to the store. The passkey route tells other
 * processes that it is waiting through a small JSON record, which the functions in the middle
 * write, parse and check. The last two functions stand apart: they pick the approval page's
 * address and report who holds the configured one.
 */
#include "daemon/unseal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/syncfile.h"
#include "base/jsonlib.h"
#include "config/config.h"
#include "config/sealed.h"
#include "net/listen.h"
#include "paths/paths.h"
#include "proc/sockets.h"
#include "seal/keychain.h"
#include "seal/sealcred.h"
#include "sealbridge/client.h"

namespace quorvance::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kPINCacheTTL = 900s;

// The message is logged here and the exit status is 1, so a caller returns the result as it is and
// one refusal gives one error line.
UnsealOutcome fail(const base::Logger& log, std::string_view msg, std::initializer_list<base::Attr> attrs = {}) {
  log.Error(msg, attrs);
  return {1, nullptr};
}

// What the daemon's user runs for the admin page's address with its token.
std::string adminCommand() { return ::geteuid() == 0 ? "sudo quorvance admin" : "quorvance admin"; }

// An empty outcome has neither exit status nor hardware approver, which the caller reads as "go on
// without a key". A reload that fails still stops the start.
UnsealOutcome reloadPlain(const UnsealInputs& in) {
  if (auto st = in.store->Reload(); !st) return fail(in.log, "config reload", {base::ErrAttr(st.error())});
  return {};
}

// Logs its own failures, so callers turn a bad status into exit 1 without another log line. The
// text in what tells the two routes apart; a failed derivation has one message for both.
base::Status attach(const UnsealInputs& in, std::string_view secret, const char* what) {
  auto kc = seal::Derive(secret);
  if (!kc) {
    in.log.Error("keychain derive", {base::ErrAttr(kc.error())});
    return std::unexpected(kc.error());
  }
  // Attaching is also the test of the key: a bundle made with another key makes it fail, while
  // with nothing sealed it writes the first bundle.
  if (auto st = in.store->AttachKeychain(std::make_shared<const seal::Keychain>(std::move(*kc))); !st) {
    in.log.Error(what, {base::ErrAttr(st.error())});
    return st;
  }
  return {};
}

// Path B: the helper program holds the sealing credential.
UnsealOutcome viaHelper(const base::Context& root, const UnsealInputs& in,
                        std::shared_ptr<const sealbridge::Client> client) {
  in.log.Info("seal-cred.json present + bridge reachable — unsealing via quorvance-fido-bridge",
              {{"bridge", client->RawAddr()}});
  // The file is read and its id decoded before anyone is asked for a PIN or a touch, so a damaged
  // credential ends the start without bothering the operator.
  auto cred = seal::LoadSealCred(in.seal_cred_path);
  if (!cred) return fail(in.log, "load seal-cred.json", {base::ErrAttr(cred.error())});
  auto id = cred->DecodedCredentialID();
  if (!id) return fail(in.log, "decode credential_id in seal-cred.json", {base::ErrAttr(id.error())});
  auto pin = in.read_pin("YubiKey FIDO2 PIN (for credential on " + cred->rp_id + ")");
  if (!pin) return fail(in.log, "read PIN", {base::ErrAttr(pin.error())});
  in.tell("\n>>> TOUCH your YubiKey to unseal the daemon config\n");
  // The 90 s cover the helper's call with the touch, not the typing of the PIN, which is already
  // done. As a child of root the context also ends when the daemon is stopped.
  auto [ctx, cancel] = base::WithTimeout(root, 90s);
  // The output depends on credential and salt together. This is the salt the passkey route sends
  // too; a changed one would give another key, and an existing bundle would no longer open.
  auto secret = client->HMACSecret(ctx, cred->rp_id, *id, config::UnsealSalt(), *pin);
  cancel();
  if (!secret) return fail(in.log, "bridge unseal failed", {base::ErrAttr(secret.error())});
  if (!attach(in, *secret, "attach keychain (bridge unseal)")) return {1, nullptr};
  in.log.Info("config unsealed (hardware-rooted via quorvance-fido-bridge)");
  // Reached only after the helper accepted the PIN and the keychain was attached, so a PIN that
  // did not work is not kept.
  auto cache = std::make_shared<auth::hwkey::PINCache>(kPINCacheTTL);
  cache->Set(*pin);
  // The approver outlives this call: it shares the client and the cache, and its prompter holds
  // its own copy of read_pin.
  return {std::nullopt,
          std::make_shared<auth::hwkey::BridgeApprover>(client, *cred, cache, ApproverPINPrompter(in.read_pin))};
}

// Path C: a browser passkey, or plain mode when none is registered.
UnsealOutcome viaPasskey(const base::Context& root, const UnsealInputs& in) {
  bool sealed = config::SealedExists(in.store->Path());
  // A null approver counts as one without a passkey. The warning is logged in both cases below;
  // with a bundle on disk an error follows it and the start ends.
  if (!in.browser || !in.browser->Available()) {
    in.log.Warn("no registered passkey — running in plaintext mode. Run `quorvance register` then restart the "
                "daemon to seal the configuration under the passkey.");
    if (sealed) {
      return fail(in.log,
                  "sealed config exists but no passkey registered — cannot unseal. Register a passkey first: "
                  "`quorvance register`");
    }
    return reloadPlain(in);
  }
  // Anything of a bundle on disk needs the key (a damaged one is reported
  // by the attach). With nothing sealed, a ceremony without a passkey that
  // can seal would end in plain mode anyway: the start is not held for it.
  const bool anything_sealed = config::AnySealedFile(in.store->Path());
  // What is on disk goes first: with a bundle, or just a kept copy of one, the ceremony is held
  // even when passkey_seals says no.
  if (!anything_sealed && in.passkey_seals && !in.passkey_seals()) {
    in.log.Warn("unseal ceremony skipped: nothing is sealed and no registered passkey can derive a sealing key "
                "(hmac-secret or PRF); config in PLAINTEXT mode",
                {{"hint", "register a security key whose browser supports hmac-secret or PRF (`quorvance register`), "
                          "then restart to seal the configuration"}});
    return reloadPlain(in);
  }
  const std::string bundle = config::SealedPath(in.store->Path());
  auth::PromptRequest req;
  req.title = "quorvance: unseal daemon config";
  req.detail = anything_sealed
                   ? "Use your passkey to derive the master key that decrypts " + bundle
                   : "Use your passkey to derive the master key that seals the configuration into " + bundle +
                         " (first start with this passkey)";
  req.hmac_secret_salt = config::UnsealSalt();
  // Taken before the context's timer starts, so the recorded end is no later than the prompt's own
  // limit.
  const base::Time until = base::Now() + kUnsealWait;
  // The prompt's own address goes only to a terminal (the approver prints
  // it there); a log may be read by others, so it names the way in.
  in.log.Info("waiting for passkey unseal (up to 300 s) at " + in.approval_url + ": the Unseal prompt is in that "
                  "page's inbox; open the address `" + adminCommand() + "` prints, which carries the admin token",
              {{"first_seal", anything_sealed ? "false" : "true"}});
  if (!in.wait_file.empty()) {
    const std::string record =
        UnsealWaitJSON(UnsealWait{.pid = static_cast<int64_t>(::getpid()), .url = in.approval_url, .until = until});
    // The atomic write keeps a reader from seeing half a record, and 0644 lets other users read
    // it. The record only informs, so a failed write is a warning and the ceremony goes on.
    if (auto st = base::WriteFileAtomic(in.wait_file, record, 0644); !st) {
      in.log.Warn("unseal wait not recorded for status", {base::ErrAttr(st.error())});
    }
  }
  auto [ctx, cancel] = base::WithTimeout(root, kUnsealWait);
  auto got = in.browser->Prompt(ctx, req);
  // Called before the context's error is read: one that has already run out keeps its deadline
  // error, while one first ended here reports a cancellation. The time-out branch below rests on
  // that difference.
  cancel();
  // Removed before the result is looked at, so none of the returns below leaves the record behind.
  if (!in.wait_file.empty()) (void)base::RemoveIfExists(in.wait_file);
  if (!got) {
    // Only a wait that ran out gets the next step: a stop signal or a
    // failure of the page is no time-out.
    if (ctx.Err().Is(base::kDeadlineExceeded)) {
      return fail(in.log, "unseal ceremony failed",
                  {base::ErrAttr(got.error()),
                   {"next", "no one unsealed within 300 s: start the daemon again and, while it waits, open the "
                            "address `" + adminCommand() + "` prints and click Unseal on the prompt in its inbox"}});
    }
    return fail(in.log, "unseal ceremony failed", {base::ErrAttr(got.error())});
  }
  // A refusal on the page (deny, block, quarantine) is no key to unseal with.
  if (auto v = auth::CanonicalPolicy(got->policy); v == "deny-once" || v == "quarantine") {
    // Tested before the secret is used, as an answer can carry a refusal and a full 32-byte secret
    // together; the refusal wins. The page's "deny", for one, ends up here.
    return fail(in.log, "unseal ceremony failed", {{"err", "operator refused the unseal on the approval page"}});
  }
  // Only 32 bytes count as a secret. An output of 16 bytes is handled like an empty one: exit 1
  // when a bundle exists, plain mode when not.
  if (got->hmac_secret.size() == 32) {
    if (!attach(in, got->hmac_secret, "attach keychain (config unseal/migrate failed)")) return {1, nullptr};
    in.log.Info("config unsealed (key derived by the passkey's hmac-secret or PRF)");
    return {};
  }
  // Sealed state is rechecked here: the ceremony may have taken minutes.
  if (config::SealedExists(in.store->Path())) {
    return fail(in.log,
                "authenticator returned no hmac-secret output (extension unsupported?) but sealed config exists. "
                "Cannot unseal. Options: (a) use a hardware key connected directly by USB in Chrome, (b) re-register "
                "with a supporting authenticator");
  }
  in.log.Warn("authenticator returned no hmac-secret output — running in plaintext mode. Sealing needs a passkey "
              "whose authenticator supports hmac-secret or PRF.");
  return reloadPlain(in);
}

}  // namespace

// The three keys must stay the ones ParseUnsealWait looks up.
std::string UnsealWaitJSON(const UnsealWait& w) {
  nlohmann::json j = {{"pid", w.pid}, {"url", w.url}, {"until", base::FormatRFC3339(w.until)}};
  return j.dump() + "\n";
}

// A missing file, a malformed record, a wait that is over and a dead process all give the same
// empty result.
std::optional<UnsealWait> ReadUnsealWait(const std::string& path, base::Time now) {
  auto data = base::ReadFile(path);
  if (!data) return std::nullopt;
  // Parsing comes first because it bounds the pid: kill with zero or a negative number addresses
  // process groups. Signal 0 delivers nothing and only asks whether the process exists; EPERM
  // means that it does, under another user.
  auto w = ParseUnsealWait(*data, now);
  // A daemon killed while it waited leaves the file behind.
  if (!w || (::kill(static_cast<pid_t>(w->pid), 0) != 0 && errno != EPERM)) return std::nullopt;
  return w;
}

std::optional<UnsealWait> ParseUnsealWait(std::string_view text, base::Time now) {
  if (text.size() > 4096) return std::nullopt;
  // With exceptions turned off, bad text yields a discarded value, which is not an object and so
  // leaves at the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  UnsealWait w;
  auto pid = j.find("pid");
  auto url = j.find("url");
  auto until = j.find("until");
  // Types are checked before get, which throws on a mismatch.
  if (pid == j.end() || !pid->is_number_integer() || url == j.end() || !url->is_string() || until == j.end() ||
      !until->is_string()) {
    return std::nullopt;
  }
  w.pid = pid->get<int64_t>();
  w.url = url->get<std::string>();
  auto t = base::ParseRFC3339(until->get<std::string>());
  // The upper bound makes the later cast to pid_t exact. An unsigned number too large for int64_t
  // arrives negative, 2^64-1 as -1 for instance, and is refused with the rest.
  if (!t || w.pid <= 0 || w.pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  w.until = *t;
  // The end itself is already over: a record whose until equals now is not returned.
  if (now >= w.until) return std::nullopt;
  return w;
}

auth::PINPrompter ApproverPINPrompter(std::function<base::Result<std::string>(const std::string& prompt)> read_pin) {
  return [read = std::move(read_pin)](const std::string& title) { return read("YubiKey FIDO2 PIN — " + title); };
}

std::string SealAdvice(bool no_seal) {
  if (no_seal) {
    return "the unseal was skipped (--no-seal, or no_seal in serve.yaml): restart without it to seal with the "
           "registered passkey";
  }
  return "register a passkey + restart to enable hardware-rooted sealing";
}

UnsealOutcome Unseal(const base::Context& root, const UnsealInputs& in) {
  // What a daemon killed during its wait left behind says nothing of this one.
  if (!in.wait_file.empty()) (void)base::RemoveIfExists(in.wait_file);
  // Stands before the credential and the helper are looked at, so neither they nor the passkey
  // play a part in such a start.
  if (in.no_seal) {
    in.log.Warn("unseal ceremony skipped (--no-seal); config in PLAINTEXT mode");
    return reloadPlain(in);
  }
  std::string raw = in.bridge_addr.empty() ? sealbridge::SocketPath() : in.bridge_addr;
  std::shared_ptr<const sealbridge::Client> client;
  auto built = sealbridge::Client::New(raw);
  if (built) {
    client = std::make_shared<const sealbridge::Client>(std::move(*built));
  } else {
    // Not fatal by itself: without a seal credential the client is not needed. With one, the null
    // client leads to the "unreachable" failure below.
    in.log.Warn("hardware-key helper address refused", {{"addr", raw}, base::ErrAttr(built.error())});
  }
  // The file's existence alone decides. A damaged credential therefore fails in viaHelper instead
  // of falling back to the passkey.
  if (!seal::SealCredExists(in.seal_cred_path)) return viaPasskey(root, in);
  if (client && client->Available(root)) return viaHelper(root, in, client);
  // No fallback from here on: another credential would give another secret, so an unreachable
  // helper ends the start.
  const base::Attr why{"why", "the seal-cred is the only credential that can derive the unseal key — WebAuthn paths "
                              "don't carry hmac-secret"};
  const base::Attr fix_1{"fix_1", "start bridge on operator machine: quorvance bridge --listen-tcp=127.0.0.1:7423"};
  const base::Attr fix_2{"fix_2", "forward via SSH: ssh -R 7423:127.0.0.1:7423 <host>"};
  const base::Attr fix_3{"fix_3", "verify on this host: ss -ltn | grep 7423"};
  constexpr std::string_view kMsg = "seal credential present but quorvance-fido-bridge unreachable; cannot unseal";
  // --no-seal refuses a sealed configuration: it is no way out then.
  if (config::AnySealedFile(in.store->Path())) {
    return fail(in.log, kMsg, {{"bridge_addr", raw}, why, fix_1, fix_2, fix_3});
  }
  return fail(in.log, kMsg,
              {{"bridge_addr", raw}, why, fix_1, fix_2, fix_3,
               {"or", "--no-seal to skip unsealing (config in plaintext mode)"}});
}

std::optional<uid_t> ListenerHolder(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return std::nullopt;
  const int port = std::atoi(hp->second.c_str());
  std::vector<std::string> ips;
  if (hp->first.empty() || hp->first == "0.0.0.0" || hp->first == "localhost") ips.push_back("127.0.0.1");
  if (hp->first == "::" || hp->first == "localhost") ips.push_back("::1");
  if (ips.empty()) ips.push_back(hp->first);
  std::optional<uid_t> first;
  for (const auto& ip : ips) {
    auto uid = proc::ListenerUID(ip, port, 300);
    if (!uid) continue;
    // Another user's listener on any of the names counts over this one's.
    if (*uid != ::geteuid()) return uid;
    if (!first) first = uid;
  }
  return first;
}

base::Result<std::shared_ptr<auth::browser::Authenticator>> StartBrowserApprover(const base::Context& root,
                                                                                 const std::string& auth_addr,
                                                                                 const base::Logger& log,
                                                                                 auth::browser::AdminHandler admin,
                                                                                 auth::browser::AdminAdmit admit) {
  std::string addr = auth_addr;
  auto picked = net::PickAvailableAddr(auth_addr, 10);
  // Another user on the configured port answers whoever goes there (a
  // browser, a command given the address) in the daemon's name: said
  // loudly, with who holds it; the commands find the port chosen in the
  // daemon's record of its addresses.
  if (!picked || *picked != auth_addr) {
    if (auto holder = ListenerHolder(auth_addr); holder && *holder != ::geteuid()) {
      log.Error("APPROVAL ADDRESS HELD BY ANOTHER USER: the approval and admin pages moved to another port; whatever "
                "is pointed at the configured address reaches that user, not this daemon",
                {{"requested", auth_addr},
                 {"holder_uid", static_cast<int64_t>(*holder)},
                 {"actual", picked ? *picked : "none: " + picked.error().message()},
                 {"hint", "stop that user's listener (ss -ltnp shows it), or set --auth-addr to a port of root's"}});
    } else if (picked) {
      // The milder case: the port is taken, but no other user was seen holding it.
      log.Warn("auth-addr in use, bumped to next free port",
               {{"requested", auth_addr}, {"actual", *picked}, {"hint", "set --auth-addr explicitly to pin"}});
    }
  }
  // When no port was free the configured address stays, and the approver is built with that.
  if (picked) addr = *picked;
  auto a = auth::browser::Authenticator::New(
      auth::browser::Config{addr, "localhost", paths::CredentialsPath(), log.Component("browser-auth"), nullptr, std::move(admin),
                            std::move(admit)});
  if (!a) return std::unexpected(a.error());
  std::shared_ptr<auth::browser::Authenticator> shared = std::move(*a);
  (void)shared->Start(root);
  return shared;
}

}  // namespace quorvance::daemon
