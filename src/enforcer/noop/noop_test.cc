/*
 * Checks the no-op enforcer through its return values, its log text and the state of the event
 * queue. Each test builds its own Fixture, whose in-memory sink captures what the enforcer logs,
 * so no state passes between tests.
 */
#include "enforcer/noop/noop.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvance::enforcer::noop {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  // Declared before the enforcer because members are initialised in order and the logger is built
  // from this sink.
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  // Debug level is needed, since Respond logs at that level and its line is checked below.
  Enforcer enf{base::Logger(sink, base::Level::kDebug)};
};

TEST(NoopEnforcer, EveryOperationSucceedsAndIsLogged) {
  Fixture f;
  EXPECT_TRUE(f.enf.Watch(0).has_value());
  EXPECT_TRUE(f.enf.Unwatch(42).has_value());
  EXPECT_TRUE(f.enf.Respond("lsm-1-2", Decision::kDeny).has_value());
  EXPECT_TRUE(f.enf.SetStopProtect(true).has_value());
  EXPECT_TRUE(f.enf.Unlock(10min).has_value());
  EXPECT_TRUE(f.enf.QuarantineBinary("/opt/x").has_value());
  EXPECT_TRUE(f.enf.UnquarantineBinary("/opt/x").has_value());
  EXPECT_TRUE(f.enf.Close().has_value());
  // A second Close must succeed like the first.
  EXPECT_TRUE(f.enf.Close().has_value());
  // The optional interfaces are absent, which callers see as null pointers.
  EXPECT_EQ(f.enf.AsTrust(), nullptr);
  EXPECT_EQ(f.enf.AsQuarantinePaths(), nullptr);
  EXPECT_EQ(f.enf.AsNetworkPolicy(), nullptr);

  for (const char* want : {"msg=\"watch recorded (noop)\" pid=0", "msg=\"unwatch recorded (noop)\" pid=42",
                           "msg=\"respond (noop)\" event=lsm-1-2 decision=deny",
                           "msg=\"stop-protect (noop)\" on=true", "msg=\"unlock (noop)\" window=10m0s",
                           "msg=\"quarantine-binary (noop)\" path=/opt/x",
                           "msg=\"unquarantine-binary (noop)\" path=/opt/x"}) {
    // On failure the wanted text and the whole log are printed.
    EXPECT_TRUE(f.sink->Contains(want)) << want << "\n" << f.sink->Text();
  }
}

TEST(NoopEnforcer, PreAuthorizeKeepsEveryRecordInOrder) {
  Fixture f;
  // An expiry in the past is no error.
  PreAuth a{.pid = 7, .kind = EventKind::kFileWrite, .target = "/w/a", .expires_at = base::Now() - 1h,
            .reason = "approved"};
  PreAuth b{.pid = 8, .kind = EventKind::kExec, .target = "/bin/x", .expires_at = base::Now() + 60s,
            .reason = "v0-permission"};
  ASSERT_TRUE(f.enf.PreAuthorize(a).has_value());
  ASSERT_TRUE(f.enf.PreAuthorize(b).has_value());
  auto got = f.enf.PreAuths();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/w/a");
  EXPECT_EQ(got[1].pid, 8);
  // The match stops at "expires=" because the clock text after it depends on the time and the
  // local time zone.
  EXPECT_TRUE(f.sink->Contains("msg=\"preauth recorded\" pid=7 kind=file.write target=/w/a expires="))
      << f.sink->Text();
  EXPECT_TRUE(f.sink->Contains("reason=v0-permission"));
}

TEST(NoopEnforcer, StartClosesTheQueueWhenItsContextEnds) {
  {
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto events = std::make_shared<EventChannel>(64);
    ASSERT_TRUE(f.enf.Start(ctx, events).has_value());
    // The queue must stay open while the context lives, otherwise the check after cancel would
    // prove nothing.
    EXPECT_FALSE(events->Closed());
    EXPECT_TRUE(f.sink->Contains("noop enforcer started — no syscalls observed or blocked"));
    cancel();
    // A reader that drains until close ends instead of blocking.
    EXPECT_FALSE(events->Recv(base::Context::Background()).has_value());
    EXPECT_TRUE(events->Closed());
  }
  {
    Fixture f;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Here the context ends before Start, which must close the queue all the same instead of
    // leaving a reader waiting.
    cancel();
    auto events = std::make_shared<EventChannel>(64);
    ASSERT_TRUE(f.enf.Start(ctx, events).has_value());
    EXPECT_TRUE(events->Closed());
  }
}

}  // namespace
}  // namespace quorvance::enforcer::noop
