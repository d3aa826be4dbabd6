#pragma once
// A short rolling history of the host's CPU use, memory use and load for the
// admin console's monitor view. Off unless switched on; the choice survives
// restarts through a flag file in the host-state directory.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin/core/core.h"
#include "base/duration.h"

namespace quorvance::daemon::host {

class HostStats : public admin::core::HostStats {
 public:
  static constexpr size_t kMax = 90;

  // Starts sampling at once when the flag file exists. proc_root prefixes
  // /proc (tests); tick is the sampling period (zero: no task, the caller
  // samples, for tests).
  explicit HostStats(std::string flag_path, std::string proc_root = "",
                     base::Duration tick = std::chrono::seconds(2));
  ~HostStats() override;
  HostStats(const HostStats&) = delete;
  HostStats& operator=(const HostStats&) = delete;

  // Counters other parts keep (the DNS observer's answers by outcome),
  // reported under "counts" as name: number; set once, before use.
  using Counts = std::function<std::vector<std::pair<std::string, uint64_t>>()>;
  void SetCounts(Counts counts);

  base::Status SetEnabled(bool on) override;
  base::Result<std::string> Stats() override;

  // Internals, exposed for tests.
  void setEnabled(bool on);
  void sampleOnce(bool prime, uint64_t gen);
  uint64_t generation() const;

 private:
  struct Sample {
    int64_t ts;
    double cpu_pct, mem_pct;
    int64_t mem_used_mb, mem_total_mb;
    double load1;
  };
  void loop(std::stop_token st, uint64_t gen);
  bool cpuPct(double* pct);
  void memStats(int64_t* used_mb, int64_t* total_mb, double* pct) const;
  double loadAvg1() const;

  const std::string flag_path_;
  const std::string proc_root_;
  const base::Duration tick_;

  mutable std::mutex mu_;  // guards every field below
  bool enabled_ = false;
  std::deque<Sample> samples_;  // oldest first, at most kMax
  uint64_t prev_idle_ = 0, prev_tot_ = 0;
  uint64_t gen_ = 0;  // the sampling task that may append
  std::jthread worker_;
  Counts counts_;  // guarded by mu_
};

}  // namespace quorvance::daemon::host
