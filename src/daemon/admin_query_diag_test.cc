#include <gtest/gtest.h>

#include "base/testing.h"
#include "daemon/admin_adapters.h"

namespace quorvance::daemon {
namespace {

TEST(DiagService, LookupDefaultAndBounds) {
  DiagService d;
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"", true}, {"localhost", true}, {std::string(254, 'a'), false}, {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto ips = d.Resolve(base::testing::Bounded(), c.name);
    ASSERT_EQ(ips.has_value(), c.ok);
    if (!c.ok) continue;
    bool loopback = false;
    for (const auto& ip : *ips) loopback = loopback || ip == "127.0.0.1" || ip == "::1";
    EXPECT_TRUE(loopback) << "an empty name looks up localhost";
  }
}

}  // namespace
}  // namespace quorvance::daemon
