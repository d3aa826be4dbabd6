#include "bridge/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace quorvance::bridge {
namespace {

// A job that holds its worker until released and tells which thread ran it.
struct heldJob {
  std::binary_semaphore go{0};
  std::atomic<bool> ran{false};
  std::thread::id on;
  std::function<void()> Fn() {
    return [this] {
      on = std::this_thread::get_id();
      go.acquire();
      ran = true;
    };
  }
};

TEST(WarmPool, TheWorkerIdleLastTakesTheNextJob) {
  // Released in this order, the workers go idle in it; the next job must
  // land on the one released last, not the one idle longest.
  for (bool second_last : {true, false}) {
    SCOPED_TRACE(second_last);
    WarmPool pool(4);
    heldJob a, b;
    pool.enqueue(a.Fn());
    pool.enqueue(b.Fn());
    ASSERT_EQ(pool.Started(), 2u);
    heldJob& first = second_last ? a : b;
    heldJob& last = second_last ? b : a;
    first.go.release();
    ASSERT_TRUE(base::testing::Eventually([&] { return pool.Idle() == 1; }));
    last.go.release();
    ASSERT_TRUE(base::testing::Eventually([&] { return pool.Idle() == 2; }));
    heldJob next;
    next.go.release();
    pool.enqueue(next.Fn());
    ASSERT_TRUE(base::testing::Eventually([&] { return next.ran.load(); }));
    EXPECT_EQ(next.on, last.on);
    EXPECT_NE(next.on, first.on);
    EXPECT_EQ(pool.Started(), 2u);  // an idle worker was there: none started
  }
}

TEST(WarmPool, PastTheCapJobsWaitInArrivalOrderAndShutdownRunsThem) {
  WarmPool pool(1);
  heldJob busy;
  pool.enqueue(busy.Fn());
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) {
    pool.enqueue([&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.Started(), 1u);
  // Shutdown waits for the held job and then the queued ones.
  std::jthread stopper([&] { pool.shutdown(); });
  busy.go.release();
  stopper.join();
  EXPECT_TRUE(busy.ran);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  pool.shutdown();  // again: nothing left, returns
}

}  // namespace
}  // namespace quorvance::bridge
