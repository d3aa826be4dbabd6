// `quorvance run` end to end: exit status, the root's registration, signals.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testing.h"
#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

TEST(Run, ExitStatusAndRegistration) {
  FakeBroker b;
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"true", 0}};
  for (const auto& c : cases) {
    auto r = runUnder(b.addr(), {"sh", "-c", c.script}, {{"QUORVANCE_SESSION_ID", "  sess-1  "}});
    EXPECT_EQ(r.exit_code, c.status) << c.script << "\n" << r.err;
  }
  std::lock_guard lock(b.mu_);
  ASSERT_GE(b.watched.size(), 3u);
  EXPECT_EQ(b.watched[0]["session_id"], "sess-1");
  EXPECT_EQ(b.watched[0]["session_label"], "sh");
  EXPECT_EQ(b.unwatched.size(), 3u);
  EXPECT_EQ(b.unwatched[0], b.watched[0]["pid"].get<int>());
}

TEST(Run, SignalsReachTheAgent) {
  FakeBroker b;
  std::vector<std::string> argv = {kBinary, "run", "--broker-addr", b.addr(), "--log", "-", "--", "sh", "-c",
                                   "trap 'echo got-term; exit 5' TERM; echo ready; while :; do sleep 0.05; done"};
  // Built before the fork: the broker's threads may hold the allocator's
  // lock at the fork, so the child allocates nothing.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execv(a[0], a.data());
    _exit(127);
  }
  close(out[1]);
  std::string got;
  // Reads until done(): false at the end of the output, or after a minute
  // without any (a hang, which the bounded wait below reports).
  auto readUntil = [&](auto done) {
    char buf[256];
    while (!done()) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 60'000) <= 0) return false;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  if (!readUntil([&] { return got.find("ready") != std::string::npos; })) {
    base::testing::Kill(pid);
    FAIL() << "no ready: " << got;
  }
  kill(pid, SIGTERM);
  readUntil([] { return false; });
  close(out[0]);
  int status = base::testing::WaitExit(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_NE(got.find("got-term"), std::string::npos);
}

}  // namespace
}  // namespace quorvance::supervisor
