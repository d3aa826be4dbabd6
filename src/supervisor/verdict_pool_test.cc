// `run`'s verdict waits against the broker's own wait route.

#include "supervisor/verdict_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/testing.h"
#include "broker/http.h"
#include "broker/server.h"
#include "broker/testing.h"
#include "policy/engine.h"

namespace quorvance::supervisor {
namespace {

using namespace std::chrono_literals;

// A tree three deep (a root, its child, their grandchild), each process
// paused until the tree is ended.
class Tree {
 public:
  Tree() {
    int fds[2];
    if (pipe(fds) != 0) return;
    root_ = fork();
    if (root_ == 0) {
      close(fds[0]);
      if (fork() == 0) {
        if (fork() == 0) {
          Born b{2, getpid()};
          (void)!write(fds[1], &b, sizeof b);
          for (;;) pause();
        }
        Born b{1, getpid()};
        (void)!write(fds[1], &b, sizeof b);
        for (;;) pause();
      }
      for (;;) pause();
    }
    close(fds[1]);
    for (int i = 0; i < 2; i++) {
      Born b{};
      if (read(fds[0], &b, sizeof b) != sizeof b) break;
      (b.depth == 1 ? child_ : grandchild_) = b.pid;
    }
    close(fds[0]);
  }
  ~Tree() {
    for (pid_t p : {grandchild_, child_, root_}) {
      if (p > 0) kill(p, SIGKILL);
    }
    if (root_ > 0) waitpid(root_, nullptr, 0);
  }
  pid_t root() const { return root_; }
  pid_t child() const { return child_; }
  pid_t grandchild() const { return grandchild_; }

 private:
  struct Born {
    int depth;
    pid_t pid;
  };
  pid_t root_ = -1, child_ = -1, grandchild_ = -1;
};

// Numbers every act of the grandchild's threads (thread 1000 + i made act i),
// as the kernel does.
struct Acts : broker::testing::FailingPreAuth {
  uint32_t ThreadAct(uint32_t pid, uint32_t tid) override { return pid == numbered && tid > 1000 ? tid - 1000 : 0; }
  std::atomic<uint32_t> numbered{0};
};

// Many refusals of a deep tree at once, each reported by the kernel under the
// tree's root (the processes' own watches not landed yet) and decided while
// its wait is open: every one is answered, none refused for want of the
// user's long polls (64), as each refused call holds one wait, not one for
// the process and each of its ancestors.
TEST(VerdictPool, ManyRefusalsOfADeepTreeAreAllAnsweredWithinTheUsersLongPolls) {
  broker::Server s;
  s.policy = policy::NewEngine({});
  auto acts = std::make_shared<Acts>();
  s.enforcer = acts;
  broker::HTTPServer http(s);
  const int port = http.Bind("127.0.0.1", 0).value();
  std::jthread serving([&] { (void)http.Serve(); });
  Tree tree;
  ASSERT_GT(tree.grandchild(), 0);
  acts->numbered = static_cast<uint32_t>(tree.grandchild());

  base::TempDir dir;
  const std::string log_path = dir.Join("run.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  Completions completions;
  std::atomic<bool> stopping{false};
  // Past the 64 long polls of a user three times over, were each refusal to
  // wait on three processes; the pool's 32 waits at once stay within them.
  constexpr uint32_t kRefusals = 96;
  {
    VerdictPool pool("127.0.0.1:" + std::to_string(port), std::make_shared<WrapperLog>(log_fd, false), completions,
                     stopping);
    for (uint32_t i = 1; i <= kRefusals; i++) {
      ASSERT_TRUE(pool.Submit(VerdictJob{static_cast<int>(1000 + i), 2, i,
                                         {tree.grandchild(), tree.child(), tree.root()}, "/tmp/refused"}));
    }
    // The broker decides each as its wait arrives, and reports it under the
    // root as the kernel did.
    std::set<uint32_t> undecided;
    for (uint32_t i = 1; i <= kRefusals; i++) undecided.insert(i);
    std::map<uint64_t, bool> answered;
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (answered.size() < kRefusals && std::chrono::steady_clock::now() < deadline) {
      for (auto it = undecided.begin(); it != undecided.end();) {
        if (s.verdicts().waiterCount(0, *it) > 0) {
          s.verdicts().notifyVerdict(tree.root(), *it, true, "allow-once");
          it = undecided.erase(it);
        } else {
          ++it;
        }
      }
      pollfd p{completions.Fd(), POLLIN, 0};
      (void)poll(&p, 1, 10);
      for (const auto& c : completions.Take()) answered[c.ticket] = c.allow;
    }
    stopping = true;
    pool.Stop();
    EXPECT_EQ(answered.size(), kRefusals) << undecided.size() << " never waited for";
    size_t allowed = 0;
    for (const auto& [ticket, allow] : answered) allowed += allow;
    EXPECT_EQ(allowed, kRefusals);
  }
  ::close(log_fd);
  auto log = base::ReadFile(log_path);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->find("429"), std::string::npos) << *log;
  EXPECT_EQ(log->find("broker-timeout"), std::string::npos) << *log;
  http.Stop();
}

}  // namespace
}  // namespace quorvance::supervisor
