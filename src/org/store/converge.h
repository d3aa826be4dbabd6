#pragma once
// Roster convergence: every daemon periodically pulls the whole roster from
// the organisation's relay machines (and, with the mesh setting, from the
// first three other machines) over the peer link and merges it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "org/records.h"
#include "org/store/store.h"

namespace quorvance::org::store {

// What the loop needs of the peer listener: tell every connected peer that
// the roster changed (op 0x56, stream id 0, empty payload).
class RosterAnnouncer {
 public:
  virtual ~RosterAnnouncer() = default;
  virtual void BroadcastRosterChanged() = 0;
};

// What the loop needs of the peer link: this daemon's static key, and one
// roster.pull (0x57) exchange with a node. The daemon's dialer lives with the
// transport; tests may answer in-process. Called from any task.
class RosterDialer {
 public:
  virtual ~RosterDialer() = default;
  // The static key the organisation's machines know this daemon by.
  virtual std::string_view LocalKey() const = 0;
  // Dials addr (expecting remote_key), asks for the roster (FetchRoster,
  // over as many requests as its parts take) and returns the reply in the
  // one-frame form; errors of the dial or the exchange come back unchanged.
  virtual base::Result<std::string> PullRoster(const base::Context& ctx, std::string_view addr,
                                               std::string_view remote_key) = 0;
};

std::vector<Machine> ConvergeTargets(const Roster& r, std::string_view own_key);

// Pulls the roster from addr (expecting remote_key) and merges it.
// True when the local roster changed.
base::Result<bool> PullRosterFromNode(const base::Context& ctx, RosterStore& store, std::string_view addr,
                                      std::string_view remote_key, RosterDialer& dialer);

class ConvergeLoop {
 public:
  struct Options {
    std::chrono::milliseconds first{8000};
    std::chrono::milliseconds every{45000};
  };
  ConvergeLoop(RosterStore& store, RosterAnnouncer* announcer, base::Logger logger,
               std::shared_ptr<RosterDialer> dialer, Options opts);
  ~ConvergeLoop() { Stop(); }
  ConvergeLoop(const ConvergeLoop&) = delete;
  ConvergeLoop& operator=(const ConvergeLoop&) = delete;

  // Runs rounds in a task of its own until ctx ends or Stop.
  void Start(const base::Context& ctx);
  void Stop();
  // One round; true when some pull changed the roster.
  bool RunRound(const base::Context& ctx);

 private:
  RosterStore& store_;
  RosterAnnouncer* announcer_;
  base::Logger logger_;
  const std::shared_ptr<RosterDialer> dialer_;  // required
  Options opts_;
  base::CancelFunc stop_;
  std::jthread task_;
};

}  // namespace quorvance::org::store
