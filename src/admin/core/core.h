#pragma once
// The admin method layer: one JSON request in, one JSON reply out, for the
// daemon's read methods (DispatchGet) and state changes (DispatchMutate).
// It knows no transport. Policy changes wait for the operator's approval
// through a prompt issuer and are written to the audit log once done.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/core/audit.h"
#include "admin/core/bpf.h"
#include "admin/core/policy.h"
#include "audit/entry.h"
#include "base/context.h"
#include "base/error.h"
#include "config/store.h"

namespace quorvance::admin::core {

// Largest request the layer decodes, and deepest nesting it accepts: a
// request never needs more, and both bound the memory one call can use.
inline constexpr size_t kMaxRequestBytes = 1 << 20;
inline constexpr int kMaxNesting = 64;
// Largest reply a mux frame carries; a longer one could not be delivered,
// so the caller gets a short failure instead of silence.
inline constexpr size_t kMaxReplyBytes = 64991;
// Largest encoded audit result; older (read) or newer (tail) entries are
// dropped to stay under it.
inline constexpr size_t kMaxAuditResultBytes = 60000;

// The fixed reply when a reply cannot be encoded.
inline constexpr std::string_view kEncodeFailedReply =
    R"({"code":"internal_error","error":"failed to encode response"})";
inline constexpr std::string_view kReplyTooLarge = R"({"error":"reply too large","code":"internal_error"})";

// Renders a daemon component as JSON.
class JSONReader {
 public:
  virtual ~JSONReader() = default;
  virtual base::Result<std::string> JSON(const base::Context& ctx) = 0;
};

class SessionEnder {
 public:
  virtual ~SessionEnder() = default;
  virtual bool EndSession(const std::string& session_id) = 0;
};

class QuarantineBinaryRemover {
 public:
  virtual ~QuarantineBinaryRemover() = default;
  virtual bool Remove(const std::string& binary) = 0;
};

struct DeferralConfigJSON {
  int64_t sync_window_sec = 0;
  int64_t max_pending_ttl_sec = 0;
  std::vector<std::string> defer_scopes;  // empty: null in JSON
  bool inherit = false;
};

class DeferralManager {
 public:
  virtual ~DeferralManager() = default;
  virtual DeferralConfigJSON GetDeferral() = 0;
  virtual base::Status SetDeferral(const DeferralConfigJSON& c) = 0;
};

struct EnforcementLevelJSON {
  std::string level;
  bool ssh_blocked = false;
};

class EnforcementLevelManager {
 public:
  virtual ~EnforcementLevelManager() = default;
  virtual EnforcementLevelJSON GetLevel() = 0;
  virtual base::Status SetLevel(const EnforcementLevelJSON& l) = 0;
};

class HostStats {
 public:
  virtual ~HostStats() = default;
  virtual base::Status SetEnabled(bool on) = 0;
  virtual base::Result<std::string> Stats() = 0;
};

class HostDoctor {
 public:
  virtual ~HostDoctor() = default;
  virtual base::Result<std::string> Doctor(const base::Context& ctx) = 0;
  virtual base::Status Fix(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status Teardown(const base::Context& ctx, std::string_view params) = 0;
};

class DuzoData {
 public:
  virtual ~DuzoData() = default;
  virtual base::Result<std::string> Data() = 0;
  // Data over only the programs shown accepts, for a reader allowed some of
  // them; a source that cannot tell programs apart answers nothing.
  virtual base::Result<std::string> DataOf(const std::function<bool(std::string_view program)>& shown) {
    (void)shown;
    return base::Fail("duzo data by program not available");
  }
  virtual base::Result<std::string> DataFor(const std::string& program) = 0;
  virtual base::Status SetWatch(const std::string& program, bool on) = 0;
};

struct QueryRunParams {
  std::string report, file;
};
struct QueryRunResult {
  std::string report;
  bool ok = false;
  std::string output;
  bool duckdb_missing = false;
  std::string install, error;
};

class Querier {
 public:
  virtual ~Querier() = default;
  virtual base::Result<QueryRunResult> Run(const base::Context& ctx, const QueryRunParams& p) = 0;
};

class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual base::Result<std::vector<std::string>> Resolve(const base::Context& ctx, const std::string& name) = 0;
};

// The agent and local-model back end; parameters and replies are raw JSON
// in the back end's own form.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  virtual base::Result<std::string> AgentInstalled(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Result<std::string> InspectRemoteGGUF(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Result<std::string> OllamaBenchStatus(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Result<std::string> OllamaHostInfo(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Result<std::string> OllamaPullStatus(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Result<std::string> OllamaShow(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status ProvisionAgent(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status PullOllamaModel(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status RemoveOllamaModel(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status RunAgent(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status RunOllamaBench(const base::Context& ctx, std::string_view params) = 0;
  virtual base::Status UninstallOllama(const base::Context& ctx, std::string_view params) = 0;
};

