#pragma once
// Tests that change fixed paths (/var/lib, /run, /root, /etc) do it in a
// copy of the test program inside a mount namespace of its own, so the
// host's files are never touched.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"

namespace quorvance::base::testing {

// Runs the current test again in a copy of this program inside namespaces
// of its own (`unshare` flags; a private mount namespace by default), with
// inside_var set in its environment. True in that copy; outside, checks the
// copy passed and returns false.
inline bool RerunInOwnMounts(const char* inside_var, const std::vector<std::string>& unshare_flags = {"-m"}) {
  if (std::getenv(inside_var)) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = {"unshare"};
  argv.insert(argv.end(), unshare_flags.begin(), unshare_flags.end());
  argv.insert(argv.end(), {"--propagation", "private", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
                           std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  auto r = base::RunProcess(base::RunOptions{
      .argv = argv,
      .extra_env = {{inside_var, "1"}},
      .timeout = std::chrono::seconds(300),
      .merge_output = true});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (r) {
    EXPECT_EQ(r->exit_code, 0) << r->out;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
  }
  return false;
}

}  // namespace quorvance::base::testing
