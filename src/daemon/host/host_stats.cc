/*
 * Samples CPU, memory and load figures from /proc and renders the recent ones as JSON. A
 * background thread runs loop, which calls sampleOnce at each tick; that measures CPU time against
 * the previous reading, adds memory and load, and appends to a history guarded by mu_. Stats
 * copies the shared state under the same lock and formats it afterwards. Each actual switch in
 * setEnabled raises a generation number, and a sample is kept only if it carries the current one.
 */
#include "daemon/host/host_stats.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace quorvance::daemon::host {
namespace {

// The views point into the text behind line, which must outlive them. A run of blanks is one
// separator, and trailing blanks add no empty field.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
    size_t q = p;
    while (q < line.size() && line[q] != ' ' && line[q] != '\t') q++;
    if (q > p) out.push_back(line.substr(p, q - p));
    p = q;
  }
  return out;
}

// The whole string must be a number: an empty string, "12x" or a value past 64 bits all give 0.
uint64_t parseU64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

std::string num(double v) { return fmt::format("{}", v); }

}  // namespace

HostStats::HostStats(std::string flag_path, std::string proc_root, base::Duration tick)
    : flag_path_(std::move(flag_path)), proc_root_(std::move(proc_root)), tick_(tick) {
  if (base::FileExists(flag_path_)) setEnabled(true);
}

HostStats::~HostStats() {
  // Taken out under the lock, but stopped and joined only when w is destroyed, after the lock is
  // released. Joining under mu_ would deadlock with a worker waiting for it in sampleOnce.
  std::jthread w;
  {
    std::lock_guard lock(mu_);
    w = std::move(worker_);
  }
}

uint64_t HostStats::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void HostStats::setEnabled(bool on) {
  std::jthread old;  // joined after the lock is released
  std::lock_guard lock(mu_);
  // A repeated request keeps the history, the generation and the running task as they are.
  if (on == enabled_) return;
  enabled_ = on;
  old = std::move(worker_);
  gen_++;
  if (on) {
    samples_.clear();
    // A zero total means there is no earlier reading, so the next cpuPct call only stores a
    // baseline.
    prev_idle_ = prev_tot_ = 0;
    uint64_t gen = gen_;
    if (tick_ <= base::Duration::zero()) return;  // sampled by the caller (tests)
    worker_ = std::jthread([this, gen](std::stop_token st) { loop(st, gen); });
  }
}

base::Status HostStats::SetEnabled(bool on) {
  setEnabled(on);
  if (on) return base::WriteFileAtomic(flag_path_, "1\n", 0644);
  (void)::unlink(flag_path_.c_str());
  return base::Ok();
}

void HostStats::SetCounts(Counts counts) {
  std::lock_guard lock(mu_);
  counts_ = std::move(counts);
}

base::Result<std::string> HostStats::Stats() {
  bool enabled;
  std::deque<Sample> samples;
  Counts counts;
  {
    std::lock_guard lock(mu_);
    enabled = enabled_;
    samples = samples_;
    counts = counts_;
  }
  base::JsonWriter w;
  w.BeginObject().Member("enabled", enabled).Key("samples");
  if (samples.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : samples) {
      w.BeginObject()
          .Member("ts", s.ts)
          .Key("cpuPct")
          .Raw(num(s.cpu_pct))
          .Key("memPct")
          .Raw(num(s.mem_pct))
          .Member("memUsedMb", s.mem_used_mb)
          .Member("memTotalMb", s.mem_total_mb)
          .Key("load1")
          .Raw(num(s.load1))
          .EndObject();
    }
    w.EndArray();
  }
  // Called after mu_ is released, so a slow callback does not hold up sampling.
  if (counts) {
    w.Key("counts").BeginObject();
    for (const auto& [name, n] : counts()) w.Member(name, n);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

void HostStats::loop(std::stop_token st, uint64_t gen) {
  sampleOnce(true, gen);
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock l(m);
    // The predicate never holds, so the wait ends only when the tick has passed or a stop is
    // requested, which wakes it early. The mutex guards no data; the wait just needs one.
    cv.wait_for(l, st, tick_, [] { return false; });
    if (st.stop_requested()) return;
    l.unlock();
    sampleOnce(false, gen);
  }
}

bool HostStats::cpuPct(double* pct) {
  auto text = base::ReadFile(proc_root_ + "/proc/stat");
  if (!text) return false;
  std::string keep;
  for (const auto& l : base::Split(*text, "\n")) {
    if (l.starts_with("cpu ")) {
      keep = l;
      break;
    }
  }
  if (keep.empty()) return false;
  auto f = fields(keep);
  uint64_t total = 0, idle = 0;
  for (size_t i = 1; i < f.size(); i++) {
    uint64_t v = parseU64(f[i]);
    total += v;
    // Fields 4 and 5 after the label are idle and iowait time; both count as not busy.
    if (i == 4 || i == 5) idle += v;
  }
  uint64_t old_idle, old_tot;
  {
    std::lock_guard lock(mu_);
    old_idle = prev_idle_;
    old_tot = prev_tot_;
    prev_idle_ = idle;
    prev_tot_ = total;
  }
  // Equal totals would divide by zero below, and a smaller one would wrap in the unsigned
  // subtraction.
  if (old_tot == 0 || total <= old_tot) return false;
  // If the total grew by 100 and idle by 70, the result is 100 * (1 - 0.7) = 30 percent.
  double d_idle = static_cast<double>(idle) - static_cast<double>(old_idle);
  double d_tot = static_cast<double>(total - old_tot);
  *pct = 100.0 * (1.0 - d_idle / d_tot);
  return true;
}

void HostStats::memStats(int64_t* used_mb, int64_t* total_mb, double* pct) const {
  *used_mb = *total_mb = 0;
  *pct = 0;
  auto text = base::ReadFile(proc_root_ + "/proc/meminfo");
  if (!text) return;
  uint64_t total = 0, avail = 0;
  for (const auto& l : base::Split(*text, "\n")) {
    auto f = fields(l);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") total = parseU64(f[1]);
    if (f[0] == "MemAvailable:") avail = parseU64(f[1]);
  }
  if (total == 0) return;
  // Without a MemAvailable line avail is 0 and everything counts as used. With 2048000 kB in total
  // and 512000 available, 1536000 are used: 1500 MB, or 75 percent.
  uint64_t used = avail > total ? 0 : total - avail;
  *used_mb = static_cast<int64_t>(used / 1024);
  *total_mb = static_cast<int64_t>(total / 1024);
  *pct = 100.0 * static_cast<double>(used) / static_cast<double>(total);
}

double HostStats::loadAvg1() const {
  auto text = base::ReadFile(proc_root_ + "/proc/loadavg");
  if (!text) return 0;
  auto f = fields(base::TrimSpace(*text));
  if (f.empty()) return 0;
  double v = 0;
  auto [ptr, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
  return ec == std::errc() ? v : 0;
}

void HostStats::sampleOnce(bool prime, uint64_t gen) {
  double cpu = 0;
  // cpuPct has to run even when priming, because it stores the baseline for the next reading.
  if (!cpuPct(&cpu) || prime) return;
  Sample s{};
  s.cpu_pct = cpu;
  memStats(&s.mem_used_mb, &s.mem_total_mb, &s.mem_pct);
  s.ts = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  s.load1 = loadAvg1();
  std::lock_guard lock(mu_);
  if (gen != gen_) return;  // a task that was switched off meanwhile
  samples_.push_back(s);
  while (samples_.size() > kMax) samples_.pop_front();
}

}  // namespace quorvance::daemon::host
