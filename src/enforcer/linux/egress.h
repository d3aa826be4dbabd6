#pragma once
// The parts of egress control by host name that need no kernel: host globs,
// the server-name entries of the TLS gate, the host's own resolvers and the
// book of trust entries written for addresses of allowed names.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforcer/linux/records.h"

namespace quorvance::enforcer::linux {

// A host glob in canonical form: an exact lower-case name, or "*." and a name
// (every name strictly below it). Empty for addresses, blank text and URLs
// without a host.
std::string NormalizeHostGlob(std::string_view text);

// Whether the canonical name matches one of the normalised globs.
bool HostGlobsMatch(const std::vector<std::string>& globs, std::string_view name);

// Concrete names among normalised globs (no "*", "?" or "[").
std::vector<std::string> ConcreteNames(const std::vector<std::string>& globs);

// The texts the server-name gate hashes for a deny list: each exact name as
// it is (letters other than a leading "*." are only ever matched as they
// stand, as HostGlobsMatch matches them), each "*.b.c" as ".b.c" (the gate
// looks up every suffix of a sent name that starts at a dot, from the right,
// up to depth of them: the dots of the deepest such key). Skipped are only
// entries no host name can match: an exact name beginning with "." (its key
// would stand for a wildcard), a wildcard over nothing, and keys of 256
// bytes or more. Distinct, in list order.
struct SniEntries {
  std::vector<std::string> keys;
  std::vector<std::string> skipped;
  uint32_t depth = 0;
};
SniEntries SniEntriesFor(const std::vector<std::string>& globs);

// An IP address parsed from text; v4 also for IPv4-mapped IPv6 text.
struct IpAddr {
  bool v4 = false;
  uint8_t b[16]{};
  bool operator<(const IpAddr& o) const;
  bool operator==(const IpAddr& o) const;
};
std::optional<IpAddr> ParseIpAddr(std::string_view text);
std::string IpText(const IpAddr& ip);
// "a.b.c.d:port" or "[v6]:port".
std::string IpPortText(const IpAddr& ip, std::string_view port);
LsmVerdictKey VerdictKeyFor(const IpAddr& ip);

// The host's own resolvers: 127.0.0.53, 127.0.0.1, ::1 and the nameserver
// lines of a resolv.conf text.
std::set<IpAddr> HostResolvers(std::string_view resolv_conf);

// The public resolvers that containment blocks.
const std::vector<std::string>& PublicResolvers();

// Verdict lifetime of an observed answer: its TTL within 300..3600 s.
std::chrono::seconds ClampTtl(uint32_t ttl);

// Trust entries written for addresses of allowed names, each with the names
// that earned it and their expiry. The book never holds more than cap
// entries.
class AllowTrustBook {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AllowTrustBook(size_t cap) : cap_(cap) {}

  enum class Note { kNew, kRenewed, kFull };
  // Records that name resolved to the target of hash h until `until`.
  Note Add(uint64_t h, const std::string& name, Clock::time_point until);
  // Drops names whose time passed, and names keep() refuses; returns the
  // hashes left without a name (their entries are to be removed).
  std::vector<uint64_t> Prune(Clock::time_point now, const std::function<bool(const std::string&)>& keep);
  bool Holds(uint64_t h) const { return entries_.contains(h); }
  size_t size() const { return entries_.size(); }

 private:
  size_t cap_;
  std::map<uint64_t, std::map<std::string, Clock::time_point>> entries_;
};

}  // namespace quorvance::enforcer::linux
