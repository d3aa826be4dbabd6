#include "broker/verdicts.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/testing.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;
using Outcome = VerdictWaiters::WaitOutcome;

// Waits (up to 20 s) for a condition another thread brings about.
template <class F>
bool eventually(F f) {
  return base::testing::Eventually(f, 20s, 1ms);
}

struct Fixture {
  base::Time t = base::FromUnixNanos(1'800'000'000'000'000'000);
  VerdictWaiters w;
  explicit Fixture(size_t cap = kRecentVerdictCap, size_t act_cap = kActVerdictCap) : w(cap, act_cap) {
    w.setClock([this] { return t; });
  }
};

TEST(VerdictWaiters, WaitersOfOnePidAreServedOldestFirst) {
  Fixture f;
  std::vector<std::future<VerdictWaiters::WaitResult>> waiters;
  for (size_t i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async,
                                 [&] { return f.w.WaitVerdict(base::Context::Background(), 42, 60s); }));
    ASSERT_TRUE(eventually([&] { return f.w.waiterCount(42) == i + 1; }));
  }
  f.w.notifyVerdict(42, true, "first");
  f.w.notifyVerdict(42, false, "second");
  f.w.notifyVerdict(42, true, "third");
  const char* want[] = {"first", "second", "third"};
  for (size_t i = 0; i < 3; ++i) {
    auto r = waiters[i].get();
    EXPECT_EQ(r.outcome, Outcome::kVerdict);
    EXPECT_EQ(r.msg.reason, want[i]);
  }
  EXPECT_EQ(f.w.waiterCount(42), 0u);
  EXPECT_EQ(f.w.recentCount(), 0u);
}

TEST(VerdictWaiters, AVerdictWithNoWaiterIsKeptThreeSeconds) {
  struct Case {
    base::Duration age;
    int64_t asked_pid;
    bool taken;
  } cases[] = {
      {1s, 10, true},
      {2999ms, 10, true},
      {3s, 10, false},
      {5s, 10, false},
      {0s, 11, false},  // never another pid's verdict
  };
  for (const auto& c : cases) {
    Fixture f;
    f.w.notifyVerdict(10, true, "policy.allow");
    f.t += c.age;
    auto got = f.w.registerOrTakeVerdict(c.asked_pid);
    EXPECT_EQ(std::holds_alternative<VerdictMsg>(got), c.taken) << c.age.count() << " " << c.asked_pid;
    if (c.taken) {
      EXPECT_TRUE(std::get<VerdictMsg>(got).allowed);
      EXPECT_EQ(std::get<VerdictMsg>(got).reason, "policy.allow");
    } else {
      f.w.unregisterVerdictWaiter(c.asked_pid, std::get<std::shared_ptr<VerdictQueue>>(got));
    }
    // Taken or stale, the kept verdict is gone for the next request.
    if (c.asked_pid == 10) {
      EXPECT_EQ(f.w.recentCount(), 0u);
    }
  }
  {
    // A later verdict without a waiter sweeps stale ones of every pid.
    Fixture f;
    f.w.notifyVerdict(1, true, "a");
    f.w.notifyVerdict(2, true, "b");
    f.t += 3s;
    f.w.notifyVerdict(3, true, "c");
    EXPECT_EQ(f.w.recentCount(), 1u);
  }
}

TEST(VerdictWaiters, TimeOutThenTheNextRequestGetsTheVerdict) {
  Fixture f;
  auto r = f.w.WaitVerdict(base::Context::Background(), 7, 10ms);
  EXPECT_EQ(r.outcome, Outcome::kTimeout);
  EXPECT_EQ(f.w.waiterCount(7), 0u);
  f.w.notifyVerdict(7, false, "deny-once");
  r = f.w.WaitVerdict(base::Context::Background(), 7, 10ms);
  EXPECT_EQ(r.outcome, Outcome::kVerdict);
  EXPECT_FALSE(r.msg.allowed);
  EXPECT_EQ(r.msg.reason, "deny-once");
}

