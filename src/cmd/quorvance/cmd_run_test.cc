// `quorvance run` from the command line: usage and the errors of a start.

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::cmd {
namespace {

const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

TEST(Run, UsageAndSpawnErrors) {
  auto none = base::RunProcess(base::RunOptions{.argv = {kBinary, "run"}});
  EXPECT_EQ(none->exit_code, 2);
  EXPECT_NE(none->err.find("usage: quorvance run [flags] <command> [args...]"), std::string::npos);
  EXPECT_NE(none->err.find("  quorvance run -- npm install                          # use -- when command has flags\n"),
            std::string::npos);
  auto bad = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", "-", "--broker-addr", "127.0.0.1:1",
                                                        "qv-no-such-cmd"}});
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_NE(bad->err.find("spawn \"qv-no-such-cmd\":"), std::string::npos) << bad->err;
  base::TempDir dir;
  std::string noexec = dir.Join("not-executable");
  ASSERT_TRUE(base::WriteFileAtomic(noexec, "#!/bin/sh\n", 0644).has_value());
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"/nonexistent/cmd", "spawn \"/nonexistent/cmd\": exec /nonexistent/cmd: no such file or directory"},
      {noexec, "spawn \"" + noexec + "\": exec " + noexec + ": permission denied"},
  };
  for (const auto& c : cases) {
    auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", "-", "--broker-addr", "127.0.0.1:1",
                                                        c.cmd}});
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_NE(r->err.find(c.want), std::string::npos) << r->err;
  }
}

}  // namespace
}  // namespace quorvance::cmd
