/*
 * Exercises the record on its own, with only the hooks a case needs: how deferral settings
 * resolve, which approval methods apply, the late publishing of the pairing controller, and the
 * sweeper's life. The sweeper test drives the store's clock by hand but waits in real time for the
 * thread to act.
 */
#include "broker/server.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;

TEST(ServerDeferral, InheritedAndOverridden) {
  struct Case {
    const char* name;
    std::function<std::pair<int64_t, bool>()> baseline;
    base::Duration want_ttl;
  } inherited[] = {
      {"no hook", nullptr, 300s},
      {"baseline 900", [] { return std::pair<int64_t, bool>{900, true}; }, 900s},
      {"zero", [] { return std::pair<int64_t, bool>{0, true}; }, 300s},
      {"negative", [] { return std::pair<int64_t, bool>{-5, true}; }, 300s},
      {"not present", [] { return std::pair<int64_t, bool>{900, false}; }, 300s},
  };
  for (const auto& c : inherited) {
    // A fresh record for each case, so that none inherits an override or hook from the one before.
    Server s;
    s.deferral_baseline = c.baseline;
    DeferralConfig d = s.EffectiveDeferral();
    EXPECT_EQ(d.sync_window, 5s) << c.name;
    EXPECT_EQ(d.max_pending_ttl, c.want_ttl) << c.name;
    EXPECT_FALSE(d.defer_scopes.has_value()) << c.name;
    EXPECT_FALSE(s.DeferralOverridden()) << c.name;
  }

  Server s;
  // Counts hook calls, to show below that an override keeps the baseline from being consulted at
  // all, not merely from winning.
  int baseline_calls = 0;
  s.deferral_baseline = [&] {
    ++baseline_calls;
    return std::pair<int64_t, bool>{900, true};
  };
  // Zero durations with a scope list still count as an override.
  s.SetDeferral(DeferralConfig{0s, 0s, std::map<std::string, bool>{{"exec", true}}});
  EXPECT_TRUE(s.DeferralOverridden());
  DeferralConfig d = s.EffectiveDeferral();
  EXPECT_EQ(d.sync_window, 5s);
  EXPECT_EQ(d.max_pending_ttl, 300s);  // the baseline does not apply under an override
  EXPECT_TRUE(d.canDefer("exec"));
  EXPECT_FALSE(d.canDefer("file.open"));
  EXPECT_EQ(baseline_calls, 0);
  EXPECT_EQ(s.GetDeferral().sync_window, 0s);  // stored without defaults
  ASSERT_TRUE(s.GetDeferral().defer_scopes.has_value());

  // Non-zero durations pass through WithDefaults unchanged: 60 s stays 60 s, where the zero above
  // became 300 s.
  s.SetDeferral(DeferralConfig{2s, 60s, std::map<std::string, bool>{}});
  EXPECT_FALSE(s.EffectiveDeferral().canDefer("exec"));  // present but empty: nothing defers
  EXPECT_EQ(s.EffectiveDeferral().max_pending_ttl, 60s);

  // Going back to inheritance also wipes the stored override: GetDeferral shows zeros and no scope
  // list, while the effective lifetime comes from the hook again, 900 s.
  s.SetDeferralInherit();
  EXPECT_FALSE(s.DeferralOverridden());
  EXPECT_EQ(s.GetDeferral().sync_window, 0s);
  EXPECT_EQ(s.GetDeferral().max_pending_ttl, 0s);
  EXPECT_FALSE(s.GetDeferral().defer_scopes.has_value());
  EXPECT_EQ(s.EffectiveDeferral().max_pending_ttl, 900s);
  EXPECT_GE(baseline_calls, 1);
}

TEST(ServerApprovalMethods, HookOrDefault) {
  const std::vector<std::string> def{"pin", "phone", "key"};
  Server s;
  EXPECT_EQ(s.approvalMethods("agent-action"), def);
  // An empty list from the hook counts as no answer, so the default applies just as with no hook.
  s.approval_methods = [](const std::string&) { return std::vector<std::string>{}; };
  EXPECT_EQ(s.approvalMethods("agent-action"), def);
  s.approval_methods = [](const std::string& cls) {
    return cls == "agent-action" ? std::vector<std::string>{"key"} : std::vector<std::string>{};
  };
  EXPECT_EQ(s.approvalMethods("agent-action"), std::vector<std::string>{"key"});
}

// The test compares only the pointer, so these answers merely satisfy the interface.
struct FakeWindow : PairWindowController {
  bool IsTOFU() override { return true; }
  base::Time Open(base::Duration d, std::string) override { return base::Now() + d; }
  std::pair<PairEvent, bool> WaitForPair(const base::Context&) override { return {{"0123456789abcdef", "phone"}, true}; }
};

TEST(ServerTOFU, PublishedLate) {
  Server s;
  EXPECT_EQ(s.TOFUController(), nullptr);
  auto w = std::make_shared<FakeWindow>();
  // Published from another thread, as in a late start-up; the join before the read makes the
  // result certain.
  std::jthread setter([&] { s.SetTOFUController(w); });
  setter.join();
  EXPECT_EQ(s.TOFUController(), w);
}

TEST(ServerDeferralSweeper, SweepsAndStopsWithTheRecord) {
  base::Time t = base::FromUnixNanos(1'800'000'000'000'000'000);
  // Declared outside the record's scope because the clock lambda refers to it: it must outlive the
  // sweeper thread. Atomic, since that thread can read it while the test advances it.
  std::atomic<int64_t> now_ns{base::UnixNanos(t)};
  {
    Server s;
    s.deferrals().setClock([&] { return base::FromUnixNanos(now_ns.load()); });
    PendingRequest r;
    r.agent_thumbprint = "a";
    auto created = s.deferrals().create(1s, r);
    ASSERT_TRUE(created.has_value());
    // Moves the store 302 s ahead without sleeping, before the sweeper starts, so that its first
    // pass can already drop the entry.
    now_ns += std::chrono::nanoseconds(302s).count();
    s.startDeferralSweeper(5ms);
    s.startDeferralSweeper(5ms);  // once only
    // Bounds the wait by the real clock: a sweeper that never runs fails the check below after 20
    // s and does not hang the test.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (s.deferrals().size() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(s.deferrals().size(), 0u);
  }  // the sweeper is joined here
}

}  // namespace
}  // namespace quorvance::broker
