#pragma once
// Which DNS answers the host-name egress control believes. The kernel passes
// on only an answer that matches a query in flight (resolver, port, id) and
// hands over the head of that query; here the answer must also come from a
// resolver of the host, answer that very query (its id, port and question
// name), leave no socket a watched process used and stay within its
// source's rate. An answer that a watched process asked for or receives,
// or one over its source's rate, may deny addresses but never trusts one:
// the agent knows that query's id and port. Every outcome is counted.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "enforcer/linux/egress.h"

namespace quorvance::enforcer::linux {

// What the observer saw, as the kernel reports it.
struct ObservedAnswer {
  IpAddr source;        // the address the answer came from
  uint64_t cgroup = 0;  // the cgroup of the socket it came to
  uint16_t port = 0;    // the local port it came to
  std::span<const uint8_t> msg;
  uint16_t query_port = 0;  // the local port the matched query left from
  std::span<const uint8_t> query;
  bool to_watched = false;    // the query left, or the answer reached, a socket a watched process used
  bool from_watched = false;  // the answer left such a socket
};

// Answers counted by outcome, the kernel's drops included.
struct DnsCounts {
  uint64_t believed = 0;
  uint64_t not_resolver = 0;  // from an address that is no resolver of the host
  uint64_t unmatched = 0;     // answering no query of this host (id, port, name)
  uint64_t rate_limited = 0;  // over its source's rate
  uint64_t from_watched = 0;  // sent by a watched process
  uint64_t to_watched = 0;    // for a watched process: deny only
  uint64_t ring_full = 0;     // lost in the kernel: the observer's ring was full
  uint64_t query_rate = 0;    // queries the kernel did not record: their cgroup over its rate
};

class DnsGate {
 public:
  using Clock = std::chrono::steady_clock;
  // kToWatched: believed for deny verdicts only.
  enum class Verdict { kBelieved, kNotResolver, kUnmatched, kRateLimited, kFromWatched, kToWatched };

  // A source (a resolver and the cgroup asking it) may pass rate answers a
  // second after a burst of burst; at most max_sources are tracked.
  explicit DnsGate(double rate = 500, double burst = 1000, size_t max_sources = 1024);

  Verdict Check(const ObservedAnswer& a, const std::set<IpAddr>& resolvers, Clock::time_point now);
  // What an answer of verdict v may do. The rate limits what is learnt as
  // trusted only: a denied name's address is denied however fast its
  // source answers, or an agent's own flood would open it.
  static bool MayDeny(Verdict v) {
    return v == Verdict::kBelieved || v == Verdict::kToWatched || v == Verdict::kRateLimited;
  }
  static bool MayTrust(Verdict v) { return v == Verdict::kBelieved; }
  DnsCounts Counts() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  bool take(const std::pair<IpAddr, uint64_t>& source, Clock::time_point now);

  const double rate_, burst_;
  const size_t max_sources_;
  mutable std::mutex mu_;                              // guards the fields below
  std::map<std::pair<IpAddr, uint64_t>, Bucket> buckets_;
  DnsCounts counts_;  // ring_full and query_rate stay 0 here: the kernel counts them
};

}  // namespace quorvance::enforcer::linux
