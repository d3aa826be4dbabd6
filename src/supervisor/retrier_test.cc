// Refused calls held for the broker's verdict and issued again.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

// The immutable flag makes even root's write open fail with EPERM, which
// stands in for the kernel hook's refusal on a host without the BPF LSM.
bool setImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A shell line that writes "hi" through open (2) or openat2 (437) itself.
std::string pyOpen(int nr, const std::string& path) {
  std::string call = nr == 2 ? "l.syscall(2, p, os.O_WRONLY | os.O_TRUNC, 0)"
                             : "l.syscall(437, -100, p, ctypes.byref((ctypes.c_uint64 * 3)(os.O_WRONLY | os.O_TRUNC, 0, 0)), 24)";
  // The shell's own process runs it, so its refusal has one addressee.
  return "exec /usr/bin/python3 -c 'import ctypes, os\nl = ctypes.CDLL(None, use_errno=True)\np = b\"" + path +
         "\"\nfd = " + call + "\nprint(\"rc=%d\" % (0 if fd >= 0 else ctypes.get_errno()), flush=True)\n"
         "fd >= 0 and os.write(fd, b\"hi\\n\")\n'";
}

TEST(Run, RefusedCallWaitsForVerdictAndIsReissued) {
  base::TempDir dir;
  std::string file = dir.Join("probe");
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0666).has_value());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // reachable for the unprivileged run
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  std::string out = dir.Join("o/rc");
  ASSERT_TRUE(base::MakeDirs(dir.Join("o"), 0777).has_value());
  ASSERT_EQ(chmod(dir.Join("o").c_str(), 0777), 0);
  struct Case {
    std::string name, mode;
    bool unlock;               // the broker's approval makes the retry succeed
    std::string script;
    std::string want_out, want_log;
    size_t verdict_requests;  // 0 for "root only": see below
    bool numbered = true;     // whether the broker numbers acts
  } cases[] = {
      {"approved", "allow", true, "echo hi > " + file + "; echo rc=$?", "rc=0", "verdict=allowed reason=\"allow-once\" — re-issuing", 1},
      {"denied", "deny", false, "echo hi > " + file + "; echo rc=$?", "rc=", "==> DENIED: " + file + " (pid ", 1},
      {"timeout", "timeout", false, "echo hi > " + file + "; echo rc=$?", "rc=", "reason=\"broker-timeout\"", 1},
      // The prompt outlives the wait: where it stays open, and what its
      // approval does then.
      {"prompt stays open", "prompt open", false, "echo hi > " + file + "; echo rc=$?", "rc=",
       ") — no answer within 60 s; the prompt stays open at the daemon's terminal (where `quorvance serve` runs) "
       "until ", 1},
      {"loop guard", "allow", false, "echo hi > " + file + "; echo rc=$?", "rc=", "EPERM after broker approval — propagating (preauth-install loop guard)", 1},
      {"approved open", "allow", true, pyOpen(2, file), "rc=0", "syscall 2 verdict=allowed", 1},
      {"approved openat2", "allow", true, pyOpen(437, file), "rc=0", "syscall 437 verdict=allowed", 1},
      {"unlink not retried", "allow", false, "rm -f " + file + "; echo rc=$?", "rc=1", "", 0},
      // A grandchild whose parent has already exited, its refusal decided
      // for the root whose watch it inherited: a broker that numbers acts
      // finds the verdict from the grandchild's own wait, one that does not
      // from the wait on the root.
      {"orphan answered for the root", "root only", true,
       "sh -c '(echo hi > " + file + "; echo rc=$? > " + out + ") &'; while [ ! -s " + out + " ]; do sleep 0.05; done; cat " + out,
       "rc=0", "verdict=allowed reason=\"allow-once\" — re-issuing", 0},
      {"orphan answered for the root, acts unnumbered", "root only", true,
       "sh -c '(echo hi > " + file + "; echo rc=$? > " + out + ") &'; while [ ! -s " + out + " ]; do sleep 0.05; done; cat " + out,
       "rc=0", "verdict=allowed reason=\"allow-once\" — re-issuing", 0, false},
  };
  // Filtered, the supervisor stops the tree only at the retryable calls;
  // where the filter is refused it traces every call. All must retry alike.
  for (const auto& road : runRoads()) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + road.name);
    ASSERT_TRUE(setImmutable(file, true));
    unlink(out.c_str());
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.verdict_mode = c.mode;
      b.numbered = c.numbered;
      if (c.unlock) b.before_verdict = [&] { setImmutable(file, false); };
    }
    auto r = runUnder(b.addr(), {"sh", "-c", c.script}, {{"HOME", dir.path()}}, road.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.want_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.want_log), std::string::npos) << r.err;
    if (c.mode == "prompt open") {
      EXPECT_TRUE(std::regex_search(r.err, std::regex(" until \\d\\d:\\d\\d:\\d\\d or the end of this session: an "
                                                      "approval given by then lets the next try pass\n")))
          << r.err;
    }
    std::lock_guard lock(b.mu_);
    if (c.mode != "root only") {
      EXPECT_EQ(b.verdict_pids.size(), c.verdict_requests);
    } else if (c.numbered) {
      // One wait for the refused call, on its own act: none on the root or
      // the parent (each would hold one of the user's long polls).
      ASSERT_EQ(b.verdict_pids.size(), 1u) << r.err;
      EXPECT_NE(b.verdict_pids[0], b.root_pid);
      EXPECT_TRUE(b.verdict_own_act[0]);
      EXPECT_EQ(b.unnumbered_asks, 0);
      EXPECT_EQ(r.err.find("act unnumbered"), std::string::npos);
    } else {
      EXPECT_EQ(b.unnumbered_asks, 1);
      EXPECT_NE(r.err.find("act unnumbered — waiting on its process, ancestors and root ("), std::string::npos);
      EXPECT_NE(std::find(b.verdict_pids.begin(), b.verdict_pids.end(), b.root_pid), b.verdict_pids.end());
    }
    // The refused call's thread (each process here has one) is named with
    // its own process's wait alone: the broker answers it at once when the
    // call's event was lost.
    size_t named = 0;
    for (auto [pid, tid] : b.verdict_tids) {
      if (tid != 0) named++;
      EXPECT_TRUE(tid == 0 || tid == pid) << pid << " " << tid;
      if (c.mode == "root only" && pid == b.root_pid) EXPECT_EQ(tid, 0);
    }
    // Unnumbered, the thread is named by the ask the broker refuses (409);
    // the race's own wait on its process may lose to the root's before it
    // is sent, the winner hanging the losers up.
    if (c.verdict_requests > 0 || (c.mode == "root only" && c.numbered)) EXPECT_GE(named, 1u);
    if (c.unlock) {
      EXPECT_EQ(*base::ReadFile(file), "hi\n");
      EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos);
    } else if (c.verdict_requests) {
      EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos);
      EXPECT_EQ(r.out.find("rc=0"), std::string::npos);  // the redirection failed
    }
  }
  }
  setImmutable(file, false);
}

