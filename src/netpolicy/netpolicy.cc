/*
 * Sorts policy entries by their form and turns them into rules, trust targets and verdicts.
 * IP:port entries become engine rules in NetworkPolicyRules and are skipped by the resource
 * matcher, which judges URL entries against the whole resource and other entries against its host
 * alone. ResourceHostPort supplies host and port both for matching and for resolving. Name lookups
 * go through a Lookup passed in by the caller, and the hook reads the store afresh on each
 * verdict, so a policy change needs no new hook.
 */
#include "netpolicy/netpolicy.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "enforcer/linux/egress.h"
#include "enforcer/linux/targets.h"

namespace quorvance::netpolicy {
namespace {

using enforcer::linux::ParseIpAddr;
using enforcer::linux::SplitHostPort;

// At most five digits are let through, so stoi sees 99999 at worst and cannot throw; the final
// comparison then refuses 65536 and above.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoi(std::string(p)) <= 65535;
}

// A '%' marks an IPv6 zone, as in "fe80::1%eth0"; such scoped addresses do not count as IPs here.
bool isIP(std::string_view s) { return !s.empty() && s.find('%') == std::string_view::npos && ParseIpAddr(s); }

// Changes ASCII letters only and does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isURLEntry(std::string_view e) { return e.find("://") != std::string_view::npos; }

}  // namespace

bool IsIPPortRule(std::string_view entry) {
  auto hp = SplitHostPort(entry);
  return hp && isIP(hp->first) && (hp->second == "*" || isPort(hp->second));
}

bool IsLiteralIPPort(std::string_view entry) {
  auto hp = SplitHostPort(entry);
  return hp && isIP(hp->first) && isPort(hp->second);
}

bool IsResolverWord(std::string_view entry) { return entry == "dns" || entry == "dns:*"; }

// Deny rules stand before allow rules whatever the configuration's order, and each group keeps its
// list order. Entries that are not IP:port are left out without an error, and an allow entry with
// port "*" gives a rule but no literal, since it names no single port.
std::pair<std::vector<policy::Rule>, std::vector<std::string>> NetworkPolicyRules(
    const std::optional<config::NetworkPolicy>& p) {
  std::vector<policy::Rule> rules;
  std::vector<std::string> literal;
  if (!p) return {rules, literal};
  for (const auto& e : p->Deny) {
    if (IsIPPortRule(e)) rules.push_back({"net-deny:" + e, enforcer::EventKind::kNetConnect, e, policy::Action::kDeny, ""});
  }
  for (const auto& e : p->Allow) {
    if (!IsIPPortRule(e)) continue;
    rules.push_back({"net-allow:" + e, enforcer::EventKind::kNetConnect, e, policy::Action::kAutoAllow, "low"});
    if (IsLiteralIPPort(e)) literal.push_back(e);
  }
  return {rules, literal};
}

std::string TargetText(std::string_view addr, std::string_view port) {
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]:" + std::string(port);
  return std::string(addr) + ":" + std::string(port);
}

