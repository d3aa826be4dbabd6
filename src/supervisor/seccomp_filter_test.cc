// The ways out of supervision, and the stops the filter spares.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "supervisor/run_testing.h"

namespace quorvance::supervisor {
namespace {

// The ways out of supervision, each tried on every road: filtered as root
// and as an unprivileged user, and traced call by call.
TEST(Run, EscapesAreClosed) {
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string t = tool(dir, "untrusted-tool");
  std::string marker = dir.Join("agent-ran");
  std::string loader = "/lib64/ld-linux-x86-64.so.2";
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    bool broker_down;
    int exit_code;
    std::vector<std::string> want_out, want_err;
    std::vector<std::string> asked;  // what the exec gate asks the broker
  } cases[] = {
      {"untraced child", {probe, "untraced", t}, false, 0, {"refused errno=1\n"}, {}, {}},
      {"clone3", {probe, "clone3"}, false, 0, {"refused errno=38\n"}, {}, {}},
      {"execveat", {"sh", "-c", probe + " execveat " + t + "; echo status=$?"}, false, 0, {"status=137"}, {}, {t}},
      {"32-bit execve", {probe, "int80", t}, false, 0, {"refused errno=38\n"}, {}, {}},
      // Root agents too: unloading a module has no kernel hook to decide it.
      {"kernel code",
       {probe, "kernel-code"},
       false,
       0,
       {"init_module refused errno=1\n", "finit_module refused errno=1\n", "delete_module refused errno=1\n",
        "kexec_load refused errno=1\n", "kexec_file_load refused errno=1\n"},
       {},
       {}},
      // Beside the no-op enforcer the exec gate reads names a mount or a
      // namespace would change; nothing may push input into the operator's
      // terminal. Other unshare flags and terminal requests still pass.
      {"namespaces, mounts and terminal input",
       {probe, "confined"},
       false,
       0,
       {"unshare(CLONE_NEWUSER) refused errno=1\n", "unshare(CLONE_NEWNS) refused errno=1\n",
        "clone(CLONE_NEWUSER) refused errno=1\n", "clone(CLONE_NEWNS) refused errno=1\n", "setns refused errno=1\n",
        "mount refused errno=1\n", "umount2 refused errno=1\n", "pivot_root refused errno=1\n",
        "chroot refused errno=1\n", "open_tree refused errno=1\n", "move_mount refused errno=1\n",
        "fsopen refused errno=1\n", "fsconfig refused errno=1\n", "fsmount refused errno=1\n",
        "fspick refused errno=1\n", "mount_setattr refused errno=1\n", "ioctl(TIOCSTI) refused errno=1\n",
        "ioctl(TIOCLINUX) refused errno=1\n", "unshare(CLONE_FILES) returned 0\n",
        "ioctl(TIOCGWINSZ) refused errno=25\n"},
       {},
       {}},
      // Nor may it change the host's name, clock, power, terminal, swap or
      // accounting, or reach another process's memory, descriptors or
      // tracing: beside the no-op enforcer that process is `run` itself.
      // A read of the clock's discipline is refused with them. Nor may it
      // watch or hold every process's file opens, or take another user's
      // persistent keyring (root keeps the capability to); its own it takes.
      {"the host's state and other processes",
       {probe, "host"},
       false,
       0,
       {"sethostname refused errno=1\n", "setdomainname refused errno=1\n", "settimeofday refused errno=1\n",
        "clock_settime refused errno=1\n", "clock_adjtime refused errno=1\n", "adjtimex refused errno=1\n",
        "reboot refused errno=1\n", "vhangup refused errno=1\n", "swapon refused errno=1\n",
        "swapoff refused errno=1\n", "acct refused errno=1\n", "process_vm_readv refused errno=1\n",
        "process_vm_writev refused errno=1\n", "pidfd_getfd refused errno=1\n",
        "ptrace(PTRACE_ATTACH) refused errno=1\n", "ptrace(PTRACE_SEIZE) refused errno=1\n",
        "fanotify_init refused errno=1\n", "keyctl(KEYCTL_GET_PERSISTENT, another uid) refused errno=1\n",
        "keyctl(KEYCTL_GET_PERSISTENT, own uid) returned 0\n"},
       {},
       {}},
      // The C library's threads: clone3 refused, clone without new
      // namespaces taken.
      {"threads", {probe, "threads"}, false, 0, {"threads joined 4 sum=10\n"}, {}, {}},
      // The loader is judged by the program it loads, never by itself.
      {"dynamic loader", {"sh", "-c", loader + " " + t + "; echo status=$?"}, false, 0, {"status=137"}, {}, {t}},
      {"broker down", {"sh", "-c", "touch " + marker}, true, 1, {},
       {"quorvance run: cannot register with the broker at 127.0.0.1:1: "}, {}},
  };
  // A kernel built without the 32-bit table kills the caller by itself.
  auto bare = base::RunProcess(base::RunOptions{.argv = {probe, "int80", "/bin/true"}});
  bool int80Works = bare && bare->exit_code == 0;
  for (const auto& road : runRoads()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + road.name);
      if (c.name == "dynamic loader" && !base::FileExists(loader)) continue;
      if (c.name == "32-bit execve" && !int80Works) continue;
      unlink(marker.c_str());
      FakeBroker b;
      {
        std::lock_guard lock(b.mu_);
        b.trust.push_back(probe);
      }
      auto r = runUnder(c.broker_down ? "127.0.0.1:1" : b.addr(), c.cmd, {}, road.prefix);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
      for (const auto& w : c.want_out) EXPECT_NE(r.out.find(w), std::string::npos) << r.out << r.err;
      for (const auto& w : c.want_err) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("ran status"), std::string::npos) << r.out;
      EXPECT_FALSE(base::FileExists(marker)) << "the agent ran without a registration";
      std::lock_guard lock(b.mu_);
      EXPECT_EQ(b.asked, c.asked);
    }
  }
}

