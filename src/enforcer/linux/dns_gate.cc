/*
 * Sorts each observed answer into one verdict and counts it, under a single lock. The checks run
 * from origin to match to sender to rate, and the first that fails decides, so an answer refused
 * early spends none of its source's tokens.
 */
#include "enforcer/linux/dns_gate.h"

#include <algorithm>
#include <iterator>

#include "enforcer/linux/dns_answers.h"

namespace quorvance::enforcer::linux {

DnsGate::DnsGate(double rate, double burst, size_t max_sources)
    : rate_(rate), burst_(burst), max_sources_(max_sources) {}

bool DnsGate::take(const std::pair<IpAddr, uint64_t>& source, Clock::time_point now) {
  // Adds the tokens earned since the last visit, up to burst: at rate 10, an empty bucket holds 10
  // after one second. A now earlier than b.at adds nothing and does not move the bucket's time
  // back.
  auto refill = [&](Bucket& b) {
    double secs = std::chrono::duration<double>(now - b.at).count();
    if (secs > 0) b.tokens = std::min(burst_, b.tokens + secs * rate_);
    b.at = std::max(b.at, now);
  };
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_sources_) {
      // Sources idle long enough to be full again are forgotten; with none
      // of those, a new source waits rather than pushing a busy one out.
      for (auto b = buckets_.begin(); b != buckets_.end();) {
        refill(b->second);
        b = b->second.tokens >= burst_ ? buckets_.erase(b) : std::next(b);
      }
      if (buckets_.size() >= max_sources_) return false;
    }
    it = buckets_.emplace(source, Bucket{burst_, now}).first;
  }
  refill(it->second);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

DnsGate::Verdict DnsGate::Check(const ObservedAnswer& a, const std::set<IpAddr>& resolvers, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!resolvers.contains(a.source)) {
    counts_.not_resolver++;
    return Verdict::kNotResolver;
  }
  if (a.port == 0 || a.port != a.query_port || !AnswersQuery(a.msg, a.query)) {
    counts_.unmatched++;
    return Verdict::kUnmatched;
  }
  if (a.from_watched) {
    counts_.from_watched++;
    return Verdict::kFromWatched;
  }
  // The token is taken before to_watched is looked at, so answers to watched processes use up the
  // same budget and may come out as kRateLimited.
  if (!take({a.source, a.cgroup}, now)) {
    counts_.rate_limited++;
    return Verdict::kRateLimited;
  }
  if (a.to_watched) {
    counts_.to_watched++;
    return Verdict::kToWatched;
  }
  counts_.believed++;
  return Verdict::kBelieved;
}

DnsCounts DnsGate::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace quorvance::enforcer::linux
