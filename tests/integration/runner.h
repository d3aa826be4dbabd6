#pragma once
// Runs the real binary with a private state directory and home.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::testing {

inline const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

struct Runner {
  base::TempDir state, home;
  std::map<std::string, std::string> env() const {
    return {{"QUORVANCE_STATE_DIR", state.path()},
            {"HOME", home.path()},
            {"XDG_CONFIG_HOME", home.Join(".config")},
            {"PATH", "/usr/bin:/bin"}};
  }
  base::RunResult operator()(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    args.insert(args.begin(), kBinary);
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    auto r = base::RunProcess(base::RunOptions{.argv = args, .env = vars, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(base::RunResult{});
  }
};

}  // namespace quorvance::testing
