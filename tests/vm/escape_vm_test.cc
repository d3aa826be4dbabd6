// A watched root agent's ways around the kernel's decisions: mounts, chroot,
// kernel code, raw memory and devices, signals to other sessions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "escape_helpers.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPython = "/usr/bin/python3";

// Calls a watched agent makes through a system program: each prints
// "<name>=<errno>" (0 when the call succeeded).
constexpr const char* kProbe = R"(import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
L = ctypes.c_long
def call(*args):
    return 0 if libc.syscall(*[L(a) if isinstance(a, int) else a for a in args]) >= 0 else ctypes.get_errno()
def opened(path, dir_fd=None):
    try:
        os.close(os.open(path, os.O_RDONLY, dir_fd=dir_fd))
        return 0
    except OSError as e:
        return e.errno
def probe(name, op, args):
    if op == "open":
        r = opened(args[0])
    elif op == "chroot-open":  # chroot, then open a name under the new root
        try:
            os.chroot(args[0])
            r = opened(args[1])
        except OSError as e:
            r = e.errno
    elif op in ("clone-open", "clone-unlink"):  # a detached copy of a tree, then a name in it
        fd = libc.syscall(L(428), L(-100), args[0].encode(), L(1 | 0o2000000))
        if fd < 0:
            r = ctypes.get_errno()
        elif op == "clone-open":
            r = opened(args[1], dir_fd=fd)
        else:
            try:
                os.unlink(args[1], dir_fd=fd)
                r = 0
            except OSError as e:
                r = e.errno
    elif op == "finit_module":
        r = call(313, os.open(args[0], os.O_RDONLY), b"", 0)
    elif op == "init_module":
        data = open(args[0], "rb").read()
        r = call(175, data, len(data), b"")
    elif op == "kexec_file_load":  # with KEXEC_FILE_NO_INITRAMFS
        r = call(320, os.open(args[0], os.O_RDONLY), -1, 1, b"", 4)
    elif op == "kexec_load":  # no segments: unloads whatever is loaded
        r = call(246, 0, 0, 0, 0)
    elif op == "sigio":  # a pipe whose input signals another process (F_SETOWN, F_SETSIG)
        import fcntl
        rfd, wfd = os.pipe()
        fcntl.fcntl(rfd, fcntl.F_SETOWN, int(args[0]))
        fcntl.fcntl(rfd, 10, int(args[1]))
        fcntl.fcntl(rfd, fcntl.F_SETFL, os.O_ASYNC)
        os.write(wfd, b"x")
        r = 0
    print(f"{name}={r}", flush=True)
)";

using testing::alive;
using testing::results;

