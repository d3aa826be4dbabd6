/*
 * Chooses the enforcer and runs the threads that take kernel events to a decision. One reader logs
 * each event and passes those to be decided to a lane picked by pid; the lane's thread decides,
 * and an event that still needs a person goes through dispatch to a prompt worker or is refused.
 * Lanes and workers share busy_ and workers_ under mu_. Shutdown follows the same path: reader,
 * lanes, then workers, so nothing is queued to a stage that has already ended.
 */
#include "daemon/daemon_events.h"

#include "base/strings.h"
#include "enforcer/noop/noop.h"

namespace quorvance::daemon {

std::atomic<bool> gDegraded{false};

base::Result<std::shared_ptr<enforcer::Enforcer>> PickEnforcer(const std::string& kind, const base::Logger& log,
                                                               const EnforcerFactory& linux_new) {
  if (kind == "noop") return std::shared_ptr<enforcer::Enforcer>(std::make_shared<enforcer::noop::Enforcer>(log));
  // An explicit "linux" passes the factory's error on; "auto" below logs it and continues with
  // noop.
  if (kind == "linux") {
    auto e = linux_new(log);
    if (!e) return base::Fail(e.error());
    return std::shared_ptr<enforcer::Enforcer>(std::move(*e));
  }
  if (kind == "auto") {
    auto e = linux_new(log);
    if (e) return std::shared_ptr<enforcer::Enforcer>(std::move(*e));
    log.Warn("linux enforcer init failed; falling back to noop", {base::ErrAttr(e.error())});
    return std::shared_ptr<enforcer::Enforcer>(std::make_shared<enforcer::noop::Enforcer>(log));
  }
  return base::Fail("unknown enforcer kind: " + base::Quote(kind));
}

bool ForwardedKind(enforcer::EventKind k) {
  using K = enforcer::EventKind;
  switch (k) {
    case K::kExec:
    case K::kFileOpen:
    case K::kFileWrite:
    case K::kFileDelete:
    case K::kPtrace:
    case K::kSocketCreate:
    case K::kFdPass:
      return true;
    default:
      return false;
  }
}

// Zero slots become one; with none, dispatch would refuse every prompt.
EventDrain::EventDrain(base::Logger log, std::shared_ptr<enforcer::EventChannel> events, Decide decide,
                       size_t prompt_slots)
    : log_(std::move(log)),
      events_(std::move(events)),
      decide_(std::move(decide)),
      slots_(prompt_slots == 0 ? 1 : prompt_slots),
      work_(slots_) {}

EventDrain::~EventDrain() { Join(); }

// All lanes exist before the reader starts, since it indexes lanes_ without a lock.
void EventDrain::Start(const base::Context& ctx) {
  for (size_t i = 0; i < kDecideLanes; ++i) {
    lanes_.push_back(std::make_unique<base::Channel<enforcer::EventPtr>>(kLaneDepth));
  }
  for (size_t i = 0; i < kDecideLanes; ++i) {
    // Receives on the background context, so events already in a lane are still decided after ctx
    // ends; only closing the lane stops this loop.
    deciders_.emplace_back([this, ctx, lane = lanes_[i].get()] {
      while (auto ev = lane->Recv(base::Context::Background())) decide(ctx, *ev);
    });
  }
  reader_ = std::jthread([this, ctx] { drain(ctx); });
}

void EventDrain::decide(const base::Context& ctx, const enforcer::EventPtr& ev) {
  if (auto p = decide_(ctx, ev)) dispatch(ctx, std::move(*p));
}

void EventDrain::drain(const base::Context& ctx) {
  while (auto ev = events_->Recv(ctx)) {
    if (!*ev) continue;
    const auto& e = **ev;
    log_.Info("event", {{"kind", std::string(enforcer::String(e.kind))},
                        {"pid", e.pid},
                        {"process", e.process},
                        {"target", e.target},
                        {"id", e.id}});
    // A refusal the kernel made for good is recorded whatever its kind.
    if (!decide_ || (!ForwardedKind(e.kind) && e.refused.empty())) continue;
    // Decisions wait for their audit entry's sync: on lanes side by side,
    // concurrent agents share those syncs. One process's events keep their
    // order on its lane.
    if (!lanes_[static_cast<uint64_t>(e.pid) % lanes_.size()]->Send(ctx, std::move(*ev))) break;
  }
  // Lanes close before the join, or their threads would wait forever; work_ closes after it,
  // because a lane may still dispatch a prompt.
  for (auto& lane : lanes_) lane->Close();
  deciders_.clear();  // joins, once what the lanes hold is decided
  work_.Close();
}

void EventDrain::dispatch(const base::Context& ctx, PendingPrompt p) {
  {
    std::lock_guard lock(mu_);
    if (busy_ < slots_) {
      ++busy_;
      // Keeps at least as many workers as busy slots, so a queued prompt never waits for another
      // to be answered. Threads are reused and number at most slots_.
      if (workers_.size() < busy_) {
        workers_.emplace_back([this, ctx] {
          while (auto next = work_.Recv(base::Context::Background())) {
            next->ask(ctx);
            // Locked only after ask returns, so an open prompt does not block dispatch.
            std::lock_guard l(mu_);
            --busy_;
          }
        });
      }
      // Never full: the queue holds no more than the slots taken.
      if (work_.TrySend(p)) return;  // a copy: p is still needed to refuse
      // The prompt was not queued, so no worker will give this slot back.
      --busy_;
    }
  }
  log_.Warn("every prompt slot is taken; event refused", {{"slots", slots_}, {"reason", kBusyReason}});
  p.refuse(kBusyReason);
}

size_t EventDrain::PromptsInFlight() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void EventDrain::Join() {
  if (reader_.joinable()) reader_.join();
  work_.Close();
  // Workers take mu_ to lower busy_, so joining them under the lock would deadlock; they are
  // swapped out and joined after it is released.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

EventDrain::Decide BrokerDecide(broker::Server& b) {
  return [&b](const base::Context& ctx, const enforcer::EventPtr& ev) -> std::optional<PendingPrompt> {
    auto p = b.DecideKernelEvent(ctx, ev);
    if (!p) return std::nullopt;
    // Both halves share this one prompt and move from it, so only one of them may run, and only
    // once. The server is held by reference and must outlive the drain.
    auto held = std::make_shared<broker::KernelPrompt>(std::move(*p));
    return PendingPrompt{[&b, held](const base::Context& c) { b.PromptKernelEvent(c, std::move(*held)); },
                         [&b, held](const std::string& why) { b.RefuseKernelEvent(std::move(*held), why); }};
  };
}

}  // namespace quorvance::daemon
