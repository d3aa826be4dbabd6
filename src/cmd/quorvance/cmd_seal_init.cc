// `quorvance seal-init`: registers a credential on the operator's hardware
// key through the helper program, derives the keychain from its hmac-secret,
// seals the policy configuration under it and records the credential.

#include <cstdio>
#include <cstdlib>

#include "base/context.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/syncfile.h"
#include "cmd/quorvance/commands.h"
#include "cmd/quorvance/pin_reader.h"
#include "config/config.h"
#include "config/store.h"
#include "daemon/profiles.h"
#include "paths/paths.h"
#include "seal/keychain.h"
#include "seal/sealcred.h"
#include "sealbridge/client.h"

namespace quorvance::cmd {
namespace {

// Goes from a reachable helper to a sealed configuration, stopping at the first failure.
// RunSealInit pings the helper, looks for a device, reads the PIN, registers a credential and asks
// that same credential for the secret from which seal::Derive makes the keychain. Nothing on disk
// is replaced until the key work is done; CredSwap then guards the record while the new one is
// saved and the store seals under the keychain. The id and rp_id used to get the secret are the
// ones recorded.
constexpr auto kPingLimit = std::chrono::seconds(3);
// Applied separately to the registration and to the secret, so a slow first touch does not shorten
// the time for the second.
constexpr auto kTouchLimit = std::chrono::seconds(90);

// The flush puts a touch prompt on the terminal before the call that waits for the touch.
void say(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Keeps the previous credential record aside while the new one is tried, so
// a failed sealing step never leaves a sealed bundle without its credential.
struct CredSwap {
  std::string path;
  // False makes Restore delete the record instead of bringing one back, so a leftover .prev file
  // from an earlier run is not used.
  bool had_previous = false;

  // Has to run before the new record is written. A missing record is no error and only leaves
  // had_previous false; one that cannot be read stops the command. The live file is copied, not
  // moved, so it stays in place if this step fails.
  base::Status Begin() {
    auto prev = base::ReadFileIfExists(path);
    if (!prev) return base::Fail(prev.error());
    had_previous = prev->has_value();
    if (had_previous) return base::WriteFileAtomic(path + ".prev", **prev, 0600);
    return base::Ok();
  }
  // Goes back to what Begin found: the earlier bytes, or no file at all. Its own errors are
  // dropped because the caller is about to end with the error that led here. The .prev copy is not
  // removed.
  void Restore() {
    if (had_previous) {
      auto prev = base::ReadFile(path + ".prev");
      if (prev) (void)base::WriteFileAtomic(path, *prev, 0600);
    } else {
      (void)base::RemoveIfExists(path);
    }
  }
};

}  // namespace

int RunSealInit(const Args& args) {
  base::FlagSet fs("quorvance seal-init");
  std::string rp_id, user, bridge;
  bool force = false;
  // USER may be unset, and the null pointer is turned into an empty default below.
  const char* env_user = std::getenv("USER");
  fs.String(&rp_id, "rp-id", DefaultRPID(),
            "FIDO2 relying-party ID baked into the resident credential. Defaults to quorvance-<hostname>.local so "
            "several hosts sharing one key appear as separate entries in `ykman fido credentials list` "
            "instead of collapsing onto one RP.");
  fs.String(&user, "user", env_user ? env_user : "",
            "username embedded in the credential (cosmetic; shown by ykman fido credentials list)");
  fs.String(&bridge, "bridge", sealbridge::SocketPath(),
            "quorvance-fido-bridge address. Forms: unix:/path/to/sock (default) or tcp:host:port (loopback only; a "
            "helper on another machine is reached through an SSH forward to a local port).");
  fs.Bool(&force, "force", false, "overwrite an existing seal-cred.json without prompting");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) {
    say(fmt::format("quorvance seal-init: unexpected argument {}\n{}", fs.Args()[0], fs.Usage()));
    return 2;
  }

  const std::string cred_path = seal::SealCredPath();
  // Decided before the helper or the key is contacted, so a refusal leaves no new credential on
  // the device.
  if (seal::SealCredExists(cred_path) && !force) {
    say(fmt::format("{} already exists. Pass --force to overwrite (this orphans the previous credential on the "
                    "YubiKey; remove it with `ykman fido credentials delete <id>`).\n",
                    cred_path));
    return 2;
  }

