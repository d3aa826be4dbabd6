/*
 * Pins the built-in tables by row count and by first and last row, so adding, dropping or moving
 * such rows has to be matched here. Further checks cover how the profiles relate to one another,
 * that lists hold no duplicates, and the order of the names.
 */
#include "daemon/profiles.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvance::daemon {
namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Profiles, TablesHoldTheFixedRows) {
  const auto& trust = BuiltinProfiles();
  const auto& quarantine = BuiltinQuarantineProfiles();
  struct Case {
    const ProfileTable* table;
    const char* name;
    size_t size;
    const char* first;
    const char* last;
  } cases[] = {
      {&trust, "claude-code", 85, "/usr/bin/bash", "/dev/random"},
      {&trust, "pi", 91, "/usr/bin/bash", "/usr/bin/pi"},
      {&trust, "duzo", 2, "/usr/bin/duzo", "/usr/local/bin/duzo"},
      {&quarantine, "dev-quarantine", 45, "/root/.aws/credentials", "/home/*/.git-credentials"},
  };
  for (const auto& c : cases) {
    auto it = c.table->find(c.name);
    // Stops the test on a missing profile, before the end iterator would be dereferenced.
    ASSERT_NE(it, c.table->end()) << c.name;
    EXPECT_EQ(it->second.size(), c.size) << c.name;
    EXPECT_EQ(it->second.front(), c.first) << c.name;
    EXPECT_EQ(it->second.back(), c.last) << c.name;
  }
  // Together with the cases above, these totals make an added profile fail until it is listed
  // here.
  EXPECT_EQ(trust.size(), 3u);
  EXPECT_EQ(quarantine.size(), 1u);

  const auto& cc = trust.at("claude-code");
  const auto& pi = trust.at("pi");
  // Compares the first cc.size() rows only, so "pi" must be at least as long as "claude-code".
  EXPECT_TRUE(std::equal(cc.begin(), cc.end(), pi.begin()));
  for (auto p : {"/usr/bin/fdfind", "/usr/bin/ripgrep"}) {
    EXPECT_TRUE(contains(pi, p)) << p;
    EXPECT_FALSE(contains(cc, p)) << p;
  }
  // The two trees are not symmetric: gcloud's .config credentials only under /home.
  const auto& dq = quarantine.at("dev-quarantine");
  EXPECT_TRUE(contains(dq, "/home/*/.config/gcloud/application_default_credentials.json"));
  EXPECT_FALSE(contains(dq, "/root/.config/gcloud/application_default_credentials.json"));
  // No duplicates within one list.
  for (const auto* list : {&cc, &pi, &dq}) {
    // adjacent_find sees only neighbouring equals, so a copy is sorted first; the shared table is
    // const.
    std::vector<std::string> sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
}

TEST(Profiles, NamesSortedByByteValue) {
  EXPECT_EQ(profileNames(), (std::vector<std::string>{"claude-code", "dev-quarantine", "duzo", "pi"}));
}

}  // namespace
}  // namespace quorvance::daemon
