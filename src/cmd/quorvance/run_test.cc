// `quorvance run` through the real binary against a fake broker.

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "paths/agent_homes.h"
#include "cmd/quorvance/run_supervisor.h"

namespace quorvance::cmd {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The real executable is run as a child process, so exit codes, both output streams and the ptrace
// supervision are tested end to end rather than through library calls.
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// Answers the routes `run` calls, recording what it was asked.
class FakeBroker {
 public:
  // The routes are registered before the listening thread starts, so no request can find one
  // missing. Handlers run on the server's own threads while the test runs on another, hence mu_ in
  // each handler.
  FakeBroker() {
    srv_.Get("/v0/policy", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      json j = json::object();
      // With no trusted paths the key is left out entirely and the policy is an empty object.
      if (!trust.empty()) j["trust_paths"] = trust;
      res.set_content(j.dump(), "application/json");
    });
    srv_.Post("/v0/watch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      watched.push_back(json::parse(req.body));
      // A non-empty session id marks the registration of the run's root; forked children come in
      // with an empty one. "root only" mode later compares waits against this pid.
      if (!watched.back().value("session_id", "").empty()) root_pid = watched.back()["pid"].get<int>();
      res.status = 204;
    });
    srv_.Post("/v0/unwatch", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      unwatched.push_back(json::parse(req.body)["pid"].get<int>());
      res.status = 204;
    });
    srv_.Post("/v0/permission", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto j = json::parse(req.body);
      std::string target = j["target"];
      asked.push_back(target);
      // Approval is an exact match on the path asked about. Anything not put into `approve`
      // beforehand gets a 403 with a deny reason, so refusal is the default.
      bool ok = approve.contains(target);
      res.status = ok ? 200 : 403;
      res.set_content(json{{"approved", ok}, {"reason", ok ? "allow-once" : "rule:deny-tools"}}.dump(),
                      "application/json");
    });
    srv_.Get("/v0/wait-verdict", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      std::string mode;
      int pid = std::stoi(req.get_param_value("pid"));
      {
        // A unique_lock rather than a lock_guard, because the "root only" wait below must release
        // mu_ while it sleeps. Otherwise the root's own wait, and the registrations, would be
        // stuck behind it.
        std::unique_lock lock(mu_);
        verdict_pids.push_back(pid);
        verdict_ports.push_back(req.remote_port);
        mode = verdict_mode;
        // The mode and the hook are copied under the lock so that both can be used after it is
        // released.
        hook = before_verdict;
        if (mode == "root only" && pid != root_pid) {
          // As the kernel does for a process that inherited its watch: the
          // verdict is addressed to the root alone, other waits run out.
          cv_.wait_for(lock, 30s, [this] { return closing_; });
          res.status = 504;
          return;
        }
      }
      // Called with mu_ released: a hook may block for a long time, and the other routes, such as
      // the unwatch sent when a run ends, must still be answered meanwhile.
      if (hook) hook();
      // A bare 504 without a body is what the supervisor reports as "broker-timeout".
      if (mode == "timeout") {
        res.status = 504;
        return;
      }
      // Modes other than these two, "deny" among them, come out as a 200 that carries a refusal.
      bool ok = mode == "allow" || mode == "root only";
      res.set_content(json{{"allowed", ok}, {"reason", ok ? "allow-once" : "deny-once"}}.dump(), "application/json");
    });
    // The system picks a free port, so brokers of successive cases or parallel test runs do not
    // collide.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
    // bind_to_any_port already listens: connections queue until the loop runs.
  }
  // Waiting handlers are released before the server is stopped, since a handler still asleep would
  // delay the shutdown. closing_ is set under mu_ so that a handler between testing it and going
  // to sleep cannot miss the notification.
  ~FakeBroker() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    srv_.stop();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Guards the public fields below. Tests take it to set up answers before a run and to read the
  // records after it, because the server threads are still alive then.
  std::mutex mu_;
  std::vector<std::string> trust;
  std::set<std::string> approve;
  std::vector<json> watched;
  std::vector<int> unwatched;
  std::vector<std::string> asked;
  std::vector<int> verdict_pids;
  std::vector<int> verdict_ports;  // the supervisor's end of each wait's connection
  std::string verdict_mode = "allow";
  // Runs on a server thread after the wait is recorded and before it is answered, so what it
  // changes is in place by the time the supervisor sees the verdict.
  std::function<void()> before_verdict;
  int root_pid = 0;

 private:
  std::condition_variable cv_;
  bool closing_ = false;
  httplib::Server srv_;
  int port_;
  // Declared last so that it is destroyed, and thereby joined, first, while the server, the mutex
  // and the condition variable it uses still exist.
  std::jthread thread_;
};

