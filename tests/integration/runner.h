#pragma once
// Runs the real binary with a private state directory and home.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace quorvance::testing
