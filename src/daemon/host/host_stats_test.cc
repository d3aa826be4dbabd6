/*
 * Runs HostStats against a made-up /proc tree in a temporary directory, so the expected
 * percentages can be worked out by hand. Most of the tests pass a zero tick, which starts no
 * thread, and drive sampleOnce themselves with the current generation. They then read the outcome
 * back through the JSON from Stats. FlagFileResumes also runs a real 1 ms task and builds several
 * instances over one flag file to imitate restarts.
 */
#include "daemon/host/host_stats.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/testing.h"

namespace quorvance::daemon::host {
namespace {

using namespace std::chrono_literals;

// Busy time goes in the first field of the cpu line and idle time in the fourth, where cpuPct
// looks for it. Both start at 100, so even the first total is nonzero and can serve as a baseline.
// The cpu0 line is there to be ignored.
struct FakeProcFiles {
  base::TempDir dir;
  uint64_t busy = 100, idle = 100;
  FakeProcFiles() {
    (void)base::MakeDirs(dir.Join("proc"), 0755);
    Advance(0, 0);
  }
  // Adds busy and idle ticks to the aggregate line.
  void Advance(uint64_t b, uint64_t i) {
    busy += b;
    idle += i;
    (void)base::WriteFileAtomic(dir.Join("proc/stat"),
                                "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                                    " 0 0 0 0 0 0\ncpu0 1 2 3 4\n",
                                0644);
  }
  void Mem(const std::string& text) { (void)base::WriteFileAtomic(dir.Join("proc/meminfo"), text, 0644); }
};

TEST(HostStats, SamplesKeysAndLimit) {
  FakeProcFiles p;
  p.Mem("MemTotal:       2048000 kB\nMemFree: 1 kB\nMemAvailable:   512000 kB\n");
  (void)base::WriteFileAtomic(p.dir.Join("proc/loadavg"), "0.75 0.50 0.25 1/100 42\n", 0644);
  base::TempDir state;
  // No task: only the test's own calls sample.
  HostStats h(state.Join("monitor-enabled"), p.dir.path(), 0s);
  auto empty = nlohmann::json::parse(h.Stats().value());
  EXPECT_EQ(empty["enabled"], false);
  EXPECT_TRUE(empty["samples"].is_null());
  EXPECT_EQ(h.Stats().value(), R"({"enabled":false,"samples":null})");

  h.setEnabled(true);
  uint64_t gen = h.generation();
  // The first call only sets the CPU baseline, so 95 calls make 94 samples, of which the newest 90
  // stay. Each step adds 30 busy and 70 idle ticks, hence 30 percent.
  for (int i = 0; i < 95; i++) {
    p.Advance(30, 70);
    h.sampleOnce(false, gen);
  }
  std::string raw = h.Stats().value();
  auto j = nlohmann::json::parse(raw);
  ASSERT_EQ(j["samples"].size(), HostStats::kMax);
  const auto& s = j["samples"][0];
  EXPECT_DOUBLE_EQ(s["cpuPct"].get<double>(), 30.0);
  // 2048000 - 512000 = 1536000 kB used, which is 75 percent of the total and 1500 MB after
  // dividing by 1024.
  EXPECT_DOUBLE_EQ(s["memPct"].get<double>(), 75.0);
  EXPECT_EQ(s["memUsedMb"], 1500);
  EXPECT_EQ(s["memTotalMb"], 2000);
  EXPECT_DOUBLE_EQ(s["load1"].get<double>(), 0.75);
  // Keys in their fixed order.
  size_t at = raw.find("\"samples\"");
  for (const char* k : {"\"ts\"", "\"cpuPct\"", "\"memPct\"", "\"memUsedMb\"", "\"memTotalMb\"", "\"load1\""}) {
    // Each search begins at the previous match, so a key that came too early would not be found.
    auto q = raw.find(k, at);
    ASSERT_NE(q, std::string::npos) << k;
    at = q;
  }
}

// Counters kept elsewhere come with the samples, read at each call.
TEST(HostStats, CountsOfOtherPartsAreReported) {
  base::TempDir state;
  HostStats h(state.Join("monitor-enabled"), state.path(), 0s);
  uint64_t dropped = 3;
  // The callback holds dropped by reference, so the later change to 4000 shows up without another
  // SetCounts.
  h.SetCounts([&] { return std::vector<std::pair<std::string, uint64_t>>{{"dns_believed", 1}, {"dns_dropped_unmatched", dropped}}; });
  EXPECT_EQ(h.Stats().value(),
            R"({"enabled":false,"samples":null,"counts":{"dns_believed":1,"dns_dropped_unmatched":3}})");
  dropped = 4000;
  EXPECT_EQ(nlohmann::json::parse(h.Stats().value())["counts"]["dns_dropped_unmatched"], 4000);
}

TEST(HostStats, ReadingEdgeCases) {
  struct Case {
    std::string name, meminfo;
    bool advance;
    size_t want;
    double mem_pct;
  } cases[] = {
      {"counters not advanced: no sample", "MemTotal: 1024 kB\nMemAvailable: 512 kB\n", false, 0, 0},
      {"no MemAvailable: all used", "MemTotal: 1024 kB\n", true, 1, 100},
      {"no meminfo: zeros", "", true, 1, 0},
      {"later line overrides", "MemTotal: 4096 kB\nMemTotal: 1024 kB\nMemAvailable: 256 kB\n", true, 1, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcFiles p;
    // An empty text means that no meminfo file is created at all.
    if (!c.meminfo.empty()) p.Mem(c.meminfo);
    base::TempDir state;
    HostStats h(state.Join("monitor-enabled"), p.dir.path(), 0s);
    h.setEnabled(true);
    uint64_t gen = h.generation();
    // Priming stores the CPU baseline and adds no sample, so only the second call can produce one.
    // If the counters stand still in between, the totals are equal and cpuPct refuses the reading.
    h.sampleOnce(true, gen);
    if (c.advance) p.Advance(1, 1);
    h.sampleOnce(false, gen);
    auto j = nlohmann::json::parse(h.Stats().value());
    EXPECT_EQ(j["samples"].is_null() ? 0u : j["samples"].size(), c.want);
    if (c.want) {
      EXPECT_DOUBLE_EQ(j["samples"][0]["memPct"].get<double>(), c.mem_pct);
    }
  }
}

// The flag file carries the choice across restarts; a restart starts with
// an empty history. A switched-off task never appends again.
TEST(HostStats, FlagFileResumes) {
  FakeProcFiles p;
  base::TempDir state;
  std::string flag = state.Join("monitor-enabled");
  {
    HostStats h(flag, p.dir.path(), 1ms);
    ASSERT_TRUE(h.SetEnabled(true));
    EXPECT_EQ(base::ReadFile(flag).value_or(""), "1\n");
    // The 1 ms task samples on its own once the counters move.
    EXPECT_TRUE(base::testing::Eventually([&] {
      p.Advance(1, 1);
      return nlohmann::json::parse(h.Stats().value())["samples"].is_array();
    }));
  }
  {
    // The first instance was destroyed without being switched off, so its flag file is still there
    // and this one starts enabled. The zero tick keeps its history empty.
    HostStats h(flag, p.dir.path(), 0s);
    auto j = nlohmann::json::parse(h.Stats().value());
    EXPECT_EQ(j["enabled"], true);
    EXPECT_TRUE(j["samples"].is_null());
    uint64_t old_gen = h.generation();
    ASSERT_TRUE(h.SetEnabled(false));
    EXPECT_FALSE(base::FileExists(flag));
    p.Advance(5, 5);
    h.sampleOnce(false, old_gen);
    h.sampleOnce(false, old_gen);
    EXPECT_EQ(h.Stats().value(), R"({"enabled":false,"samples":null})");
  }
  // With the flag file removed, the constructor leaves sampling off and starts no thread.
  HostStats off(flag, p.dir.path(), 24h);
  EXPECT_EQ(nlohmann::json::parse(off.Stats().value())["enabled"], false);
}

}  // namespace
}  // namespace quorvance::daemon::host
