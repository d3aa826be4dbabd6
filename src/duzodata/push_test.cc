/*
 * Takes one buffer through filling, trimming, draining and reuse, with numbered rows so that a
 * lost or misplaced one shows.
 */
#include "duzodata/push.h"

#include <gtest/gtest.h>

namespace quorvance::duzodata {
namespace {

// The end is left out: rowsFrom(50, 350) gives "50" to "349", 300 rows.
std::vector<std::string> rowsFrom(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(PushBuf, KeepsTheNewestRowsPerProgramUntilDrained) {
  PushBuf b;
  EXPECT_TRUE(b.Drain().empty()) << "nothing pending";
  // Rows "0" to "49" are pushed out one by one as "300" to "349" arrive.
  for (int i = 0; i < 350; ++i) b.Add("sysgraph", 300, std::to_string(i));
  b.Add("dnssnoop", 300, "d");
  for (int i = 0; i < 5; ++i) b.Add("morvix", 0, std::to_string(i));  // no bound
  auto got = b.Drain();
  ASSERT_EQ(got.size(), 3u) << "one list per program";
  EXPECT_EQ(got["sysgraph"], rowsFrom(50, 350)) << "350 rows give the newest 300, oldest first";
  EXPECT_EQ(got["dnssnoop"], std::vector<std::string>{"d"});
  EXPECT_EQ(got["morvix"], rowsFrom(0, 5));
  EXPECT_TRUE(b.Drain().empty()) << "drained rows leave";
  b.Add("sysgraph", 300, "next");
  EXPECT_EQ(b.Drain()["sysgraph"], std::vector<std::string>{"next"});
}

}  // namespace
}  // namespace quorvance::duzodata
