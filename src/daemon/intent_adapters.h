#pragma once
// What connects the intent plane to the daemon: its approver (the broker),
// its policy view (the configuration store and the session's grants) and the
// correlator behind the broker's kernel decisions.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/server.h"
#include "config/store.h"
#include "correlate/correlate.h"
#include "intent/intent.h"

namespace quorvance::daemon {

class IntentApprover : public intent::Approver {
 public:
  IntentApprover(broker::Server* broker, std::shared_ptr<intent::SessionGrants> grants)
      : broker_(broker), grants_(std::move(grants)) {}
  base::Result<intent::ApprovalResult> Approve(const base::Context& ctx, const intent::ApprovalRequest& req) override;

 private:
  broker::Server* broker_;
  std::shared_ptr<intent::SessionGrants> grants_;
};

class IntentPolicyView : public intent::PolicyView {
 public:
  IntentPolicyView(const config::Store* store, std::shared_ptr<intent::SessionGrants> grants)
      : store_(store), grants_(std::move(grants)) {}
  intent::QueryPolicyOutput Active(const std::string& session_id) override;

 private:
  const config::Store* store_;
  std::shared_ptr<intent::SessionGrants> grants_;
};

// The correlation engine as the broker asks it about a kernel event.
class BrokerCorrelator : public broker::Correlator {
 public:
  explicit BrokerCorrelator(std::shared_ptr<correlate::Engine> engine) : engine_(std::move(engine)) {}
  base::Result<broker::Assessment> Evaluate(const base::Context& ctx, const std::string& session_id,
                                            const enforcer::Event& ev) override;

 private:
  std::shared_ptr<correlate::Engine> engine_;
};

// The daemon's intent plane: one log, grants, service and correlator; set as
// the broker's intent service and correlator.
void InstallIntentPlane(broker::Server& broker, const config::Store* store);

}  // namespace quorvance::daemon
