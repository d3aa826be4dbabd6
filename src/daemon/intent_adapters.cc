/*
 * Connects the intent service to the broker, the configuration store and the correlation engine.
 * InstallIntentPlane builds the parts around two shared objects. What IntentApprover records in
 * the session grants, IntentPolicyView reports back as approved this session. The intent log goes
 * to both the intent service and the engine that BrokerCorrelator asks about kernel events.
 */
#include "daemon/intent_adapters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "intent/texts.h"

namespace quorvance::daemon {

base::Result<intent::ApprovalResult> IntentApprover::Approve(const base::Context& ctx,
                                                             const intent::ApprovalRequest& req) {
  auto r = broker_->ApproveIntent(ctx, req);
  // Only a successful answer that grants something is recorded; the caller gets the broker's
  // result unchanged either way.
  if (r && grants_ && !r->granted.empty()) grants_->add(req.session_id, r->granted);
  return r;
}

intent::QueryPolicyOutput IntentPolicyView::Active(const std::string& session_id) {
  intent::QueryPolicyOutput o;
  // "prompt" stands when there is no store, no network section or an empty default in it.
  std::string def = "prompt";
  if (store_) {
    // One snapshot supplies the profile, paths and network rules, so the lists and the counts in
    // the summary agree.
    auto view = store_->Snapshot();
    if (view.config) o.profile = base::Join(view.config->Profiles, ", ");
    o.trusted = view.resolved.TrustPaths;
    o.quarantined = view.resolved.QuarantinePaths;
    if (view.resolved.Network) {
      o.network_allow = view.resolved.Network->Allow;
      o.network_deny = view.resolved.Network->Deny;
      if (!view.resolved.Network->Default.empty()) def = view.resolved.Network->Default;
    }
  }
  o.network_default = def;
  if (grants_) o.approved_this_session = grants_->list(session_id);
  // Any default other than "deny" or "allow" gets the prompting text.
  std::string tail =
      def == "deny"    ? "Anything not on the allow list is denied with no prompt — don't attempt it (same as a "
                         "quarantined path)."
      : def == "allow" ? "Anything not on the deny list is allowed."
                       : "Anything not covered prompts the operator — use declare_intent + request_approval to plan "
                         "ahead.";
  o.summary = fmt::format(
      "{} trusted paths run silently; {} quarantined paths are denied at the kernel (don't attempt them); {} already "
      "approved this session. Network egress: {} allowed host(s), {} denied host(s) refused outright (don't attempt "
      "them — denied with no prompt, like a quarantined path), default={}. {}",
      o.trusted.size(), o.quarantined.size(), o.approved_this_session.size(), o.network_allow.size(),
      o.network_deny.size(), def, tail);
  return o;
}

base::Result<broker::Assessment> BrokerCorrelator::Evaluate(const base::Context& ctx, const std::string& session_id,
                                                            const enforcer::Event& ev) {
  correlate::Assessment a = engine_->Evaluate(ctx, correlate::FromEvent(session_id, ev));
  // The values are matched by position, so their order must follow the members of
  // broker::Assessment.
  return broker::Assessment{a.divergence, a.silent, a.recommend, a.reason};
}

// The store and the broker are held as plain pointers by the adapters, so both must outlive them.
// A null store is accepted and yields a policy view without configured rules.
void InstallIntentPlane(broker::Server& broker, const config::Store* store) {
  auto log = std::make_shared<intent::Log>();
  auto grants = std::make_shared<intent::SessionGrants>();
  auto plane = std::make_shared<intent::Server>();
  plane->log = log;
  plane->grants = grants;
  plane->policy = std::make_shared<IntentPolicyView>(store, grants);
  plane->approver = std::make_shared<IntentApprover>(&broker, grants);
  broker.intent = plane;
  broker.correlator = std::make_shared<BrokerCorrelator>(std::make_shared<correlate::Engine>(log));
}

}  // namespace quorvance::daemon
