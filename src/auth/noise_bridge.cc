#include "auth/noise_bridge.h"

#include <thread>
#include <utility>

#include "base/channel.h"

namespace quorvance::auth {

namespace {

using Channels = std::vector<std::shared_ptr<RemotePromptChannel>>;

}  // namespace

NoiseBridgeApprover::NoiseBridgeApprover(std::shared_ptr<RemotePromptIssuer> issuer, base::Logger log)
    : issuer_(std::move(issuer)), log_(std::move(log)) {}

bool NoiseBridgeApprover::Available() { return issuer_ && issuer_->Connected() > 0; }

base::Result<Assertion> NoiseBridgeApprover::Prompt(const base::Context& ctx, const PromptRequest& req) {
  int connected = issuer_ ? issuer_->Connected() : 0;
  if (connected == 0) return base::Fail("noise bridge approver: no connected bridge");

  Channels devices = issuer_->PickAllForSession(req.session_id);
  bool routed_to_owner = !devices.empty();
  if (devices.empty() && !issuer_->ApprovalExclusive(req.session_id)) {
    if (auto owner = issuer_->PickForSession(req.session_id)) {
      devices.push_back(std::move(owner));
      routed_to_owner = true;
    } else if (auto any = issuer_->Pick()) {
      devices.push_back(std::move(any));
    }
  }
  log_.Info("noise bridge approver: routing prompt", {{"session_id", req.session_id},
                                                      {"routed_to_owner", routed_to_owner},
                                                      {"fanout", devices.size()},
                                                      {"connected", connected}});
  if (devices.empty()) return base::Fail("noise bridge approver: race — bridge dropped between Available and Pick");

  RemotePrompt p{.id = NewPromptID(),
                 .kind = "runtime",
                 .title = req.title.empty() ? "approval needed" : req.title,
                 .detail = req.detail,
                 .session_id = req.session_id,
                 .session_label = req.session_label,
                 .accepted_methods = req.accepted_methods};
  {
    std::lock_guard lock(pending_mu_);
    pending_[p.id] = PendingInfo{.id = p.id,
                                 .kind = std::string(kKindHardwareKey),
                                 .title = req.title,
                                 .detail = req.detail,
                                 .created_at = base::Now(),
                                 .session_id = req.session_id,
                                 .session_label = req.session_label,
                                 .accepted_methods = req.accepted_methods};
  }
  struct Unlist {
    NoiseBridgeApprover* self;
    std::string id;
    ~Unlist() {
      std::lock_guard lock(self->pending_mu_);
      self->pending_.erase(id);
    }
  } unlist{this, p.id};

  auto outcome = fanOut(ctx, devices, p);
  if (!outcome) return base::Wrap(outcome.error(), "noise bridge approver");
  // An empty answer is a console whose link ended before it answered.
  if (outcome->policy.empty()) return base::Fail("noise bridge approver: console disconnected before it answered");
  if (!outcome->Approved()) {
    // The operator's refusal goes on as the verdict it is (deny-once,
    // block, quarantine), so each road records and acts on it; a word no
    // road knows stays a plain refusal.
    std::string_view word = CanonicalPolicy(outcome->policy);
    if (word != "deny-once" && word != "quarantine") return base::Fail(kErrUserDenied);
  }

  Assertion a;
  a.authenticator_kind = std::string(kKindHardwareKey);
  a.signature = "noise-bridge:" + outcome->prompt_id;
  a.at = base::Now();
  a.policy = outcome->policy == "approve" ? "once" : outcome->policy;
  a.method = outcome->method;
  return a;
}

base::Result<RemotePromptOutcome> NoiseBridgeApprover::fanOut(const base::Context& ctx, const Channels& devices,
                                                              const RemotePrompt& p) {
  if (devices.empty()) return base::Fail("no operator responded");
  if (devices.size() == 1) return devices.front()->IssuePrompt(ctx, p);

  using Result = base::Result<RemotePromptOutcome>;
  // Room for every result, so no device task blocks once a winner is taken.
  auto results = std::make_shared<base::Channel<Result>>(devices.size());
  auto [fctx, cancel] = base::WithCancel(ctx);
  std::vector<std::jthread> tasks;
  tasks.reserve(devices.size());
  // Declared after the tasks so it runs first on the way out: the prompts
  // still open end with the context's error, then the tasks are joined.
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  for (const auto& dev : devices) {
    tasks.emplace_back([dev, results, fctx = fctx, &p] { results->TrySend(dev->IssuePrompt(fctx, p)); });
  }
  Result last = base::Fail("no operator responded");
  for (size_t i = 0; i < devices.size(); ++i) {
    auto r = results->Recv(base::Context::Background());
    if (!r) break;
    // A console whose link ended gave no answer: the prompt stays with the
    // others, and fails as it did only when no other is left.
    if (r->has_value() && (*r)->policy.empty()) {
      log_.Info("noise bridge approver: a console went away before it answered; the prompt stays with the others",
                {{"prompt_id", p.id}, {"left", devices.size() - i - 1}});
      last = std::move(*r);
      continue;
    }
    if (r->has_value()) return std::move(*r);
    last = std::move(*r);
  }
  return last;
}

std::vector<PendingInfo> NoiseBridgeApprover::Pending() const {
  std::lock_guard lock(pending_mu_);
  std::vector<PendingInfo> out;
  out.reserve(pending_.size());
  for (const auto& [id, info] : pending_) out.push_back(info);
  return out;
}

std::vector<PendingInfo> Pending(const NoiseBridgeApprover* a) { return a ? a->Pending() : std::vector<PendingInfo>{}; }

}  // namespace quorvance::auth
