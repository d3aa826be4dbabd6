#pragma once
// Roster convergence: every daemon periodically pulls the whole roster from
// the organisation's relay machines (and, with the mesh setting, from the
// first three other machines) over the Noise link and merges it.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "org/records.h"
#include "org/store/store.h"
#include "transport/noise/noise.h"

namespace quorvance::org::store {

// What the loop needs of the peer listener: tell every connected peer that
// the roster changed (op 0x56, stream id 0, empty payload).
class RosterAnnouncer {
 public:
  virtual ~RosterAnnouncer() = default;
  virtual void BroadcastRosterChanged() = 0;
};

std::vector<Machine> ConvergeTargets(const Roster& r, std::string_view own_key);

// Dials addr (expecting remote_key), asks for the roster and merges it.
// True when the local roster changed.
base::Result<bool> PullRosterFromNode(const base::Context& ctx, RosterStore& store, std::string_view addr,
                                      std::string_view remote_key, const transport::noise::Identity& own);

class ConvergeLoop {
 public:
  struct Options {
    std::chrono::milliseconds first{8000};
    std::chrono::milliseconds every{45000};
  };
  ConvergeLoop(RosterStore& store, RosterAnnouncer* announcer, base::Logger logger,
               transport::noise::Identity own, Options opts);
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
  transport::noise::Identity own_;
  Options opts_;
  base::CancelFunc stop_;
  std::jthread task_;
};

}  // namespace quorvance::org::store
