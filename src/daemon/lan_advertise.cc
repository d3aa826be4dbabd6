/*
 * Announces the peer listener on the local network over mDNS, with a label, the port and a short
 * fingerprint of the public key. An unusable port, a loopback address or a failed announcement
 * gives a null result instead of an error, so callers must check for it.
 */
#include "daemon/lan_advertise.h"

#include <arpa/inet.h>

#include "net/listen.h"
#include "transport/peers/peers.h"

namespace quorvance::daemon {
namespace {

// Whether the listener's host is a loopback address: nobody on the network
// could dial it, so it is not announced there.
bool loopbackHost(const std::string& addr) {
  // Cutting at the last colon keeps those inside an IPv6 address: "[::1]:7000" becomes "[::1]",
  // and then "::1" once the brackets are removed.
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoop);
  }
  // Other names are not resolved. They count as reachable, as does an empty host such as in
  // ":7000".
  return host == "localhost";
}

}  // namespace

std::unique_ptr<transport::discover::Advertisement> AdvertisePeerListener(const std::string& addr,
                                                                          const std::string& pubkey,
                                                                          const base::Logger& log) {
  int port = net::ListenPortFromAddr(addr);
  if (port <= 0) return nullptr;
  if (loopbackHost(addr)) {
    log.Info("mdns advertisement skipped: the peer listener is bound to loopback", {{"addr", addr}});
    return nullptr;
  }
  std::string instance = net::DefaultDaemonLabel();
  std::string fp = transport::peers::ShortFingerprint(pubkey);
  auto ad = transport::discover::Advertise(instance, port, fp);
  if (!ad) {
    log.Warn("mdns advertise failed; LAN auto-discovery unavailable", {base::ErrAttr(ad.error())});
    return nullptr;
  }
  log.Info("mdns advertising", {{"instance", instance}, {"port", port}, {"fp", fp}});
  return std::move(*ad);
}

}  // namespace quorvance::daemon