TEST(VerdictWaiters, ACancelledWaiterDoesNotSwallowAVerdict) {
  {
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = std::async(std::launch::async, [&, c = ctx] { return f.w.WaitVerdict(c, 5, 60s); });
    ASSERT_TRUE(eventually([&] { return f.w.waiterCount(5) == 1; }));
    cancel();
    EXPECT_EQ(fut.get().outcome, Outcome::kGone);
    EXPECT_EQ(f.w.waiterCount(5), 0u);
    f.w.notifyVerdict(5, true, "approved");
    EXPECT_EQ(f.w.WaitVerdict(base::Context::Background(), 5, 5s).msg.reason, "approved");
  }
  // The caller going away and the verdict arriving race: whoever wins, the
  // verdict reaches the waiter or the next request.
  Fixture f;
  for (int i = 0; i < 200; ++i) {
    std::string reason = "v" + std::to_string(i);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto fut = std::async(std::launch::async, [&, c = ctx] { return f.w.WaitVerdict(c, 9, 60s); });
    ASSERT_TRUE(eventually([&] { return f.w.waiterCount(9) == 1; }));
    std::jthread canceller([&, cancel = cancel] { cancel(); });
    f.w.notifyVerdict(9, true, reason);
    canceller.join();
    auto r = fut.get();
    if (r.outcome == Outcome::kVerdict) {
      EXPECT_EQ(r.msg.reason, reason);
      continue;
    }
    auto next = f.w.WaitVerdict(base::Context::Background(), 9, 5s);
    ASSERT_EQ(next.outcome, Outcome::kVerdict) << "verdict " << i << " was lost";
    EXPECT_EQ(next.msg.reason, reason);
  }
}

TEST(VerdictWaiters, KeptVerdictsAreCapped) {
  Fixture f(3);
  for (int64_t pid = 1; pid <= 5; ++pid) {
    f.w.notifyVerdict(pid, true, "r" + std::to_string(pid));
    f.t += 10ms;
  }
  EXPECT_EQ(f.w.recentCount(), 3u);
  // The oldest went first.
  for (int64_t pid : {1, 2}) {
    auto got = f.w.registerOrTakeVerdict(pid);
    ASSERT_FALSE(std::holds_alternative<VerdictMsg>(got)) << pid;
    f.w.unregisterVerdictWaiter(pid, std::get<std::shared_ptr<VerdictQueue>>(got));
  }
  for (int64_t pid : {3, 4, 5}) EXPECT_TRUE(std::holds_alternative<VerdictMsg>(f.w.registerOrTakeVerdict(pid)));
}

// A numbered act's verdict reaches that act's wait whenever it comes within
// the wait window, however late after the verdict, and no other wait: not
// another thread's act of the same process, not a wait of the pid alone.
TEST(VerdictWaiters, ANumberedActsVerdictReachesItsOwnWaitAlone) {
  struct Case {
    base::Duration age;
    int64_t asked_pid;
    uint32_t asked_act;
    bool taken;
  } cases[] = {
      {0s, 10, 5, true},
      {10s, 10, 5, true},  // a wait that reached a loaded broker late
      {59s, 10, 5, true},
      {60s, 10, 5, false},
      {0s, 10, 6, false},  // another thread of the process
      {0s, 10, 0, false},  // a wait naming no act
      {0s, 1, 5, true},    // the act's wait, the verdict named the tree's root
  };
  for (const auto& c : cases) {
    Fixture f;
    f.w.notifyVerdict(10, 5, true, "rule");
    f.t += c.age;
    auto got = f.w.registerOrTakeVerdict(c.asked_pid, c.asked_act);
    EXPECT_EQ(std::holds_alternative<VerdictMsg>(got), c.taken) << c.age.count() << " " << c.asked_act;
    if (!c.taken) f.w.unregisterVerdictWaiter(c.asked_pid, std::get<std::shared_ptr<VerdictQueue>>(got), c.asked_act);
  }
  // Two threads of one process refused at once: each wait gets its own
  // act's verdict, whichever registered first and whichever came first.
  Fixture f;
  auto late = std::async(std::launch::async, [&] { return f.w.WaitVerdict(base::Context::Background(), 10, 60s, 8); });
  ASSERT_TRUE(eventually([&] { return f.w.waiterCount(10, 8) == 1; }));
  f.w.notifyVerdict(10, 7, false, "deny-once");
  f.w.notifyVerdict(10, 9, true, "other");
  f.w.notifyVerdict(10, 8, true, "allow-once");
  EXPECT_EQ(late.get().msg.reason, "allow-once");
  f.t += 20s;
  EXPECT_EQ(f.w.WaitVerdict(base::Context::Background(), 10, 10ms, 9).msg.reason, "other");
  auto r = f.w.WaitVerdict(base::Context::Background(), 10, 10ms, 7);
  EXPECT_EQ(r.outcome, Outcome::kVerdict);
  EXPECT_EQ(r.msg.reason, "deny-once");
  EXPECT_EQ(f.w.recentCount(), 0u);
}

