// The terminal helper `quorvance __pty-shell` run as the relay runs it:
// environment in, terminal bytes out.

#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/subprocess.h"
#include "runner.h"

namespace quorvance::it_terminal_helper {
namespace {

base::RunResult helper(std::map<std::string, std::string> env, std::string input = "") {
  env.emplace("PATH", "/usr/bin:/bin");
  auto r = base::RunProcess(base::RunOptions{.argv = {testing::kBinary, "__pty-shell"},
                                             .env = env,
                                             .stdin_data = input,
                                             .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(base::RunResult{});
}

TEST(PtyShell, StartSize) {
  struct Case {
    const char *rows, *cols, *want;
  } cases[] = {
      {"30", "100", "30 100\r\n"}, {"0", "100", "24 80\r\n"},   {"2001", "100", "24 80\r\n"},
      {"30", "", "24 80\r\n"},     {"abc", "100", "24 80\r\n"}, {"30", "100x", "24 80\r\n"},
  };
  for (const auto& c : cases) {
    auto r = helper({{"QUORVANCE_SANDBOX_PTY_CMD", "stty size"},
                     {"QUORVANCE_SANDBOX_PTY_ROWS", c.rows},
                     {"QUORVANCE_SANDBOX_PTY_COLS", c.cols}});
    EXPECT_EQ(r.out, c.want) << c.rows << "/" << c.cols;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(PtyShell, ProgramEnvironmentAndInput) {
  base::TempDir d;
  std::string shell = d.Join("shell");
  ASSERT_TRUE(base::WriteFileAtomic(shell, "#!/bin/sh\necho \"shell $*\"\n", 0755));
  // Without a line the helper runs SHELL interactively.
  auto r = helper({{"SHELL", shell}});
  EXPECT_EQ(r.out, "shell -i\r\n");
  // The line runs under sh -c on a terminal, with TERM set and the helper's
  // own environment passed on; standard input reaches it.
  r = helper({{"QUORVANCE_SANDBOX_PTY_CMD", "test -t 0 && echo tty; echo \"$TERM $MARK\"; read x; echo \"got $x\""},
              {"MARK", "m1"}},
             "hello\n");
  // The terminal echoes the input whenever it arrives, so only the program's
  // own lines are checked for order.
  auto tty = r.out.find("tty\r\n"), term = r.out.find("xterm-256color m1\r\n");
  EXPECT_NE(tty, std::string::npos) << r.out;
  EXPECT_NE(term, std::string::npos) << r.out;
  EXPECT_LT(tty, term) << r.out;
  EXPECT_NE(r.out.find("got hello\r\n"), std::string::npos) << r.out;
  // A program that cannot start on the terminal is reported.
  r = helper({{"SHELL", d.Join("missing")}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("pty: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quorvance::it_terminal_helper
