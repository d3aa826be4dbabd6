/*
 * Pulls a roster by dialing the peer, putting a router on the connection and letting FetchRoster
 * send as many requests through it as the roster needs.
 */
#include "transport/listener/roster_dialer.h"

#include <memory>

#include "org/store/ops.h"
#include "transport/dial/dial.h"
#include "transport/mux/frame.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {

base::Result<std::string> NoiseRosterDialer::PullRoster(const base::Context& ctx, std::string_view addr,
                                                        std::string_view remote_key) {
  auto conn = dial::Dial(ctx, addr, own_, remote_key);
  if (!conn) return std::unexpected(conn.error());
  // The null is the handler for incoming frames: this side asks and serves nothing.
  auto router = mux::NewRouter(std::make_unique<mux::FramedConn>(std::move(*conn)), nullptr);
  // A roster larger than one frame comes in parts, all over this link.
  auto reply = org::store::FetchRoster([&](std::string_view payload) -> base::Result<std::string> {
    auto r = router->Request(ctx, mux::Op::kRosterPull, payload);
    if (!r) return std::unexpected(r.error());
    return std::move(r->payload);
  });
  (void)router->Close();
  // A failed fetch comes through here too, so the link is closed before either result is returned.
  return reply;
}

}  // namespace quorvance::transport::listener