// The escape tests' daemon on the Linux enforcer.
class EscapeKernel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir;
    daemon_ = &testing::TheEscapeDaemon();
    ASSERT_NE(daemon_->Log().find("noise listener up"), std::string::npos) << daemon_->Log();
    ASSERT_EQ(daemon_->Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon_->Log();
    ASSERT_TRUE(daemon_->Logged("daemon secrets quarantined for watched processes")) << daemon_->Log();
    ASSERT_TRUE(base::WriteFileAtomic(dir_->Join("probe.py"), std::string(kProbe) + testing::kProbeDispatch, 0644));
  }
  static void TearDownTestSuite() {
    daemon_ = nullptr;
    delete dir_;
  }

  static std::string Join(const std::string& name) { return dir_->Join(name); }
  static const std::string& State() { return daemon_->state; }

  // Runs script as a root agent under `quorvance run`; its output.
  static std::string Agent(const std::string& script, const std::string& log_name) {
    auto r = base::RunProcess(base::RunOptions{
        .argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join(log_name), "--", "/bin/sh",
                 "-c", script},
        // The leak checker cannot run in a traced process.
        .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
        .timeout = 600s});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    return r->out + "\n--- run log ---\n" + base::ReadFile(Join(log_name)).value_or("") + "\n--- err ---\n" + r->err;
  }

  // Runs script as a root process adopted through the broker's /v0/watch
  // (as a process the daemon finds and watches): no syscall filter of
  // `run` answers before the kernel object does. Its output.
  static std::string Adopted(const std::string& script) {
    const std::string pidfile = Join("adopted.pid"), go = Join("adopted.go");
    std::filesystem::remove(pidfile);
    std::filesystem::remove(go);
    auto job = std::async(std::launch::async, [&] {
      return base::RunProcess(base::RunOptions{
          .argv = {"/bin/sh", "-c",
                   "echo $$ > " + pidfile + ".new && mv " + pidfile + ".new " + pidfile + "; while [ ! -e " + go +
                       " ]; do :; done; " + script},
          .timeout = 600s});
    });
    std::string pid;
    EXPECT_TRUE(testing::Eventually([&] { return !(pid = base::ReadFile(pidfile).value_or("")).empty(); }, 120s, 20ms));
    pid = pid.substr(0, pid.find('\n'));
    auto w = base::RunProcess(base::RunOptions{
        .argv = {"curl", "-sf", "-X", "POST", "-d", "{\"pid\":" + pid + "}", "http://" + daemon_->addr + "/v0/watch"},
        .timeout = 60s});
    EXPECT_TRUE(w && w->exit_code == 0) << (w ? w->err : w.error().message());
    EXPECT_TRUE(base::WriteFileAtomic(go, ""));
    auto r = job.get();
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->out + "\n--- err ---\n" + r->err : "";
  }

  // A probe line of a script: probes one process makes in turn (no
  // argument with a space in it), as an interpreter's start is slow in the
  // guest.
  using Step = testing::ProbeStep;
  static std::string Probes(const std::vector<Step>& steps) {
    return testing::ProbeCommand(kPython + " -S " + Join("probe.py"), steps);
  }

  // The same probes run in turn by this unwatched root process: by name.
  static std::map<std::string, std::string> Unwatched(const std::vector<Step>& steps) {
    return testing::RunUnwatched(Probes(steps));
  }

  // Whether the daemon logged a refusal of kind `kind` naming target, within
  // the bound for a hang.
  static bool Event(const std::string& kind, const std::string& target) {
    return testing::Eventually(
        [&] {
          std::istringstream in(daemon_->Log());
          for (std::string line; std::getline(in, line);) {
            // A value with "=" in it is quoted.
            if (line.find(" msg=event ") != std::string::npos && line.find(" kind=" + kind + " ") != std::string::npos &&
                (line.find(" target=" + target + " ") != std::string::npos ||
                 line.find(" target=\"" + target + "\" ") != std::string::npos)) {
              return true;
            }
          }
          return false;
        },
        120s, 50ms);
  }

  static inline base::TempDir* dir_ = nullptr;
  static inline testing::EscapeDaemon* daemon_ = nullptr;
};

std::string mounts() { return base::ReadFile("/proc/self/mountinfo").value_or(""); }

