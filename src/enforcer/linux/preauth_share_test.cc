#include "enforcer/linux/preauth_share.h"

#include "enforcer/linux/records.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvance::enforcer::linux {
namespace {

using namespace std::chrono_literals;
using Room = PreauthShare::Room;

// A small book: 4 per tree of 16, 4 kept for trees holding fewer than 2.
constexpr PreauthLimits kSmall{.capacity = 16, .per_tree = 4, .reserve = 4, .light = 2};
// One where a tree past its share finds no free room short of the reserve.
constexpr PreauthLimits kTight{.capacity = 8, .per_tree = 4, .reserve = 4, .light = 2};

LsmPreauthKey Key(uint32_t pid, uint64_t h, uint32_t kind = 2) { return {pid, kind, h}; }

// Writes keys for tree the way the enforcer does: checked, then recorded;
// with evicted, entries may give way (and are put there).
Room Write(PreauthShare& s, PreauthTree tree, std::vector<LsmPreauthKey> keys,
           std::vector<LsmPreauthKey>* evicted = nullptr) {
  std::vector<LsmPreauthKey> evict;
  Room r = s.Check(tree, keys, evicted ? &evict : nullptr);
  if (r == Room::kFits) {
    for (const auto& k : evict) s.Remove(k);
    for (const auto& k : keys) s.Add(k, tree);
    if (evicted) *evicted = evict;
  }
  return r;
}

// With no free room short of the reserve, a tree at its share is refused
// (unless entries may give way) while others are served.
TEST(PreauthShare, ATreeAtItsShareIsRefusedWhileOthersAreServed) {
  PreauthShare s(kTight);
  const PreauthTree a = RootTree(100), b = RootTree(200);
  for (uint64_t h = 1; h <= 4; h++) ASSERT_EQ(Write(s, a, {Key(100, h)}), Room::kFits) << h;
  EXPECT_EQ(Write(s, a, {Key(100, 5)}), Room::kTreeFull);
  EXPECT_EQ(Write(s, a, {Key(101, 5)}), Room::kTreeFull) << "another process of the same tree";
  EXPECT_EQ(Write(s, b, {Key(200, 5)}), Room::kFits);
  EXPECT_EQ(s.Count(a), 4u);
  EXPECT_EQ(s.Count(b), 1u);
  EXPECT_EQ(s.Total(), 5u);

  // A rewrite of a held key takes no room, even at the share, and does not
  // count twice.
  EXPECT_EQ(Write(s, a, {Key(100, 2)}), Room::kFits);
  EXPECT_EQ(s.Count(a), 4u);
  EXPECT_EQ(s.Total(), 5u);
}

TEST(PreauthShare, SweptKeysGiveTheirRoomBack) {
  PreauthShare s(kTight);
  const PreauthTree a = RootTree(100);
  for (uint64_t h = 1; h <= 4; h++) ASSERT_EQ(Write(s, a, {Key(100, h)}), Room::kFits);
  ASSERT_EQ(Write(s, a, {Key(100, 9)}), Room::kTreeFull);
  s.Remove(Key(100, 1));
  s.Remove(Key(100, 1));  // a second deletion of the same key changes nothing
  s.Remove(Key(555, 1));  // nor does one of a key never written
  EXPECT_EQ(s.Count(a), 3u);
  EXPECT_EQ(s.Total(), 3u);
  EXPECT_EQ(Write(s, a, {Key(100, 9)}), Room::kFits);
  EXPECT_EQ(Write(s, a, {Key(100, 10)}), Room::kTreeFull);
  for (uint64_t h : {2, 3, 4, 9}) s.Remove(Key(100, h));
  EXPECT_EQ(s.Count(a), 0u);
  EXPECT_EQ(s.Total(), 0u);
}

// An exec takes two keys (the exec and its program's open) under the acting
// child's own pid: both count to the child's tree, and both must fit.
TEST(PreauthShare, AnExecsKeysCountToTheTreeOfTheChild) {
  PreauthShare s(kTight);
  const uint32_t root = 100, child = 4242;
  const PreauthTree tree = RootTree(WatchRootOf(child, std::nullopt, root));
  ASSERT_EQ(tree, RootTree(root));
  // As the fork program writes the entry, counted, and as the daemon leaves
  // it once asked to watch the child on its own.
  EXPECT_EQ(WatchRootOf(child, kWatchCounted | root, std::nullopt), root);
  EXPECT_EQ(WatchRootOf(child, kWatchCounted | kWatchSelf | root, std::nullopt), root);
  EXPECT_EQ(WatchRootOf(child, kWatchCounted | kWatchSession | root, std::nullopt), root);
  EXPECT_EQ(WatchRootOf(child, 1u, std::nullopt), child);
  ASSERT_EQ(Write(s, tree, {Key(root, 1), Key(root, 2)}), Room::kFits);
  ASSERT_EQ(Write(s, tree, {Key(child, 7, 1), Key(child, 7, 2)}), Room::kFits);
  EXPECT_EQ(s.Count(RootTree(root)), 4u);
  EXPECT_EQ(s.Count(RootTree(child)), 0u);
  // With one entry left a pair does not fit, and nothing of it is taken.
  s.Remove(Key(root, 2));
  EXPECT_EQ(Write(s, tree, {Key(child, 8, 1), Key(child, 8, 2)}), Room::kTreeFull);
  EXPECT_EQ(s.Count(tree), 3u);
  // A pair half held needs room for its other half only.
  EXPECT_EQ(Write(s, tree, {Key(child, 7, 1), Key(root, 2)}), Room::kFits);
  EXPECT_EQ(s.Count(tree), 4u);
}

TEST(PreauthShare, WatchRootFromTheWatchMaps) {
  struct Case {
    const char* what;
    std::optional<uint32_t> strict, lite;
    uint32_t want;
  };
  const Case cases[] = {
      {"in no map: its own root", std::nullopt, std::nullopt, 7},
      {"lite 1: its own root", std::nullopt, 1u, 7},
      {"lite: the inherited root", std::nullopt, 300u, 300},
      {"strict: the inherited root", 400u, std::nullopt, 400},
      {"strict read first", 1u, 300u, 7},
      {"strict read first, inherited", 400u, 1u, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(WatchRootOf(7, c.strict, c.lite), c.want) << c.what;
  EXPECT_NE(SessionTree(7), RootTree(7)) << "a session tag is never taken for a pid";
}

// Heavy trees stop at the reserve's edge; a light tree still finds room
// there, and no one passes the map's capacity.
TEST(PreauthShare, TheReserveKeepsRoomForLightTrees) {
  PreauthShare s(kSmall);
  uint32_t pid = 1000;
  for (; pid < 1003; pid++) {
    for (uint64_t h = 1; h <= 4; h++) ASSERT_EQ(Write(s, RootTree(pid), {Key(pid, h)}), Room::kFits);
  }
  ASSERT_EQ(s.Total(), 12u);
  const PreauthTree heavy = RootTree(pid++);
  ASSERT_EQ(Write(s, heavy, {Key(9, 1)}), Room::kFits);
  ASSERT_EQ(Write(s, heavy, {Key(9, 2)}), Room::kFits);
  EXPECT_EQ(Write(s, heavy, {Key(9, 3)}), Room::kMapFull) << "holding 2 of its 4, past the reserve's edge";
  for (uint32_t light = 0; light < 2; light++, pid++) {
    EXPECT_EQ(Write(s, RootTree(pid), {Key(pid, 1)}), Room::kFits) << light;
  }
  ASSERT_EQ(s.Total(), 16u);
  EXPECT_EQ(Write(s, RootTree(pid), {Key(pid, 1)}), Room::kMapFull) << "the map is full";
  EXPECT_EQ(Write(s, heavy, {Key(9, 1)}), Room::kFits) << "a rewrite still fits";
}

// A tree past its share takes free room short of the reserve: heavy allowed
// work is not capped while no one else needs the room. Once the map is
// contended its own oldest entries give way to its new ones, and a tree
// within its share takes room back from it, never past its own share.
TEST(PreauthShare, ATreePastItsShareUsesFreeRoomUntilContended) {
  PreauthShare s(kSmall);
  const PreauthTree heavy = RootTree(100);
  for (uint64_t h = 1; h <= 12; h++) ASSERT_EQ(Write(s, heavy, {Key(100, h)}), Room::kFits) << h;
  EXPECT_EQ(s.Count(heavy), 12u);
  // At the reserve's edge: only by giving up its own oldest.
  EXPECT_EQ(Write(s, heavy, {Key(100, 13)}), Room::kTreeFull);
  std::vector<LsmPreauthKey> gone;
  ASSERT_EQ(Write(s, heavy, {Key(100, 13)}, &gone), Room::kFits);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].target_hash, 1u);
  EXPECT_EQ(s.Count(heavy), 12u);
  // A light tree uses the reserve; past light, it takes from the heavy tree,
  // oldest first, up to its own share.
  const PreauthTree other = RootTree(200);
  ASSERT_EQ(Write(s, other, {Key(200, 1)}), Room::kFits);
  ASSERT_EQ(Write(s, other, {Key(200, 2)}), Room::kFits);
  EXPECT_EQ(Write(s, other, {Key(200, 3)}), Room::kMapFull) << "no free room without giving way";
  ASSERT_EQ(Write(s, other, {Key(200, 3)}, &gone), Room::kFits);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].target_hash, 2u);
  ASSERT_EQ(Write(s, other, {Key(200, 4)}, &gone), Room::kFits);
  EXPECT_EQ(s.Count(other), 4u);
  EXPECT_EQ(s.Count(heavy), 10u);
  EXPECT_EQ(s.Total(), 14u);
  // Past its share the other tree has no free room either; it makes way
  // from its own entries, not the heavy tree's.
  ASSERT_EQ(Write(s, other, {Key(200, 5)}, &gone), Room::kFits);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].pid, 200u);
  EXPECT_EQ(s.Count(heavy), 10u);
  // New trees within their shares take room back from the heavy tree,
  // never from another within its share.
  for (uint32_t t = 300; t < 302; t++) ASSERT_EQ(Write(s, RootTree(t), {Key(t, 1)}, &gone), Room::kFits) << t;
  EXPECT_EQ(s.Total(), 16u);
  for (uint64_t h = 2; h <= 4; h++) ASSERT_EQ(Write(s, RootTree(300), {Key(300, h)}, &gone), Room::kFits) << h;
  EXPECT_EQ(s.Count(heavy), 7u);
  // Every key a tree gives up leaves its count; a rewrite takes nothing.
  EXPECT_EQ(Write(s, heavy, {Key(100, 13)}, &gone), Room::kFits);
  EXPECT_EQ(s.Count(heavy), 7u);
}

TEST(PreauthShare, OneReportPerTreePerInterval) {
  PreauthShare s(kSmall);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const PreauthTree a = RootTree(1), b = RootTree(2);
  EXPECT_TRUE(s.Report(a, t0, 60s));
  EXPECT_FALSE(s.Report(a, t0 + 59s, 60s));
  EXPECT_TRUE(s.Report(b, t0 + 59s, 60s));
  EXPECT_TRUE(s.Report(a, t0 + 60s, 60s));
  EXPECT_FALSE(s.Report(a, t0 + 61s, 60s));
}

}  // namespace
}  // namespace quorvance::enforcer::linux