struct PromptOutcome {
  std::string prompt_id;
  std::string policy;  // the verdict word
  std::string method;
  // One of the six approval words, byte for byte.
  bool Approved() const;
};

// How a mutation asks the operator; every confirmation uses kind "admin".
class PromptIssuer {
 public:
  virtual ~PromptIssuer() = default;
  virtual base::Result<PromptOutcome> IssuePrompt(const base::Context& ctx, std::string_view kind,
                                                  const std::string& title, const std::string& detail) = 0;
};

struct Reloader {
  std::shared_ptr<config::Store> store;
};

// Everything the methods reach, built once at daemon start and read-only
// afterwards. An absent field makes its methods answer "not wired".
struct Service {
  std::shared_ptr<core::Trust> trust;
  std::shared_ptr<core::Profiles> profiles;
  std::shared_ptr<core::Audit> audit;
  std::shared_ptr<audit::Appender> audit_writer;
  std::function<std::string(const base::Context&)> actor_from_ctx;
  std::shared_ptr<core::Reloader> reloader;
  std::shared_ptr<JSONReader> pending;
  std::shared_ptr<JSONReader> block;
  std::shared_ptr<JSONReader> quarantine;
  std::shared_ptr<JSONReader> sessions;
  std::shared_ptr<SessionEnder> session_end;
  std::shared_ptr<core::AgentRunner> agent_runner;
  std::shared_ptr<core::QuarantinePaths> quarantine_paths;
  std::shared_ptr<QuarantineBinaryRemover> quarantine_binaries;
  std::shared_ptr<JSONReader> config;
  std::shared_ptr<DeferralManager> deferral;
  std::shared_ptr<EnforcementLevelManager> enforcement_level;
  std::shared_ptr<core::AuditSink> audit_sink;
  std::shared_ptr<core::PolicyFleet> policy_fleet;
  std::shared_ptr<HostDoctor> doctor;
  std::shared_ptr<core::HostStats> host_stats;
  std::shared_ptr<core::DuzoData> duzo_data;
  std::shared_ptr<Querier> query;
  std::shared_ptr<Diagnostics> diag;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> ollama_models;
  // The operators' eBPF program service.
  std::shared_ptr<core::BpfBuilder> bpf;

  // Never fail: every outcome is a reply.
  std::string DispatchGet(const base::Context& ctx, std::string_view request) const;
  std::string DispatchMutate(const base::Context& ctx, PromptIssuer* issuer, std::string_view request) const;
};

// The reply code of a service failure ("" for none).
std::string CodeForError(const base::Error& err);
// The audit kind recorded for a mutation's title.
std::string polKindForTitle(std::string_view title);
// The detail shown for a policy batch: "2 allow, 1 deny: a, b, !c".
std::string summarizePolicyBatch(const std::vector<std::string>& trust, const std::vector<std::string>& quarantine);

// Reply building blocks, shared with the method tables.
std::string ReplyData(std::string_view data_json);
std::string ReplyError(std::string_view code, std::string_view message);
// The reply of a JSONReader: its bytes as data, or the not-wired or error reply.
std::string readJSONReader(const base::Context& ctx, JSONReader* reader, std::string_view service);

}  // namespace quorvance::admin::core
