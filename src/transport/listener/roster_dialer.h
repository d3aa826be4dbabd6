#pragma once
// The daemon's side of roster convergence on the peer link: each pull dials
// the node as the daemon's Noise identity, asks roster.pull on a mux link of
// its own and closes it.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "org/store/converge.h"
#include "transport/noise/noise.h"

namespace quorvance::transport::listener {

class NoiseRosterDialer final : public org::store::RosterDialer {
 public:
  explicit NoiseRosterDialer(noise::Identity own) : own_(std::move(own)) {}
  std::string_view LocalKey() const override { return own_.public_key; }
  base::Result<std::string> PullRoster(const base::Context& ctx, std::string_view addr,
                                       std::string_view remote_key) override;

 private:
  const noise::Identity own_;
};

}  // namespace quorvance::transport::listener
