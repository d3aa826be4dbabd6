/*
 * Checks which user holds a TCP port before anything is sent to it, and posts JSON to the broker
 * behind that check. checkEnd looks up the far end of an existing connection, CheckListenerOwner
 * looks up listeners by address without one, and both leave the verdict to ownerIs. The wanted
 * owner travels as an int64_t: CheckBrokerEnd loads it from the process-wide g_owner, while the
 * other two public checks take it from their argument.
 */
#include "supervisor/broker_end.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "net/listen.h"
#include "proc/sockets.h"

namespace quorvance::supervisor {

namespace {
// Wider than a 32-bit uid and signed, so -1 cannot collide with a real user.
std::atomic<int64_t> g_owner{-1};  // -1: root or this process's user
}

void ExpectBrokerOwner(std::optional<uid_t> uid) { g_owner.store(uid ? static_cast<int64_t>(*uid) : -1); }

base::Result<net::HttpResponse> PostToBroker(const std::string& broker_addr, const std::string& route,
                                             std::string body, base::Duration timeout,
                                             std::function<bool()> cancelled, int cancel_fd) {
  // CheckBrokerEnd loads g_owner when it runs, not when the request is built, so ExpectBrokerOwner
  // has to be called earlier.
  return net::Do(net::HttpRequest{.method = "POST",
                                  .url = "http://" + broker_addr + route,
                                  .body = std::move(body),
                                  .headers = {{"Content-Type", "application/json"}},
                                  .timeout = timeout,
                                  .cancelled = std::move(cancelled),
                                  .cancel_fd = cancel_fd,
                                  .before_send = CheckBrokerEnd});
}

namespace {

base::Status ownerIs(const std::string& what, int64_t want, const std::string& addr, uid_t uid) {
  // For a process with euid 1000, -1 accepts uids 0 and 1000, while a want of 0 accepts root alone
  // and refuses even 1000.
  if (want < 0 ? (uid == 0 || uid == ::geteuid()) : static_cast<int64_t>(uid) == want) return base::Ok();
  std::string expected = want < 0   ? ""
                         : want == 0 ? ", not root's"
                                     : fmt::format(", not uid {}'s", want);
  return base::Fail(base::Error(
      fmt::format("refusing the {} at {}: its port is held by uid {}{}", what, addr, uid, expected),
      kErrForeignBroker));
}

base::Status checkEnd(const std::string& what, int64_t want, const std::string& server_ip, int server_port,
                      const std::string& local_ip, int local_port) {
  const std::string addr = net::JoinHostPort(server_ip, std::to_string(server_port));
  auto uid = proc::tcpPeerSocketUID(server_ip, server_port, local_ip, local_port);
  // An owner that cannot be determined is a refusal here, unlike in CheckListenerOwner, where no
  // uid means the address is skipped.
  if (!uid) {
    return base::Fail(base::Error(
        fmt::format("refusing the {} at {}: cannot tell which user holds its port", what, addr), kErrForeignBroker));
  }
  return ownerIs(what, want, addr, *uid);
}

}  // namespace

base::Status CheckListenerOwner(const std::string& what, const std::string& addr, std::optional<uid_t> owner) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return base::Fail(hp.error());
  const int port = std::atoi(hp->second.c_str());
  std::vector<std::string> ips;
  // "localhost" matches this test and the next, so both loopback addresses are checked.
  if (hp->first.empty() || hp->first == "0.0.0.0" || hp->first == "localhost") ips.push_back("127.0.0.1");
  if (hp->first == "::" || hp->first == "localhost") ips.push_back("::1");
  if (ips.empty()) ips.push_back(hp->first);
  const int64_t want = owner ? static_cast<int64_t>(*owner) : -1;
  for (const auto& ip : ips) {
    auto uid = proc::ListenerUID(ip, port, 300);
    if (!uid) continue;
    // The first listener with a wrong owner ends the loop; Ok needs every listener found to pass.
    if (auto st = ownerIs(what, want, net::JoinHostPort(ip, hp->second), *uid); !st) return st;
  }
  return base::Ok();
}

base::Status CheckBrokerEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                            int local_port) {
  return checkEnd("broker", g_owner.load(), server_ip, server_port, local_ip, local_port);
}

std::function<base::Status(const std::string&, int, const std::string&, int)> ListenerEndCheck(
    std::string what, std::optional<uid_t> owner) {
  // Fixed when the check is built, so later calls to ExpectBrokerOwner do not change it.
  const int64_t want = owner ? static_cast<int64_t>(*owner) : -1;
  return [what = std::move(what), want](const std::string& server_ip, int server_port, const std::string& local_ip,
                                        int local_port) {
    return checkEnd(what, want, server_ip, server_port, local_ip, local_port);
  };
}

}  // namespace quorvance::supervisor
