#pragma once
// The thin records that bind the daemon's components to the admin method
// layer: list views rendered as JSON, the deferral and enforcement-level
// managers, and the transport identity's sealer.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/core/core.h"
#include "audit/log.h"
#include "base/log.h"
#include "broker/block.h"
#include "broker/server.h"
#include "config/store.h"
#include "transport/identity/identity.h"

namespace quorvance::daemon {

// Shared with the ambient sweeper: read at every sweep, written by the admin
// layer.
struct EnforcementLevel {
  std::atomic<bool> machine{false};
  std::atomic<bool> ssh_blocked{false};
  std::string Text() const { return machine.load() ? "machine" : "agents"; }
};

// {"total","entries":[{"binary","binary_hash","pid"?,"blocked_at"}]}.
class BlockJSON : public admin::core::JSONReader {
 public:
  explicit BlockJSON(std::shared_ptr<broker::Block> b) : block_(std::move(b)) {}
  base::Result<std::string> JSON(const base::Context& ctx) override;

 private:
  std::shared_ptr<broker::Block> block_;
};

// The catalog's sessions (live only when the recorded root process is the
// one still running) followed by live-store sessions the catalog lacks.
class SessionsJSON : public admin::core::JSONReader {
 public:
  using StatsFn = std::function<void(broker::Session&)>;
  // stats fills model, thinking, context tokens and cost when known; may be empty.
  SessionsJSON(std::shared_ptr<broker::Server> srv, StatsFn stats = {})
      : srv_(std::move(srv)), stats_(std::move(stats)) {}
  base::Result<std::string> JSON(const base::Context& ctx) override;

 private:
  std::shared_ptr<broker::Server> srv_;
  StatsFn stats_;
};

// {"path","config","resolved"} with the sink credentials blanked.
class ConfigJSON : public admin::core::JSONReader {
 public:
  explicit ConfigJSON(std::shared_ptr<config::Store> s) : store_(std::move(s)) {}
  base::Result<std::string> JSON(const base::Context& ctx) override;

 private:
  std::shared_ptr<config::Store> store_;
};

class SessionEndAdapter : public admin::core::SessionEnder {
 public:
  explicit SessionEndAdapter(std::shared_ptr<broker::Server> srv) : srv_(std::move(srv)) {}
  bool EndSession(const std::string& id) override { return srv_->EndSession(id); }

 private:
  std::shared_ptr<broker::Server> srv_;
};

class DeferralAdapter : public admin::core::DeferralManager {
 public:
  explicit DeferralAdapter(std::shared_ptr<broker::Server> srv) : srv_(std::move(srv)) {}
  admin::core::DeferralConfigJSON GetDeferral() override;
  base::Status SetDeferral(const admin::core::DeferralConfigJSON& c) override;

 private:
  std::shared_ptr<broker::Server> srv_;
};

class EnforcementLevelAdapter : public admin::core::EnforcementLevelManager {
 public:
  using SSHBlockFn = std::function<base::Status(bool on)>;
  // cfg_path: the serve.yaml the launch configuration came from (empty: the
  // per-user file). apply_ssh may be empty when the host has no SSH block.
  EnforcementLevelAdapter(std::shared_ptr<EnforcementLevel> lvl, std::string cfg_path, base::Logger log,
                          SSHBlockFn apply_ssh = {})
      : lvl_(std::move(lvl)), cfg_path_(std::move(cfg_path)), log_(std::move(log)), apply_ssh_(std::move(apply_ssh)) {}
  admin::core::EnforcementLevelJSON GetLevel() override;
  base::Status SetLevel(const admin::core::EnforcementLevelJSON& l) override;

 private:
  std::shared_ptr<EnforcementLevel> lvl_;
  std::string cfg_path_;
  base::Logger log_;
  SSHBlockFn apply_ssh_;
};

// Rewrites top-level scalar keys of a YAML mapping in place, keeping every
// other line (comments included); a key not present is appended.
base::Result<std::string> SetYAMLScalars(std::string_view text,
                                         const std::vector<std::pair<std::string, std::string>>& kv);

// The fixed label bound into the sealed transport identity.
inline constexpr std::string_view kTransportIdentityLabel = "quorvance transport-identity v1";
static_assert(kTransportIdentityLabel.size() == 31);

class TransportIdentitySealer : public transport::identity::Sealer {
 public:
  explicit TransportIdentitySealer(std::string kek) : kek_(std::move(kek)) {}
  ~TransportIdentitySealer() override;
  base::Result<std::string> Open(std::string_view sealed) override;
  base::Result<std::string> Seal(std::string_view plain) override;

 private:
  std::string kek_;
};

// The admin method layer as the daemon assembles it; components that have
// not been built leave their fields empty (their methods answer "not wired").
std::shared_ptr<admin::core::Service> BuildAdminService(std::shared_ptr<config::Store> store,
                                                        std::vector<std::string> cli_trust,
                                                        std::shared_ptr<audit::Log> audit_log,
                                                        std::shared_ptr<broker::Server> broker,
                                                        std::shared_ptr<EnforcementLevel> level,
                                                        std::string serve_config_path, base::Logger log,
                                                        std::function<void()> on_sink_change = {},
                                                        EnforcementLevelAdapter::SSHBlockFn apply_ssh = {});

}  // namespace quorvance::daemon

namespace quorvance::daemon {

// A list the admin server renders, read afresh at every call.
class FuncJSON : public admin::core::JSONReader {
 public:
  explicit FuncJSON(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  base::Result<std::string> JSON(const base::Context&) override { return fn_(); }

 private:
  std::function<std::string()> fn_;
};

// Removal of a quarantined program: persisted, and the kernel entry lifted.
class QuarantineBinaryAdapter : public admin::core::QuarantineBinaryRemover {
 public:
  explicit QuarantineBinaryAdapter(std::function<bool(const std::string&)> remove) : remove_(std::move(remove)) {}
  bool Remove(const std::string& binary) override { return remove_(binary); }

 private:
  std::function<bool(const std::string&)> remove_;
};

// Canned reports over this host's audit log.
class AuditQueryAdapter : public admin::core::Querier {
 public:
  explicit AuditQueryAdapter(std::string state_dir) : state_dir_(std::move(state_dir)) {}
  base::Result<admin::core::QueryRunResult> Run(const base::Context& ctx,
                                                const admin::core::QueryRunParams& p) override;

 private:
  std::string state_dir_;
};

// Name lookup for the console's diagnostics.
inline constexpr std::string_view kDiagDefaultHost = "localhost";
inline constexpr size_t kDiagMaxName = 253;

class DiagService : public admin::core::Diagnostics {
 public:
  // The host's addresses (IPv4 and IPv6) as text; an empty name looks up
  // "localhost".
  base::Result<std::vector<std::string>> Resolve(const base::Context& ctx, const std::string& name) override;
};

}  // namespace quorvance::daemon
