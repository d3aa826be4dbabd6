/*
 * Checks the pairing window with a hand-moved clock for its end time and with real threads for
 * waiting and racing claims. A test opens a window, then either records a peer directly or claims
 * with a proof and a pin callback. A recorded pairing or a successful claim closes the window and
 * leaves one event to be told, seen here through IsTOFU, WaitForPair and the pin counters.
 */
#include "transport/listener/tofu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace quorvance::transport::listener {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{base::UnixNanos(base::Now())};
  // The function keeps a pointer to this clock, so the clock has to outlive the controller;
  // declaring it first destroys it last.
  std::function<base::Time()> fn() {
    return [this] { return base::FromUnixNanos(ns.load()); };
  }
  void Advance(base::Duration d) { ns += d.count(); }
};

peers::Peer peer(char fill, std::string label) {
  return peers::Peer{.kind = "bridge", .label = std::move(label), .pubkey = std::string(32, fill)};
}

TEST(Tofu, OpeningNeverShortensTheWindow) {
  FakeClock clock;
  TofuController t(base::Logger(), clock.fn());
  EXPECT_FALSE(t.IsTOFU());
  base::Time first = t.Open(600s, "s");
  // 300 s from an unmoved clock ends before the first 600 s, so Open keeps and returns the old
  // end.
  EXPECT_EQ(t.Open(300s, "s"), first);
  EXPECT_TRUE(t.IsTOFU());
  clock.Advance(600s);
  EXPECT_TRUE(t.IsTOFU()) << "the end time itself still counts as open";
  EXPECT_GT(t.Open(700s, "s"), first) << "a later end moves the window";
}

TEST(Tofu, LapsedWindowIsClosedAndWaitsNotAtAll) {
  FakeClock clock;
  TofuController t(base::Logger(), clock.fn());
  t.Open(10s, "s");
  clock.Advance(11s);
  EXPECT_FALSE(t.IsTOFU());
  // One second past the end, IsTOFU above has already reset the end to zero, so this call returns
  // before it would block.
  auto [ev, paired] = t.WaitForPair(base::Context::Background());
  EXPECT_FALSE(paired);
  EXPECT_FALSE(t.IsTOFU());
}

TEST(Tofu, RecordPairWithoutOpenOnlyKeepsItClosed) {
  TofuController t;
  t.RecordPair(peer('a', "x"));
  EXPECT_FALSE(t.IsTOFU());
  EXPECT_FALSE(t.WaitForPair(base::Context::Background()).second);
}

TEST(Tofu, WaiterGetsTheFirstPairingAndTheWindowCloses) {
  TofuController t;
  t.Open(600s, "s");
  std::pair<broker::PairEvent, bool> got;
  std::jthread waiter([&] { got = t.WaitForPair(base::Context::Background()); });
  // The count rises only after the thread has found the slot empty, so the pairing below reaches a
  // waiter and not that first look.
  ASSERT_TRUE(base::testing::Eventually([&] { return t.Waiters() == 1; }));
  // The first call sets told_, so the second sends nothing, whether or not the waiter has emptied
  // the slot by then.
  t.RecordPair(peer('a', "first"));
  t.RecordPair(peer('b', "second"));  // the slot is full: dropped
  waiter.join();
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.first.label, "first");
  EXPECT_EQ(got.first.fingerprint, peers::ShortFingerprint(std::string(32, 'a')));
  EXPECT_FALSE(t.IsTOFU());
  // Nobody hears of a pairing after the window closed.
  EXPECT_FALSE(t.WaitForPair(base::Context::Background()).second);
}

TEST(Tofu, APairingBeforeItsWaiterIsStillTold) {
  TofuController t;
  t.Open(600s, "s");
  t.RecordPair(peer('a', "quick"));
  EXPECT_FALSE(t.IsTOFU());
  // The slot is looked at before the end time, so the event is found although RecordPair has
  // closed the window.
  auto [ev, paired] = t.WaitForPair(base::Context::Background());
  ASSERT_TRUE(paired);
  EXPECT_EQ(ev.label, "quick");
  EXPECT_FALSE(t.WaitForPair(base::Context::Background()).second) << "told once";
}

TEST(Tofu, ClaimPairPinsOncePerWindow) {
  TofuController t;
  std::atomic<int> pinned{0};
  auto pin = [&]() -> base::Result<peers::Peer> {
    ++pinned;
    return peer('a', "auto-paired@x");
  };
  auto proven = [](std::string_view secret) { return secret == "s"; };
  EXPECT_FALSE(t.ClaimPair(proven, pin).has_value()) << "closed window: pin must not run";
  t.Open(600s, "s");
  std::vector<std::jthread> racers;
  std::atomic<int> claimed{0};
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      auto r = t.ClaimPair(proven, pin);
      if (r && *r) ++claimed;
    });
  }
  // Destroying a jthread joins it, so the counters are final below. The first claim closes the
  // window while it holds the claim lock; the other seven then get nullopt.
  racers.clear();
  EXPECT_EQ(pinned.load(), 1);
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_FALSE(t.IsTOFU());

  // A failed pin leaves the window open for the next console.
  t.Open(600s, "s");
  auto failed = t.ClaimPair(proven, []() -> base::Result<peers::Peer> { return base::Fail("disk full"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(*failed);
  EXPECT_TRUE(t.IsTOFU());
}

TEST(Tofu, OnlyTheSecretOfTheLastOpenProves) {
  TofuController t;
  int pinned = 0;
  auto pin = [&]() -> base::Result<peers::Peer> {
    ++pinned;
    return peer('a', "auto-paired@x");
  };
  auto knows = [](std::string known) { return [known](std::string_view secret) { return secret == known; }; };
  struct Case {
    const char* name;
    std::string opened_with;
    std::string proven;
  } kCases[] = {
      {"wrong secret", "s2", "s1"},
      {"window without a secret", "", ""},
  };
  for (const auto& c : kCases) {
    t.Open(600s, c.opened_with);
    // ClaimPair refuses a window without a secret before it calls proven, so a proof that would
    // match does not help.
    auto r = t.ClaimPair(knows(c.proven), pin);
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_TRUE(r->error().Is(kErrBadProof)) << c.name;
    EXPECT_EQ(pinned, 0) << c.name << ": nothing pinned";
    EXPECT_TRUE(t.IsTOFU()) << c.name << ": the window is not used up";
  }
  EXPECT_FALSE(t.AcceptsClaims()) << "the last open had no secret";
  t.Open(600s, "s1");
  t.Open(600s, "s2");  // a later `pair` prints a new token
  EXPECT_TRUE(t.AcceptsClaims());
  EXPECT_FALSE(*t.ClaimPair(knows("s1"), pin));
  EXPECT_TRUE(*t.ClaimPair(knows("s2"), pin));
  EXPECT_EQ(pinned, 1);
}

}  // namespace
}  // namespace quorvance::transport::listener
