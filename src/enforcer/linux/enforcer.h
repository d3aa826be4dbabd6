#pragma once
// The Linux enforcer: loads the embedded BPF LSM object, attaches its hooks,
// writes the enforcement maps and turns kernel refusal records into Events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "enforcer/enforcer.h"
#include "enforcer/linux/records.h"
#include "enforcer/linux/targets.h"

struct lsm_bpf;
struct bpf_link;
struct bpf_map;
struct ring_buffer;

namespace quorvance::enforcer::linux {

class Enforcer final : public ::quorvance::enforcer::Enforcer,
                       public TrustControl,
                       public QuarantinePathControl {
 public:
  // Checks the host, then loads (but does not attach) the kernel object.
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

  base::Status Trust(const std::vector<std::string>& targets) override;
  base::Status Untrust(const std::vector<std::string>& targets) override;
  base::Status QuarantinePath(const std::string& path) override;
  base::Status UnquarantinePath(const std::string& path) override;

  TrustControl* AsTrust() override { return this; }
  QuarantinePathControl* AsQuarantinePaths() override { return this; }

  // Removes expired pre-authorisations; returns how many were removed.
  base::Result<size_t> SweepPreauth();

 private:
  explicit Enforcer(base::Logger log);

  base::Status attach();
  void detachLocked();
  void readLoop(ring_buffer* rd, int wake_fd);
  void handleRecord(const LsmEvent& ev);
  void reportOverflow();
  base::Status quarantine(bool bins, const std::string& path, bool install);
  HashKey key() const;

  base::Logger log_;

  // Guards the kernel handles below and their teardown.
  std::mutex mu_;
  // Hashes of the link targets installed for a trusted or quarantined path,
  // so removal deletes what was installed even after the link has moved.
  std::map<std::string, std::set<uint64_t>> trust_resolved_;       // guarded by mu_
  std::map<std::string, std::set<uint64_t>> quarantine_resolved_[2];  // guarded by mu_; [binaries, paths]
  lsm_bpf* objs_ = nullptr;
  std::vector<bpf_link*> links_;
  ring_buffer* rd_ = nullptr;
  int wake_fd_ = -1;
  bool loaded_ = false;
  std::jthread reader_;
  std::jthread closer_;
  std::optional<base::CancelFunc> stop_;

  std::shared_ptr<EventChannel> events_;  // written once by Start before the reader runs
  std::atomic<uint64_t> key0_{0}, key1_{0};

  // Guards preauth_count_: new keys written since the last sweep plus the
  // live keys that sweep left.
  std::mutex preauth_mu_;
  size_t preauth_count_ = 0;
  std::chrono::steady_clock::time_point last_sweep_{};  // guarded by preauth_mu_
};

}  // namespace quorvance::enforcer::linux