// An agent (root or not) cannot take its `run` over: it attaches to none of
// its threads and reads none of its memory, so the quarantined program it
// then runs is refused. An unprivileged agent cannot read its `run`'s
// environment in /proc either: `run` is not dumpable.
TEST(Run, AgentCannotTakeOverItsRun) {
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string q = tool(dir, "quarantined-tool");
  const std::string script = probe + " seize-run; echo seized=$?; " + q +
                             "; echo ran=$?; "
                             "cat /proc/$PPID/environ >/dev/null 2>&1 && echo ENVIRON_READ; true";
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.trust.push_back(probe);
      b.quarantine.push_back(q);
    }
    auto r = runUnder(b.addr(), {"sh", "-c", script}, {}, road.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("attach refused errno=1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("attached to"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read memory refused errno=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("seized=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ran=137\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("==> DENIED: " + q), std::string::npos) << r.err;
    if (road.name != "as root") EXPECT_EQ(r.out.find("ENVIRON_READ"), std::string::npos) << r.out;
  }
}

// The namespace, mount, tracing and keyring calls the tree may not make are
// named, once per call, on the terminal and in the wrapper log; a tracer
// is told why it fails and where to read more.
TEST(Run, RefusedCallsAreNamedOnce) {
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  const std::string tail = " refused (pid ";
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    std::vector<std::string> named;  // each named once
    std::string why;
  } cases[] = {
      {"unshare -Ur", {"unshare", "-Ur", "true"}, {"unshare"},
       "): agents under quorvance run may not make new user or mount namespaces\n"},
      {"the calls of the probe",
       {probe, "confined"},
       {"unshare", "clone", "setns", "mount", "umount2", "pivot_root", "chroot", "open_tree", "move_mount", "fsopen",
        "fsconfig", "fsmount", "fspick", "mount_setattr"},
       "): agents under quorvance run may not mount, unmount or change mounts\n"},
      {"a debugger's child asking twice to be traced",
       {"sh", "-c", probe + " traceme; " + probe + " traceme"},
       {"ptrace"},
       "): agents under quorvance run may not trace processes: run traces their whole tree itself, so strace and "
       "gdb fail inside it (README: \"Tracing tools\")\n"},
      {"strace", {"strace", "-o", "/dev/null", "true"}, {"ptrace"}, "so strace and gdb fail inside it"},
      {"attaching, fanotify and another user's keyring",
       {probe, "host"},
       {"ptrace", "fanotify_init", "keyctl"},
       "): agents under quorvance run may not reach another user's persistent keyring\n"},
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  const bool have_strace = base::FileExists("/usr/bin/strace");
  for (const auto& road : runRoads()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " " + road.name);
      if (c.name == "strace" && !have_strace) continue;
      base::TempDir dir;
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      const std::string log = dir.Join("run.log");
      FakeBroker b;
      {
        std::lock_guard lock(b.mu_);
        b.trust.push_back(probe);
      }
      std::vector<std::string> argv = road.prefix;
      argv.insert(argv.end(), {kBinary, "run", "--broker-addr", b.addr(), "--log", log, "--"});
      argv.insert(argv.end(), c.cmd.begin(), c.cmd.end());
      auto r = base::RunProcess(base::RunOptions{.argv = argv, .timeout = 60s});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const std::string logged = base::ReadFile(log).value_or("");
      for (const auto& call : c.named) {
        const std::string line = "quorvance run: " + call + tail;
        EXPECT_EQ(count(r->err, line), 1u) << call << "\n" << r->err;
        EXPECT_EQ(count(logged, line), 1u) << call << "\n" << logged;
      }
      EXPECT_NE(r->err.find(c.why), std::string::npos) << r->err;
      EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
    }
  }
}

