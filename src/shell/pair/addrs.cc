/*
 * Gathers what pairing a bridge with the daemon needs: addresses to offer, the public key for a
 * token, and the calls that open a timed window and wait for its result. LoadPairLaunch settles
 * broker, port and host from the launch config, with recorded daemon addresses taking precedence.
 * PairAddresses then offers that one host, or hands the port to a discovery function such as the
 * one here that ranks interface addresses. OpenTOFUWindow returns the end time that
 * WaitForTOFUPair takes. Interface addresses stay raw network-order bytes, 4 for IPv4 and 16 for
 * IPv6, until they are formatted.
 */
#include "shell/pair/addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "net/http_client.h"
#include "net/listen.h"
#include "proc/sockets.h"
#include "transport/identity/identity.h"

namespace quorvance::shell::pair {
namespace {

using namespace std::chrono_literals;

// The time a wait may run past the window's end before giving up: the
// daemon answers "expired" at the end itself.
constexpr auto kWaitMargin = 5s;

// Plain char may be signed, and then a byte of 0xff would read as -1 and never equal 0xff; the
// cast keeps values in 0 to 255.
uint8_t b(std::string_view a, size_t i) { return static_cast<uint8_t>(a[i]); }

// The 4 bytes of an IPv4 or IPv4-mapped IPv6 address; nullopt otherwise.
std::optional<std::string> asIPv4(std::string_view a) {
  if (a.size() == 4) return std::string(a);
  if (a.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; i++) {
    if (a[i] != 0) return std::nullopt;
  }
  if (b(a, 10) != 0xff || b(a, 11) != 0xff) return std::nullopt;
  return std::string(a.substr(12));
}

// Loopback, link-local unicast, link-local multicast, multicast and
// unspecified addresses are never offered.
bool skipped(std::string_view a) {
  if (auto v4 = asIPv4(a)) {
    uint8_t x = b(*v4, 0), y = b(*v4, 1);
    bool unspecified = *v4 == std::string(4, '\0');
    return unspecified || x == 127 || (x == 169 && y == 254) || (x >= 224 && x <= 239);
  }
  if (a.size() != 16) return true;
  bool unspecified = a == std::string(16, '\0');
  bool loopback = a == std::string(15, '\0') + '\x01';
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is 0xc0.
  bool link_local = b(a, 0) == 0xfe && (b(a, 1) & 0xc0) == 0x80;
  bool multicast = b(a, 0) == 0xff;
  return unspecified || loopback || link_local || multicast;
}

std::string addrText(std::string_view a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (auto v4 = asIPv4(a)) {
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return std::string("[") + buf + "]";
}

std::string hostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends in a zero even when it is
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::vector<NetInterface> SystemInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    // getifaddrs gives an entry per address and repeats the interface name, so entries are merged
    // by name. The flags come from the first entry seen.
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == i->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetInterface{.name = i->ifa_name,
                                 .up = (i->ifa_flags & IFF_UP) != 0,
                                 .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0});
      it = out.end() - 1;
    }
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      it->addrs.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      it->addrs.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool IsPrivateIP(std::string_view addr) {
  if (auto v4 = asIPv4(addr)) {
    uint8_t x = b(*v4, 0), y = b(*v4, 1);
    // For the 172 range, y & 0xf0 is 16 for 16 to 31 but 32 for 32. Link-local counts as private
    // here, though skipped() has already dropped it during discovery.
    return x == 10 || (x == 172 && (y & 0xf0) == 16) || (x == 192 && y == 168) || (x == 169 && y == 254);
  }
  return addr.size() == 16 && (b(addr, 0) & 0xfe) == 0xfc;
}

std::vector<std::string> DiscoverPairAddresses(int port, const std::vector<NetInterface>& ifs,
                                               std::string_view host) {
  std::vector<std::string> out;
  if (port < 1 || port > 65535) return out;
  std::vector<std::string> pub4, pub6, priv4, priv6, seen;
  for (const auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (skipped(a)) continue;
      std::string text = fmt::format("{}:{}", addrText(a), port);
      // Duplicates are judged by the text, so an IPv4 address and its mapped IPv6 form count as
      // one.
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      bool v4 = asIPv4(a).has_value();
      auto& list = IsPrivateIP(a) ? (v4 ? priv4 : priv6) : (v4 ? pub4 : pub6);
      list.push_back(std::move(text));
    }
  }
  // Public goes before private, and IPv4 before IPv6 within each; the .local name comes last.
  for (auto* l : {&pub4, &pub6, &priv4, &priv6}) out.insert(out.end(), l->begin(), l->end());
  if (!host.empty()) {
    std::string name(host);
    if (!name.ends_with(".local")) name += ".local";
    std::string text = fmt::format("{}:{}", name, port);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> DiscoverPairAddresses(int port) {
  return DiscoverPairAddresses(port, SystemInterfaces(), hostName());
}

std::string FormatAddressList(const std::vector<std::string>& addrs) {
  std::vector<std::string> lines;
  for (const auto& a : addrs) lines.push_back("  • " + a);
  return base::Join(lines, "\n");
}

std::string WrapTokenCLI(std::string_view text, int n) {
  // The loop steps by n, so 0 would never advance. With n 2, a-b-c-d-e becomes the lines a-b, c-d
  // and e.
  if (n < 1) n = 1;
  auto pieces = base::Split(text, "-");
  std::vector<std::string> lines;
  for (size_t i = 0; i < pieces.size(); i += static_cast<size_t>(n)) {
    size_t end = std::min(pieces.size(), i + static_cast<size_t>(n));
    std::vector<std::string> line(pieces.begin() + static_cast<long>(i), pieces.begin() + static_cast<long>(end));
    lines.push_back("    " + base::Join(line, "-"));
  }
  return base::Join(lines, "\n");
}

base::Result<base::Time> OpenTOFUWindow(const std::string& broker_addr, int seconds, const std::string& secret) {
  std::string body = nlohmann::json{{"duration_seconds", seconds}, {"secret", base::Base64Encode(secret)}}.dump();
  auto r = net::PostJson("http://" + broker_addr + "/v0/pair-window", body, 2s);
  if (!r) {
    auto hp = net::SplitHostPort(broker_addr);
    // A failed request is told apart by its cause: nothing listening at the address, or a listener
    // that gave no usable answer.
    if (hp && !proc::ListenerUID(hp->first, std::atoi(hp->second.c_str()), 300)) {
      return base::Fail("the daemon is not running: nothing listens at " + broker_addr);
    }
    return base::Fail("the daemon's broker at " + broker_addr + " did not answer: " + r.error().message());
  }
  if (r->status != 200) {
    std::string body(base::TrimSpace(r->body));
    if (body.size() > 200) body = body.substr(0, 200) + "…";
    return base::Fail(fmt::format("the daemon's broker at {} answered HTTP {}{}", broker_addr, r->status,
                                  body.empty() ? "" : ": " + base::Quote(body)));
  }
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object() && j.contains("expires_at") && j["expires_at"].is_string()) {
    if (auto t = base::ParseRFC3339(j["expires_at"].get<std::string>())) return *t;
  }
  // An answer without a readable end: the daemon's own clamp of the request.
  int64_t secs = seconds <= 0 || seconds > 3600 ? 3600 : seconds;
  // Counted from now, once the answer is in: 120 stays 120 seconds, while 0 or 7200 becomes 3600.
  return base::Now() + std::chrono::seconds(secs);
}

bool WaitForTOFUPair(const std::string& broker_addr, base::Time window_end, std::ostream& out) {
  auto left = std::chrono::duration_cast<base::Duration>(window_end - base::Now());
  // A window that has already closed gives a negative remainder; held at zero, the request still
  // gets the 5 s margin to fetch the outcome.
  if (left < base::Duration::zero()) left = base::Duration::zero();
  auto r = net::Get("http://" + broker_addr + "/v0/pair-window/status", left + kWaitMargin);
  if (!r || r->status != 200) return false;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return false;
  // Missing or non-string fields read as empty, so a reply with no state counts as not paired.
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("state") != "paired") return false;
  out << "  bridge fingerprint: " << text("fingerprint") << "\n";
  out << "  bridge label:       " << text("label") << "\n";
  out.flush();
  return true;
}