// `prefix` goes in front of the binary, so a prefix like setpriv changes the user of the
// supervisor itself and not just of the agent. "--log -" puts the wrapper log on stderr, which is
// why tests look for log lines in `err`. If the process cannot be run, the failure is recorded and
// an empty result returned, so callers can go on without a check.
base::RunResult runUnder(const std::string& broker, std::vector<std::string> cmd,
                         std::map<std::string, std::string> env = {}, std::vector<std::string> prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {kBinary, "run", "--broker-addr", broker, "--log", "-", "--"});
  argv.insert(argv.end(), cmd.begin(), cmd.end());
  auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .timeout = 60s});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::RunResult{});
}

// A copy of /bin/true outside the system folders, so the exec gate asks.
std::string tool(const base::TempDir& dir, const std::string& name) {
  // The copy exits 0 when it is let through, so a status of 137 can only mean it was killed. Mode
  // 0755 lets the unprivileged runs execute it too.
  std::string p = dir.Join(name);
  auto data = base::ReadFile("/bin/true");
  EXPECT_TRUE(base::WriteFileAtomic(p, *data, 0755).has_value());
  return p;
}

// A normal exit status is passed on as it is; death by a signal becomes 128 plus its number, so
// `kill -9` gives 128 + 9 = 137.
TEST(Run, ExitStatusAndRegistration) {
  FakeBroker b;
  struct Case {
    std::string script;
    int status;
  } cases[] = {{"exit 3", 3}, {"kill -9 $$", 137}, {"true", 0}};
  for (const auto& c : cases) {
    // The session id is padded with blanks on purpose: the broker must receive it trimmed, as
    // "sess-1".
    auto r = runUnder(b.addr(), {"sh", "-c", c.script}, {{"QUORVANCE_SESSION_ID", "  sess-1  "}});
    EXPECT_EQ(r.exit_code, c.status) << c.script << "\n" << r.err;
  }
  std::lock_guard lock(b.mu_);
  // One broker serves the three runs, so its lists grow across them. There may be more
  // registrations than runs, as a shell can fork, but exactly one unwatch per run, for the root.
  ASSERT_GE(b.watched.size(), 3u);
  EXPECT_EQ(b.watched[0]["session_id"], "sess-1");
  EXPECT_EQ(b.watched[0]["session_label"], "sh");
  EXPECT_EQ(b.unwatched.size(), 3u);
  EXPECT_EQ(b.unwatched[0], b.watched[0]["pid"].get<int>());
}

