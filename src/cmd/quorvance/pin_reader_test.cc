/*
 * Pins down RPIDForHost on plain, suffixed and filtered host names, and on names that leave
 * nothing and take the fallback.
 */
#include "cmd/quorvance/pin_reader.h"

#include <gtest/gtest.h>

namespace quorvance::cmd {
namespace {

TEST(RPIDForHost, KeepsOnlyNameCharacters) {
  struct Case {
    std::string host, want;
  };
  const Case kCases[] = {
      {"build-01", "quorvance-build-01.local"},
      {"mac.local", "quorvance-mac.local"},  // the suffix is not doubled
      {"my_host", "quorvance-myhost.local"},
      {"host.example.org", "quorvance-host.example.org.local"},
      {"ü_ö", "quorvance.local"},
      {"", "quorvance.local"},
      {".local", "quorvance.local"},
  };
  // Streams the host so a failure shows which case broke.
  for (const auto& c : kCases) EXPECT_EQ(RPIDForHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace quorvance::cmd
