#include "memory/daemon/config_ops.h"

#include "memory/clientcfg.h"

namespace quorvance::memory::daemon {

void RegisterConfigOps(transport::listener::OpTable& t) {
  LoadClientConfig();
  LoadEmbedConfig();
  using transport::listener::Request;
  // Requests only; each writes one small file, so they answer at once.
  t.Set(transport::mux::Op::kMemoryConfig, [](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(HandleMemoryConfig(r.frame.payload));
  });
  t.Set(transport::mux::Op::kMemoryEmbedConfig, [](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(HandleEmbedConfig(r.frame.payload));
  });
}

}  // namespace quorvance::memory::daemon
