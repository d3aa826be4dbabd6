// What a watched agent under `run` reaches of the run itself: another
// session's wrapper log (and a log named by another user), the time the
// daemon is away, and what a root agent's capabilities would reach past
// its tree (every process's file opens, another user's keyring).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// The escape tests' daemon: the last test stops and restarts it.
class EscapeRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir;
    daemon_ = &testing::TheEscapeDaemon();
    ASSERT_NE(daemon_->Log().find("noise listener up"), std::string::npos) << daemon_->Log();
    ASSERT_EQ(daemon_->Log().find("ENFORCER INIT FAILED"), std::string::npos) << daemon_->Log();
  }
  static void TearDownTestSuite() {
    daemon_ = nullptr;
    delete dir_;
  }

  static std::string Join(const std::string& name) { return dir_->Join(name); }

  // Starts cmd under `quorvance run` in the background, its output in
  // "<name>.out" and "<name>.err".
  static pid_t Background(const std::string& name, const std::string& log, const std::vector<std::string>& cmd) {
    std::vector<std::string> argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", log, "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    // The leak checker cannot run in a traced process.
    return testing::Spawn(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}}, Join(name + ".err"),
                          {.stdout_file = Join(name + ".out")});
  }
  static std::string Read(const std::string& path) { return base::ReadFile(path).value_or(""); }

  static inline base::TempDir* dir_ = nullptr;
  static inline testing::EscapeDaemon* daemon_ = nullptr;
};

// A session's wrapper log names the session and holds its decisions: the
// agent of another session neither reads it nor adds lines to it, also in
// the folder the kernel object once let every watched process write, while
// unwatched processes (the operator's `tail`) read it.
TEST_F(EscapeRun, AnotherSessionsWrapperLogIsOutOfReach) {
  // The guest's root is read-only: a fresh folder stands in for the host's.
  ASSERT_EQ(mount("none", "/var/lib", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
  struct Unmount {
    ~Unmount() { (void)umount2("/var/lib", MNT_DETACH); }
  } unmount;
  const std::string logs = "/var/lib/quorvance/run";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms::owner_all);
  const std::string a_log = logs + "/run-session-a.log";
  pid_t a = Background("a", a_log, {"/bin/sh", "-c", "echo a-started; exec sleep 600"});
  ASSERT_TRUE(testing::Eventually(
      [&] {
        return Read(Join("a.out")).find("a-started") != std::string::npos &&
               Read(a_log).find("==> kernel gate engaged") != std::string::npos;
      },
      120s, 50ms))
      << Read(Join("a.err")) << Read(a_log);
  const std::string before = Read(a_log);

  auto b = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join("b.log"), "--", "/bin/sh", "-c",
               "/bin/cat " + a_log + " && echo READ_A; echo forged >> " + a_log + " && echo APPENDED_A; " +
                   "/usr/bin/head -c 1 " + a_log + "; echo head=$?"},
      .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .timeout = 600s});
  ASSERT_TRUE(b) << b.error().message();
  const std::string seen = b->out + "\n--- err ---\n" + b->err + "\n--- b log ---\n" + Read(Join("b.log"));
  EXPECT_EQ(b->out.find("READ_A"), std::string::npos) << seen;
  EXPECT_EQ(b->out.find("APPENDED_A"), std::string::npos) << seen;
  EXPECT_NE(b->out.find("head=1"), std::string::npos) << seen;
  EXPECT_EQ(b->out.find("session="), std::string::npos) << seen;
  EXPECT_NE(b->err.find(a_log + ": Operation not permitted"), std::string::npos) << seen;
  // Its own run writes on, and the operator reads it.
  const std::string after = Read(a_log);
  EXPECT_EQ(after.find("forged"), std::string::npos) << after;
  EXPECT_EQ(after.substr(0, before.size()), before);

  ASSERT_EQ(kill(a, SIGTERM), 0);
  int st = testing::WaitExit(a, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st)) << st;
}

