#pragma once
// The network policy of the configuration compiled for the two layers that
// enforce it: IP:port entries become rules of the rule engine, literal
// allows and host, URL and resolver entries become kernel trust targets, the
// deny and allow lists go to an enforcer that controls egress by host name,
// and the broker gets a hook to judge resources at run time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "broker/network_hook.h"
#include "config/config.h"
#include "config/store.h"
#include "enforcer/enforcer.h"
#include "policy/engine.h"

namespace quorvance::netpolicy {

// host:port with an IP host and a port of "*" or 0..65535.
bool IsIPPortRule(std::string_view entry);
// An IP:port rule with a numeric port.
bool IsLiteralIPPort(std::string_view entry);
// "dns" or "dns:*".
bool IsResolverWord(std::string_view entry);

// "net-deny:" rules for the deny list's IP:port rules, then "net-allow:"
// rules for the allow list's; and the literal IP:port allow entries.
std::pair<std::vector<policy::Rule>, std::vector<std::string>> NetworkPolicyRules(
    const std::optional<config::NetworkPolicy>& p);

// "addr:port", with an IPv6 address in brackets.
std::string TargetText(std::string_view addr, std::string_view port);

// Host name → its addresses (text), in the resolver's order; empty when the
// lookup fails.
using Lookup = std::function<std::vector<std::string>(const std::string& host)>;
// The system resolver.
std::vector<std::string> SystemLookup(const std::string& host);

// The host's resolvers with port 53: the three loopback ones, then each
// nameserver of the given resolv.conf, without duplicates.
std::vector<std::string> DnsResolverTargets(const std::string& resolv_conf = "/etc/resolv.conf");

// Every entry unchanged, then the targets of host names, URLs and resolver
// words (each added target once).
std::vector<std::string> ExpandHostTrust(const std::vector<std::string>& list, const Lookup& lookup,
                                         const std::string& resolv_conf = "/etc/resolv.conf");

// Host and port of a resource: a URL, host:port or a bare host (port 80 for
// http, else 443).
std::pair<std::string, std::string> ResourceHostPort(std::string_view resource);

// Host names compare without regard to case.
bool MatchHostGlob(std::string_view pattern, std::string_view host);
bool UrlGlobMatch(std::string_view pattern, std::string_view resource);
bool MatchesAnyResource(const std::vector<std::string>& entries, std::string_view resource);
// "deny", "allow" or empty; deny is tested first.
std::string NetworkResourceVerdict(const std::optional<config::NetworkPolicy>& p, std::string_view resource);

// The IP:port targets of a resource's host.
base::Result<std::vector<std::string>> ResolveResourceTargets(const std::string& resource, const Lookup& lookup);

// Hands the deny and allow lists of r (empty without one) to an enforcer
// that controls egress by host name; others are left alone.
void InstallNetworkPolicy(enforcer::Enforcer& e, const config::Resolved* r);

// The broker's hook over the store's current policy and the enforcer.
std::shared_ptr<const broker::NetworkPolicyHook> NewNetworkPolicyHook(std::shared_ptr<config::Store> store,
                                                                     std::shared_ptr<enforcer::Enforcer> e,
                                                                     Lookup lookup = SystemLookup);

}  // namespace quorvance::netpolicy
