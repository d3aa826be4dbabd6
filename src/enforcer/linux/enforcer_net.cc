// Egress control by host name: the DNS observer's reader, eager deny,
// containment, eviction and the server-name deny set.

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <set>

#include "base/fs.h"
#include "base/strings.h"
#include "enforcer/linux/enforcer.h"
#include "lsm.skel.h"

namespace quorvance::enforcer::linux {
namespace {

// One budget covers a whole batch of names, not each of them: they are looked up one after
// another, so a slow name uses up the time of those behind it.
constexpr auto kResolveBudget = std::chrono::seconds(3);
// Names resolved by one eager update; the rest are left to the observer.
constexpr size_t kMaxEagerNames = 256;

// Expiries written by programDenyVerdict and the comparison in sweepVerdictsLocked must both use
// this clock; a change of wall time then moves no expiry.
uint64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Takes either sign, since libbpf calls return negative codes while errno is positive: -E2BIG and
// E2BIG give the same text.
std::string errText(int err) { return base::ErrnoText(err < 0 ? -err : err); }

// One name paired with one address; a name with several addresses yields several of these.
struct Resolved {
  std::string name;
  IpAddr ip;
};

// Sets *ok to false for any family but IPv4 and IPv6; the returned address means nothing then.
IpAddr fromSockaddr(const sockaddr* sa, bool* ok) {
  IpAddr ip;
  *ok = true;
  if (sa->sa_family == AF_INET) {
    std::memcpy(ip.b, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    ip.v4 = true;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(ip.b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    if (auto folded = ParseIpAddr(IpText(ip))) return *folded;  // an IPv4-mapped address counts as IPv4
    return ip;
  }
  *ok = false;
  return ip;
}

}  // namespace

// Resolves names on one owned thread, so that a caller can stop waiting at
// its deadline: a lookup cannot be interrupted, and one that ends late is
// dropped.
class NameResolver {
 public:
  NameResolver() : thread_([this](std::stop_token st) { loop(st); }) {}
  // The join happens in the destructor of thread_, after this body. The thread looks at the stop
  // request between names only, so destruction can last as long as the lookup under way.
  ~NameResolver() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // Hands the names to the thread as a shared Job and waits until all are done or the budget ends,
  // returning what was found by then. The failed callback runs on the caller's thread with one of
  // the locks held, so it must be brief and must not call Resolve.
  std::vector<Resolved> Resolve(const std::vector<std::string>& names,
                                const std::function<void(const std::string&, const std::string&)>& failed) {
    auto job = std::make_shared<Job>();
    job->names = names;
    {
      std::lock_guard lock(mu_);
      // One job at a time: a previous one still running means the resolver
      // hangs, and this one would only wait behind it.
      if (current_) {
        for (const auto& n : names) failed(n, "resolver busy with a lookup that outlived its budget");
        return {};
      }
      current_ = job;
    }
    cv_.notify_all();
    std::unique_lock jl(job->mu);
    // The wait gives up job->mu while it sleeps, which lets the thread record results. An empty
    // list meets the condition at once.
    job->cv.wait_until(jl, std::chrono::steady_clock::now() + kResolveBudget,
                       [&] { return job->done == job->names.size(); });
    // The thread reads this before each name and drops the rest. A lookup already running still
    // writes its result into the Job afterwards, which the thread's own shared_ptr keeps alive.
    job->cancelled = true;
    // Names finish in list order and done counts failed ones too, so it is also the index of the
    // first unfinished name. With 5 names and done at 3, names 3 and 4 are reported here, and no
    // name is reported twice.
    for (size_t i = job->done; i < job->names.size(); i++) failed(job->names[i], "resolution budget spent");
    for (const auto& [n, err] : job->failures) failed(n, err);
    // The copy is made while jl is still held, so a late result cannot change the list during it.
    return job->out;
  }

 private:
  // Shared by the waiting caller and the thread. The names are filled in before the job is
  // published and only read from then on, so they need no lock.
  struct Job {
    std::vector<std::string> names;
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;                                          // guarded by mu
    bool cancelled = false;                                   // guarded by mu
    std::vector<Resolved> out;                                // guarded by mu
    std::vector<std::pair<std::string, std::string>> failures;  // guarded by mu
  };

  void loop(std::stop_token st) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        // Wakes for a new job or for a stop request; the stop is tested first below, so a job
        // still pending at shutdown is not begun.
        cv_.wait(lock, st, [&] { return current_ != nullptr; });
        if (st.stop_requested()) return;
        job = current_;
      }
      for (const auto& name : job->names) {
        {
          std::lock_guard jl(job->mu);
          if (job->cancelled || st.stop_requested()) break;
        }
        addrinfo hints{};
        // Without a socket type, getaddrinfo lists each address once per type it supports.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
        // Locked only after getaddrinfo has returned. Were it held during the lookup, Resolve
        // could not take the mutex back at its deadline and would wait as long as the lookup does.
        std::lock_guard jl(job->mu);
        if (rc != 0) {
          job->failures.emplace_back(name, gai_strerror(rc));
        } else {
          for (auto* ai = res; ai; ai = ai->ai_next) {
            bool ok = false;
            IpAddr ip = fromSockaddr(ai->ai_addr, &ok);
            if (!ok) continue;
            // Duplicates are judged by name and address together, so two names sharing an address
            // both keep their entry.
            if (std::none_of(job->out.begin(), job->out.end(),
                             [&](const Resolved& r) { return r.name == name && r.ip == ip; }))
              job->out.push_back({name, ip});
          }
          freeaddrinfo(res);
        }
        job->done++;
        job->cv.notify_all();
      }
      std::lock_guard lock(mu_);
      // Until this runs the resolver counts as busy, so a job that outlived its budget turns new
      // ones away until its lookup returns.
      current_.reset();
    }
  }