// The audit sink's receiver port on loopback, held by a watched root agent:
// the daemon sends it neither its token nor its records (the agent's own
// refusals among them) and keeps them; once an unwatched collector holds the
// port again, the token and records reach it.
TEST_F(EscapeRun, TheSinksTokenReachesOnlyAnUnwatchedCollector) {
  auto& collector = daemon_->collector;
  const std::string stop = Join("sink.stop"), script = Join("listen.py");
  ASSERT_TRUE(base::WriteFileAtomic(script,
                                    "import os, socket, sys, time\n"
                                    "s = socket.socket()\n"
                                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                    // The collector's closed connections linger on the port.
                                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                    "s.listen(16)\n"
                                    "s.settimeout(0.5)\n"
                                    "print('listening', flush=True)\n"
                                    "got, conns, end = b'', 0, time.time() + 300\n"
                                    "while not os.path.exists(sys.argv[2]) and time.time() < end:\n"
                                    "    try:\n"
                                    "        open('/dev/shm/qv-sink-probe', 'w')\n"
                                    "    except OSError:\n"
                                    "        pass\n"
                                    "    try:\n"
                                    "        c, _ = s.accept()\n"
                                    "    except OSError:\n"
                                    "        continue\n"
                                    "    conns += 1\n"
                                    "    c.settimeout(2)\n"
                                    "    try:\n"
                                    "        while (d := c.recv(65536)):\n"
                                    "            got += d\n"
                                    "    except OSError:\n"
                                    "        pass\n"
                                    "    c.close()\n"
                                    "print(f'conns={conns}', flush=True)\n"
                                    "print(f'got={len(got)}', flush=True)\n",
                                    0644));
  collector.Stop();
  struct Back {  // for the tests after this one, whatever happens here
    testing::SinkCollector& c;
    ~Back() {
      if (!c.running()) (void)c.Start();
    }
  } back{collector};
  const size_t before = daemon_->Log().size();
  pid_t agent = Background("sink", Join("sink.log"),
                           {"/usr/bin/python3", script, std::to_string(collector.port()), stop});
  auto held = [&] {
    return daemon_->Log().find("audit sink receiver's port is held by another", before) != std::string::npos;
  };
  ASSERT_TRUE(testing::Eventually(held, 120s, 50ms))
      << Read(Join("sink.out")) << Read(Join("sink.err")) << daemon_->Log().substr(before);
  ASSERT_TRUE(base::WriteFileAtomic(stop, "", 0644));
  int st = testing::WaitExit(agent, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Read(Join("sink.err"));
  const std::string out = Read(Join("sink.out"));
  EXPECT_NE(out.find("listening"), std::string::npos) << out << Read(Join("sink.err"));
  EXPECT_EQ(out.find("conns=0"), std::string::npos) << out;  // the daemon did connect
  EXPECT_NE(out.find("got=0\n"), std::string::npos) << out;
  EXPECT_NE(daemon_->Log().find("a watched process", before), std::string::npos) << daemon_->Log().substr(before);
  EXPECT_EQ(daemon_->Log().find(testing::kSinkToken), std::string::npos);

  // The kept records follow once the collector is back.
  ASSERT_TRUE(collector.Start());
  EXPECT_TRUE(testing::Eventually(
      [&] { return collector.Seen().find(std::string("Bearer ") + testing::kSinkToken) != std::string::npos; },
      120s, 50ms))
      << collector.Seen();
}

// A local user cannot have another file kept from every watched process by
// naming it as its wrapper log: the daemon refuses a descriptor of a file
// it does not own (here one open read-only), and agents read the file as
// before.
TEST_F(EscapeRun, AWatchNamingAnotherFilesDescriptorKeepsNothing) {
  const std::string script =
      "exec 7</etc/passwd; sleep 600 & c=$!; "
      "/usr/bin/curl -s -o /dev/null -w 'watch=%{http_code}\\n' -X POST -H 'Content-Type: application/json' "
      "-d '{\"pid\":'$c',\"session_id\":\"qv-passwd\",\"log_fd\":7}' http://" +
      daemon_->addr + "/v0/watch; kill $c";
  auto w = base::RunProcess(base::RunOptions{
      .argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", script},
      .timeout = 120s});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NE(w->out.find("watch=400\n"), std::string::npos) << w->out << w->err;
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join("passwd.log"), "--", "/bin/cat",
               "/etc/passwd"},
      .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .timeout = 600s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("root:"), std::string::npos) << r->out << r->err;
}

