// The memory cluster node on this host: an admin peer makes this machine a
// node, reads its credentials and tears it down again.

#include "daemon/daemon.h"

namespace quorvance::daemon {

void Daemon::StartMemoryHost(transport::listener::OpTable& ops) {
  memory_host_ = std::make_shared<memory::host::Manager>(root_, log_);
  memory_host_ops_ = memory::host::RegisterOps(ops, {.ctx = root_,
                                                     .manager = memory_host_,
                                                     .audit = audit_log_,
                                                     .roster = roster_,
                                                     .log = log_.Component("memory-host")});
}

}  // namespace quorvance::daemon
