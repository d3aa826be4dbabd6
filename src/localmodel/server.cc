/*
 * Decides whether whoever answers on a TCP port may act as the model server, going by the uid that
 * holds the port. CheckServerEnd gives the verdict; CheckServerSocket feeds it the two ends of a
 * connected descriptor, ProbeServer first opens such a connection, and ServerOwnerCheck wraps the
 * verdict as a callback. No state is kept between calls, so a verdict holds for the one connection
 * it was asked about.
 */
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

// An empty name, an unknown name and a failed lookup all give no value, and CheckServerEnd then
// accepts just root and its own user. The strings in pw point into buf, which dies here; the uid
// is copied out.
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
    // Ports are stored in network byte order: 11434 is the bytes 2C AA, which a little-endian
    // machine would read as 43564 without ntohs.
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
  // An owner that cannot be determined is refused, not let through.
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
  // A socket of another family, such as a Unix socket, has no address and port to look up and ends
  // here.
  if (!p || !l) return base::Fail("refusing the model server: not a TCP connection");
  return CheckServerEnd(p->first, p->second, l->first, l->second, service_user);
}

std::function<base::Status(const std::string&, int, const std::string&, int)> ServerOwnerCheck(
    std::string service_user) {
  // The callback owns its copy of the name, so it may outlive the caller's string.
  return [user = std::move(service_user)](const std::string& server_ip, int server_port, const std::string& local_ip,
                                          int local_port) {
    return CheckServerEnd(server_ip, server_port, local_ip, local_port, user);
  };
}

base::Status ProbeServer(const std::string& host, int port, std::string_view service_user, base::Duration timeout) {
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  auto c = proc::ConnectTCP(host, port, ms);
  if (!c && c.error().Is(proc::kErrNotIP)) {
    return base::Fail(fmt::format("model server address {:?} is not an IP address", host));
  }
  if (!c) return base::Wrap(c.error(), "probe the model server");
  if (*c < 0) return base::Ok();  // nothing listens there
  // Closes the connection on return, after CheckServerSocket has read both of its ends.
  base::UniqueFd own(*c);
  const int fd = *c;
  return CheckServerSocket(fd, service_user);
}

}  // namespace quorvance::localmodel