// What the kernel object would have refused a root agent with an event
// (fanotify, another user's persistent keyring) the filter refuses first,
// on every road: `run` records it with the broker instead, once per process
// and call, under the kernel's name for it.
TEST(Run, FilterRefusalsAreRecordedOncePerProcess) {
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.trust.push_back(probe);
    }
    auto r = runUnder(b.addr(), {"sh", "-c", probe + " host; " + probe + " host"}, {}, road.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not in the daemon's audit log"), std::string::npos) << r.err;
    std::lock_guard lock(b.mu_);
    std::set<int> tree;
    for (const auto& w : b.watched) tree.insert(w["pid"].get<int>());
    std::map<std::string, std::multiset<int>> recorded;  // target -> pids
    for (const auto& j : b.refused) {
      EXPECT_EQ(j["scope"], "protect") << j.dump();
      EXPECT_EQ(j["reason"], "run-filter") << j.dump();
      EXPECT_TRUE(tree.contains(j["pid"].get<int>())) << j.dump();
      recorded[j["target"].get<std::string>()].insert(j["pid"].get<int>());
    }
    ASSERT_EQ(recorded.size(), 2u) << r.err;
    for (const auto& target : {"capability:CAP_SETUID:keyctl", "capability:CAP_SYS_ADMIN:fanotify_init"}) {
      const auto& pids = recorded[target];
      EXPECT_EQ(pids.size(), 2u) << target;  // one for each probe
      for (int pid : pids) EXPECT_EQ(pids.count(pid), 1u) << target << " " << pid;
    }
  }
}

TEST(Run, ReadOnlyOpensCostNoStop) {
  auto stops = [](const std::string& script, const std::vector<std::string>& prefix) -> long {
    FakeBroker b;
    auto r = runUnder(b.addr(), {"sh", "-c", script}, {}, prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto at = r.err.find(" system call stops");
    auto from = r.err.rfind(' ', at - 1);
    if (at == std::string::npos || from == std::string::npos) return -1;
    return std::stol(r.err.substr(from + 1, at - from - 1));
  };
  const std::string loop = "i=0; while [ $i -lt 1000 ]; do OPEN i=$((i+1)); done";
  auto with = [&](const std::string& open) {
    std::string s = loop;
    s.replace(s.find("OPEN"), 4, open);
    return s;
  };
  for (const auto& road : runRoads()) {
    SCOPED_TRACE(road.name);
    long none = stops(with(":;"), road.prefix);
    long reads = stops(with(": </etc/hostname;"), road.prefix);
    long writes = stops(with(": >>/dev/null;"), road.prefix);
    ASSERT_GE(none, 0);
    // Filtered, a read-only open never stops the tree, a write open always
    // does; traced call by call, both stop.
    if (road.filtered) {
      EXPECT_EQ(reads, none);
    } else {
      EXPECT_GE(reads, none + 1000);
    }
    EXPECT_GE(writes, none + 1000);
  }
}

// An unprivileged run has the filter too, bought with no_new_privs: a
// setuid program inside it gains nothing. Root's run keeps its exec
// semantics.
TEST(Run, UnprivilegedRunIsFilteredAndGainsNoPrivilege) {
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // A setuid-root program that says whom it runs as.
  std::string id = dir.Join("suid-id");
  ASSERT_TRUE(base::WriteFileAtomic(id, *base::ReadFile("/usr/bin/id"), 0755).has_value());
  ASSERT_EQ(chown(id.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(id.c_str(), 04755), 0);
  const std::vector<std::string> nobody = runRoads()[1].prefix;
  std::vector<std::string> bare = nobody;
  bare.push_back(id);
  auto control = base::RunProcess(base::RunOptions{.argv = bare});
  ASSERT_TRUE(control.has_value());
  bool suid_honoured = control->out.find("euid=0(") != std::string::npos;

  const std::string script = "grep -E '^(NoNewPrivs|Seccomp):' /proc/$$/status; exec " + id;
  struct Case {
    std::string name;
    std::vector<std::string> prefix;
    std::string no_new_privs, uid;
  } cases[] = {
      {"as root", {}, "NoNewPrivs:\t0\n", "uid=0("},
      {"as nobody", nobody, "NoNewPrivs:\t1\n", "uid=65534("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.approve.insert(id);
    }
    auto r = runUnder(b.addr(), {"sh", "-c", script}, {}, c.prefix);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.no_new_privs), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Seccomp:\t2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.uid), std::string::npos) << r.out;
    // The setuid bit lifts no one inside the run.
    EXPECT_EQ(r.out.find("euid="), std::string::npos) << r.out;
  }
  if (!suid_honoured) GTEST_SKIP() << "setuid programs gain nothing on this file system: " << control->out;
}

}  // namespace
}  // namespace quorvance::supervisor
