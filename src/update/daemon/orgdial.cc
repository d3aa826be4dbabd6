#include "update/daemon/orgdial.h"

#include <mutex>

#include "org/roster.h"
#include "transport/dial/dial.h"

namespace quorvance::update::daemon {
namespace {

std::mutex relay_mu;
RelayDialFn relay_dial;  // guarded by relay_mu

RelayDialFn relayDialer() {
  std::lock_guard lock(relay_mu);
  return relay_dial;
}

}  // namespace

void SetRelayDialer(RelayDialFn fn) {
  std::lock_guard lock(relay_mu);
  relay_dial = std::move(fn);
}

base::Result<std::unique_ptr<transport::noise::Conn>> DialOrgMachine(const base::Context& ctx,
                                                                     org::store::RosterStore* roster,
                                                                     const transport::noise::Identity& local,
                                                                     std::string_view target_key) {
  if (!roster) return base::Fail("roster unavailable");
  auto views = roster->Views();
  if (!views) return base::Fail("roster unavailable");
  const org::RosterViews& v = **views;
  // The relay road: taken first when the roster names a relay that is not
  // the target itself; its failure falls back to the direct address.
  if (auto relay = org::OrgRelay(v); relay && !relay->relay_url.empty() && relay->key != target_key) {
    if (auto dial = relayDialer()) {
      if (auto c = dial(ctx, *relay, local, target_key)) return c;
    }
  }
  auto m = org::MachineByKey(v, target_key);
  if (m && !m->addr.empty()) return transport::dial::Dial(ctx, m->addr, local, target_key);
  return base::Fail("no route to org machine (no Passway relay and no direct address)");
}

}  // namespace quorvance::update::daemon
