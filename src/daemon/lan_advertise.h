#pragma once
// The daemon's announcement of its peer listener on the local network.

#include <memory>
#include <string>

#include "base/log.h"
#include "transport/discover/discover.h"

namespace quorvance::daemon {

// Announces a listener bound at addr whose static key is pubkey; null when
// there is nothing to announce or the announcement failed (logged: the
// daemon runs on without discovery).
std::unique_ptr<transport::discover::Advertisement> AdvertisePeerListener(const std::string& addr,
                                                                          const std::string& pubkey,
                                                                          const base::Logger& log);

}  // namespace quorvance::daemon
