// The record queue between a source and its subscription: a side that waits
// hears of the end of the queue or its context, and a full queue lets its
// source go on once records are taken.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "telemetry/telemetry.h"

namespace quorvance::telemetry {
namespace {

using namespace std::chrono_literals;

Record numbered(int n) {
  Record r{.schema = "n.v1"};
  (*r.data.mutable_fields())["n"].set_number_value(n);
  return r;
}

int numberOf(const Record& r) { return static_cast<int>(r.data.fields().at("n").number_value()); }

TEST(TelemetryRecordQueue, AWaitingSideIsReleasedByTheEndOfItsContextOrTheQueue) {
  struct Case {
    const char* name;
    bool sender;  // the waiting side: a sender on a full queue, else a receiver on an empty one
    bool cancel;  // released by cancelling its context, else by closing the queue
  };
  const Case cases[] = {
      {"sender, cancelled", true, true},
      {"sender, closed", true, false},
      {"receiver, cancelled", false, true},
      {"receiver, closed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordQueue q(2);
    if (c.sender) {
      ASSERT_TRUE(q.Send(base::Context::Background(), numbered(1)));
      ASSERT_TRUE(q.Send(base::Context::Background(), numbered(2)));
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto waiter = std::async(std::launch::async, [&, ctx = ctx] {
      return c.sender ? q.Send(ctx, numbered(3)) : q.Recv(ctx).has_value();
    });
    // Released only by what the case does: the wait is still on after a
    // while (a generous margin, not a measurement).
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    if (c.cancel) {
      cancel();
    } else {
      q.Close();
    }
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    // What was queued before is still there, in order.
    if (c.sender) {
      EXPECT_EQ(numberOf(*q.Recv(base::Context::Background())), 1);
      EXPECT_EQ(numberOf(*q.Recv(base::Context::Background())), 2);
    }
    EXPECT_EQ(q.Size(), 0u);
  }
}

TEST(TelemetryRecordQueue, AFullQueueHoldsItsSourceUntilRecordsAreTakenAndLosesNone) {
  constexpr int kCap = 8, kTotal = 1000;
  RecordQueue q(kCap);
  std::atomic<int> sent{0};
  std::jthread source([&] {
    for (int n = 1; n <= kTotal; ++n) {
      if (!q.Send(base::Context::Background(), numbered(n))) return;
      sent.fetch_add(1);
    }
    q.Close();
  });
  // Nobody takes: the source stops at the bound.
  while (sent.load() < kCap) std::this_thread::yield();
  EXPECT_EQ(q.Size(), static_cast<size_t>(kCap));
  EXPECT_EQ(sent.load(), kCap);
  for (int n = 1;; ++n) {
    auto r = q.RecvFor(base::Context::Background(), 60s);
    if (!r) {
      EXPECT_EQ(n, kTotal + 1);
      break;
    }
    ASSERT_EQ(numberOf(*r), n);
    ASSERT_LE(q.Size(), static_cast<size_t>(kCap));
  }
}

// A source held on a full queue resumes once half of it is taken, or once
// its receiver says it will wait elsewhere: then it fills the queue up.
TEST(TelemetryRecordQueue, AHeldSourceResumesAtHalfOrWhenReleased) {
  constexpr int kCap = 8;
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "half taken");
    RecordQueue q(kCap);
    for (int n = 1; n <= kCap; ++n) ASSERT_TRUE(q.Send(base::Context::Background(), numbered(n)));
    auto held = std::async(std::launch::async, [&] { return q.Send(base::Context::Background(), numbered(kCap + 1)); });
    int taken = release ? 1 : kCap / 2;
    for (int n = 1; n <= taken; ++n) ASSERT_EQ(numberOf(*q.Recv(base::Context::Background())), n);
    if (release) q.Release();
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(held.get());
    EXPECT_EQ(q.Size(), static_cast<size_t>(kCap - taken + 1));
  }
}

TEST(TelemetryRecordQueue, RecvForGivesUpAfterItsTime) {
  RecordQueue q(4);
  EXPECT_FALSE(q.RecvFor(base::Context::Background(), 10ms));
  ASSERT_TRUE(q.Send(base::Context::Background(), numbered(7)));
  auto r = q.RecvFor(base::Context::Background(), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(numberOf(*r), 7);
}

}  // namespace
}  // namespace quorvance::telemetry
