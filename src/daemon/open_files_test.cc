#include "daemon/open_files.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quorvance::daemon {
namespace {

// Started under a soft limit below the hard one (as a service manager's
// 1,024), the daemon takes the hard limit and says so; at the hard limit
// already, it says what it has.
TEST(OpenFiles, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower under it";
  struct Restore {
    rlimit r;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto sink = std::make_shared<base::MemoryLogSink>();
  auto got = RaiseOpenFileLimit(base::Logger(sink, base::Level::kDebug));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->before, 64u);
  EXPECT_EQ(got->now, saved.rlim_max);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  const std::string to = saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_TRUE(sink->Contains("msg=\"open file limit raised to the hard limit\" from=64 to=" + to)) << sink->Text();

  auto again = RaiseOpenFileLimit(base::Logger(sink, base::Level::kDebug));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->now);
  EXPECT_TRUE(sink->Contains("msg=\"open file limit\" soft=" + to + " hard=" + to)) << sink->Text();
}

}  // namespace
}  // namespace quorvance::daemon