// One script takes the ways through the gate in turn: a path on the trust list, one the broker
// approves, the same one again, a system program, and one the broker refuses.
TEST(Run, ExecGate) {
  FakeBroker b;
  base::TempDir dir;
  std::string denied = tool(dir, "denied-tool");
  std::string approved = tool(dir, "approved-tool");
  std::string trusted = tool(dir, "trusted-tool");
  {
    std::lock_guard lock(b.mu_);
    b.approve.insert(approved);
    b.trust.push_back(trusted);
  }
  std::string script = trusted + "; " + approved + "; " + approved + "; /usr/bin/env true; " + denied +
                       "; echo status=$?";
  auto r = runUnder(b.addr(), {"sh", "-c", script});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The refused tool dies by SIGKILL and the shell reports 128 + 9. The run still exits 0 because
  // the final echo is the script's last command.
  EXPECT_NE(r.out.find("status=137"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("==> trust list loaded: 1 paths"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("==> exec " + denied + " (pid "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("NOT in trust list — prompting..."), std::string::npos);
  EXPECT_NE(r.err.find("==> DENIED: " + denied + " (pid "), std::string::npos);
  EXPECT_NE(r.err.find(") — rule:deny-tools"), std::string::npos);
  EXPECT_NE(r.err.find("==> approved: " + approved), std::string::npos);
  std::lock_guard lock(b.mu_);
  // Asked once for the approved tool (cached for the run), once for the denied one.
  EXPECT_EQ(b.asked, (std::vector<std::string>{approved, denied}));
}

TEST(Run, BrokerLostMidRunFailsClosed) {
  base::TempDir dir;
  std::string t = tool(dir, "some-tool");
  auto b = std::make_unique<FakeBroker>();
  std::string addr = b->addr();
  std::string gone = dir.Join("broker-gone");
  // The two sides meet through files: the agent creates "started", the broker is destroyed, then
  // "broker-gone" lets the agent's loop end. The root is thus registered while the broker lives,
  // and the tool and the subshell come after its loss. The wait for "started" is bounded at 600 ×
  // 50 ms = 30 s.
  std::thread stopper([&] {
    // The agent says when it is running; the broker then goes away.
    for (int i = 0; i < 600 && !base::FileExists(dir.Join("started")); i++) std::this_thread::sleep_for(50ms);
    // Destroying the broker closes its port, so later requests from the supervisor fail to connect
    // rather than being refused by a rule.
    b.reset();
    (void)base::WriteFileAtomic(gone, "", 0644);
  });
  auto r = runUnder(addr, {"sh", "-c",
                           "touch " + dir.Join("started") + "; while [ ! -e " + gone + " ]; do sleep 0.05; done; " + t +
                               "; echo exec=$?; (sleep 30; echo forked); echo fork=$?"});
  stopper.join();
  // The shell itself survives the loss, having been registered before, and can report both
  // statuses. Each is 128 + 9, from a child that was killed rather than left to run unasked.
  EXPECT_NE(r.out.find("exec=137"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("fork=137"), std::string::npos) << r.out;  // a child the broker cannot take is killed
  EXPECT_NE(r.err.find("— killed: it would run unwatched (fail closed)"), std::string::npos) << r.err;
}

// The ways out of supervision, each tried as root (the filtered road) and
// as an unprivileged user (every call traced).
TEST(Run, EscapesAreClosed) {
  // A helper program built next to the main binary; its first argument picks the system call to
  // try.
  const std::string probe = std::string(QV_BINARY_DIR) + "/qv_run_escape_probe";
  base::TempDir dir;
  // Temporary directories are normally private to their owner, and the unprivileged runs must be
  // able to reach the tool inside.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string t = tool(dir, "untrusted-tool");
  std::string marker = dir.Join("agent-ran");
  std::string loader = "/lib64/ld-linux-x86-64.so.2";
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    // Points the run at port 1 instead of the fake broker. The fake one still exists, and must not
    // have been asked anything.
    bool broker_down;
    int exit_code;
    // Substrings to look for in the output. Among the errno values, 1 is EPERM and 38 is ENOSYS,
    // the answer of a kernel that lacks the call; status=137 means the program was killed.
    std::vector<std::string> want_out, want_err;
    // For the dynamic loader this is the path under /usr/lib, not the /lib64 name the script uses,
    // and it is the loader that is asked about, not the tool handed to it.
    std::vector<std::string> asked;  // what the exec gate asks the broker
  } cases[] = {
      {"untraced child", {probe, "untraced", t}, false, 0, {"refused errno=1\n"}, {}, {}},
      {"clone3", {probe, "clone3"}, false, 0, {"refused errno=38\n"}, {}, {}},
      {"execveat", {"sh", "-c", probe + " execveat " + t + "; echo status=$?"}, false, 0, {"status=137"}, {}, {t}},
      {"32-bit execve", {probe, "int80", t}, false, 0, {"refused errno=38\n"}, {}, {}},
      {"dynamic loader", {"sh", "-c", loader + " " + t + "; echo status=$?"}, false, 0, {"status=137"}, {},
       {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"}},
      {"broker down", {"sh", "-c", "touch " + marker}, true, 1, {},
       {"quorvance run: cannot register with the broker at 127.0.0.1:1: "}, {}},
  };
  // A kernel built without the 32-bit table kills the caller by itself.
  auto bare = base::RunProcess(base::RunOptions{.argv = {probe, "int80", "/bin/true"}});
  // Tried without the supervisor first: only where the call works on its own does a refusal inside
  // a run show that the supervisor caused it.
  bool int80Works = bare && bare->exit_code == 0;
  // Privileges are dropped before the supervisor starts, which puts it on the path that traces
  // call by call. Clearing the groups also removes root's supplementary ones.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& prefix : {std::vector<std::string>{}, nobody}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (prefix.empty() ? " as root" : " as nobody"));
      if (c.name == "dynamic loader" && !base::FileExists(loader)) continue;
      if (c.name == "32-bit execve" && !int80Works) continue;
      unlink(marker.c_str());
      // A new broker for each case, so `asked` holds nothing from the case before.
      FakeBroker b;
      {
        std::lock_guard lock(b.mu_);
        // The probe lives outside the system folders, so without this entry the gate would ask
        // about the probe itself and stop it before it tried anything.
        b.trust.push_back(probe);
      }
      auto r = runUnder(c.broker_down ? "127.0.0.1:1" : b.addr(), c.cmd, {}, prefix);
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

TEST(Run, ReadOnlyOpensCostNoStop) {
  // Returns the number in front of " system call stops" in the log, or -1 when the line is absent.
  // For "... 42 system call stops", `at` is the blank after 42 and `from` the blank before it, so
  // the substring is "42".
  auto stops = [](const std::string& script) -> long {
    FakeBroker b;
    auto r = runUnder(b.addr(), {"sh", "-c", script});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto at = r.err.find(" system call stops");
    auto from = r.err.rfind(' ', at - 1);
    if (at == std::string::npos || from == std::string::npos) return -1;
    return std::stol(r.err.substr(from + 1, at - from - 1));
  };
  // The loop body uses shell builtins alone, so an iteration starts no process, and two variants
  // differ in nothing but the redirection put in place of OPEN.
  const std::string loop = "i=0; while [ $i -lt 1000 ]; do OPEN i=$((i+1)); done";
  auto with = [&](const std::string& open) {
    std::string s = loop;
    s.replace(s.find("OPEN"), 4, open);
    return s;
  };
  // The baseline: startup, the loop and exit, with no open inside the loop. Comparing against it
  // cancels out the stops that have nothing to do with the redirection.
  long none = stops(with(":;"));
  long reads = stops(with(": </etc/hostname;"));
  long writes = stops(with(": >>/dev/null;"));
  ASSERT_GE(none, 0);
  // Filtered (as root), a read-only open never stops the tree, a write open
  // always does; traced call by call, both stop.
  if (geteuid() == 0) {
    // Equality holds just for the filtered road, hence the check for root: an unprivileged
    // supervisor stops at the read-only opens too.
    EXPECT_EQ(reads, none);
    // The loop runs 1000 times, so at least one further stop per write open is expected; the bound
    // leaves room for more.
    EXPECT_GE(writes, none + 1000);
  }
}

TEST(Run, ChildrenRegisteredThreadsNot) {
  FakeBroker b;
  // A shell pipeline forks several processes; python threads would be
  // clones that share a process.
  auto r = runUnder(b.addr(), {"sh", "-c", "echo a | cat | cat >/dev/null; (true); exit 0"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard lock(b.mu_);
  // A lower bound, since how many processes a pipeline takes depends on the shell.
  EXPECT_GE(b.watched.size(), 3u);
  // Starts at 1 because entry 0 is the root, registered before it may run and carrying the session
  // id.
  for (size_t i = 1; i < b.watched.size(); i++) EXPECT_EQ(b.watched[i]["session_id"], "");
}

TEST(Run, MultiThreadedAgentStaysSupervised) {
  FakeBroker b;
  base::TempDir dir;
  std::string t = tool(dir, "late-tool");
  // Threads start children; a late exec from a thread's child still reaches the gate.
  std::string prog =
      "import subprocess, threading\n"
      "def work(i):\n"
      "    subprocess.run(['/bin/true'], check=True)\n"
      "ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]\n"
      "[t.start() for t in ts]\n"
      "[t.join() for t in ts]\n"
      "r = subprocess.run(['" + t + "'])\n"
      "print('late', r.returncode)\n";
  if (!base::FileExists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  auto r = runUnder(b.addr(), {"/usr/bin/python3", "-c", prog});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Python reports death by a signal as the negative signal number, so -9 is the SIGKILL of the
  // gate. The tool is neither trusted nor approved here.
  EXPECT_NE(r.out.find("late -9"), std::string::npos) << r.out << r.err;
  std::lock_guard lock(b.mu_);
  // Exactly one question: the interpreter and /bin/true pass as system programs, so the threads'
  // children raise none.
  EXPECT_EQ(b.asked, std::vector<std::string>{t});
  std::set<int> pids;
  for (const auto& w : b.watched) pids.insert(w["pid"].get<int>());
  // The set drops repeats, so equal sizes mean each pid was registered once, even with eight
  // threads forking at the same time.
  EXPECT_EQ(pids.size(), b.watched.size()) << "a pid was registered twice";
  EXPECT_GE(b.watched.size(), 9u);  // root + 8 children (+ the late one)
}

TEST(Run, SignalsReachTheAgent) {
  FakeBroker b;
  // Started by hand rather than through RunProcess, because the test has to read output and send a
  // signal while the run is still going.
  std::vector<std::string> argv = {kBinary, "run", "--broker-addr", b.addr(), "--log", "-", "--", "sh", "-c",
                                   "trap 'echo got-term; exit 5' TERM; echo ready; while :; do sleep 0.05; done"};
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Leaves without running the exit handlers and buffered output that the child copied from the
    // test process.
    _exit(127);
  }
  // The parent must give up its copy of the write end, or reading would not see the end of the
  // output after the run exits.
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
  // The script prints "ready" after setting its trap, so a signal sent from here on finds the
  // handler in place.
  if (!readUntil([&] { return got.find("ready") != std::string::npos; })) {
    base::testing::Kill(pid);
    FAIL() << "no ready: " << got;
  }
  // The signal goes to the supervisor, not to the shell, so "got-term" and status 5 show that it
  // was passed on and that the agent's own exit status came back.
  kill(pid, SIGTERM);
  // The condition is never met, so this reads up to the end of the output and collects what the
  // handler prints.
  readUntil([] { return false; });
  close(out[0]);
  int status = base::testing::WaitExit(pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  EXPECT_NE(got.find("got-term"), std::string::npos);
}

TEST(Run, UsageAndSpawnErrors) {
  auto none = base::RunProcess(base::RunOptions{.argv = {kBinary, "run"}});
  EXPECT_EQ(none->exit_code, 2);
  EXPECT_NE(none->err.find("usage: quorvance run [flags] <command> [args...]"), std::string::npos);
  EXPECT_NE(none->err.find("  quorvance run -- npm install                          # use -- when command has flags\n"),
            std::string::npos);
  // No broker is expected at port 1, so the spawn error has to come out without one.
  auto bad = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", "-", "--broker-addr", "127.0.0.1:1",
                                                        "qv-no-such-cmd"}});
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_NE(bad->err.find("spawn \"qv-no-such-cmd\":"), std::string::npos) << bad->err;
  base::TempDir dir;
  std::string noexec = dir.Join("not-executable");
  // The file exists but has no execute bit, and exec refuses that even to root, so the expected
  // message is the same for whoever runs the test.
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

TEST(Run, WrapperLogIsPrivateAndRefusesLinks) {
  base::TempDir dir;
  std::string path = dir.Join("run.log");
  auto fd = run::OpenWrapperLog(path);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  struct stat st {};
  ASSERT_EQ(fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Close-on-exec keeps the agent from inheriting a descriptor on the supervisor's log.
  EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  close(*fd);
  // An existing log is taken over private and empty.
  ASSERT_TRUE(base::WriteFileAtomic(path, "old", 0644).has_value());
  fd = run::OpenWrapperLog(path);
  ASSERT_TRUE(fd.has_value());
  ASSERT_EQ(fstat(*fd, &st), 0);
  // The mode given to open applies to newly created files only, so going from 0644 to 0600 needs
  // an explicit change on the existing file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  close(*fd);
  // A link in its place is refused and its target left alone.
  std::string target = dir.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep", 0644).has_value());
  std::string link = dir.Join("link.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto bad = run::OpenWrapperLog(link);
  EXPECT_FALSE(bad.has_value());
  // Checking the returned error is not enough: an open that followed the link and truncated would
  // have emptied the target before failing.
  EXPECT_EQ(*base::ReadFile(target), "keep");
  // Through the command: the error, and no agent started.
  auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, "run", "--log", link, "--", "true"}});
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_NE(r->err.find("quorvance run: open log: "), std::string::npos) << r->err;
  EXPECT_EQ(*base::ReadFile(target), "keep");
}

// Loaders are told apart by file name, in the forms ld-linux*, ld.so and ld-2.36.so, since their
// folders also hold ordinary programs such as git's helpers. /usr/local does not count as a system
// folder.
TEST(Run, DynamicLoaderIsNoSystemProgram) {
  struct Case {
    std::string path;
    bool system;
  } cases[] = {
      {"/usr/bin/git", true},
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", false},
      {"/lib64/ld-linux-x86-64.so.2", false},
      {"/usr/lib/ld.so", false},
      {"/usr/lib/x86_64-linux-gnu/ld-2.36.so", false},
      {"/usr/lib/git-core/git-remote-http", true},
      {"/usr/local/bin/tool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run::IsSystemBinExec(c.path, {}), c.system) << c.path;
}

// The immutable flag makes even root's write open fail with EPERM, which
// stands in for the kernel hook's refusal on a host without the BPF LSM.
bool setImmutable(const std::string& path, bool on) {
  // A read-only descriptor is enough for the flag calls, and it can still be had while the file is
  // immutable, when an open for writing fails.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // The flags are read first and just one bit is changed, so the file's other attributes survive.
  // If the read failed nothing is written. The result is false too when the caller lacks the
  // privilege to set the flag, and tests then skip.
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

// A shell line that writes "hi" through open (2) or openat2 (437) itself.
std::string pyOpen(int nr, const std::string& path) {
  // The raw system call is needed because libc's open() may issue openat instead. For openat2,
  // -100 is AT_FDCWD and the three 64-bit fields are flags, mode and resolve, 3 × 8 = 24 bytes.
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
  // Mode 0666 lets the unprivileged run write as well, so the immutable flag is the one thing that
  // refuses the open.
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0666).has_value());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // reachable for the unprivileged run
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  std::string out = dir.Join("o/rc");
  ASSERT_TRUE(base::MakeDirs(dir.Join("o"), 0777).has_value());
  ASSERT_EQ(chmod(dir.Join("o").c_str(), 0777), 0);
  struct Case {
    std::string name, mode;
    // With "allow" but no unlock, the re-issued call fails again. That is the loop guard case: the
    // second EPERM goes to the caller and no second verdict is requested.
    bool unlock;               // the broker's approval makes the retry succeed
    std::string script;
    // A bare "rc=" accepts whatever status the shell gives a failed redirection; rc=0 is ruled out
    // separately below.
    std::string want_out, want_log;
    size_t verdict_requests;  // 0 for "root only": at least the root's
  } cases[] = {
      {"approved", "allow", true, "echo hi > " + file + "; echo rc=$?", "rc=0", "verdict=allowed reason=\"allow-once\" — re-issuing", 1},
      {"denied", "deny", false, "echo hi > " + file + "; echo rc=$?", "rc=", "verdict=denied reason=\"deny-once\" — propagating EPERM", 1},
      {"timeout", "timeout", false, "echo hi > " + file + "; echo rc=$?", "rc=", "reason=\"broker-timeout\"", 1},
      {"loop guard", "allow", false, "echo hi > " + file + "; echo rc=$?", "rc=", "EPERM after broker approval — propagating (preauth-install loop guard)", 1},
      {"approved open", "allow", true, pyOpen(2, file), "rc=0", "syscall 2 verdict=allowed", 1},
      {"approved openat2", "allow", true, pyOpen(437, file), "rc=0", "syscall 437 verdict=allowed", 1},
      {"unlink not retried", "allow", false, "rm -f " + file + "; echo rc=$?", "rc=1", "", 0},
      // A grandchild whose parent has already exited, its refusal decided
      // for the root whose watch it inherited.
      {"orphan answered for the root", "root only", true,
       "sh -c '(echo hi > " + file + "; echo rc=$? > " + out + ") &'; while [ ! -s " + out + " ]; do sleep 0.05; done; cat " + out,
       "rc=0", "verdict=allowed reason=\"allow-once\" — re-issuing", 0},
  };
  // As root the supervisor stops the tree only at the retryable calls; an
  // unprivileged supervisor traces every call. Both must retry alike.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const auto& prefix : {std::vector<std::string>{}, nobody}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (prefix.empty() ? " as root" : " as nobody"));
    // Set again for each case, because an approved one before it has cleared the flag.
    ASSERT_TRUE(setImmutable(file, true));
    // A result left by the earlier pass would end the orphan script's waiting loop at once.
    unlink(out.c_str());
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.verdict_mode = c.mode;
      // Plays the part of the approval taking effect: the flag is gone before the verdict is sent,
      // so the re-issued open succeeds.
      if (c.unlock) b.before_verdict = [&] { setImmutable(file, false); };
    }
    auto r = runUnder(b.addr(), {"sh", "-c", c.script}, {{"HOME", dir.path()}}, prefix);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(c.want_out), std::string::npos) << r.out;
    // An empty want_log matches at position 0, so the unlink case asks nothing of the log here.
    EXPECT_NE(r.err.find(c.want_log), std::string::npos) << r.err;
    std::lock_guard lock(b.mu_);
    if (c.mode != "root only") {
      EXPECT_EQ(b.verdict_pids.size(), c.verdict_requests);
    } else {
      // How many waits are made in this mode is not fixed. What counts is that the root's pid is
      // among them, as the verdict is addressed to it and not to the refused grandchild.
      EXPECT_NE(std::find(b.verdict_pids.begin(), b.verdict_pids.end(), b.root_pid), b.verdict_pids.end());
    }
    if (c.unlock) {
      EXPECT_EQ(*base::ReadFile(file), "hi\n");
      // The caller must not have noticed the first refusal: the retry happens inside its one
      // system call, so the shell has no error to print.
      EXPECT_EQ(r.err.find("Operation not permitted"), std::string::npos);
    } else if (c.verdict_requests) {
      EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos);
      EXPECT_EQ(r.out.find("rc=0"), std::string::npos);  // the redirection failed
    }
  }
  }
  // An immutable file cannot be deleted, even by root, so the flag must be off before the
  // temporary directory is cleaned up.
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
  // echo is a builtin, so the shell itself makes the three refused opens, one after another. The
  // closing `exit 0` keeps their failure out of the run's status.
  auto r = runUnder(b.addr(), {"sh", "-c", "for i in 1 2 3; do echo x > " + file + "; done; exit 0"});
  setImmutable(file, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::lock_guard lock(b.mu_);
  ASSERT_EQ(b.verdict_ports.size(), 3u) << r.err;
  // The recorded port is the supervisor's end, and a new connection would normally get another, so
  // a single distinct value means the three waits shared one.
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
  // Must be read before `release` is set, as the hook clears it once let go. True here means the
  // run returned while the broker still owed an answer.
  bool held_at_end = held;
  release = true;
  setImmutable(file, false);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  // If the child was not scheduled within the root's two seconds there was no pending verdict, and
  // the run proves nothing about it.
  if (!asked) GTEST_SKIP() << "the background write was not attempted before the root ended";
  EXPECT_TRUE(held_at_end) << "the run waited for the verdict";
}

TEST(Run, WaitingNoticeOnlyForSlowVerdicts) {
  base::TempDir dir;
  std::string file = dir.Join("probe");
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0644).has_value());
  if (!setImmutable(file, true)) GTEST_SKIP() << "file system without the immutable flag";
  const std::string notice = "waiting for operator approval";
  for (bool slow : {false, true}) {
    ASSERT_TRUE(setImmutable(file, true));
    FakeBroker b;
    {
      std::lock_guard lock(b.mu_);
      b.verdict_mode = "deny";
      // 1500 ms lies well past the 600 ms after which the notice appears.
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
      // Once for the whole wait, not repeated while it goes on.
      EXPECT_EQ(count, 1u) << r->err;
    }
    EXPECT_NE(base::ReadFile(log)->find("subscribing for verdict"), std::string::npos);
  }
  setImmutable(file, false);
}

TEST(Run, PiToolFolderOnlyUnderRealHomes) {
  std::vector<std::string> homes = {"/home/u", "/root"};
  EXPECT_TRUE(paths::UnderPiAgentBin("/home/u/.pi/agent/bin/tool", homes));
  EXPECT_TRUE(paths::UnderPiAgentBin("/root/.pi/agent/bin/x", homes));
  // The folder layout alone is not enough: it must sit directly under one of the given homes, or
  // whoever can write to /tmp could build one.
  EXPECT_FALSE(paths::UnderPiAgentBin("/tmp/x/.pi/agent/bin/evil", homes));
  // Homes and the tool folder match as whole path components, so neither /home/u2 nor binx passes
  // for having the right beginning.
  EXPECT_FALSE(paths::UnderPiAgentBin("/home/u2/.pi/agent/bin/tool", homes));
  EXPECT_FALSE(paths::UnderPiAgentBin("/home/u/.pi/agent/binx", homes));
}

TEST(Run, TidToTgidAndWrapperLogPath) {
  EXPECT_EQ(run::TidToTgid(getpid()), getpid());
  // Far above the largest pid Linux hands out, 4194304, so no such thread exists and the id comes
  // back unchanged.
  EXPECT_EQ(run::TidToTgid(999999999), 999999999);
  base::TempDir dir;
  setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  auto p = run::WrapperLogPath("", dir.Join("state"));
  ASSERT_TRUE(p.has_value());
  // The default name contains the pid, which gives concurrent runs separate logs. With
  // XDG_STATE_HOME set, the state directory argument is not used.
  EXPECT_EQ(*p, dir.path() + "/quorvance/run-" + std::to_string(getpid()) + ".log");
  EXPECT_EQ(*run::WrapperLogPath("/x/y.log", "/var/lib/quorvance"), "/x/y.log");
}

}  // namespace
}  // namespace quorvance::cmd