// Kept numbered verdicts are bounded: past the cap the oldest goes, and a
// stale one goes before the cap is reached.
TEST(VerdictWaiters, KeptActVerdictsAreBounded) {
  Fixture f(kRecentVerdictCap, 3);
  for (uint32_t act = 1; act <= 5; ++act) f.w.notifyVerdict(100 + act, act, true, "r" + std::to_string(act));
  EXPECT_EQ(f.w.recentCount(), 3u);
  for (uint32_t act : {1u, 2u}) EXPECT_FALSE(f.w.takeKeptVerdict(100 + act, act)) << act;
  EXPECT_EQ(f.w.takeKeptVerdict(103, 3)->reason, "r3");
  f.t += kActVerdictKeep;
  f.w.notifyVerdict(200, 6, true, "r6");
  EXPECT_EQ(f.w.recentCount(), 1u);
}

TEST(WaitVerdictQuery, PidAndTimeout) {
  struct Case {
    const char* pid;
    const char* timeout;
    const char* err;  // empty: valid
    int64_t want_pid;
    base::Duration want_timeout;
  } cases[] = {
      {"", "", "pid is required", 0, {}},
      {"0", "", "pid must be a positive integer", 0, {}},
      {"-3", "", "pid must be a positive integer", 0, {}},
      {"abc", "", "pid must be a positive integer", 0, {}},
      {"12x", "", "pid must be a positive integer", 0, {}},
      {"4242", "", "", 4242, 60s},
      {"1", "0", "", 1, 60s},
      {"1", "-5", "", 1, 60s},
      {"1", "soon", "", 1, 60s},
      {"1", "60000", "", 1, 60s},
      {"1", "1500", "", 1, 1500ms},
      {"1", "300000", "", 1, 300s},
      {"1", "999999999", "", 1, 300s},
      {"1", "99999999999999999999", "", 1, 60s},
  };
  for (const auto& c : cases) {
    auto q = ParseWaitVerdictQuery(c.pid, c.timeout);
    if (*c.err) {
      ASSERT_FALSE(q.has_value()) << c.pid;
      EXPECT_EQ(q.error().message(), c.err) << c.pid;
      continue;
    }
    ASSERT_TRUE(q.has_value()) << c.pid << " " << c.timeout;
    EXPECT_EQ(q->pid, c.want_pid);
    EXPECT_EQ(q->timeout, c.want_timeout) << c.timeout;
  }
}

TEST(VerdictMsg, JSON) {
  EXPECT_EQ((VerdictMsg{true, "policy.allow:tmp"}.ToJSON()), R"({"allowed":true,"reason":"policy.allow:tmp"})");
  EXPECT_EQ((VerdictMsg{false, "say \"no\""}.ToJSON()), R"({"allowed":false,"reason":"say \"no\""})");
}

}  // namespace
}  // namespace quorvance::broker