// Refusals one after another are waited for on one kept connection, not a
// connection (and a thread) each.
TEST(Run, VerdictWaitsShareAConnection) {
  base::TempDir dir;
  std::string file = dir.Join("probe");
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0644).has_value());
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  FakeBroker b;
  {
    std::lock_guard lock(b.mu_);
    b.verdict_mode = "deny";
  }
  auto r = runUnder(b.addr(), {"sh", "-c", "for i in 1 2 3; do echo x > " + file + "; done; exit 0"});
  setImmutable(file, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard lock(b.mu_);
  ASSERT_EQ(b.verdict_ports.size(), 3u) << r.err;
  EXPECT_EQ(std::set<int>(b.verdict_ports.begin(), b.verdict_ports.end()).size(), 1u) << r.err;
}

TEST(Run, EndsWithItsRootEvenWhileAVerdictIsAwaited) {
  base::TempDir dir;
  std::string file = dir.Join("probe");
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0644).has_value());
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  FakeBroker b;
  std::atomic<bool> release{false}, asked{false}, held{false};
  {
    std::lock_guard lock(b.mu_);
    // Held until the run has ended (at most 100 s, past the run's own 60 s
    // bound): a run that waited for it could only end once it let go.
    b.before_verdict = [&] {
      asked = true;
      held = true;
      for (int i = 0; i < 1000 && !release; i++) std::this_thread::sleep_for(100ms);
      held = false;
    };
  }
  // A background child waits for a verdict that never comes; the root ends.
  auto r = runUnder(b.addr(), {"sh", "-c", "(echo x > " + file + ") & sleep 2; exit 4"});
  bool held_at_end = held;
  release = true;
  setImmutable(file, false);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  if (!asked) GTEST_SKIP() << "the background write was not attempted before the root ended";
  EXPECT_TRUE(held_at_end) << "the run waited for the verdict";
}

TEST(Run, WaitingNoticeOnlyForSlowVerdicts) {
  base::TempDir dir;
  std::string file = dir.Join("probe");
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0644).has_value());
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  // It names the refused call's file and where the approval is given.
  const std::string notice = "waits for approval of " + file + " — answer on";
  for (bool slow : {false, true}) {
    ASSERT_TRUE(setImmutable(file, true));
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.verdict_mode = "deny";
      if (slow) b.before_verdict = [] { std::this_thread::sleep_for(1500ms); };
    }
    std::string log = dir.Join("run.log");
    auto r = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", b.addr(), "--log", log, "--", "sh", "-c", "echo x > " + file},
        .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    size_t count = 0;
    for (size_t p = r->err.find(notice); p != std::string::npos; p = r->err.find(notice, p + 1)) count++;
    // A fast answer may still cross 600 ms on a loaded machine: only the slow case is strict.
    if (slow) {
      EXPECT_EQ(count, 1u) << r->err;
    }
    EXPECT_NE(base::ReadFile(log)->find("subscribing for verdict"), std::string::npos);
  }
  setImmutable(file, false);
}

// A folder made in a refused place is retried like a written file once
// approved (a build making its output folders).
TEST(Run, RefusedMkdirIsReissuedOnceApproved) {
  base::TempDir dir;
  const std::string parent = dir.Join("d"), made = dir.Join("d/x");
  ASSERT_TRUE(base::MakeDirs(parent, 0777).has_value());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
  if (!setImmutable(parent, true)) GTEST_SKIP() << "file system without the immutable flag";
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    rmdir(made.c_str());
    ASSERT_TRUE(setImmutable(parent, true));
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.verdict_mode = "allow";
      b.before_verdict = [&] { setImmutable(parent, false); };
    }
    auto r = runUnder(b.addr(), {"sh", "-c", "mkdir " + made + "; echo rc=$?"}, {{"HOME", dir.path()}}, road.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rc=0"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_directory(made)) << r.err;
    // Asked for the mkdir's process, and maybe for the root it forked from.
    std::lock_guard lock(b.mu_);
    EXPECT_GE(b.verdict_pids.size(), 1u);
  }
  setImmutable(parent, false);
}

}  // namespace
}  // namespace quorvance::supervisor
