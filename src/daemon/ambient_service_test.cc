#include "daemon/ambient_service.h"

#include <gtest/gtest.h>

namespace quorvance::daemon {
namespace {

using namespace std::chrono_literals;

TEST(AmbientService, SweepInterval) {
  struct Case {
    std::string text;
    base::Duration want;
  } cases[] = {
      {"", 30s}, {"0", 30s}, {"0s", 30s}, {"-5s", 30s}, {"soon", 30s}, {"90s", 90s}, {" 2m ", 120s}, {"1ns", 1ns},
  };
  for (const auto& c : cases) EXPECT_EQ(SweepInterval(c.text), c.want) << c.text;
}

TEST(AmbientService, LevelFromConfig) {
  struct Case {
    std::string level;
    bool ssh, machine;
  } cases[] = {
      {"  Machine ", true, true}, {"machine", false, true}, {"agents", true, false},
      {"", false, false},         {"machines", true, false}, {"MACHINE\t", false, true},
  };
  for (const auto& c : cases) {
    clicfg::ServeConfig sc;
    sc.EnforcementLevel = c.level;
    sc.SSHBlocked = c.ssh;
    EnforcementLevel l;
    SetLevelFromConfig(l, sc);
    EXPECT_EQ(l.machine.load(), c.machine) << c.level;
    // The SSH flag keeps the setting even at the agents level.
    EXPECT_EQ(l.ssh_blocked.load(), c.ssh) << c.level;
  }
}

// The first sweep runs at once; both tasks end with the root context.
TEST(AmbientService, SweepsAtOnceAndStops) {
  clicfg::ServeConfig sc;
  sc.EnforcementLevel = "machine";
  sc.AmbientSweepInterval = "24h";
  auto level = std::make_shared<EnforcementLevel>();
  SetLevelFromConfig(*level, sc);
  auto sink = std::make_shared<base::MemoryLogSink>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> watched{0};
  {
    AmbientAdoption a(ctx, sc, level, [&](uint32_t) -> base::Status {
      watched++;
      return base::Ok();
    }, base::Logger(sink, base::Level::kDebug));
    EXPECT_TRUE(sink->Contains("ambient adopt sweep enabled")) << sink->Text();
    EXPECT_TRUE(sink->Contains("interval=24h0m0s")) << sink->Text();
    cancel();
    a.Join();
  }
  EXPECT_FALSE(sink->Contains("ambient exec feeder unavailable")) << sink->Text();
}

}  // namespace
}  // namespace quorvance::daemon