PairLaunch LoadPairLaunch() {
  clicfg::ServeConfig sc;
  if (clicfg::LoadServe(&sc).status) {
    sc.Defaults();
  } else {
    // Whatever the failed load left in sc is discarded, and Defaults() is not applied to the fresh
    // value.
    sc = clicfg::ServeConfig{};
  }
  PairLaunch l;
  int port = sc.NoiseListen.empty() ? 0 : net::ListenPortFromAddr(sc.NoiseListen);
  if (port > 0) l.port = port;
  l.broker = sc.BrokerAddr.empty() ? kDefaultBrokerAddr : sc.BrokerAddr;
  std::string noise = sc.NoiseListen;
  // The launch file read here need not be the one the running daemon
  // started with.
  if (auto r = clicfg::FindDaemonAddresses(); r && !r->addrs.broker.empty()) {
    // Broker and noise addresses are replaced separately: without a recorded noise address, the
    // configured port and host still stand.
    l.broker = r->addrs.broker;
    l.recorded = true;
    l.owner = r->owner;
    if (!r->addrs.noise.empty()) {
      noise = r->addrs.noise;
      port = net::ListenPortFromAddr(noise);
      l.port = port > 0 ? port : kDefaultNoisePort;
      l.host.clear();
    }
  }
  // Runs last, on whichever noise address won. A wildcard host gives an empty l.host, which sends
  // PairAddresses to discovery.
  if (auto hp = net::SplitHostPort(noise); port > 0 && hp) l.host = SpecificListenHost(hp->first);
  return l;
}