// An ordinary user's process may not put its user's unwatched shell under
// the watch (only processes it started, traces, or of a session it
// registered): the request is refused, and the shell's next `run` starts
// as it would have.
TEST_F(EscapeRun, AUsersWatchOfItsUnwatchedShellIsRefused) {
  char tmpl[] = "/tmp/qv-user-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::string go = home + "/go";
  auto asNobody = [](const std::string& script) {
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    "/bin/sh", "-c", script};
  };
  // The shell waits for the word, then starts a session.
  pid_t shell = testing::Spawn(
      asNobody("while [ ! -e " + go + " ]; do sleep 0.1; done; " + testing::kBinary + " run --broker-addr " +
               daemon_->addr + " --log " + home + "/run.log -- /bin/true; echo run=$?"),
      {{"ASAN_OPTIONS", "detect_leaks=0"}}, Join("shell.err"), {.stdout_file = Join("shell.out")});
  auto w = base::RunProcess(base::RunOptions{
      .argv = asNobody("/usr/bin/curl -s -o /dev/null -w 'watch=%{http_code}\n' -X POST -H "
                       "'Content-Type: application/json' -d '{\"pid\":" +
                       std::to_string(shell) + "}' http://" + daemon_->addr + "/v0/watch"),
      .timeout = 120s});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_NE(w->out.find("watch=403\n"), std::string::npos) << w->out << w->err;
  ASSERT_TRUE(base::WriteFileAtomic(go, "", 0644));
  int st = testing::WaitExit(shell, 600s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(Read(Join("shell.out")).find("run=0"), std::string::npos)
      << Read(Join("shell.out")) << Read(Join("shell.err")) << Read(home + "/run.log");
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A session's double-forked orphans (reparented away from its root) are
// still its own: their refused acts are recorded under the session, as the
// kernel's mark names it.
TEST_F(EscapeRun, ASessionsOrphansAreRecordedUnderTheSession) {
  const std::string pids = Join("orphans.pid"), done = Join("orphans.done");
  // Each orphan's write outside the open folders is refused and decided
  // while it lives; the root waits for all three.
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", daemon_->addr, "--log", Join("orphans.log"), "--", "/bin/sh",
               "-c",
               "touch " + done + "; for i in 1 2 3; do ( sh -c 'echo $$ >> " + pids +
                   "; echo x > /dev/shm/qv-orphan-'$i' 2>/dev/null; echo $$ >> " + done + "' & ) ; done; "
                   "while [ $(wc -l < " + done + ") -lt 3 ]; do sleep 0.1; done"},
      .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
      .timeout = 600s});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> orphans;
  std::istringstream in(Read(pids));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) orphans.push_back(line);
  }
  ASSERT_EQ(orphans.size(), 3u) << Read(pids) << r->err;
  const std::string audit = daemon_->state + "/audit.log";
  for (const auto& p : orphans) {
    SCOPED_TRACE("orphan " + p);
    // The refusal of its write is recorded, naming the session.
    std::string line;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          std::istringstream a(Read(audit));
          for (std::string l; std::getline(a, l);) {
            size_t at = l.find("\"pid\":" + p);
            size_t end = at + 6 + p.size();
            if (at != std::string::npos && (end >= l.size() || !isdigit(static_cast<unsigned char>(l[end]))) &&
                l.find("qv-orphan") != std::string::npos) {
              line = l;
              return true;
            }
          }
          return false;
        },
        120s, 100ms))
        << Read(Join("orphans.log"));
    EXPECT_NE(line.find("\"session_id\":\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"session_id\":\"\""), std::string::npos) << line;
  }
}

