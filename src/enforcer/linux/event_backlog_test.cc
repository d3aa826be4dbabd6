#include "enforcer/linux/event_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/channel.h"

namespace quorvance::enforcer::linux {
namespace {

// An event told apart by its pid (its tree) and target (its number).
EventPtr Ev(int64_t tree, int n) {
  auto e = std::make_shared<Event>();
  e->pid = tree;
  e->target = std::to_string(n);
  return e;
}

std::string Name(const EventPtr& e) { return std::to_string(e->pid) + ":" + e->target; }

// Everything waiting, in the order it is handed on.
std::vector<std::string> DrainAll(EventBacklog& b) {
  std::vector<std::string> out;
  b.Drain([&](const EventPtr& e) {
    out.push_back(Name(e));
    return true;
  });
  return out;
}

TEST(EventBacklog, AFloodingSlotLeavesRoomForAnotherSlotsEvent) {
  // The daemon's channel, full with the flooding tree's events.
  EventChannel ch(4);
  EventBacklog b(16);
  auto hand = [&] { b.Drain([&](const EventPtr& e) { return ch.TrySend(e); }); };
  for (int i = 0; i < 100; i++) {
    b.Push(1, Ev(1, i));
    hand();
  }
  ASSERT_EQ(ch.Size(), 4u);
  EXPECT_EQ(b.Waiting(1), 8u);
  EXPECT_EQ(b.Lost(1), 100u - 4 - 8);

  // Another tree's event waits while the flood goes on, and is handed on
  // within two rooms freed: the flood takes only its turn.
  ASSERT_TRUE(b.Push(2, Ev(2, 0)));
  hand();
  int freed = 0;
  std::vector<std::string> got;
  while (b.Waiting(2) > 0 && freed < 64) {
    got.push_back(Name(*ch.TryRecv()));
    freed++;
    b.Push(1, Ev(1, 100 + freed));
    hand();
  }
  EXPECT_LE(freed, 2);
  while (auto e = ch.TryRecv()) got.push_back(Name(*e));
  EXPECT_NE(std::find(got.begin(), got.end(), "2:0"), got.end());
  EXPECT_EQ(b.Lost(2), 0u);
}

TEST(EventBacklog, SlotsTakeTurnsAndKeepTheirOrder) {
  EventBacklog b(8);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b.Push(1, Ev(1, i)));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(b.Push(2, Ev(2, i)));
  ASSERT_TRUE(b.Push(3, Ev(3, 0)));
  EXPECT_EQ(b.Waiting(), 7u);

  // A refusal stops the hand-on; the refused event stays first.
  std::vector<std::string> out;
  int room = 4;
  EXPECT_EQ(b.Drain([&](const EventPtr& e) {
              if (room == 0) return false;
              room--;
              out.push_back(Name(e));
              return true;
            }),
            4u);
  EXPECT_EQ(out, (std::vector<std::string>{"1:0", "2:0", "3:0", "1:1"}));
  // A slot that comes back after its turn ran out takes the last turn.
  ASSERT_TRUE(b.Push(3, Ev(3, 1)));
  EXPECT_EQ(DrainAll(b), (std::vector<std::string>{"2:1", "1:2", "3:1", "2:2"}));
  EXPECT_TRUE(b.Empty());
  EXPECT_TRUE(DrainAll(b).empty());
}

TEST(EventBacklog, BoundsPerSlotAndInAllLoseTheEventsPastThem) {
  struct Case {
    const char* name;
    EventBacklogLimits limits;
    std::vector<uint32_t> pushes;  // the slot of each event, in order
    std::vector<size_t> waiting;   // per slot 0..3
    std::vector<uint64_t> lost;
  };
  const Case cases[] = {
      {"per slot", {.per_slot = 2, .total = 8}, {1, 1, 1, 1, 2}, {0, 2, 1, 0}, {0, 2, 0, 0}},
      {"in all", {.per_slot = 2, .total = 3}, {1, 1, 2, 2, 3}, {0, 2, 1, 0}, {0, 0, 1, 1}},
      {"past the table is slot 0", {.per_slot = 1, .total = 8}, {0, 9, 3}, {1, 0, 0, 1}, {1, 0, 0, 0}},
      {"no room at all", {.per_slot = 2, .total = 0}, {1, 2}, {0, 0, 0, 0}, {0, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBacklog b(4, c.limits);
    int n = 0;
    for (uint32_t slot : c.pushes) b.Push(slot, Ev(slot, n++));
    for (uint32_t s = 0; s < 4; s++) {
      EXPECT_EQ(b.Waiting(s), c.waiting[s]) << s;
      EXPECT_EQ(b.Lost(s), c.lost[s]) << s;
    }
  }

  // Room handed on is room again, and the losses stay counted.
  EventBacklog b(4, {.per_slot = 2, .total = 3});
  for (int i = 0; i < 5; i++) b.Push(1, Ev(1, i));
  EXPECT_EQ(DrainAll(b), (std::vector<std::string>{"1:0", "1:1"}));
  for (int i = 5; i < 7; i++) EXPECT_TRUE(b.Push(1, Ev(1, i)));
  EXPECT_EQ(b.Lost(1), 3u);
  EXPECT_EQ(DrainAll(b), (std::vector<std::string>{"1:5", "1:6"}));
}

}  // namespace
}  // namespace quorvance::enforcer::linux
