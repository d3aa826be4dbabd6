#pragma once
// Opening a Noise link to another machine of the organisation, found
// through the roster: through the organisation relay when one is named and
// a relay dialler is installed, else to the machine's direct address.

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "org/records.h"
#include "org/store/store.h"
#include "transport/noise/noise.h"

namespace quorvance::update::daemon {

// Opens a relay-transit connection to target through relay (pinned to the
// relay's certificate) and runs the Noise initiator handshake on it.
using RelayDialFn = std::function<base::Result<std::unique_ptr<transport::noise::Conn>>(
    const base::Context& ctx, const org::Machine& relay, const transport::noise::Identity& local,
    std::string_view target_key)>;

// Installs the relay dialler (once, at start-up, before links are dialled);
// without one only direct addresses are tried.
void SetRelayDialer(RelayDialFn fn);

base::Result<std::unique_ptr<transport::noise::Conn>> DialOrgMachine(const base::Context& ctx,
                                                                     org::store::RosterStore* roster,
                                                                     const transport::noise::Identity& local,
                                                                     std::string_view target_key);

}  // namespace quorvance::update::daemon
