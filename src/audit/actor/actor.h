#pragma once
// Names the organisation member behind a transport key for audit entries.
// Audit paths ask many times a second, so the roster file is read at most
// once every few seconds; a roster file that stops decoding leaves the last
// good one in use.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "org/records.h"
#include "org/store/store.h"

namespace quorvance::audit::actor {

inline constexpr std::chrono::seconds kRefreshEvery{3};

class Resolver {
 public:
  using Now = std::function<base::Clock::time_point()>;
  // roster_path: the daemon's roster file; now: a clock for tests (null: the
  // steady clock).
  explicit Resolver(std::string roster_path, Now now = nullptr);

  // The member id of a 32-byte transport key; "" when the key is not that
  // size, no roster has been read or it names no member for the key.
  std::string MemberID(std::string_view key);
  // The same for a hex key (either case); "" for text that is not hex.
  std::string MemberIDHex(std::string_view hex);
  // The actor label of a hex key and a machine or agent label.
  std::string ActorHex(std::string_view hex, std::string_view label);
  // The roster in use and whether one was ever read.
  std::pair<std::shared_ptr<const org::Roster>, bool> Roster();

 private:
  org::store::RosterStore store_;  // a holder of its own: reads only
  const Now now_;

  std::mutex mu_;  // held for the read, so concurrent callers wait for one
  std::shared_ptr<const org::Roster> roster_;  // guarded by mu_
  base::Clock::time_point read_at_{};          // guarded by mu_
  bool ok_ = false;                            // guarded by mu_
};

}  // namespace quorvance::audit::actor
