#pragma once
// The roster ops served on the peer link: org.push (0x32), org.slice (0x33)
// and roster.pull (0x57), and the announcement of a changed roster (0x56)
// to every connected console.

#include <cstdint>
#include <functional>
#include <memory>

#include "audit/entry.h"
#include "org/store/converge.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"
#include "transport/listener/pusher.h"

namespace quorvance::transport::listener {

struct RosterOps {
  std::shared_ptr<org::store::RosterStore> store;  // required: the daemon's one writing holder
  std::shared_ptr<audit::Appender> audit;          // may be null: pushes are not audited
  std::shared_ptr<PusherRegistry> registry;        // may be null: changes are not announced
  // Called after a push that changed the roster, on the pushing peer's read
  // loop: it must hand its work to a task of its own and return.
  std::function<void(const Request&)> on_changed;
  // Called after every answered push, changed or not (the same rule): a
  // relay that could not be reached is tried again at the next push.
  std::function<void(const Request&)> after_push;
  std::function<int64_t()> now;  // Unix seconds; null: the system clock
};

// Sets the three roster ops' handlers in t.
void RegisterRosterOps(OpTable& t, RosterOps ops);

// Announces a roster change to the consoles of a pusher registry.
class RegistryAnnouncer final : public org::store::RosterAnnouncer {
 public:
  explicit RegistryAnnouncer(std::shared_ptr<PusherRegistry> r) : registry_(std::move(r)) {}
  void BroadcastRosterChanged() override {
    if (registry_) registry_->BroadcastRosterChanged();
  }

 private:
  const std::shared_ptr<PusherRegistry> registry_;
};

}  // namespace quorvance::transport::listener