  auto client = sealbridge::Client::New(bridge);
  if (!client) Die("{}", client.error().message());
  {
    // Comes before the PIN prompt, so a helper that is not running is reported within about 3 s
    // and not after the PIN was typed.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPingLimit);
    auto version = client->Ping(ctx);
    cancel();
    if (!version) {
      Die("bridge not reachable at {}: {}\n\nStart the quorvance-fido-bridge helper on the machine where your "
          "YubiKey is plugged in:\n    quorvance bridge",
          bridge, version.error().message());
    }
    say(fmt::format("bridge reachable (version {})\n", *version));
  }
  auto devices = client->List(base::Context::Background());
  if (!devices) Die("list devices: {}", devices.error().message());
  // An empty list is a successful answer, so it needs its own check after the error check.
  if (devices->empty()) Die("no FIDO2 device connected — plug in your YubiKey and rerun");
  say(fmt::format("detected {} FIDO2 device(s):\n", devices->size()));
  for (const auto& d : *devices) say(fmt::format("  - {} {} ({})\n", d.manufacturer, d.product, d.path));

  std::string pin = MustReadPIN("YubiKey FIDO2 PIN");
  say("\n>>> TOUCH your YubiKey to register the seal credential\n");
  std::string cred_id;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTouchLimit);
    auto r = client->Register(ctx, rp_id, user, pin);
    cancel();
    if (!r) Die("register: {}", r.error().message());
    cred_id = std::move(*r);
  }
  say("registered.\n");
  say("\n>>> TOUCH your YubiKey AGAIN to derive the unseal key\n");
  std::string secret;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTouchLimit);
    // An hmac-secret is fixed by the credential and the salt: the same pair gives the same secret
    // again at unseal time. A changed UnsealSalt() would lead to a different keychain, which could
    // not open a configuration sealed here.
    auto r = client->HMACSecret(ctx, rp_id, cred_id, config::UnsealSalt(), pin);
    cancel();
    // The PIN serves both calls and is not needed after this one. Overwriting it ahead of the
    // result check covers the failing path too.
    std::fill(pin.begin(), pin.end(), '\0');
    if (!r) Die("hmac-secret: {}", r.error().message());
    secret = std::move(*r);
  }
  auto kc = seal::Derive(secret);
  std::fill(secret.begin(), secret.end(), '\0');
  if (!kc) Die("derive keychain: {}", kc.error().message());

  const std::string config_path = paths::File("config.yaml");
  auto store = config::Store::New(config_path, daemon::BuiltinProfiles(), daemon::BuiltinQuarantineProfiles());
  if (!store) Die("open config store: {}", store.error().message());
  (*store)->OnSetAside({nullptr, [](const config::Store::SetAside& a) {
                          // The callback is registered before AttachKeychain, so a file set aside
                          // during sealing is reported. `a.sealed` tells whether that file's
                          // content is what was sealed or is not in force.
                          say(fmt::format("plain config.yaml set aside as {}: {}the configuration is sealed from now "
                                          "on, and a sealed configuration is changed on the admin page or from a "
                                          "paired console, not in config.yaml\n",
                                          a.to, a.sealed ? "it is what was sealed; " : "it is not in force; "));
                        }});

  // The credential is on disk before anything is sealed under it; the
  // previous record comes back when sealing fails.
  const std::string id_text = base::Base64Encode(cred_id, base::Base64::kRawUrl);
  CredSwap swap{cred_path};
  // No Restore is needed here, since Begin leaves the live record untouched.
  if (auto st = swap.Begin(); !st) Die("save seal-cred.json: keep previous: {}", st.error().message());
  if (auto st = seal::SaveSealCred(cred_path, {.credential_id = id_text, .rp_id = rp_id, .user_name = user}); !st) {
    // Restoring here as well avoids relying on a failed save having left the old record alone.
    swap.Restore();
    Die("save seal-cred.json: {}", st.error().message());
  }
  // The last step that can fail, and the one that seals the current configuration. `kc` is moved
  // into a shared, immutable Keychain and must not be used afterwards.
  if (auto st = (*store)->AttachKeychain(std::make_shared<const seal::Keychain>(std::move(*kc))); !st) {
    swap.Restore();
    Die("attach keychain (seal current config): {}", st.error().message());
  }

  say(fmt::format("\nseal-init complete.\n\n  credential ID  : {}\n  RP ID          : {}\n  user           : {}\n"
                  "  cred record    : {}\n  sealed config  : {}.sealed\n\nNext: start the daemon. It will prompt "
                  "for your YubiKey PIN once at\nstartup, ask you to touch the YubiKey, and unseal the config via "
                  "the\nbridge (no browser involved).\n\n    quorvance serve --profile=claude-code\n",
                  id_text, rp_id, user, cred_path, config_path));
  return 0;
}

}  // namespace quorvance::cmd
