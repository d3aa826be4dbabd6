#include "supervisor/broker_end.h"

#include <unistd.h>

#include <fmt/format.h>

#include "net/listen.h"
#include "proc/sockets.h"

namespace quorvance::supervisor {

base::Status CheckBrokerEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                            int local_port) {
  const std::string addr = net::JoinHostPort(server_ip, std::to_string(server_port));
  auto uid = proc::tcpPeerSocketUID(server_ip, server_port, local_ip, local_port);
  if (!uid) {
    return base::Fail(base::Error(
        fmt::format("refusing the broker at {}: cannot tell which user holds its port", addr), kErrForeignBroker));
  }
  if (*uid == 0 || *uid == ::geteuid()) return base::Ok();
  return base::Fail(
      base::Error(fmt::format("refusing the broker at {}: its port is held by uid {}", addr, *uid), kErrForeignBroker));
}

}  // namespace quorvance::supervisor