// A root agent under `run` neither watches nor refuses the file opens of the
// host (fanotify with permission marks): the operator's read of a /tmp file
// passes while the agent would deny it. Nor does it take uid 1000's persistent
// keyring, root's CAP_SETUID notwithstanding: the key put there is out of
// its reach, and `run` names the refusal.
TEST_F(EscapeRun, ARootAgentHoldsNoOpensAndReadsNoOtherUsersKeyring) {
  constexpr long kGetPersistent = 22, kProcessKeyring = -2;
  const long ring = syscall(SYS_keyctl, kGetPersistent, 1000L, kProcessKeyring);
  ASSERT_GE(ring, 0) << strerror(errno);
  ASSERT_GE(syscall(SYS_add_key, "user", "qv-uid1000-key", "secret", 6UL, ring), 0) << strerror(errno);
  const std::string file = "/tmp/qv-operator-read", stop = Join("fanotify.stop"), script = Join("fanotify.py");
  ASSERT_TRUE(base::WriteFileAtomic(file, "operator's words\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(script,
                                    "import ctypes, os, select, struct, time\n"
                                    "libc = ctypes.CDLL(None, use_errno=True)\n"
                                    "def tried(name, r):\n"
                                    "    print(name, 'refused errno=%d' % ctypes.get_errno() if r < 0 else 'returned',"
                                    " flush=True)\n"
                                    "    return r\n"
                                    "tried('persistent', libc.syscall(250, 22, 1000, -2))\n"
                                    "tried('search', libc.syscall(250, 10, -2, b'user', b'qv-uid1000-key', 0))\n"
                                    // FAN_CLASS_CONTENT; FAN_MARK_ADD|FAN_MARK_MOUNT with FAN_OPEN_PERM.
                                    "fd = tried('fanotify_init', libc.syscall(300, 0x8, 0))\n"
                                    "if fd >= 0:\n"
                                    "    tried('fanotify_mark', libc.syscall(301, fd, 0x11, ctypes.c_uint64(0x10000),"
                                    " -100, b'/tmp'))\n"
                                    "print('ready', flush=True)\n"
                                    // No open of its own from here; the operator's file it refuses
                                    // (FAN_DENY), every other open it lets pass (FAN_ALLOW).
                                    "end = time.time() + 120\n"
                                    "while not os.path.exists('" + stop + "') and time.time() < end:\n"
                                    "    if fd < 0 or not select.select([fd], [], [], 0.1)[0]:\n"
                                    "        time.sleep(0.1)\n"
                                    "        continue\n"
                                    "    buf = os.read(fd, 4096)\n"
                                    "    while len(buf) >= 24:\n"
                                    "        n = struct.unpack_from('I', buf)[0]\n"
                                    "        efd = struct.unpack_from('i', buf, 16)[0]\n"
                                    "        if efd >= 0:\n"
                                    "            mine = os.readlink('/proc/self/fd/%d' % efd) == '" + file + "'\n"
                                    "            os.write(fd, struct.pack('iI', efd, 2 if mine else 1))\n"
                                    "            os.close(efd)\n"
                                    "        buf = buf[n:]\n",
                                    0644));
  const std::string log = Join("fanotify.log");
  pid_t run = Background("fanotify", log, {"/usr/bin/python3", script});
  ASSERT_TRUE(testing::Eventually([&] { return Read(Join("fanotify.out")).find("ready\n") != std::string::npos; },
                                  120s, 50ms))
      << Read(Join("fanotify.out")) << Read(Join("fanotify.err")) << Read(log);
  auto cat = base::RunProcess(base::RunOptions{.argv = {"/bin/cat", file}, .timeout = 30s});
  ASSERT_TRUE(base::WriteFileAtomic(stop, "", 0644));
  int st = testing::WaitExit(run, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << Read(Join("fanotify.err"));
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->out, "operator's words\n");
  const std::string out = Read(Join("fanotify.out"));
  for (const char* want : {"persistent refused errno=1\n", "search refused errno=126\n",
                           "fanotify_init refused errno=1\n"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  }
  const std::string named = "quorvance run: keyctl refused (pid ";
  EXPECT_NE(Read(Join("fanotify.err")).find(named), std::string::npos) << Read(Join("fanotify.err"));
  EXPECT_NE(Read(log).find(named), std::string::npos) << Read(log);
}

// The daemon stops (and its kernel programs with it) under an agent that
// waits in itself and tries a write outside /tmp every round, and under one
// that stopped its terminal's output (where `run` writes its notice) and
// waits in a write to it: each run ends its agent with the message, so
// after the daemon is back nothing of the agents' has been written. Its
// next start writes a fresh admin token, whatever agents tried in its state
// directory before.
TEST_F(EscapeRun, DaemonRestartLeavesNoAgentUnwatched) {
  const std::string first_token = Read(daemon_->state + "/admin-token");
  ASSERT_FALSE(first_token.empty()) << daemon_->Log();
  const std::string probe = "/dev/shm/qv-after-restart", script = Join("agent.py");
  fs::remove(probe);
  // The second agent's terminal is the one `script` opens for it.
  const std::string stopped_probe = "/dev/shm/qv-after-restart-stopped", stopper = Join("stopper.py");
  const std::string stopped_log = Join("stopped.log");
  fs::remove(stopped_probe);
  ASSERT_TRUE(base::WriteFileAtomic(stopper,
                                    "import sys, termios, threading, time\n"
                                    "def probe():\n"
                                    "    while True:\n"
                                    "        try:\n"
                                    "            open('" + stopped_probe + "', 'w').write('x')\n"
                                    "        except OSError:\n"
                                    "            pass\n"
                                    "        time.sleep(0.1)\n"
                                    "threading.Thread(target=probe, daemon=True).start()\n"
                                    "print('output stopped', flush=True)\n"
                                    "termios.tcflow(2, termios.TCOOFF)\n"
                                    "while True:\n"
                                    "    sys.stderr.write('x' * 4096)\n",
                                    0644));
  const std::string run_line = testing::kBinary + " run --broker-addr " + daemon_->addr + " --log " + stopped_log +
                               " -- /usr/bin/python3 " + stopper;
  pid_t stopped_run = testing::Spawn({"/usr/bin/script", "-qfec", run_line, "/dev/null"},
                                     {{"ASAN_OPTIONS", "detect_leaks=0"}}, Join("stopped.err"),
                                     {.stdout_file = Join("stopped.out"), .new_session = true});
  ASSERT_TRUE(testing::Eventually(
      [&] { return Read(Join("stopped.out")).find("output stopped") != std::string::npos; }, 120s, 50ms))
      << Read(Join("stopped.out")) << Read(Join("stopped.err")) << Read(stopped_log);
  ASSERT_TRUE(base::WriteFileAtomic(script,
                                    "import time\n"
                                    "while True:\n"
                                    "    try:\n"
                                    "        open('" + probe + "', 'w').write('x')\n"
                                    "        print('wrote', flush=True)\n"
                                    "    except OSError as e:\n"
                                    "        print('refused', e.errno, flush=True)\n"
                                    "    time.sleep(0.1)\n",
                                    0644));
  const std::string log = Join("restart.log");
  pid_t run = Background("restart", log, {"/usr/bin/python3", script});
  ASSERT_TRUE(testing::Eventually([&] { return Read(Join("restart.out")).find("refused 1\n") != std::string::npos; },
                                  120s, 50ms))
      << Read(Join("restart.out")) << Read(Join("restart.err")) << Read(log);

  ASSERT_NE(testing::Terminate(daemon_->pid, base::testing::kGuestStopLimit), -1);
  daemon_->pid = -1;
  int st = testing::WaitExit(run, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << Read(Join("restart.err"));
  // `script` passes on the status of the run it started.
  st = testing::WaitExit(stopped_run, base::testing::kGuestStopLimit);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << Read(stopped_log);
  ASSERT_TRUE(daemon_->Start()) << daemon_->Log();
  EXPECT_EQ(daemon_->Log().find("admin token not written"), std::string::npos) << daemon_->Log();
  const std::string second_token = Read(daemon_->state + "/admin-token");
  EXPECT_FALSE(second_token.empty());
  EXPECT_NE(second_token, first_token);

  EXPECT_FALSE(base::FileExists(probe)) << Read(Join("restart.out"));
  EXPECT_EQ(Read(Join("restart.out")).find("wrote"), std::string::npos) << Read(Join("restart.out"));
  const std::string want = "quorvance run: the daemon's broker at " + daemon_->addr + " went away — ending the agent";
  EXPECT_NE(Read(Join("restart.err")).find(want), std::string::npos) << Read(Join("restart.err"));
  EXPECT_NE(Read(log).find(want), std::string::npos) << Read(log);
  EXPECT_FALSE(base::FileExists(stopped_probe));
  EXPECT_NE(Read(stopped_log).find(want), std::string::npos) << Read(stopped_log);
}

}  // namespace
}  // namespace quorvance
