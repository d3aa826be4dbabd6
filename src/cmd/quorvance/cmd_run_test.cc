// `quorvance run` from the command line: usage and the errors of a start.

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/subprocess.h"

namespace quorvance::cmd {
namespace {

// Runs the built program as a child process and checks its exit status and stderr, so flag
// parsing, log setup and spawn errors are tested together. The build has to define QV_BINARY_DIR
// as a string literal. Runs that name a command also pass a --broker-addr on port 1, so they do
// not depend on a daemon at the default address.
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

TEST(Run, UsageAndSpawnErrors) {
  auto none = base::RunProcess(base::RunOptions{.argv = {kBinary, "run"}});
  EXPECT_EQ(none->exit_code, 2);
  EXPECT_NE(none->err.find("usage: quorvance run [flags] <command> [args...]"), std::string::npos);
  EXPECT_NE(none->err.find("  quorvance run -- npm install                          # use -- when command has flags\n"),
            std::string::npos);
  // `--log -` sends the wrapper log to stderr, where the spawn error can be matched without
  // finding a log file.
  auto bad = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", "-", "--broker-addr", "127.0.0.1:1",
                                                        "qv-no-such-cmd"}});
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_NE(bad->err.find("spawn \"qv-no-such-cmd\":"), std::string::npos) << bad->err;
  base::TempDir dir;
  // Mode 0644 has no execute bit, so the exec is refused even when the test runs as root.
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

// The wrapper log lives under the state directory in use and its path is
// said once, without -v.
TEST(Run, NamesItsWrapperLogUnderTheStateDirectory) {
  base::TempDir dir;
  ASSERT_TRUE(base::MakeDirs(dir.Join("state"), 0750));
  // HOME lies in the temporary directory and XDG_STATE_HOME is empty, so a log written to the
  // fallback place would land where the last check looks.
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", "127.0.0.1:1", "true"},
      .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}, {"HOME", dir.Join("home")}, {"XDG_STATE_HOME", ""}}});
  ASSERT_TRUE(r);
  const std::string said = "==> quorvance run: wrapper log → " + dir.Join("state/run/run-");
  auto at = r->err.find(said);
  ASSERT_NE(at, std::string::npos) << r->err;
  EXPECT_EQ(r->err.find(said, at + 1), std::string::npos) << r->err;
  // `said` ends with the start of the path, so stepping back by that prefix's length from the end
  // of the match lands on the path's first character.
  std::string path = r->err.substr(at + said.size() - dir.Join("state/run/run-").size());
  path = path.substr(0, path.find('\n'));
  EXPECT_TRUE(base::FileExists(path)) << path;
  EXPECT_FALSE(base::FileExists(dir.Join("home/.local/state/quorvance")));
}

}  // namespace
}  // namespace quorvance::cmd
