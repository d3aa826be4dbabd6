#pragma once
// Choosing the enforcer, and the drain that hands kernel events to the broker.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "enforcer/enforcer.h"

namespace quorvance::cmd {

// Set when the daemon runs without the enforcement it was asked for; read by
// the host doctor. Written during start-up only.
extern std::atomic<bool> gDegraded;

using EnforcerFactory = std::function<base::Result<std::unique_ptr<enforcer::Enforcer>>(const base::Logger&)>;

// "auto", "linux" or "noop"; `linux_new` creates the Linux enforcer.
base::Result<std::shared_ptr<enforcer::Enforcer>> PickEnforcer(const std::string& kind, const base::Logger& log,
                                                               const EnforcerFactory& linux_new);

// Kinds the broker decides; the others are only logged.
bool ForwardedKind(enforcer::EventKind k);

// Reads the event queue, logs every event and hands the forwarded kinds to
// `handle` on a bounded pool of workers, so one slow prompt never holds the
// queue and a flood of events cannot start a thread each.
class EventDrain {
 public:
  using Handler = std::function<void(const base::Context&, const enforcer::EventPtr&)>;
  static constexpr size_t kMaxWorkers = 32;
  static constexpr size_t kBacklog = 1024;

  EventDrain(base::Logger log, std::shared_ptr<enforcer::EventChannel> events, Handler handle);
  ~EventDrain();
  void Start(const base::Context& ctx);
  // Waits for the drain and its workers; the context must have ended or the
  // queue been closed.
  void Join();

 private:
  void drain(const base::Context& ctx);
  void dispatch(const base::Context& ctx, enforcer::EventPtr ev);

  base::Logger log_;
  std::shared_ptr<enforcer::EventChannel> events_;
  Handler handle_;
  base::Channel<enforcer::EventPtr> work_{kBacklog};
  std::atomic<size_t> idle_{0};
  std::mutex mu_;                     // guards workers_
  std::vector<std::jthread> workers_;
  std::jthread reader_;
};

}  // namespace quorvance::cmd
