#include "transport/listener/roster_dialer.h"

#include <memory>

#include "transport/dial/dial.h"
#include "transport/mux/frame.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {

base::Result<std::string> NoiseRosterDialer::PullRoster(const base::Context& ctx, std::string_view addr,
                                                        std::string_view remote_key) {
  auto conn = dial::Dial(ctx, addr, own_, remote_key);
  if (!conn) return std::unexpected(conn.error());
  auto router = mux::NewRouter(std::make_unique<mux::FramedConn>(std::move(*conn)), nullptr);
  auto reply = router->Request(ctx, mux::Op::kRosterPull, "{}");
  (void)router->Close();
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->payload);
}

}  // namespace quorvance::transport::listener