std::vector<std::string> SystemLookup(const std::string& host) {
  std::vector<std::string> out;
  if (host.empty() || host.size() > 253) return out;
  addrinfo hints{};
  // Without a socket type getaddrinfo may return each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as text with no reverse lookup; an address that cannot be
    // formatted is skipped.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::vector<std::string> DnsResolverTargets(const std::string& resolv_conf) {
  std::vector<std::string> out = {"127.0.0.53:53", "127.0.0.1:53", "[::1]:53"};
  auto text = base::ReadFile(resolv_conf);
  // An unreadable file is not an error: the three loopback resolvers are still returned.
  if (!text) return out;
  for (auto line : base::Split(*text, "\n")) {
    std::string_view l = base::TrimSpace(line);
    if (!l.starts_with("nameserver")) continue;
    // "nameserver" has 10 letters, so this is the rest of the line; a bare "nameserver" leaves
    // nothing and is skipped.
    std::string_view addr = base::TrimSpace(l.substr(10));
    if (addr.empty()) continue;
    std::string t = TargetText(addr, "53");
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> ExpandHostTrust(const std::vector<std::string>& list, const Lookup& lookup,
                                         const std::string& resolv_conf) {
  std::vector<std::string> out = list;
  // Holds added targets only, not the entries of the list, so a target that the list already
  // spells out can still be appended once.
  std::set<std::string> added;
  auto add = [&](const std::string& t) {
    if (added.insert(t).second) out.push_back(t);
  };
  auto addLookup = [&](const std::string& host, const std::string& port) {
    for (const auto& a : lookup(host)) add(TargetText(a, port));
  };
  for (const auto& e : list) {
    // Paths and IP:port rules need no expansion; the copy made at the start already carries them.
    if (e.starts_with("/") || IsIPPortRule(e)) continue;
    if (IsResolverWord(e)) {
      for (const auto& t : DnsResolverTargets(resolv_conf)) add(t);
    } else if (isURLEntry(e)) {
      auto [host, port] = ResourceHostPort(e);
      // A URL gives targets for its one port, explicit or implied by the scheme.
      if (!host.empty()) addLookup(host, port);
    } else if (e.find_first_of("/ ") == std::string::npos && e.find('.') != std::string::npos) {
      addLookup(e, "443");
      addLookup(e, "80");
    }
  }
  return out;
}

std::pair<std::string, std::string> ResourceHostPort(std::string_view resource) {
  std::string_view scheme, rest = resource;
  if (auto i = resource.find("://"); i != std::string_view::npos) {
    scheme = resource.substr(0, i);
    rest = resource.substr(i + 3);
  }
  if (auto i = rest.find_first_of("/?#"); i != std::string_view::npos) rest = rest.substr(0, i);
  if (auto hp = SplitHostPort(rest)) return *hp;
  return {std::string(rest), scheme == "http" ? "80" : "443"};
}

// For "*.b.c" the suffix is ".b.c" and the host must be longer, so "a.b.c" matches and "b.c" does
// not. This case returns before the trailing-star test. "api*" is a plain prefix, and "*" alone
// has an empty prefix that matches any host.
bool MatchHostGlob(std::string_view pattern_in, std::string_view host_in) {
  std::string pattern = lower(pattern_in), host = lower(host_in);
  if (pattern == host) return true;
  if (pattern.starts_with("*.")) {
    std::string_view suffix = std::string_view(pattern).substr(1);
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  if (pattern.ends_with("*")) return host.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return false;
}

bool UrlGlobMatch(std::string_view pattern, std::string_view resource) {
  if (pattern.ends_with("/**")) {
    std::string_view base = pattern.substr(0, pattern.size() - 3);
    return resource == base || (resource.starts_with(base) && resource.size() > base.size() && resource[base.size()] == '/');
  }
  if (pattern.ends_with("*")) return resource.starts_with(pattern.substr(0, pattern.size() - 1));
  return resource == pattern ||
         (resource.starts_with(pattern) && resource.size() > pattern.size() && resource[pattern.size()] == '/');
}

bool MatchesAnyResource(const std::vector<std::string>& entries, std::string_view resource) {
  std::string host = ResourceHostPort(resource).first;
  for (const auto& e : entries) {
    if (IsIPPortRule(e)) continue;
    // The resource's port plays no part for host entries: "evil.test" also matches
    // "evil.test:8443".
    if (isURLEntry(e) ? UrlGlobMatch(e, resource) : MatchHostGlob(e, host)) return true;
  }
  return false;
}

// An entry on both lists is denied. Empty means that there is no policy or that neither list
// matched.
std::string NetworkResourceVerdict(const std::optional<config::NetworkPolicy>& p, std::string_view resource) {
  if (!p) return "";
  if (MatchesAnyResource(p->Deny, resource)) return "deny";
  if (MatchesAnyResource(p->Allow, resource)) return "allow";
  return "";
}

base::Result<std::vector<std::string>> ResolveResourceTargets(const std::string& resource, const Lookup& lookup) {
  auto [host, port] = ResourceHostPort(resource);
  if (host.empty()) return base::Fail("no host in resource " + base::Quote(resource));
  // An IP host is used as it stands, without calling lookup.
  if (isIP(host)) return std::vector<std::string>{TargetText(host, port)};
  auto addrs = lookup(host);
  if (addrs.empty()) return base::Fail("resolve " + base::Quote(host) + ": no addresses");
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(TargetText(a, port));
  return out;
}

void InstallNetworkPolicy(enforcer::Enforcer& e, const config::Resolved* r) {
  auto* net = e.AsNetworkPolicy();
  if (!net) return;
  std::vector<std::string> deny, allow;
  // Without a policy the calls below still go out, with empty lists, instead of being skipped.
  if (r && r->Network) {
    deny = r->Network->Deny;
    allow = r->Network->Allow;
  }
  net->UpdateNetworkDeny(deny);
  net->UpdateNetworkAllow(allow);
  net->EvictAllowedFromDeny(allow);
}

// The callbacks hold shared pointers to the store and the enforcer, so both live at least as long
// as the hook.
std::shared_ptr<const broker::NetworkPolicyHook> NewNetworkPolicyHook(std::shared_ptr<config::Store> store,
                                                                     std::shared_ptr<enforcer::Enforcer> e,
                                                                     Lookup lookup) {
  auto h = std::make_shared<broker::NetworkPolicyHook>();
  h->Verdict = [store](const std::string& resource) -> std::string {
    auto v = store->Snapshot();
    if (!v.config) return "";
    return NetworkResourceVerdict(v.resolved.Network, resource);
  };
  h->Default = [store]() -> std::string {
    auto v = store->Snapshot();
    if (v.config && v.resolved.Network && !v.resolved.Network->Default.empty()) return v.resolved.Network->Default;
    // Used when there is no configuration, no network section, or an empty default in it.
    return "prompt";
  };
  h->Resolve = [lookup](const std::string& resource) { return ResolveResourceTargets(resource, lookup); };
  h->Trust = [e](const std::vector<std::string>& targets) -> base::Status {
    auto* t = e ? e->AsTrust() : nullptr;
    // An absent enforcer, or one without trust control, counts as success.
    if (!t) return {};
    // Untrust runs before the new targets are trusted, and its failure returns before Trust is
    // called.
    if (auto st = t->Untrust({}); !st) return st;
    return t->Trust(targets);
  };
  h->PersistAllow = [store](const std::string& resource) -> base::Status {
    return store->Mutate([&](config::Config& c) -> base::Status {
      if (!c.Network) c.Network = config::NetworkPolicy{};
      auto& allow = c.Network->Allow;
      // Keeps the list free of repeats when the same resource is allowed again.
      if (std::find(allow.begin(), allow.end(), resource) == allow.end()) allow.push_back(resource);
      return {};
    });
  };
  return h;
}

}  // namespace quorvance::netpolicy
