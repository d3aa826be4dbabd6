#include "broker/limits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>

#include "base/testing.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;

// A child that sleeps until killed.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Each kind of refusal is logged at once, then at most once a window with
// the count of those refused since; other kinds are logged on their own.
TEST(RefusalLog, OneLinePerKindAndWindow) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  base::Logger log(sink, base::Level::kDebug);
  RefusalLog refusals(1h);
  for (int i = 0; i < 100; i++) refusals.Refused(log, "/v0/watch-hold", 429, "too many long polls for uid 7");
  refusals.Refused(log, "/v0/watch", 429, "too many watched processes for uid 7");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  EXPECT_NE(lines[0].find("msg=\"request refused for a limit\" route=/v0/watch-hold status=429 "
                          "why=\"too many long polls for uid 7\" refused_since_last_report=1"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("route=/v0/watch "), std::string::npos) << lines[1];
  RefusalLog every(0s);
  every.Refused(log, "/v0/watch-hold", 429, "x");
  every.Refused(log, "/v0/watch-hold", 429, "x");
  EXPECT_EQ(sink->Lines().size(), 4u);
}

TEST(WatchQuota, CountsLiveWatchesPerUser) {
  WatchQuota q(2);
  pid_t a = sleeper(), b = sleeper(), c = sleeper();
  EXPECT_TRUE(q.Add(1000, proc::ProcessRef::Of(a)));
  EXPECT_TRUE(q.Add(1000, proc::ProcessRef::Of(a)));  // the same process again counts once
  EXPECT_TRUE(q.Add(1000, proc::ProcessRef::Of(b)));
  EXPECT_FALSE(q.Add(1000, proc::ProcessRef::Of(c)));
  EXPECT_TRUE(q.Add(1001, proc::ProcessRef::Of(c)));  // another user has a quota of its own
  EXPECT_EQ(q.Count(1000), 2u);
  // A watched process that has exited no longer counts.
  base::testing::Kill(a);
  EXPECT_TRUE(q.Add(1000, proc::ProcessRef::Of(c)));
  EXPECT_FALSE(q.Add(1000, proc::ProcessRef{c + 100000, 1}));
  // An unwatch gives its place back.
  q.Remove(static_cast<uint32_t>(b));
  EXPECT_EQ(q.Count(1000), 1u);
  for (pid_t p : {b, c}) base::testing::Kill(p);
  EXPECT_EQ(kMaxWatchesPerUID, 4096u);
}

TEST(LongPollBudget, PerUserAndTotal) {
  LongPollBudget b(2, 3);
  std::vector<LongPollBudget::Ticket> held;
  auto take = [&](uid_t uid) -> std::string {
    auto t = b.Acquire(uid);
    if (auto* why = std::get_if<std::string>(&t)) return *why;
    held.push_back(std::move(std::get<LongPollBudget::Ticket>(t)));
    return "ok";
  };
  struct Case {
    uid_t uid;
    std::string want;
  } cases[] = {
      {1000, "ok"},
      {1000, "ok"},
      {1000, "too many long polls for uid 1000"},
      {0, "ok"},
      {1001, "too many long polls"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(c.uid), c.want) << c.uid;
  EXPECT_EQ(b.Held(), 3u);
  held.pop_back();  // root's poll ends
  EXPECT_EQ(take(1001), "ok");
  held.clear();
  EXPECT_EQ(b.Held(), 0u);
}

// Watched callers' polls count against their session and, all together,
// against a share of the total: they leave their user's budget whole.
TEST(LongPollBudget, WatchedCallersCountAgainstTheirSession) {
  LongPollBudget b(2, 6, 2, 3);
  std::vector<LongPollBudget::Ticket> held;
  auto take = [&](uid_t uid, const std::string& session) -> std::string {
    auto t = b.Acquire(uid, session);
    if (auto* why = std::get_if<std::string>(&t)) return *why;
    held.push_back(std::move(std::get<LongPollBudget::Ticket>(t)));
    return "ok";
  };
  struct Case {
    uid_t uid;
    std::string session;
    std::string want;
  } cases[] = {
      {0, "session \"a\"", "ok"},
      {0, "session \"a\"", "ok"},
      {0, "session \"a\"", "too many long polls for session \"a\""},
      {0, "", "ok"},  // root's own polls are untouched
      {0, "", "ok"},
      {0, "session \"b\"", "ok"},
      {0, "session \"c\"", "too many long polls of watched processes"},
      {1000, "", "ok"},
      {1000, "", "too many long polls"},
  };
  for (const auto& c : cases) EXPECT_EQ(take(c.uid, c.session), c.want) << c.session;
  EXPECT_EQ(b.Held(), 6u);
  held.clear();
  EXPECT_EQ(b.Held(), 0u);
  EXPECT_EQ(take(0, "session \"c\""), "ok");
}

TEST(ConnectionPool, EveryTaskGetsAThreadUpToTheCap) {
  // Four tasks that block together can only finish if each has a thread.
  ConnectionPool pool(4, 16);
  std::latch all(4);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.Enqueue([&] {
      all.arrive_and_wait();
      ++done;
    });
  }
  // A fifth waits for a free thread, then runs.
  pool.Enqueue([&] { ++done; });
  pool.Shutdown();
  EXPECT_EQ(done.load(), 5);
}

}  // namespace
}  // namespace quorvance::broker
