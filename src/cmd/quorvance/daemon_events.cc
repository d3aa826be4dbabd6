/*
 * Picks the enforcer for the daemon and moves its events to a handler without letting a slow
 * handler block the event queue. A single reader thread logs each event and passes the forwarded
 * kinds through a bounded channel to worker threads, which are started on demand. Shutdown runs in
 * the same direction: the reader ends first, then the channel is closed, then the workers are
 * joined.
 */
#include "cmd/quorvance/daemon_events.h"

#include "base/strings.h"
#include "enforcer/noop/noop.h"

namespace quorvance::cmd {

std::atomic<bool> gDegraded{false};

base::Result<std::shared_ptr<enforcer::Enforcer>> PickEnforcer(const std::string& kind, const base::Logger& log,
                                                               const EnforcerFactory& linux_new) {
  if (kind == "noop") return std::shared_ptr<enforcer::Enforcer>(std::make_shared<enforcer::noop::Enforcer>(log));
  if (kind == "linux") {
    auto e = linux_new(log);
    if (!e) return base::Fail(e.error());
    return std::shared_ptr<enforcer::Enforcer>(std::move(*e));
  }
  if (kind == "auto") {
    auto e = linux_new(log);
    // Only "auto" turns a failed Linux start into a warning; "linux" returns the error to the
    // caller.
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

EventDrain::EventDrain(base::Logger log, std::shared_ptr<enforcer::EventChannel> events, Handler handle)
    : log_(std::move(log)), events_(std::move(events)), handle_(std::move(handle)) {}

EventDrain::~EventDrain() { Join(); }

void EventDrain::Start(const base::Context& ctx) {
  reader_ = std::jthread([this, ctx] { drain(ctx); });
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
    // The move comes last because `e` refers to the event that `ev` owns.
    if (handle_ && ForwardedKind(e.kind)) dispatch(ctx, std::move(*ev));
  }
  // The reader's end closes the channel, which is what makes idle workers return.
  work_.Close();
}

void EventDrain::dispatch(const base::Context& ctx, enforcer::EventPtr ev) {
  if (idle_.load() == 0) {
    std::lock_guard lock(mu_);
    if (workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this, ctx] {
        while (true) {
          idle_++;
          // Waits on the background context, so a worker leaves when the channel closes, not when
          // ctx ends; ctx is still passed to the handler.
          auto next = work_.Recv(base::Context::Background());
          idle_--;
          if (!next) return;
          handle_(ctx, *next);
        }
      });
    }
  }
  if (!work_.TrySend(std::move(ev))) {
    log_.Warn("event backlog full; event left undecided", {{"backlog", kBacklog}});
  }
}

void EventDrain::Join() {
  // Joined first, since the reader is the thread that adds workers. The Close below also covers a
  // drain that was never started.
  if (reader_.joinable()) reader_.join();
  work_.Close();
  std::lock_guard lock(mu_);
  workers_.clear();
}

}  // namespace quorvance::cmd
