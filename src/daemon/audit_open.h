#pragma once
// Choosing the audit log's signing key at start-up and opening the log.

#include <memory>
#include <string>
#include <string_view>

#include "audit/log.h"
#include "base/error.h"
#include "base/log.h"

namespace quorvance::daemon {

struct AuditSignKey {
  std::string key;               // 64-byte Ed25519 private key; empty when none could be had
  bool hardware_rooted = false;  // the keychain's audit key
};

// Prefers the unsealed keychain's audit key (keychain_audit_sign, empty when
// there is no keychain). Without it the host's own key in "<log>.key" is
// used, created once, so that the log verifies across restarts.
AuditSignKey PickAuditSignKey(std::string_view keychain_audit_sign, const std::string& log_path,
                              const base::Logger& logger);

// The kind of the first entry of a chain started in place of one moved
// aside; its target is where the old log went and its reason why.
inline constexpr std::string_view kNewChainKind = "audit.new_chain";

// Opens the log at log_path with the key; a symbolic link there is refused. A host key left in "<log>.key" is
// retired only once the key is hardware-rooted: the whole log is re-signed
// under the new key and the old key file is zeroed and removed. A log that
// cannot be resumed under the key (another key signed it, or its last line is
// not what was signed) or that is damaged before its last line is moved aside
// with its ".pub" and a new chain starts.
// gap_copy: see audit::Log::Open.
base::Result<std::unique_ptr<audit::Log>> OpenAuditSealed(const base::Logger& logger, const AuditSignKey& key,
                                                          const std::string& log_path,
                                                          const std::string& gap_copy = "");

}  // namespace quorvance::daemon