  std::mutex mu_;
  // The _any variant is needed because only it offers a wait that takes a stop token.
  std::condition_variable_any cv_;
  std::shared_ptr<Job> current_;  // guarded by mu_
  // Must stay the last member: it starts after the mutex, the condition and current_ exist, and is
  // joined before they are destroyed.
  std::jthread thread_;
};

namespace {

// Globs that normalise to nothing are dropped, so the result can be empty for a non-empty input;
// UpdateNetworkDeny then turns containment off. Order and duplicates are kept.
std::vector<std::string> normalizeAll(const std::vector<std::string>& globs) {
  std::vector<std::string> out;
  for (const auto& g : globs) {
    if (auto n = NormalizeHostGlob(g); !n.empty()) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

// Returns a shared_ptr so that the caller can go through a long lookup without holding
// resolver_mu_.
std::shared_ptr<NameResolver> Enforcer::resolver() {
  std::lock_guard lock(resolver_mu_);
  if (!resolver_) resolver_ = std::make_shared<NameResolver>();
  return resolver_;
}

// Takes mu_ itself, so it must be called without it. An expires_ns of 0 marks a verdict the sweep
// leaves in place. An entry already there is overwritten, its expiry included. err may be null and
// is filled only on failure.
bool Enforcer::writeVerdict(const LsmVerdictKey& k, uint64_t expires_ns, std::string* err) {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    if (err) *err = "enforcer closed";
    return false;
  }
  LsmVerdict v{expires_ns};
  int rc = bpf_map__update_elem(objs_->maps.verdict_by_ip, &k, sizeof(k), &v, sizeof(v), BPF_ANY);
  // The table never pushes a verdict out: full, it first drops the expired.
  if (rc == -E2BIG && sweepVerdictsLocked() > 0) {
    rc = bpf_map__update_elem(objs_->maps.verdict_by_ip, &k, sizeof(k), &v, sizeof(v), BPF_ANY);
  }
  if (rc && err) *err = errText(rc);
  return rc == 0;
}

// Collects the expired keys in one walk and deletes them in a second pass, because deleting the
// key a BPF hash map walk stands on can send the walk back to the start. Needs mu_ held and the
// objects loaded.
size_t Enforcer::sweepVerdictsLocked() {
  const uint64_t now = monoNs();
  std::vector<LsmVerdictKey> gone;
  LsmVerdictKey k{}, next{};
  const void* prev = nullptr;
  while (bpf_map__get_next_key(objs_->maps.verdict_by_ip, prev, &next, sizeof(next)) == 0) {
    LsmVerdict v{};
    // An entry expiring exactly now counts as expired. Expiry 0, as eager deny and containment
    // write it, is skipped; only an explicit delete removes those.
    if (bpf_map__lookup_elem(objs_->maps.verdict_by_ip, &next, sizeof(next), &v, sizeof(v), 0) == 0 &&
        v.expires_ns != 0 && v.expires_ns <= now) {
      gone.push_back(next);
    }
    // The key is copied so that the next call reads its starting point from k while it writes into
    // next.
    k = next;
    prev = &k;
  }
  for (const auto& g : gone) bpf_map__delete_elem(objs_->maps.verdict_by_ip, &g, sizeof(g), 0);
  return gone.size();
}

void Enforcer::SweepVerdicts() {
  std::lock_guard lock(mu_);
  if (!loaded_) return;
  if (size_t n = sweepVerdictsLocked()) log_.Debug("expired deny verdicts removed", {{"entries", n}});
}

// False means either a closed enforcer or a failed delete, such as for a key that was not there;
// EvictAllowedFromDeny logs only the true case.
bool Enforcer::deleteVerdict(const LsmVerdictKey& k) {
  std::lock_guard lock(mu_);
  if (!loaded_) return false;
  return bpf_map__delete_elem(objs_->maps.verdict_by_ip, &k, sizeof(k), 0) == 0;
}

bool Enforcer::observerNeeded() {
  // Answers matter only for names on a list.
  std::shared_lock lock(dns_mu_);
  return !dns_deny_.empty() || !dns_allow_.empty();
}

bool Enforcer::configuredTrustHolds(uint64_t h) {
  std::lock_guard lock(configured_mu_);
  return configured_trust_.contains(h);
}

bool Enforcer::observedTrustHolds(uint64_t h) {
  std::shared_lock lock(dns_mu_);
  return allow_trust_.Holds(h);
}

void Enforcer::refreshResolvers() {
  // Read before the lock is taken, so file access does not hold up the answers being checked. An
  // unreadable file is treated as an empty one.
  auto conf = base::ReadFile("/etc/resolv.conf");
  auto set = HostResolvers(conf ? *conf : "");
  std::unique_lock lock(dns_mu_);
  resolvers_ = std::move(set);
}

// The resolvers are refreshed first because SetDNSContainment spares the host's own, and the list
// is published before the observer is attached, so its first answers are matched against the new
// names.
void Enforcer::UpdateNetworkDeny(const std::vector<std::string>& host_globs) {
  std::lock_guard op(net_op_mu_);
  auto deny = normalizeAll(host_globs);
  refreshResolvers();
  {
    std::unique_lock lock(dns_mu_);
    dns_deny_ = deny;
  }
  log_.Info("DNS deny set updated", {{"host_globs", deny.size()}});
  // The kernel's table first: from the moment the observer is on, an answer
  // for a watched process naming a denied name has its verdicts written by
  // the kernel, not seconds later (the eager lookups take up to 3 s).
  programSniVerdicts(host_globs);
  wantEgress(0, observerNeeded());
  eagerDeny(deny);
  // Comes after eagerDeny, which deletes the previous eager verdicts: should one of them have
  // covered a public resolver's address, containment writes it again here.
  SetDNSContainment(!deny.empty());
}

// Replaces the verdicts of the previous eager update. They carry no expiry, so eager_deny_keys_ is
// what lets the next update find and remove them.
void Enforcer::eagerDeny(const std::vector<std::string>& deny) {
  std::vector<LsmVerdictKey> old;
  {
    std::unique_lock lock(dns_mu_);
    // Only the swap happens under dns_mu_; deleteVerdict takes mu_, and the two locks are not to
    // be nested.
    old.swap(eager_deny_keys_);
  }
  for (const auto& k : old) deleteVerdict(k);
  auto names = ConcreteNames(deny);
  if (names.size() > kMaxEagerNames) {
    log_.Warn("eager deny: too many names; the rest are left to the observer",
              {{"names", names.size()}, {"resolved", kMaxEagerNames}});
    // Of 300 names, the first 256 are looked up now and the other 44 wait for an observed answer.
    names.resize(kMaxEagerNames);
  }
  // The old verdicts are already deleted by now, so an empty list, or one with no concrete names,
  // still clears them.
  if (names.empty()) return;
  auto found = resolver()->Resolve(names, [&](const std::string& n, const std::string& err) {
    log_.Debug("eager deny: resolve failed (observer will still cover it)", {{"name", n}, {"err", err}});
  });
  std::vector<LsmVerdictKey> written;
  for (const auto& r : found) {
    auto k = VerdictKeyFor(r.ip);
    std::string err;
    if (!writeVerdict(k, 0, &err)) {
      log_.Warn("eager deny: verdict_by_ip update failed", {{"name", r.name}, {"ip", IpText(r.ip)}, {"err", err}});
      continue;
    }
    written.push_back(k);
    log_.Debug("eager deny: programmed verdict_by_ip", {{"name", r.name}, {"ip", IpText(r.ip)}});
  }
  std::unique_lock lock(dns_mu_);
  // Only keys that reached the table are recorded. Two names on one address record its key twice,
  // which is harmless: the result of the second delete is ignored.
  eager_deny_keys_.insert(eager_deny_keys_.end(), written.begin(), written.end());
}

void Enforcer::UpdateNetworkAllow(const std::vector<std::string>& host_globs) {
  std::lock_guard op(net_op_mu_);
  auto allow = normalizeAll(host_globs);
  std::vector<uint64_t> gone;
  {
    std::unique_lock lock(dns_mu_);
    dns_allow_ = allow;
    // Trust earned by names that are no longer allowed (or now denied) goes.
    gone = allow_trust_.Prune(AllowTrustBook::Clock::now(), [&](const std::string& name) {
      return HostGlobsMatch(dns_allow_, name) && !HostGlobsMatch(dns_deny_, name);
    });
  }
  removeAllowTrust(gone);
  wantEgress(0, observerNeeded());
  log_.Info("DNS allow set updated (observer trusts fresh IPs)", {{"host_globs", allow.size()}});
}

// Deletes by address, whichever path wrote the verdict, and only what is in the table at that
// moment, so it has to follow the deny update it corrects. Names that fail to resolve are passed
// over silently.
void Enforcer::EvictAllowedFromDeny(const std::vector<std::string>& host_globs) {
  std::lock_guard op(net_op_mu_);
  auto names = ConcreteNames(normalizeAll(host_globs));
  if (names.size() > kMaxEagerNames) names.resize(kMaxEagerNames);
  if (names.empty()) return;
  for (const auto& r : resolver()->Resolve(names, [](const std::string&, const std::string&) {})) {
    if (deleteVerdict(VerdictKeyFor(r.ip))) {
      log_.Debug("evicted allowed host from deny verdict", {{"name", r.name}, {"ip", IpText(r.ip)}});
    }
  }
}

// Sets the kernel switch and, while on, denies the public resolvers' addresses without expiry. A
// failed switch is logged and the addresses are still handled.
void Enforcer::SetDNSContainment(bool on) {
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    uint32_t zero = 0, v = on ? 1 : 0;
    if (int err = bpf_map__update_elem(objs_->maps.dns_containment, &zero, sizeof(zero), &v, sizeof(v), BPF_ANY)) {
      log_.Warn("dns containment toggle failed", {{"err", errText(err)}});
    }
  }
  std::set<IpAddr> own;
  {
    std::shared_lock lock(dns_mu_);
    // Copied so that dns_mu_ is free again before the verdict calls take mu_.
    own = resolvers_;
  }
  for (const auto& text : PublicResolvers()) {
    auto ip = ParseIpAddr(text);
    if (!ip) continue;
    auto k = VerdictKeyFor(*ip);
    // While on, an address that is now one of the host's own resolvers goes to the delete branch,
    // which frees it if an earlier call had denied it.
    if (on && !own.contains(*ip)) {
      writeVerdict(k, 0, nullptr);
    } else {
      deleteVerdict(k);
    }
  }
}

// Brings the kernel's server-name table from the old list to the new one under a single hold of
// mu_. Any step that fails clears whole, which leaves the stop-every-name switch on at the end.
void Enforcer::programSniVerdicts(const std::vector<std::string>& globs) {
  auto entries = SniEntriesFor(globs);
  for (const auto& s : entries.skipped) {
    log_.Warn("SNI deny: entry matches no host name; skipped", {{"name", s}});
  }
  HashKey k = key();
  std::vector<uint64_t> fresh;
  std::set<uint64_t> keep;
  for (const auto& name : entries.keys) {
    uint64_t h = PathHash(k, name);
    // keep removes duplicate hashes and answers which old entries stay; fresh holds the same
    // hashes in list order for writing.
    if (keep.insert(h).second) fresh.push_back(h);
  }
  std::vector<uint64_t> old;
  {
    std::unique_lock lock(dns_mu_);
    // The old keys may include some that an earlier, incomplete update never wrote; deleting those
    // does nothing.
    old.swap(sni_keys_);
    sni_keys_ = fresh;
  }
  // A list that is not whole in the table is enforced by stopping every
  // name, never by letting the names that did not fit through.
  bool whole = true;
  size_t cap = 0;
  std::string err;
  {
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    const uint32_t zero = 0;
    cap = bpf_map__max_entries(objs_->maps.sni_verdict);
    whole = fresh.size() <= cap;
    // A list that cannot fit stops every name before the old list's leave.
    const uint32_t on = 1;
    if (!whole) bpf_map__update_elem(objs_->maps.sni_deny_all, &zero, sizeof(zero), &on, sizeof(on), BPF_ANY);
    // The names that leave go first: the table then never holds more than
    // the new list.
    for (uint64_t h : old) {
      if (!keep.contains(h)) bpf_map__delete_elem(objs_->maps.sni_verdict, &h, sizeof(h), 0);
    }
    // The walks reach the new list's deepest wildcard before its entry is
    // written, and look no deeper than it needs once it is.
    auto depth = [&](uint32_t d) {
      if (int rc = bpf_map__update_elem(objs_->maps.sni_depth, &zero, sizeof(zero), &d, sizeof(d), BPF_ANY)) {
        err = "suffix depth: " + errText(rc);
        whole = false;
      }
    };
    // If the old depth is 2 and the new one 4, 4 is written now. If the old is 4 and the new 2, 4
    // stays until all entries are in, and then 2 is written.
    depth(std::max(sni_depth_, entries.depth));
    LsmVerdict v{0};
    // Writes every entry, even those the old list shared, so gaps left by an earlier incomplete
    // update are filled.
    for (size_t i = 0; whole && i < fresh.size(); i++) {
      if (int rc = bpf_map__update_elem(objs_->maps.sni_verdict, &fresh[i], sizeof(fresh[i]), &v, sizeof(v), BPF_ANY)) {
        err = errText(rc);
        whole = false;
      }
    }
    if (whole) {
      depth(entries.depth);
      sni_depth_ = entries.depth;
    }
    // Written last, so the switch goes off only once the depth and every entry are in place.
    uint32_t all = whole ? 0 : 1;
    if (int rc = bpf_map__update_elem(objs_->maps.sni_deny_all, &zero, sizeof(zero), &all, sizeof(all), BPF_ANY)) {
      log_.Error("SNI deny: stop-every-name switch not written", {{"err", errText(rc)}});
    }
  }
  // Called after mu_ is released, since wantEgress locks it. It depends on the names asked for,
  // not on whether they fit, so a list too large for the table still has its gate wanted.
  wantEgress(1, !fresh.empty());
  if (!whole) {
    log_.Error("SNI deny list does not fit the kernel table; every server name is stopped, and no DNS answer "
               "reaches a watched process",
               {{"names", fresh.size()}, {"table", cap}, {"err", err.empty() ? "too many names" : err}});
  }
  log_.Info("SNI deny set updated", {{"names", fresh.size()}});
}

void Enforcer::handleDnsRecord(const LsmDnsEvent& ev) {
  // The lengths come from the record and bound the reads below, so they are held to the arrays'
  // sizes. An empty query is accepted, an empty answer is not.
  if (ev.dns_len < 1 || ev.dns_len > sizeof(ev.dns) || ev.query_len > sizeof(ev.query)) return;
  IpAddr src;
  if (ev.family == 2) {
    src.v4 = true;
    std::memcpy(src.b, &ev.saddr4, 4);
  } else if (ev.family == 10) {
    std::memcpy(src.b, ev.saddr6, 16);
    // Folds an IPv4-mapped source to IPv4, so it compares equal to the same resolver listed in its
    // IPv4 form.
    if (auto p = ParseIpAddr(IpText(src))) src = *p;
  } else {
    return;
  }
  ObservedAnswer seen{.source = src,
                      .cgroup = ev.cgroup_id,
                      .port = ntohs(ev.answer_port),
                      .msg = {ev.dns, ev.dns_len},
                      .query_port = ntohs(ev.query_port),
                      .query = {ev.query, ev.query_len},
                      .to_watched = ev.to_watched != 0,
                      .from_watched = ev.from_watched != 0};
  DnsGate::Verdict verdict;
  {
    // Only the host's own resolvers are believed, and only in answer to
    // the query the kernel matched: any process can send a datagram from
    // port 53.
    std::shared_lock lock(dns_mu_);
    verdict = dns_gate_.Check(seen, resolvers_, DnsGate::Clock::now());
  }
  // What a watched process receives may deny, never trust: it knows the
  // query's id and port. Nor does an answer over its source's rate.
  const bool deny_only = !DnsGate::MayTrust(verdict);
  if (!DnsGate::MayDeny(verdict)) {
    // At most one line a second, with the count since the last.
    auto now = std::chrono::steady_clock::now();
    uint64_t n = ++foreign_answers_;
    auto last = foreign_logged_.load();
    // The exchange lets one caller log and reset the count. The first drop logs a count of 1; if
    // 40 more follow within the second they stay silent, and the next one after it logs 41.
    if (now - last >= std::chrono::seconds(1) && foreign_logged_.compare_exchange_strong(last, now)) {
      foreign_answers_ = 0;
      // Indexed by the numeric value of DnsGate::Verdict, so the texts must keep the enumerators'
      // order and a new verdict needs its own.
      static constexpr const char* kWhy[] = {"", "not a host resolver", "answers no query of this host",
                                             "over its source's rate", "sent by a watched process"};
      log_.Debug("DNS answer dropped", {{"why", kWhy[static_cast<int>(verdict)]},
                                        {"src", IpText(src)},
                                        {"cgroup", ev.cgroup_id},
                                        {"count", n}});
    }
    return;
  }
  for (const auto& a : ParseDnsAnswers({ev.dns, ev.dns_len})) {
    bool deny = false, allow = false;
    {
      std::shared_lock lock(dns_mu_);
      deny = HostGlobsMatch(dns_deny_, a.name);
      // Deny wins when a name matches both lists, and a deny-only answer never reaches the allow
      // list.
      allow = !deny && !deny_only && HostGlobsMatch(dns_allow_, a.name);
    }
    IpAddr ip;
    ip.v4 = a.v4;
    std::memcpy(ip.b, a.addr, sizeof ip.b);
    if (!a.v4) {
      if (auto p = ParseIpAddr(IpText(ip))) ip = *p;
    }
    // Keeps the answer's name and TTL but carries the folded address, so an IPv4-mapped answer and
    // a plain IPv4 one lead to the same key.
    DnsAnswer folded = a;
    folded.v4 = ip.v4;
    std::memcpy(folded.addr, ip.b, sizeof ip.b);
    if (deny) {
      programDenyVerdict(folded);
      log_.Debug("DNS deny: programmed verdict_by_ip",
                 {{"name", a.name}, {"ip", IpText(ip)}, {"ttl", a.ttl}, {"cgroup", ev.cgroup_id}});
    } else if (allow) {
      programAllowTrust(folded);
      log_.Debug("DNS allow: trusted resolved IP",
                 {{"name", a.name}, {"ip", IpText(ip)}, {"ttl", a.ttl}, {"cgroup", ev.cgroup_id}});
    }
  }
}

void Enforcer::programDenyVerdict(const DnsAnswer& a) {
  IpAddr ip;
  ip.v4 = a.v4;
  std::memcpy(ip.b, a.addr, sizeof ip.b);
  // The clamped TTL is in seconds: 60 s at a clock reading of 1000 s gives 1060 s, in nanoseconds.
  // A repeated answer overwrites the entry and so sets its expiry anew.
  uint64_t until = monoNs() + static_cast<uint64_t>(ClampTtl(a.ttl).count()) * 1000000000ULL;
  std::string err;
  if (!writeVerdict(VerdictKeyFor(ip), until, &err)) {
    log_.Warn("DNS deny: verdict_by_ip update failed", {{"ip", IpText(ip)}, {"err", err}});
  }
}

// Trusts the address on ports 443 and 80 as two separate entries. The map value is a bare 1 with
// no expiry, so the lifetime is kept in allow_trust_ and SweepAllowTrust has to withdraw the
// entry.
void Enforcer::programAllowTrust(const DnsAnswer& a) {
  IpAddr ip;
  ip.v4 = a.v4;
  std::memcpy(ip.b, a.addr, sizeof ip.b);
  auto until = AllowTrustBook::Clock::now() + ClampTtl(a.ttl);
  HashKey k = key();
  bool wrote = false;
  for (const char* port : {"443", "80"}) {
    auto h = SocketTargetHash(k, IpPortText(ip, port));
    if (!h) continue;
    AllowTrustBook::Note note;
    bool warn = false;
    {
      std::unique_lock lock(dns_mu_);
      note = allow_trust_.Add(*h, a.name, until);
      // Warns once, then stays quiet until a sweep frees some entries and clears the flag.
      if (note == AllowTrustBook::Note::kFull && !allow_trust_full_warned_) warn = allow_trust_full_warned_ = true;
    }
    if (note == AllowTrustBook::Note::kFull) {
      if (warn) log_.Warn("DNS allow: trust entries of allowed names at their cap; new addresses not trusted");
      continue;
    }
    // Only a new hash needs a map write. The lock on mu_ follows after dns_mu_ was released above.
    if (note != AllowTrustBook::Note::kNew) continue;
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    uint8_t one = 1;
    if (int err = bpf_map__update_elem(objs_->maps.trust_paths, &*h, sizeof(*h), &one, 1, BPF_ANY)) {
      log_.Warn("DNS allow: trust_paths update failed", {{"ip", IpText(ip)}, {"port", port}, {"err", errText(err)}});
      continue;
    }
    wrote = true;
  }
  if (wrote) log_.Debug("DNS allow: trusted freshly-resolved IP of an allowed host", {{"ip", IpText(ip)}});
}

void Enforcer::removeAllowTrust(const std::vector<uint64_t>& hashes) {
  for (uint64_t h : hashes) {
    // Configured trust lives in the same map under the same hashes, so an address also trusted by
    // configuration must outlast its DNS answers.
    if (configuredTrustHolds(h)) continue;
    std::lock_guard lock(mu_);
    if (!loaded_) return;
    bpf_map__delete_elem(objs_->maps.trust_paths, &h, sizeof(h), 0);
  }
  if (!hashes.empty()) log_.Debug("DNS allow: withdrew trust of expired or no longer allowed names",
                                  {{"entries", hashes.size()}});
}

void Enforcer::SweepAllowTrust() {
  std::vector<uint64_t> gone;
  {
    std::unique_lock lock(dns_mu_);
    // The predicate accepts every name, so expiry alone decides what leaves.
    gone = allow_trust_.Prune(AllowTrustBook::Clock::now(), [](const std::string&) { return true; });
    if (!gone.empty()) allow_trust_full_warned_ = false;
  }
  removeAllowTrust(gone);
  // Each sweep also rereads the host's resolvers, which picks up a changed resolv.conf without a
  // list update.
  refreshResolvers();
}

DnsCounts Enforcer::DnsObserverCounts() {
  DnsCounts c = dns_gate_.Counts();
  std::lock_guard lock(mu_);
  if (!loaded_) return c;
  int fd = bpf_map__fd(objs_->maps.dns_drops);
  // A per-CPU lookup copies one value for every possible CPU, not just those online, so a buffer
  // sized by any smaller number would be overrun.
  int cpus = libbpf_num_possible_cpus();
  if (fd < 0 || cpus <= 0) return c;
  std::vector<uint64_t> per(static_cast<size_t>(cpus));
  for (auto [k, n] : {std::pair{kDnsDropUnmatched, &c.unmatched}, std::pair{kDnsDropRingFull, &c.ring_full},
                      std::pair{kDnsDropQueryRate, &c.query_rate}}) {
    if (bpf_map_lookup_elem(fd, &k, per.data()) != 0) continue;
    // With four CPUs reading 3, 0, 1 and 0, this adds 4 to the count.
    for (uint64_t v : per) *n += v;
  }
  return c;
}

void Enforcer::startEgress() {
  refreshResolvers();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ring_buffer* rd = nullptr;
  if (wake >= 0) {
    rd = ring_buffer__new(bpf_map__fd(objs_->maps.dns_events),
                          [](void* self_ptr, void* data, size_t size) -> int {
                            auto* e = static_cast<Enforcer*>(self_ptr);
                            // Checked before the copy, which reads a full LsmDnsEvent. Returning 0
                            // drops just this record; a negative value would end the ring's
                            // consumption early.
                            if (size < sizeof(LsmDnsEvent)) {
                              e->log_.Warn("dns ringbuf decode",
                                           {{"err", fmt::format("short record of {} bytes", size)}});
                              return 0;
                            }
                            LsmDnsEvent ev;
                            std::memcpy(&ev, data, sizeof(ev));
                            e->handleDnsRecord(ev);
                            return 0;
                          },
                          this, nullptr);
  }
  if (!rd) {
    // Saved before close, which may change errno. It covers both failures: no eventfd, or no ring.
    int err = errno;
    if (wake >= 0) ::close(wake);
    log_.Warn("DNS observer: open ringbuf failed; observation disabled", {{"err", errText(err)}});
  } else {
    dns_rd_ = rd;
    dns_wake_fd_ = wake;
    // The ring and descriptor are captured by value, so the thread does not read members that mu_
    // guards.
    dns_reader_ = std::jthread([this, rd, wake] { readLoop(rd, wake, false); });
  }
  // Attaches what the name lists asked for before the hooks were on. A failure is already logged
  // inside and does not stop the start.
  for (int i = 0; i < 2; i++) (void)applyEgressLocked(i);
}

void Enforcer::wantEgress(int which, bool want) {
  std::lock_guard lock(mu_);
  if (!loaded_) return;
  // Recorded even when nothing can be attached yet; startEgress acts on it later.
  egress_want_[which] = want;
  // Before Start, or while the hooks are suspended, attaching waits for them.
  if (rd_ && !links_.empty()) (void)applyEgressLocked(which);
}

// Moves one program to the state egress_want_ asks for and does nothing when it is there already,
// so repeated calls are harmless. Needs mu_ held.
base::Status Enforcer::applyEgressLocked(int which) {
  // The two programs run on every packet of the host: they are on the root
  // cgroup only while a name list gives them something to do.
  static constexpr const char* kName[2] = {"DNS-name egress observer", "SNI egress gate"};
  bpf_link*& link = which == 0 ? dns_link_ : sni_link_;
  // The observer also needs its ring reader, or its records would go undrained; the gate has no
  // such need.
  bool want = egress_want_[which] && (which != 0 || dns_rd_);
  if (want == (link != nullptr)) return base::Ok();
  if (!want) {
    bpf_link__destroy(link);
    link = nullptr;
    // Taken off after the observer, the reverse of attaching, so the observer does not run without
    // its recorder.
    if (which == 0 && dns_query_link_) {
      bpf_link__destroy(dns_query_link_);
      dns_query_link_ = nullptr;
    }
    log_.Info(fmt::format("{} detached: no name list", kName[which]));
    return base::Ok();
  }
  bpf_program* prog = which == 0 ? objs_->progs.quorvance_dns_observe : objs_->progs.quorvance_sni_observe;
  int cg = ::open("/sys/fs/cgroup", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = cg < 0 ? errno : 0;
  if (cg >= 0) {
    // The observer passes on only answers to recorded queries, so the
    // recorder goes first; without it the observer is not attached.
    if (which == 0) {
      dns_query_link_ = bpf_program__attach_cgroup(objs_->progs.quorvance_dns_query, cg);
      err = dns_query_link_ ? 0 : errno;
    }
    if (!err) {
      link = bpf_program__attach_cgroup(prog, cg);
      err = link ? 0 : errno;
    }
    // If the observer failed to attach after its recorder did, the recorder is removed too: the
    // pair is on together or not at all.
    if (!link && dns_query_link_) {
      bpf_link__destroy(dns_query_link_);
      dns_query_link_ = nullptr;
    }
    ::close(cg);
  }
  // The wish in egress_want_ stays set after a failure, so the next wantEgress call that still
  // wants the program tries again.
  if (!link) {
    log_.Warn(fmt::format("{}: cgroup attach failed; host-name egress control by it disabled", kName[which]),
              {{"err", errText(err)}});
    return base::Fail(fmt::format("attach {}: {}", kName[which], errText(err)));
  }
  log_.Info(fmt::format("{} attached", kName[which]), {{"cgroup", "/sys/fs/cgroup"}});
  return base::Ok();
}

}  // namespace quorvance::enforcer::linux
