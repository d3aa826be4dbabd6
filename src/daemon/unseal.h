#pragma once
// The start-up unseal: obtain the 32-byte hmac-secret output of the
// operator's security key, derive the keychain from it and attach it to the
// configuration store, through the hardware-key helper when a seal
// credential exists, else through a browser passkey. Without either the
// daemon runs on the plain document, unless a sealed bundle exists: then it
// refuses to start, so a sealed configuration is never silently replaced.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/auth.h"
#include "auth/browser/approver.h"
#include "auth/hwkey/hwkey.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "config/store.h"

namespace quorvance::daemon {

struct UnsealInputs {
  bool no_seal = false;
  std::string bridge_addr;     // --bridge; empty: the default helper socket
  std::string seal_cred_path;  // where a seal credential would be
  config::Store* store = nullptr;
  auth::Authenticator* browser = nullptr;  // the browser passkey approver
  base::Logger log;
  // Reads the key's PIN; an error ends the start.
  std::function<base::Result<std::string>(const std::string& prompt)> read_pin;
  // Where the touch request goes (standard error).
  std::function<void(const std::string&)> tell;
  // Whether a registered passkey can give the hmac-secret output; absent:
  // assumed. Without one and with nothing sealed the ceremony could only
  // end in plain mode, so it is not held.
  std::function<bool()> passkey_seals;
  // Where the operator answers the unseal prompt, for the log.
  std::string approval_url;
  // Written while the ceremony waits, removed after, so that `status`
  // reports a start that waits rather than no daemon; empty: none.
  std::string wait_file;
};

// The wait file's name in the host-state directory, and what it says.
inline constexpr std::string_view kUnsealWaitFile = "unseal-wait.json";
inline constexpr auto kUnsealWait = std::chrono::seconds(300);
struct UnsealWait {
  int64_t pid = 0;
  std::string url;
  base::Time until{};
};
// The wait a daemon announced at path, when that daemon still runs and its
// wait has not run out.
std::optional<UnsealWait> ReadUnsealWait(const std::string& path, base::Time now);
// The record's text, and the wait it says when it has not run out (the
// process is not looked at).
std::string UnsealWaitJSON(const UnsealWait& w);
std::optional<UnsealWait> ParseUnsealWait(std::string_view text, base::Time now);

// Where the daemon's approval address answers with its wait record while
// it waits (404 otherwise), for users who cannot read the record's folder.
inline constexpr std::string_view kUnsealWaitRoute = "/admin/unseal-wait";

struct UnsealOutcome {
  std::optional<int> exit;  // set: stop the daemon with this status
  // Filled only when the helper unsealed: the hardware-key approver, its
  // PIN already cached.
  std::shared_ptr<auth::hwkey::BridgeApprover> hardware;
};

UnsealOutcome Unseal(const base::Context& root, const UnsealInputs& in);

// What brings sealing to a state file the daemon writes in plaintext (no
// keychain attached): a start without --no-seal when that flag skipped the
// unseal, else a registered passkey and a restart.
std::string SealAdvice(bool no_seal);

// What the hardware-key approver asks with once its cached PIN has expired:
// the fixed lead-in names the key, the prompt's title says what is approved.
auth::PINPrompter ApproverPINPrompter(std::function<base::Result<std::string>(const std::string& prompt)> read_pin);

// The user whose TCP listener holds addr (host:port; a wildcard or
// "localhost" host is looked at on loopback), another user's first; empty
// when none is seen.
std::optional<uid_t> ListenerHolder(const std::string& addr);

// The browser passkey approver on the approval address (moved to the first
// free one of the next ten ports when taken) with the user's passkey file,
// serving until root ends. An error stops the daemon.
base::Result<std::shared_ptr<auth::browser::Authenticator>> StartBrowserApprover(const base::Context& root,
                                                                                 const std::string& auth_addr,
                                                                                 const base::Logger& log,
                                                                                 auth::browser::AdminHandler admin = nullptr,
                                                                                 auth::browser::AdminAdmit admit = nullptr);

}  // namespace quorvance::daemon
