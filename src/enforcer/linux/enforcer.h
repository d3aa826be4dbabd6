#pragma once
// The Linux enforcer: loads the embedded BPF LSM object, attaches its hooks,
// writes the enforcement maps and turns kernel refusal records into Events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "enforcer/enforcer.h"
#include "enforcer/linux/dns_answers.h"
#include "enforcer/linux/dns_gate.h"
#include "enforcer/linux/egress.h"
#include "enforcer/linux/event_backlog.h"
#include "enforcer/linux/preauth_share.h"
#include "enforcer/linux/records.h"
#include "enforcer/linux/targets.h"

struct lsm_bpf;
struct bpf_link;
struct bpf_map;
struct ring_buffer;

namespace quorvance::enforcer::linux {

class NameResolver;

// Whether the kernel charges BPF maps to the locked-memory limit, so that a
// refused raise of that limit stops the load: kernels before 5.11 do; later
// ones charge the memory cgroup instead.
bool MemlockLimitMatters(int major, int minor);

// The host-state directory dir as the kernel hooks render names beneath it:
// links resolved, ending in "/". Fails for a relative name or one too long
// for the hooks to render.
base::Result<std::string> StateDirPrefix(const std::string& dir);

class Enforcer final : public ::quorvance::enforcer::Enforcer,
                       public TrustControl,
                       public QuarantinePathControl,
                       public NetworkPolicyControl {
 public:
  // The kernel files the host checks read; tests point them at fixtures.
  struct HostFiles {
    std::string lsm_list = "/sys/kernel/security/lsm";
    std::string btf = "/sys/kernel/btf/vmlinux";
  };

  // Checks the host, then loads (but does not attach) the kernel object.
  static base::Result<std::unique_ptr<Enforcer>> New(const base::Logger& log, const HostFiles& host);
  static base::Result<std::unique_ptr<Enforcer>> New(const base::Logger& log);
  static base::Result<std::unique_ptr<Enforcer>> New();
  ~Enforcer() override;

  base::Status Close() override;
  base::Status PreAuthorize(const PreAuth& p) override;
  base::Status QuarantineBinary(const std::string& path) override;
  base::Status Respond(const std::string& event_id, Decision d) override;
  base::Status SetStopProtect(bool on) override;
  base::Status Start(const base::Context& ctx, std::shared_ptr<EventChannel> events) override;
  base::Status Unlock(base::Duration window) override;
  base::Status UnquarantineBinary(const std::string& path) override;
  base::Status Unwatch(uint32_t pid) override;
  base::Status Watch(uint32_t pid) override;
  bool IsWatched(uint32_t pid) override;
  base::Status MarkSession(uint32_t root, uint32_t supervisor, const std::string& session_id) override;
  std::string SessionOf(uint32_t pid) override;
  base::Status WatchWatched(uint32_t pid) override;
  bool ActEventLost(uint32_t pid, uint32_t tid) override;
  uint32_t ThreadAct(uint32_t pid, uint32_t tid) override;
  bool ActLost(uint32_t act) override;
  void SetActLostHandler(std::function<void(uint32_t act)> handler) override;

  base::Status Trust(const std::vector<std::string>& targets) override;
  base::Status Untrust(const std::vector<std::string>& targets) override;
  base::Status QuarantinePath(const std::string& path) override;
  base::Status UnquarantinePath(const std::string& path) override;
  bool PathQuarantined(const std::string& path) override;

  TrustControl* AsTrust() override { return this; }
  QuarantinePathControl* AsQuarantinePaths() override { return this; }
  NetworkPolicyControl* AsNetworkPolicy() override { return this; }

  // Egress by host name (enforcer_net.cc).
  void UpdateNetworkDeny(const std::vector<std::string>& host_globs) override;
  void UpdateNetworkAllow(const std::vector<std::string>& host_globs) override;
  void EvictAllowedFromDeny(const std::vector<std::string>& host_globs) override;
  void SetDNSContainment(bool on) override;
  // Removes the trust entries of allowed names whose answers expired.
  void SweepAllowTrust();
  // Removes the deny verdicts whose answers expired (the table keeps every
  // verdict until then).
  void SweepVerdicts();
  // The DNS observer's answers by outcome since the start, the kernel's
  // drops included.
  DnsCounts DnsObserverCounts();

  // Tells the hooks which directory holds the daemon's own state, so that
  // no exemption for agents' files applies beneath it. After Start.
  base::Status HoldStateDir(const std::string& dir);

  // Removes expired pre-authorisations; returns how many were removed.
  base::Result<size_t> SweepPreauth();

  // For measuring what the hooks cost: takes every program off its hook,
  // keeping the maps, watches and readers, and puts them back. A forked
  // child holds the hooks' links until it exits or execs, so suspending
  // fails while one does. The daemon never calls these.
  base::Status SuspendHooks();
  base::Status ResumeHooks();

 private:
  explicit Enforcer(base::Logger log);

  base::Status attach();
  // Watch and WatchWatched: may_insert false takes a new entry only below
  // the room kept for new sessions.
  base::Status watch(uint32_t pid, bool may_insert);
  void detachLocked();
  // Drains rd until wake_fd is written; events: rd is the kernel's event
  // ring, whose reader alone hands events on and looks at their losses.
  void readLoop(ring_buffer* rd, int wake_fd, bool events);
  void handleRecord(const LsmEvent& ev, uint32_t slot);
  // Hands the events waiting in the backlog to the daemon's channel, as far
  // as it has room. Reader thread only.
  void handOn();
  // The Event of a record, logged as "kernel event".
  EventPtr toEvent(const LsmEvent& ev);
  // Reports the trees that lost events over their share of the ring since
  // the last look; true while reports are still owed. Reader thread only.
  bool lookAtRingDrops();
  void unmapRingSlotsLocked();
  void reportOverflow();
  // The root of the mark pid carries as a watched tree's process that has no
  // map entry; none when it carries none, or cannot be asked.
  std::optional<uint32_t> markedLocked(uint32_t pid);
  // Marks pid as possibly watched for the hooks; after its map insert.
  void setWatchBitLocked(uint32_t pid);
  // Tells the hooks that processes born until now may have a watched
  // ancestor the fork program did not see; after each watch insert.
  base::Status stampWatchLocked();
  base::Status quarantine(bool bins, const std::string& path, bool install);
  // The watch root's tree of pid, watching pid when no watch map holds it
  // yet; mu_ held.
  base::Result<PreauthTree> preauthTreeLocked(uint32_t pid);
  HashKey key() const;

  // Egress by host name (enforcer_net.cc).
  // Opens the DNS observer's reader and attaches the root-cgroup programs
  // wanted so far; mu_ held.
  void startEgress();
  // Records whether program which (0: DNS observer, 1: server-name gate) is
  // wanted, and attaches or detaches it when the hooks are on.
  void wantEgress(int which, bool want);
  base::Status applyEgressLocked(int which);
  bool observerNeeded();
  void handleDnsRecord(const LsmDnsEvent& ev);
  void programDenyVerdict(const DnsAnswer& a);
  void programAllowTrust(const DnsAnswer& a);
  void programSniVerdicts(const std::vector<std::string>& globs);
  void eagerDeny(const std::vector<std::string>& globs);
  void refreshResolvers();
  void removeAllowTrust(const std::vector<uint64_t>& hashes);
  bool writeVerdict(const LsmVerdictKey& k, uint64_t expires_ns, std::string* err);
  bool deleteVerdict(const LsmVerdictKey& k);
  size_t sweepVerdictsLocked();  // with mu_ held: the expired verdicts removed
  bool configuredTrustHolds(uint64_t h);
  bool observedTrustHolds(uint64_t h);
  std::shared_ptr<NameResolver> resolver();

  base::Logger log_;

  // Guards the kernel handles below and their teardown.
  std::mutex mu_;
  // Hashes of the link targets installed for a trusted or quarantined path,
  // so removal deletes what was installed even after the link has moved.
  std::map<std::string, std::set<uint64_t>> trust_resolved_;       // guarded by mu_
  std::map<std::string, std::set<uint64_t>> quarantine_resolved_[2];  // guarded by mu_; [binaries, paths]
  lsm_bpf* objs_ = nullptr;
  uint64_t* watch_bits_ = nullptr;  // the watch_bits array, mapped; guarded by mu_
  size_t watch_bits_len_ = 0;
  bool stamp_ok_ = false;  // guarded by mu_; CLOCK_MONOTONIC here is the kernel's
  std::vector<bpf_link*> links_;
  bool bins_quarantined_ = false;  // guarded by mu_; the kernel's flag is set
  ring_buffer* rd_ = nullptr;
  int wake_fd_ = -1;
  // The event ring's slots, mapped by Start while the reader runs: the
  // kernel's counts (read only) and the records the reader took of each.
  const LsmRingTree* ring_trees_ = nullptr;
  size_t ring_trees_len_ = 0;
  uint64_t* ring_taken_ = nullptr;
  size_t ring_taken_len_ = 0;
  // Reader thread only: per slot, the losses reported and when; reports the
  // event channel had no room for yet.
  std::vector<uint64_t> ring_reported_ = std::vector<uint64_t>(kRingSlots);
  std::vector<std::chrono::steady_clock::time_point> ring_reported_at_ =
      std::vector<std::chrono::steady_clock::time_point>(kRingSlots);
  std::vector<EventPtr> ring_unsent_;
  // Reader thread only: the events the daemon's channel had no room for
  // yet, a few per slot; the reader never waits for the daemon.
  EventBacklog backlog_{kRingSlots};
  // Thread tid of pid's latest act as the kernel noted it, when it is that
  // very thread's.
  std::optional<LsmThreadAct> threadAct(uint32_t pid, uint32_t tid);
  // The numbers of the acts' events the backlog had no room for, the
  // newest kLostActsMax: the kernel saw them sent.
  static constexpr size_t kLostActsMax = 16384;
  std::mutex lost_acts_mu_;
  std::unordered_set<uint32_t> lost_acts_;  // guarded by lost_acts_mu_
  std::deque<uint32_t> lost_acts_order_;    // guarded by lost_acts_mu_; oldest first
  // Told of each act lost to the backlog; held while it runs, so that a
  // replaced handler is not running once SetActLostHandler returns.
  std::mutex act_lost_mu_;
  std::function<void(uint32_t)> act_lost_;  // guarded by act_lost_mu_
  bpf_link* dns_link_ = nullptr;   // the DNS observer on the root cgroup
  bpf_link* dns_query_link_ = nullptr;  // its query recorder, attached and detached with it
  bpf_link* sni_link_ = nullptr;   // the server-name gate on the root cgroup
  bool egress_want_[2] = {};  // guarded by mu_; [DNS observer, server-name gate]: a name list needs it
  ring_buffer* dns_rd_ = nullptr;
  int dns_wake_fd_ = -1;
  std::jthread dns_reader_;
  bool loaded_ = false;
  std::jthread reader_;
  std::jthread closer_;
  std::thread::id closer_id_;  // guarded by mu_; kept after closer_ is moved out
  // A teardown is under way (guarded by mu_); a second Close waits for its
  // end on close_cv_, so nothing the reader may still touch is freed early.
  bool closing_ = false;
  std::condition_variable close_cv_;
  std::optional<base::CancelFunc> stop_;

  // The sessions marked, by their kernel tag (the newest kept when past the
  // bound), for telling a process's session from its mark.
  static constexpr size_t kSessionTagsMax = 4096;
  std::mutex tags_mu_;
  std::map<uint32_t, std::string> session_tags_;  // guarded by tags_mu_
  std::vector<uint32_t> tag_order_;               // guarded by tags_mu_; oldest first

  std::shared_ptr<EventChannel> events_;  // written once by Start before the reader runs
  std::atomic<uint64_t> key0_{0}, key1_{0};

  // Guards preauth_share_, the mirror of preauth_map's keys by tree; every
  // write and deletion of the map is made with it held.
  std::mutex preauth_mu_;
  PreauthShare preauth_share_;
  std::chrono::steady_clock::time_point last_sweep_{};  // guarded by preauth_mu_

  // Egress state by host name. Kernel map calls (under mu_) are made with
  // it released, so the two are never held together.
  std::shared_mutex dns_mu_;
  std::vector<std::string> dns_deny_;                     // guarded by dns_mu_
  std::vector<std::string> dns_allow_;                    // guarded by dns_mu_
  std::vector<LsmVerdictKey> eager_deny_keys_;            // guarded by dns_mu_
  std::vector<uint64_t> sni_keys_;                        // guarded by dns_mu_
  uint32_t sni_depth_ = 0;  // the suffix depth of the list in sni_verdict; guarded by mu_
  std::set<IpAddr> resolvers_;                            // guarded by dns_mu_
  AllowTrustBook allow_trust_{512};                       // guarded by dns_mu_; half of trust_paths
  bool allow_trust_full_warned_ = false;                  // guarded by dns_mu_
  DnsGate dns_gate_;
  // Answers dropped for their source since the last line about them.
  std::atomic<uint64_t> foreign_answers_{0};
  std::atomic<std::chrono::steady_clock::time_point> foreign_logged_{};
  // The lookups of eager deny and eviction, on a thread of their own.
  std::mutex resolver_mu_;
  std::shared_ptr<NameResolver> resolver_;  // guarded by resolver_mu_; made on first use
  // Serialises the network updates of the daemon's start and change hook.
  std::mutex net_op_mu_;
  // Hashes the configured trust list wrote; the observer never removes them.
  std::mutex configured_mu_;
  std::set<uint64_t> configured_trust_;                   // guarded by configured_mu_
};

}  // namespace quorvance::enforcer::linux
