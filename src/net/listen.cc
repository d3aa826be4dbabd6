/*
 * Probes local TCP ports by opening a listener and closing it again, so an address handed back was
 * free when probed but is not reserved. PickAvailableAddr splits the address and calls TryListen
 * on rising ports until one opens; IsAddrInUse decides between trying the next port and giving up.
 * The string_view splitter further down serves ListenPortFromAddr, which answers 0 where the other
 * splitter gives an error text.
 */
#include "net/listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/strings.h"

namespace quorvance::net {

inline constexpr base::Sentinel kErrAddrInUse{"address already in use"};

// In "[::1]:7425" the ']' is at index 4, so the host is characters 1 to 3 and the port starts at
// 6. Without brackets the last colon divides, and a host that still holds a colon is refused, as
// in "::1:80". An empty port passes here; callers must check for it.
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string::npos) return base::Fail("address " + addr + ": missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return base::Fail("address " + addr + ": missing port in address");
    return std::pair{addr.substr(1, end - 1), addr.substr(end + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return base::Fail("address " + addr + ": too many colons in address");
  return std::pair{host, addr.substr(colon + 1)};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Status TryListen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which together with AI_PASSIVE yields the wildcard address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  base::Status out = base::Fail("no usable address");
  // A name like "localhost" may stand for several addresses; the first that
  // a listener can use decides, as a server binding the name would.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // An address whose socket cannot be created is passed over; if that happens to all of them,
    // the initial "no usable address" stands.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Both calls are needed: with SO_REUSEADDR, Linux can let bind succeed and report the clash
    // only at listen.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0) {
      ::close(fd);
      out = {};
      break;
    }
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    out = e == EADDRINUSE ? base::Fail(base::Error("listen tcp: address already in use", kErrAddrInUse))
                          : base::ErrnoError("listen tcp", e);
    break;
  }
  ::freeaddrinfo(res);
  return out;
}

// The text test catches errors rebuilt from a message alone, such as the final one of
// PickAvailableAddr, which do not carry the sentinel.
bool IsAddrInUse(const base::Error& err) {
  return err.Is(kErrAddrInUse) || err.message().find("address already in use") != std::string::npos;
}

base::Result<std::string> PickAvailableAddr(const std::string& addr, int bumps) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Wrap(hp.error(), "parse " + base::Quote(addr));
  const auto& [host, port_text] = *hp;
  int port = 0;
  if (port_text.empty()) return base::Fail("parse port " + base::Quote(port_text) + ": invalid syntax");
  for (char c : port_text) {
    // The bound is tested before multiplying, so port stays at or below 10,000,009 and cannot
    // overflow an int.
    if (c < '0' || c > '9' || port > 1'000'000) {
      return base::Fail("parse port " + base::Quote(port_text) + ": invalid syntax");
    }
    port = port * 10 + (c - '0');
  }
  base::Error last;
  // The given port counts as try 0: port 7425 with 10 bumps makes up to 11 tries, 7425 to 7435.
  for (int i = 0; i <= bumps; i++) {
    std::string p = std::to_string(port + i);
    std::string cand = JoinHostPort(host, p);
    auto st = TryListen(host, p);
    if (st) return cand;
    if (!IsAddrInUse(st.error())) return base::Wrap(st.error(), "bind " + cand);
    last = st.error();
  }
  return base::Fail("no available port in " + addr + ".." + std::to_string(port + bumps) + " after " +
                    std::to_string(bumps) + " bumps: " + last.message());
}

namespace {

// host and port of "host:port" or "[v6]:port"; nullopt when it does not split.
std::optional<std::pair<std::string, std::string>> splitHostPortText(std::string_view s) {
  if (s.starts_with("[")) {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return std::nullopt;
    return std::pair{std::string(s.substr(1, end - 1)), std::string(s.substr(end + 2))};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (s.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::string hostName() {
  char buf[256] = {};
  // The last byte is kept out of reach and stays zero, so even a truncated name is terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

int ListenPortFromAddr(std::string_view addr) {
  auto hp = splitHostPortText(addr);
  if (!hp) return 0;
  const std::string& p = hp->second;
  std::string_view digits = p;
  // from_chars does not accept a leading plus sign, so one is dropped first.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check refuses trailing text such as "12x", and a number too large for int sets ec. The
  // port range is not checked: "host:99999" gives 99999.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

std::string DefaultDaemonLabel() {
  std::string h = hostName();
  return h.empty() ? "quorvance-daemon" : h;
}


}  // namespace quorvance::net