std::string SpecificListenHost(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  // inet_aton also takes short forms, so "0" is seen as the wildcard just as four zeros are. Host
  // names match neither parser and come back unchanged.
  if (::inet_aton(host.c_str(), &v4) == 1) return v4.s_addr == INADDR_ANY ? "" : host;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_UNSPECIFIED(&v6) ? "" : host;
  return host;
}

std::vector<std::string> PairAddresses(const PairLaunch& launch,
                                       const std::function<std::vector<std::string>(int port)>& discover) {
  if (!launch.host.empty()) return {net::JoinHostPort(launch.host, std::to_string(launch.port))};
  return discover ? discover(launch.port) : std::vector<std::string>{};
}

base::Result<TokenKey> LoadDaemonKey(const std::string& identity_path) {
  namespace identity = transport::identity;
  auto loaded = identity::LoadOrCreate(identity_path, nullptr);
  if (loaded) return TokenKey{.pubkey = loaded->first.public_key, .created = loaded->second};
  // A corrupt identity may still have a readable public half, and a token key needs no more than
  // that. Other errors are passed on at once; if the public half fails too, both messages are
  // joined.
  if (!loaded.error().Is(identity::kErrCorrupt)) return base::Fail(loaded.error());
  auto pub = identity::ReadPublic(identity_path);
  if (!pub) return base::Fail(fmt::format("{} ({})", loaded.error().message(), pub.error().message()));
  return TokenKey{.pubkey = *pub};
}

base::Result<TokenKey> LoadBridgeKey(const std::string& identity_path, bool seal_credential) {
  namespace identity = transport::identity;
  // Unsealed, the identity is opened here, or created if need be. Sealed, just the public half is
  // read, and the caller is told to run bridge serve if either file is absent.
  if (!seal_credential) {
    auto loaded = identity::LoadOrCreate(identity_path, nullptr);
    if (!loaded) return base::Fail(loaded.error());
    return TokenKey{.pubkey = loaded->first.public_key, .created = loaded->second};
  }
  // `bridge serve` writes the public half whenever it opens the identity.
  if (!base::FileExists(identity_path) || !base::FileExists(identity::PublicPath(identity_path))) {
    return base::Fail(fmt::format("no sealed bridge identity at {}: run /bridge serve once to create it sealed",
                                  identity_path));
  }
  auto pub = identity::ReadPublic(identity_path);
  if (!pub) return base::Fail(pub.error());
  return TokenKey{.pubkey = *pub};
}

}  // namespace quorvance::shell::pair
