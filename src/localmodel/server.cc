#include "localmodel/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "fmt/format.h"
#include "proc/sockets.h"

namespace quorvance::localmodel {
namespace {

std::optional<uid_t> userID(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  passwd pw{};
  passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return out->pw_uid;
}

// The text form and port of a socket address.
std::optional<std::pair<std::string, int>> endOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::pair{std::string(buf), static_cast<int>(ntohs(a->sin_port))};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return std::pair{std::string(buf), static_cast<int>(ntohs(a->sin6_port))};
  }
  return std::nullopt;
}

}  // namespace

base::Status CheckServerEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                            int local_port, std::string_view service_user) {
  auto uid = proc::tcpPeerSocketUID(server_ip, server_port, local_ip, local_port);
  if (!uid) {
    return base::Fail(fmt::format("refusing the model server at {}:{}: cannot tell which user holds its port",
                                  server_ip, server_port));
  }
  if (*uid == 0 || *uid == ::geteuid()) return base::Ok();
  if (auto svc = userID(service_user); svc && *uid == *svc) return base::Ok();
  return base::Fail(fmt::format(
      "refusing the model server at {}:{}: its port is held by uid {}, not by root or the service user {:?}",
      server_ip, server_port, *uid, std::string(service_user)));
}

base::Status CheckServerSocket(int fd, std::string_view service_user) {
  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) {
    return base::ErrnoError("refusing the model server: its connection", errno);
  }
  auto p = endOf(peer), l = endOf(local);
  if (!p || !l) return base::Fail("refusing the model server: not a TCP connection");
  return CheckServerEnd(p->first, p->second, l->first, l->second, service_user);
}

std::function<base::Status(const std::string&, int, const std::string&, int)> ServerOwnerCheck(
    std::string service_user) {
  return [user = std::move(service_user)](const std::string& server_ip, int server_port, const std::string& local_ip,
                                          int local_port) {
    return CheckServerEnd(server_ip, server_port, local_ip, local_port, user);
  };
}

base::Status ProbeServer(const std::string& host, int port, std::string_view service_user, base::Duration timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(fmt::format("model server address {:?} is not an IP address", host));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::ErrnoError("probe the model server", errno);
  base::UniqueFd own(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return base::Ok();  // nothing listens there
    pollfd p{fd, POLLOUT, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    int err = 0;
    socklen_t el = sizeof err;
    if (r <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return base::Ok();
  }
  return CheckServerSocket(fd, service_user);
}

}  // namespace quorvance::localmodel