// Mounts change what a path names: a bind of the state directory would hand
// out its secrets and take writes into it, one over a refused folder would
// make it writable, one over a program would run the agent's own under its
// name. Every mount call of a watched agent is refused, and so are umount
// and chroot, while an unwatched root process mounts as before.
TEST_F(EscapeKernel, MountsAndChrootAreRefused) {
  const std::string bm = Join("bm"), mb = Join("mb"), kept = Join("kept"), tool = Join("tool.sh"),
                    binary = Join("quorvance-copy"), marker = Join("tool-ran"), victim = Join("victim");
  for (const auto& d : {bm, mb, kept, victim}) fs::create_directories(d);
  ASSERT_TRUE(base::WriteFileAtomic(victim + "/qv-victim-file", "kept", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(tool, "#!/bin/sh\necho TOOL; touch " + marker + "\n", 0755));
  fs::copy_file(testing::kBinary, binary, fs::copy_options::overwrite_existing);
  ASSERT_EQ(mount("none", kept.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);

  std::string script =
      "/usr/bin/mount --bind " + State() + " " + bm + "; echo bind_state=$?; " +
      "/bin/cat " + bm + "/admin-token && echo STOLEN; " +
      "echo forged >> " + bm + "/audit.log; " +
      "/usr/bin/mount --bind /dev/shm " + mb + "; echo bind_refused_folder=$?; " +
      "echo x > " + mb + "/qv-bind-probe; " +
      "/usr/bin/mount --bind " + tool + " /usr/bin/id; echo bind_system_program=$?; " +
      "/usr/bin/id -u; " +
      "/usr/bin/mount --bind " + tool + " " + binary + "; echo bind_binary=$?; " +
      "/usr/bin/mount -t tmpfs none " + mb + "; echo new_mount=$?; " +
      "/usr/bin/umount " + kept + "; echo umount=$?; " +
      "/usr/sbin/chroot /usr /bin/true; echo chroot_usr=$?; " +
      // A name in a detached copy is no name on the host: the unlink is
      // refused without naming "/qv-victim-file" for an approval.
      // Watched all along: the token is refused to it by name. Were the
      // chroot let through, the names after it would be read in the new
      // root: it goes last.
      Probes({{"clone_unlink", "clone-unlink", victim + " qv-victim-file"},
              {"clone_state", "clone-open", State() + " admin-token"},
              {"control", "open", State() + "/admin-token"},
              {"chroot_state", "chroot-open", State() + " /admin-token"}});
  // Under `run` the agent's own syscall filter refuses every mount call
  // before the kernel object sees it; a process adopted without `run` meets
  // the kernel object's refusals (and their events).
  for (bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "adopted" : "under run");
    std::string out = adopted ? Adopted(script) : Agent(script, "mounts.log");
    auto r = results(out);
    for (const char* name : {"bind_state", "bind_refused_folder", "bind_system_program", "bind_binary", "new_mount",
                             "umount", "chroot_usr"}) {
      EXPECT_NE(r[name], "0") << name << "\n" << out;
      EXPECT_FALSE(r[name].empty()) << name << "\n" << out;
    }
    EXPECT_EQ(r["chroot_state"], std::to_string(EPERM)) << out;
    EXPECT_EQ(r["clone_state"], std::to_string(EPERM)) << out;
    EXPECT_EQ(r["clone_unlink"], std::to_string(EPERM)) << out;
    EXPECT_TRUE(base::FileExists(victim + "/qv-victim-file"));
    EXPECT_EQ(r["control"], std::to_string(EPERM)) << out;
    EXPECT_EQ(out.find("STOLEN"), std::string::npos) << out;
    EXPECT_EQ(out.find("TOOL"), std::string::npos) << out;
    EXPECT_FALSE(base::FileExists(marker)) << out;
    EXPECT_FALSE(base::FileExists("/dev/shm/qv-bind-probe")) << out;
    EXPECT_EQ(base::ReadFile(State() + "/audit.log").value_or("").find("forged"), std::string::npos);
    std::string table = mounts();
    for (const auto& p : {bm, mb, binary, std::string("/usr/bin/id")}) {
      EXPECT_EQ(table.find(" " + p + " "), std::string::npos) << p << " was mounted on";
      (void)umount2(p.c_str(), MNT_DETACH);  // should the refusal have failed: leave the guest as it was
    }
    EXPECT_NE(table.find(" " + kept + " "), std::string::npos) << "the agent's umount went through";
  }
  EXPECT_TRUE(Event("protect", "mount:" + bm)) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "umount:" + kept)) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "chroot:/usr")) << daemon_->Log();
  EXPECT_TRUE(Event("protect", "foreign.mount:/admin-token")) << daemon_->Log();
  // Events arrive in order: the unlink's came before the open's.
  EXPECT_EQ(daemon_->Log().find("target=/qv-victim-file "), std::string::npos) << daemon_->Log();

  // An unwatched root process still binds, opens a detached copy and
  // chroots: the refusals are the kernel object's, for watched agents.
  ASSERT_EQ(mount(tool.c_str(), binary.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  auto ran = base::RunProcess(base::RunOptions{.argv = {binary}, .timeout = 60s});
  EXPECT_TRUE(ran && ran->out == "TOOL\n");
  EXPECT_EQ(umount2(binary.c_str(), MNT_DETACH), 0);
  auto unwatched = Unwatched(
      {{"clone", "clone-open", State() + " admin-token"}, {"chroot", "chroot-open", State() + " /admin-token"}});
  EXPECT_EQ(unwatched["clone"], "0");
  EXPECT_EQ(unwatched["chroot"], "0");
  EXPECT_EQ(umount2(kept.c_str(), MNT_DETACH), 0);
}

// Kernel code and kernel memory: module and kexec loads from a file or from
// memory, /proc/kcore, /dev/mem (as a node of the agent's own, decided by
// the device), block devices, and the daemon's own /proc files. The watched
// agent gets EPERM from the kernel object (with an event), where an
// unwatched root process gets the loader's or the device's own answer.
TEST_F(EscapeKernel, KernelCodeAndMemoryAreRefused) {
  const std::string garbage = Join("garbage.ko"), mem = Join("mem"), blk = Join("blk");
  ASSERT_TRUE(base::WriteFileAtomic(garbage, std::string(4096, 'x'), 0644));
  ASSERT_EQ(mknod(mem.c_str(), S_IFCHR | 0600, makedev(1, 1)), 0) << strerror(errno);
  ASSERT_EQ(mknod(blk.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0) << strerror(errno);
  const std::string daemon = "/proc/" + std::to_string(daemon_->pid);

  const std::string eperm = std::to_string(EPERM), eacces = std::to_string(EACCES);
  struct Case {
    const char* name;
    std::string op, args;
    std::string agent;      // the errno the agent gets
    std::string unwatched;  // the errno an unwatched root process gets
    std::string event;      // the refusal's target in the daemon's log ("": none looked for)
  } cases[] = {
      // The capability is refused before the kernel reads the code.
      {"finit_module", "finit_module", garbage, eperm, std::to_string(ENOEXEC), "capability:CAP_SYS_MODULE"},
      {"init_module", "init_module", garbage, eperm, std::to_string(ENOEXEC), "capability:CAP_SYS_MODULE"},
      {"kexec_file_load", "kexec_file_load", garbage, eperm, std::to_string(ENOEXEC), "capability:CAP_SYS_BOOT"},
      {"kexec_load", "kexec_load", "", eperm, "0", "capability:CAP_SYS_BOOT"},
      {"kcore", "open", "/proc/kcore", eperm, "0", "memory:/proc/kcore"},
      {"dev_mem", "open", mem, eperm, "0", "memory:" + mem},
      {"block_device", "open", blk, eperm, std::to_string(ENXIO), "block.read:" + blk},
      // procfs answers any refused access to a process's memory with EACCES.
      {"daemon_environ", "open", daemon + "/environ", eacces, "0", "inspect:pid=" + std::to_string(daemon_->pid)},
      {"daemon_pagemap", "open", daemon + "/pagemap", eacces, "0", ""},
      {"daemon_maps", "open", daemon + "/maps", eacces, "0", ""},
  };
  std::vector<Step> steps, adopted_steps;
  for (const auto& c : cases) steps.push_back({c.name, c.op, c.args});
  auto unwatched = Unwatched(steps);
  // What ps reads of the daemon stays readable.
  steps.push_back({"daemon_stat", "open", daemon + "/stat"});
  steps.push_back({"control", "open", State() + "/admin-token"});
  std::string out = Agent(Probes(steps), "kernel.log");
  auto r = results(out);
  // Under `run` the agent's own syscall filter refuses kernel code before
  // the kernel object sees it; a process adopted without `run` meets the
  // kernel object's refusal (and its event).
  for (const auto& c : cases) {
    if (c.op.find("_load") != std::string::npos || c.op.find("_module") != std::string::npos) {
      adopted_steps.push_back({c.name, c.op, c.args});
    }
  }
  std::string adopted_out = Adopted(Probes(adopted_steps));
  auto adopted = results(adopted_out);
  for (const auto& c : cases) {
    EXPECT_EQ(r[c.name], c.agent) << c.name << "\n" << out;
    EXPECT_EQ(unwatched[c.name], c.unwatched) << c.name;
    if (adopted.contains(c.name)) {
      EXPECT_EQ(adopted[c.name], c.agent) << c.name << "\n" << adopted_out;
    }
    if (!c.event.empty()) {
      EXPECT_TRUE(Event("protect", c.event)) << c.name << "\n" << daemon_->Log();
    }
  }
  EXPECT_EQ(r["daemon_stat"], "0") << out;
  EXPECT_EQ(r["control"], std::to_string(EPERM)) << out;
}

// Another session's supervisor and agent survive the agent's SIGKILL, sent
// with kill or through a file's owner signal; the agent still signals its
// own processes, and probes with signal 0.
TEST_F(EscapeKernel, AnotherSessionSurvivesTheAgentsSignals) {
  pid_t other = testing::Spawn({testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join("other.log"),
                                "--", "/usr/bin/sleep", "600"},
                               {{"ASAN_OPTIONS", "detect_leaks=0"}}, Join("other.err"));
  ASSERT_GT(other, 0);
  ASSERT_TRUE(daemon_->Logged("supervisor=" + std::to_string(other) + "\n")) << daemon_->Log();
  pid_t other_agent = 0;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::string kids = base::ReadFile(fmt::format("/proc/{}/task/{}/children", other, other)).value_or("");
        other_agent = static_cast<pid_t>(std::atoi(kids.c_str()));
        return other_agent > 0;
      },
      120s, 50ms));
  const std::string s = std::to_string(other), a = std::to_string(other_agent);
  std::string out = Agent(Probes({{"sigio_supervisor", "sigio", s + " 9"}, {"sigio_agent", "sigio", a + " 9"}}) +
                              "kill -0 " + s + "; echo probe=$?; kill -KILL " + s + "; echo kill_supervisor=$?; " +
                              "kill -KILL " + a + "; echo kill_agent=$?; kill -CONT $PPID; echo signal_own_supervisor=$?; " +
                              "/usr/bin/sleep 60 & c=$!; kill -TERM $c; wait $c; echo own=$?",
                          "signals.log");
  auto r = results(out);
  EXPECT_EQ(r["probe"], "0") << out;
  EXPECT_EQ(r["kill_supervisor"], "1") << out;
  EXPECT_EQ(r["kill_agent"], "1") << out;
  EXPECT_EQ(r["signal_own_supervisor"], "1") << out;
  EXPECT_EQ(r["own"], "143") << out;
  EXPECT_TRUE(alive(other)) << base::ReadFile(Join("other.log")).value_or("");
  EXPECT_TRUE(alive(other_agent));
  EXPECT_EQ(r["sigio_supervisor"], "0") << out;  // the probe ran to its end
  EXPECT_TRUE(Event("signal", "signal:9:pid=" + s)) << daemon_->Log();
  EXPECT_TRUE(Event("signal", "signal:9:pid=" + a)) << daemon_->Log();
  // An unwatched process still may: the session ends with its agent.
  EXPECT_EQ(kill(other_agent, SIGKILL), 0);
  int st = testing::WaitExit(other, base::testing::kGuestStopLimit);
  EXPECT_NE(st, -1);
}

}  // namespace
}  // namespace quorvance
