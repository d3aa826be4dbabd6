#pragma once
// The admin layer on the peer link: admin.get (0x30) on the connection's
// read loop, admin.mutate (0x31) on a task of its own with confirmations
// asked on the very console that sent it, event.subscribe (0x40) pumping
// the admin event bus to the peer as event.push (0x41); and the follow-ups
// that run outside any read loop: the roster's policy baseline applied
// after a push that changed the roster, and the record of who enabled an
// agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/core/core.h"
#include "admin/events/bus.h"
#include "audit/entry.h"
#include "base/context.h"
#include "base/task_group.h"
#include "base/log.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"
#include "transport/listener/owners.h"

namespace quorvance::transport::listener {

// Tasks of mutations, pumps and follow-ups alive at once; past it a request
// is answered kBusyReply instead of starting one more.
inline constexpr size_t kMaxPeerAdminTasks = 256;
inline constexpr std::string_view kBusyReply =
    R"({"error":"too many requests in flight","code":"unavailable"})";
inline constexpr int kEventQueue = 64;

struct PeerAdminDeps {
  std::shared_ptr<const admin::core::Service> service;  // required
  std::shared_ptr<admin::events::EventBus> bus;         // null: no event.subscribe
  std::shared_ptr<org::store::RosterStore> roster;      // null: no roster
  std::shared_ptr<audit::Appender> audit;               // null: nothing audited
  std::shared_ptr<const OwnerTable> owners;             // null: no session is owned
  // The roster member id of a transport key ("" for none); null: none.
  std::function<std::string(std::string_view key)> member_of;
  // How long a console's mutation, its confirmation included, may take;
  // 0: 60 s.
  std::chrono::milliseconds mutation_limit{0};
  base::Logger log;
};

class PeerAdmin {
 public:
  // ctx bounds every task; Stop also ends them.
  PeerAdmin(const base::Context& ctx, PeerAdminDeps d);
  ~PeerAdmin() { Stop(); }
  PeerAdmin(const PeerAdmin&) = delete;
  PeerAdmin& operator=(const PeerAdmin&) = delete;

  void Register(OpTable& t);
  // Starts the task that applies the roster's baseline for this machine
  // (the one whose key is own_key).
  void RosterChanged(std::string own_key);
  // Ends every task and waits for them. Idempotent.
  void Stop();

  // The steps the tasks run, for tests.
  void ApplyRosterBaseline(const base::Context& ctx, std::string_view own_key) const;
  void RecordAgentEnable(std::string_view request, std::string_view reply, std::string_view peer_key,
                         std::string_view own_key) const;

 private:
  void handleGet(const Request& r) const;
  // A member's "Monitor.DuzoData": the reply limited to the programs of its
  // categories; "" when the admin method answers as it is.
  std::string memberDuzoData(const Request& r) const;
  void handleMutate(const Request& r);
  void handleSubscribe(const Request& r);
  // Runs fn on a task of its own; false when stopped or at the limit.
  bool spawn(std::function<void(const base::Context&)> fn);

  const PeerAdminDeps d_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  base::TaskGroup tasks_{kMaxPeerAdminTasks};
};

}  // namespace quorvance::transport::listener
