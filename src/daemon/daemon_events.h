#pragma once
// Choosing the enforcer, and the drain that hands kernel events to the broker.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "broker/server.h"
#include "enforcer/enforcer.h"

namespace quorvance::daemon {

// Set when the daemon runs without the enforcement it was asked for; read by
// the host doctor. Written during start-up only.
extern std::atomic<bool> gDegraded;

using EnforcerFactory = std::function<base::Result<std::unique_ptr<enforcer::Enforcer>>(const base::Logger&)>;

// "auto", "linux" or "noop"; `linux_new` creates the Linux enforcer.
base::Result<std::shared_ptr<enforcer::Enforcer>> PickEnforcer(const std::string& kind, const base::Logger& log,
                                                               const EnforcerFactory& linux_new);

// Kinds the broker decides; the others are only logged.
bool ForwardedKind(enforcer::EventKind k);

// What is left of an event's decision once a person must answer it.
struct PendingPrompt {
  std::function<void(const base::Context&)> ask;         // prompts and decides
  std::function<void(const std::string& reason)> refuse;  // decides without asking
};

// Reads the event queue, logs every event and has the forwarded kinds
// decided on arrival: an event that needs no person (auto-allow, deny,
// pre-approved, trusted, ...) is decided at once on one of a few decision
// lanes (a process's events always on the same one, in order), so that
// decisions of different agents wait for their audit syncs together, and
// only one that needs a prompt takes one of a bounded number of prompt
// slots. With every slot taken the event is refused as "approver-busy",
// never left undecided, so waiting prompts cannot hold up instant decisions.
class EventDrain {
 public:
  // Decides an event at once, or returns the prompt still to ask.
  using Decide = std::function<std::optional<PendingPrompt>(const base::Context&, const enforcer::EventPtr&)>;
  static constexpr size_t kPromptSlots = 32;
  static constexpr size_t kDecideLanes = 8;
  static constexpr size_t kLaneDepth = 16;
  static constexpr const char* kBusyReason = "approver-busy";

  EventDrain(base::Logger log, std::shared_ptr<enforcer::EventChannel> events, Decide decide,
             size_t prompt_slots = kPromptSlots);
  ~EventDrain();
  void Start(const base::Context& ctx);
  // Waits for the drain and its prompts; the context must have ended or the
  // queue been closed.
  void Join();
  size_t PromptsInFlight() const;

 private:
  void drain(const base::Context& ctx);
  void decide(const base::Context& ctx, const enforcer::EventPtr& ev);
  void dispatch(const base::Context& ctx, PendingPrompt p);

  base::Logger log_;
  std::shared_ptr<enforcer::EventChannel> events_;
  Decide decide_;
  const size_t slots_;
  base::Channel<PendingPrompt> work_;
  mutable std::mutex mu_;
  size_t busy_ = 0;                    // guarded by mu_: prompts queued or being asked
  std::vector<std::jthread> workers_;  // guarded by mu_
  // Made by Start, closed and joined by the reader as it ends.
  std::vector<std::unique_ptr<base::Channel<enforcer::EventPtr>>> lanes_;
  std::vector<std::jthread> deciders_;
  std::jthread reader_;
};

// The broker's decision in the drain's two halves.
EventDrain::Decide BrokerDecide(broker::Server& b);

}  // namespace quorvance::daemon
