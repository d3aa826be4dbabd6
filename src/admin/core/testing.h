/*
 * Wires the admin services to a store and an audit log on disk, so that tests can call them and
 * read back what was saved. Every Rig has its own directory and shares no saved state with
 * another. RecordingIssuer and UnwritableAudit replace the prompt and audit ends when a test needs
 * a chosen answer, a failure or a wait.
 */
#pragma once
// A Service over real parts in a temporary state directory, and a prompt
// issuer that records what it was asked and answers as told.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/core/core.h"
#include "audit/log.h"
#include "base/fs.h"
#include "crypto/crypto.h"

namespace quorvance::admin::core::testing {

struct Asked {
  std::string kind, title, detail;
};

class RecordingIssuer : public PromptIssuer {
 public:
  explicit RecordingIssuer(std::string word = "approve") : word_(std::move(word)) {}
  base::Result<PromptOutcome> IssuePrompt(const base::Context& ctx, std::string_view kind, const std::string& title,
                                          const std::string& detail) override {
    {
      // The lock ends with this block, before the wait below, so asked() can be called while a
      // prompt is still pending.
      std::lock_guard l(mu_);
      asked_.push_back({std::string(kind), title, detail});
    }
    // Waiting takes precedence over a failure set with FailWith, and returns the context's own
    // error.
    if (wait_for_deadline_) {
      ctx.Wait();
      return base::Fail(ctx.Err());
    }
    if (!fail_.empty()) return base::Fail(fail_);
    // Every prompt gets the same id, so tests cannot tell prompts apart by it.
    return PromptOutcome{"p1", word_, "test"};
  }
  std::vector<Asked> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }
  // The mode fields are not guarded by mu_, so set them before another thread issues prompts.
  void FailWith(std::string e) { fail_ = std::move(e); }
  void WaitForDeadline() { wait_for_deadline_ = true; }

 private:
  std::string word_;
  std::string fail_;
  bool wait_for_deadline_ = false;
  mutable std::mutex mu_;
  std::vector<Asked> asked_;  // guarded by mu_
};

// The name "both" stands in each table with a different path, which lets a test see which table
// was used.
inline const config::ProfileTable kTrustProfiles = {{"claude-code", {"/usr/bin/git", "/bin/sh"}},
                                                    {"both", {"/opt/both-trust"}}};
inline const config::ProfileTable kQuarantineProfiles = {{"secrets", {"/root/.ssh"}}, {"both", {"/opt/both-q"}}};

// An audit log that takes no entry, as on a full disk, and that has not
// failed before.
class UnwritableAudit : public audit::Appender {
 public:
  base::Status Append(audit::Entry) override { return base::Fail("write audit log: No space left on device"); }
};

// The real store and audit log under a temp dir.
struct Rig {
  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // store and the log that use its files.
  base::TempDir dir;
  std::string config_path = dir.Join("config.yaml");
  std::string audit_path = dir.Join("audit.log");
  std::shared_ptr<config::Store> store;
  std::shared_ptr<audit::Log> log;
  Service svc;

  explicit Rig(std::vector<std::string> cli_trust = {}) {
    store = std::move(*config::Store::New(config_path, kTrustProfiles, kQuarantineProfiles));
    auto kp = crypto::Ed25519Generate();
    log = std::move(*audit::Log::Open(audit_path, kp.private_key));
    svc.trust = std::make_shared<Trust>(Trust{store, std::move(cli_trust)});
    svc.quarantine_paths = std::make_shared<QuarantinePaths>(QuarantinePaths{store});
    // Takes the same tables as the store, so the names that can be loaded are the ones the store
    // can resolve.
    svc.profiles = std::make_shared<Profiles>(Profiles{store, kTrustProfiles, kQuarantineProfiles});
    svc.policy_fleet = std::make_shared<PolicyFleet>(PolicyFleet{store});
    svc.audit = std::make_shared<Audit>(Audit{audit_path});
    svc.audit_sink = std::make_shared<AuditSink>(AuditSink{store, nullptr});
    svc.reloader = std::make_shared<Reloader>(Reloader{store});
    svc.audit_writer = log;
    svc.actor_from_ctx = [](const base::Context&) { return std::string("member-1"); };
  }

  // Reads the file rather than the log object, so it returns what was really written.
  std::vector<audit::Entry> Entries() const {
    auto r = audit::Read(audit_path, std::nullopt, std::nullopt, nullptr, 0);
    return r.entries;
  }
  config::Config Doc() const {
    auto v = store->Snapshot();
    // Gives a default document when none was saved; a test that must tell the two apart looks at
    // the snapshot's config.
    return v.config ? *v.config : config::Config{};
  }
};

}  // namespace quorvance::admin::core::testing
