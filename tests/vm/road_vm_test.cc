// The daemon and the run supervisor on a kernel with the BPF LSM: a watched
// agent's untrusted write is refused in the kernel, decided by the broker
// and, once approved on the daemon's terminal, succeeds on its retry.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "config/store.h"
#include "crypto/crypto.h"
#include "daemon/profiles.h"
#include "daemon/trust_floor.h"
#include "enforcer/linux/enforcer.h"
#include "console.h"
#include "daemon/own_secrets.h"
#include "guest_daemon.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// The daemon on a pseudo-terminal, as an operator would run it.
class Daemon {
 public:
  // state_files: more files of the host-state directory, by name.
  // launch: more lines of serve.yaml.
  // env: more of its environment (HOME names one of the agent homes).
  explicit Daemon(const std::string& config_yaml, const std::map<std::string, std::string>& state_files = {},
                  const std::string& launch = "", std::map<std::string, std::string> env = {}) {
    std::filesystem::create_directories(dir.Join("state"));
    if (!config_yaml.empty()) (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), config_yaml);
    for (const auto& [name, content] : state_files) (void)base::WriteFileAtomic(dir.Join("state/" + name), content);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: linux\n" + launch, 0644);
    port = testing::FreePort();
    env["QUORVANCE_STATE_DIR"] = dir.Join("state");
    env["QUORVANCE_SERVE_CONFIG"] = dir.Join("serve.yaml");
    pid = testing::SpawnOnPty(
        {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"}, env, &master,
        /*inherit_env=*/true);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Daemon() {
    testing::TerminateDraining(pid, {master, &out}, base::testing::kGuestStopLimit);
    close(master);
  }
  // Reads the terminal until `text` appears (true) or the time runs out.
  // A bound for a hang only: a sanitised daemon paged in over the guest's
  // shared folder starts slowly while other guests load the host.
  // `give_up` ends the wait early, once what the text would answer is over.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = base::testing::kGuestStartLimit,
               const std::function<bool()>& give_up = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text, seen) == std::string::npos) {
      if (give_up && give_up()) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 500))) > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (n == 0 || (n < 0 && errno == EIO)) return false;
      }
    }
    seen = out.find(text, seen) + text.size();
    return true;
  }
  void Type(const std::string& s) { (void)!write(master, s.data(), s.size()); }
  // The audit records since the last MarkAudit (all of them before one).
  std::string Audit() const {
    std::string all = base::ReadFile(dir.Join("state/audit.log")).value_or("");
    return all.size() >= audit_from ? all.substr(audit_from) : all;
  }
  void MarkAudit() { audit_from += Audit().size(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  base::TempDir dir;
  int port = 0;
  int master = -1;
  pid_t pid = -1;
  std::string out;
  size_t seen = 0;
  size_t audit_from = 0;
};

// One daemon on a terminal for every test of a suite, for tests whose
// configurations do not conflict: a sanitised daemon's start under the
// guest's emulation costs more than most of these tests. Each test sees
// only the audit records made since it began, and keeps its own wrapper log.
template <class Config>
class SharedDaemon : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!daemon_) {
      std::string launch;
      if constexpr (requires { Config::Launch(); }) launch = Config::Launch();
      std::map<std::string, std::string> env;
      if constexpr (requires { Config::Env(); }) env = Config::Env();
      daemon_ = new Daemon(Config::Yaml(), {}, launch, env);
      ready_ = daemon_->WaitFor("quorvance serve listening");
    }
    ASSERT_TRUE(ready_) << daemon_->out;
    daemon_->MarkAudit();
  }
  static Daemon& daemon() { return *daemon_; }
  // A wrapper log of this test's own.
  static std::string runLog() {
    return daemon_->dir.Join(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
  }

 private:
  static inline Daemon* daemon_ = nullptr;
  static inline bool ready_ = false;
};

// A child that is watched before it does act; the errno act returns (0 on
// success), or 0 when act replaced the child with a program (the result
// pipe closes on exec).
int asWatched(const std::function<int()>& act, const std::function<void(pid_t)>& watch) {
  int go[2], res[2];
  EXPECT_EQ(pipe(go), 0);
  EXPECT_EQ(pipe2(res, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    char c;
    (void)!read(go[0], &c, 1);
    int e = act();
    (void)!write(res[1], &e, sizeof e);
    _exit(0);
  }
  close(go[0]);
  close(res[1]);
  watch(child);
  (void)!write(go[1], "x", 1);
  int err = -1;
  // The act may wait for a verdict; one that never comes is a hang.
  pollfd p{res[0], POLLIN, 0};
  const auto limit = base::testing::kGuestStopLimit;
  bool answered = false;
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) > 0) {
    ssize_t n = read(res[0], &err, sizeof err);
    if (n == 0) err = 0;
    answered = n == 0 || n == sizeof err;
  }
  testing::WaitExit(child, answered ? limit : 0s,
                    answered ? "" : ", its act unanswered for " + std::to_string(limit.count()) + "s");
  for (int fd : {go[1], res[0]}) close(fd);
  return err;
}

// A child that is watched before it opens `path` with `flags`; the errno of
// its open (0 on success).
int openAsWatched(const std::string& path, int flags, const std::function<void(pid_t)>& watch) {
  return asWatched(
      [&] {
        int fd = open(path.c_str(), flags, 0644);
        int e = fd < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        return e;
      },
      watch);
}

// A child that is watched before it runs `path`; the errno of its exec (0
// when the program ran).
int execAsWatched(const std::string& path, const std::function<void(pid_t)>& watch) {
  return asWatched(
      [&] {
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        execv(path.c_str(), argv);
        return errno;
      },
      watch);
}

// A copy of /bin/true at path, for running.
void copyTrue(const std::string& path) {
  std::filesystem::copy_file("/bin/true", path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

int writeAsWatched(const std::string& path, const std::function<void(pid_t)>& watch) {
  return openAsWatched(path, O_WRONLY | O_CREAT | O_TRUNC, watch);
}

// Registers the pid through the daemon's broker, as the run supervisor does.
std::function<void(pid_t)> viaBroker(const std::string& broker) {
  return [broker](pid_t pid) {
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"curl", "-sf", "-X", "POST", "-d", "{\"pid\":" + std::to_string(pid) + "}",
                 "http://" + broker + "/v0/watch"},
        .timeout = 30s});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  };
}

// The daemon's configuration for the terminal road's tests and the
// supervisor's gates, one daemon for both (a sanitised daemon's start is the
// longest wait of the guest): trust for the first test and of the binary
// (for the intent test), the probe's rules for the terminal's approvals, an
// auto-allowing rule for the intent test, the quarantine of a program of its
// own for the quarantine test, and a prompt's life (the deferral window)
// shortened from 300 s to outlive `run`'s wait of 60 s by a little.
// The daemon's home is an agent home whose tool folders only root can
// change, but for one folder of the toolchain cache that uid 65534 owns;
// programs named qv-once-* are asked on the terminal.
struct TerminalRoad {
  static constexpr const char* kHome = "/dev/shm/qv-home";
  static constexpr const char* kIntentDir = "/dev/shm/qv-intent";
  // A program no other test runs, unlike any other in content: quarantine
  // that finds programs by content leaves the rest alone.
  static constexpr const char* kQuarantined = "/dev/shm/qv-quarantined-tool";
  static std::string Yaml() {
    copyTrue("/dev/shm/qv-trusted");
    EXPECT_TRUE(base::WriteFileAtomic(kQuarantined, *base::ReadFile("/bin/true") + "qv-quarantined", 0755));
    const std::string h = kHome;
    std::filesystem::create_directories(h + "/.pi/agent/bin");
    std::filesystem::create_directories(h + "/.cache/duzo/theirs");
    for (const std::string d : {"", "/.pi", "/.pi/agent", "/.pi/agent/bin", "/.cache", "/.cache/duzo"}) {
      chmod((h + d).c_str(), 0755);
    }
    EXPECT_EQ(chown((h + "/.cache/duzo/theirs").c_str(), 65534, 65534), 0);
    copyTrue(h + "/.pi/agent/bin/kept");
    std::filesystem::create_directories(kIntentDir);
    return "trust:\n  - /dev/shm/qv-trusted\n  - " + std::filesystem::canonical(kBinary).string() +
           "\npolicy:\n  - name: probe\n    kind: file.write\n    target_glob: /dev/shm/qv-probe\n"
           "    action: require-auth\n    tier: low\n"
           "  - name: late\n    kind: file.write\n    target_glob: /dev/shm/qv-late-*\n"
           "    action: require-auth\n    tier: low\n"
           "  - name: once\n    kind: exec\n    target_glob: /dev/shm/qv-once-*\n"
           "    action: require-auth\n    tier: low\n"
           "  - name: intent-auto\n    kind: file.write\n    target_glob: " +
           std::string(kIntentDir) + "/**\n    action: auto-allow\n    tier: low\n" +
           "quarantine:\n  - " + kQuarantined + "\n";
  }
  static std::string Launch() { return "deferral_max_pending_ttl: 90s\n"; }
  static std::map<std::string, std::string> Env() { return {{"HOME", kHome}}; }
};
using RoadTerminal = SharedDaemon<TerminalRoad>;
// Heavy work of one session, on a daemon of the same configuration: a suite
// of its own so that it can run in a road guest of its own, beside the
// terminal road's long waits.
using RoadSessionWork = SharedDaemon<TerminalRoad>;

TEST_F(RoadTerminal, DaemonRefusesUntrustedWriteAndHonoursConfiguredTrust) {
  Daemon& d = daemon();
  EXPECT_EQ(d.out.find("ENFORCER INIT FAILED"), std::string::npos) << d.out;

  EXPECT_EQ(writeAsWatched("/dev/shm/qv-untrusted", viaBroker(d.addr())), EPERM);
  ASSERT_TRUE(d.WaitFor("msg=\"kernel event\"")) << d.out;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (d.Audit().find("no-authenticator-for-tier:medium") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  std::string audit = d.Audit();
  EXPECT_NE(audit.find("\"kind\":\"denied.once\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"reason\":\"no-authenticator-for-tier:medium\""), std::string::npos) << audit;

  // Trust lets the program run, never be written.
  EXPECT_EQ(execAsWatched("/dev/shm/qv-trusted", viaBroker(d.addr())), 0);
  EXPECT_EQ(writeAsWatched("/dev/shm/qv-trusted", viaBroker(d.addr())), EPERM);
}

// The Linux enforcer, started for one test and closed with it.
struct Kernel {
  Kernel() {
    auto e = enforcer::linux::Enforcer::New(base::Logger());
    if (!e) {
      error = e.error().message();
      return;
    }
    enf = std::move(*e);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    if (auto st = enf->Start(ctx, std::make_shared<enforcer::EventChannel>(64)); !st) error = st.error().message();
  }
  ~Kernel() {
    cancel();
    if (enf) {
      EXPECT_TRUE(enf->Close());
    }
  }
  bool Started() const { return enf && error.empty(); }
  std::shared_ptr<enforcer::Enforcer> enf;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string error;
};

// One enforcer for the suite's tests, which use paths of their own: its
// load under the guest's emulation takes most of a test's time. Closed (and
// checked) with the suite, before any daemon of a later suite starts.
class RoadKernel : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete kernel_;
    kernel_ = nullptr;
  }
  void SetUp() override {
    if (!kernel_) kernel_ = new Kernel;
    ASSERT_TRUE(kernel_->Started()) << kernel_->error;
  }
  static std::shared_ptr<enforcer::Enforcer> enf() { return kernel_->enf; }

 private:
  static inline Kernel* kernel_ = nullptr;
};

TEST_F(RoadKernel, StoreEditsReachTheKernelByDifference) {
  std::shared_ptr<enforcer::Enforcer> enf = RoadKernel::enf();
  base::TempDir dir;
  std::shared_ptr<config::Store> store = std::move(
      *config::Store::New(dir.Join("config.yaml"), daemon::BuiltinProfiles(), daemon::BuiltinQuarantineProfiles()));
  daemon::TrustManager m(enf, store, {}, {}, base::Logger());
  ASSERT_TRUE(m.Install());

  auto attempt = [&](const std::string& path) {
    return execAsWatched(path, [&](pid_t pid) { EXPECT_TRUE(enf->Watch(static_cast<uint32_t>(pid))); });
  };
  const std::string a = "/dev/shm/qv-a", b = "/dev/shm/qv-b";
  copyTrue(a);
  copyTrue(b);
  EXPECT_EQ(attempt(a), EPERM);
  ASSERT_TRUE(store->Mutate([&](config::Config& c) -> base::Status {
    c.Trust = {a, b};
    return {};
  }));
  EXPECT_EQ(attempt(a), 0);
  EXPECT_EQ(attempt(b), 0);
  ASSERT_TRUE(store->Mutate([&](config::Config& c) -> base::Status {
    c.Trust = {b};
    return {};
  }));
  EXPECT_EQ(attempt(a), EPERM);  // untrusted in the kernel again
  EXPECT_EQ(attempt(b), 0);
}

TEST_F(RoadKernel, UntrustRemovesWhatTrustInstalledAfterALinkMoved) {
  std::shared_ptr<enforcer::Enforcer> enf = RoadKernel::enf();
  auto attempt = [&](const std::string& path) {
    return execAsWatched(path, [&](pid_t pid) { EXPECT_TRUE(enf->Watch(static_cast<uint32_t>(pid))); });
  };
  const std::string link = "/dev/shm/qv-link", first = "/dev/shm/qv-first", second = "/dev/shm/qv-second";
  for (const auto& p : {link, first, second}) unlink(p.c_str());
  copyTrue(first);
  copyTrue(second);
  ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
  ASSERT_TRUE(enf->AsTrust()->Trust({link}));
  EXPECT_EQ(attempt(first), 0);  // reached through the link's target
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.c_str(), link.c_str()), 0);
  ASSERT_TRUE(enf->AsTrust()->Untrust({link}));
  EXPECT_EQ(attempt(first), EPERM);  // the old target is no longer trusted
}

TEST_F(RoadTerminal, RunRetriesTheWriteOnceApprovedOnTheDaemonTerminal) {
  Daemon& d = daemon();
  struct Case {
    std::string answer;
    bool approved;
  } cases[] = {{"y\n", true}, {"n\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    unlink("/dev/shm/qv-probe");
    std::string log = runLog();
    base::Result<base::RunResult> run;
    std::thread agent([&] {
      run = base::RunProcess(base::RunOptions{
          .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
                   "echo hi > /dev/shm/qv-probe"},
          .timeout = 300s});
    });
    bool prompted = d.WaitFor("Approve? [y/N]: ");
    if (prompted) d.Type(c.answer);
    agent.join();
    ASSERT_TRUE(prompted) << d.out;
    ASSERT_TRUE(run.has_value()) << run.error().message();
    std::string wrapper = base::ReadFile(log).value_or("");
    std::string audit = d.Audit();
    if (c.approved) {
      EXPECT_EQ(run->exit_code, 0) << run->err << wrapper;
      EXPECT_EQ(base::ReadFile("/dev/shm/qv-probe").value_or(""), "hi\n");
      EXPECT_NE(wrapper.find("re-issuing"), std::string::npos) << wrapper;
      EXPECT_NE(audit.find("\"kind\":\"approved.once\""), std::string::npos) << audit;
      EXPECT_NE(audit.find("\"reason\":\"allow-once\""), std::string::npos) << audit;
      // The approval records how it was given: on the daemon's terminal.
      EXPECT_NE(audit.find("\"auth_kind\":\"devconfirm\""), std::string::npos) << audit;
    } else {
      EXPECT_NE(run->exit_code, 0);
      EXPECT_NE(run->err.find("Operation not permitted"), std::string::npos) << run->err;
      EXPECT_NE(run->err.find("==> DENIED: /dev/shm/qv-probe (pid "), std::string::npos) << run->err;
      EXPECT_NE(audit.rfind("\"kind\":\"denied.once\""), std::string::npos) << audit;
    }
  }
}

// A prompt nobody answers outlives `run`'s wait: `run` says where it stays
// open and until when, and the daemon's terminal and the audit name how it
// really ended: the session's end, or its own bound.
TEST_F(RoadTerminal, APromptThatOutlivesTheWaitIsToldToItsRealEnd) {
  Daemon& d = daemon();
  const std::string go = "/dev/shm/qv-late-go";
  unlink(go.c_str());
  struct Case {
    const char* name;
    std::string target;
    bool stays;  // the agent outlives the prompt
    std::string reason;
  } cases[] = {
      {"the session ends", "/dev/shm/qv-late-ended", false, "session.ended"},
      {"its bound runs out", "/dev/shm/qv-late-kept", true, "no answer within 90 s"},
  };
  // Both at once: each waits out `run`'s minute.
  std::vector<base::Result<base::RunResult>> runs(std::size(cases), base::Fail("not run"));
  std::vector<std::thread> agents;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    unlink(c.target.c_str());
    std::string script = "echo hi > " + c.target;
    if (c.stays) script += "; while [ ! -e " + go + " ]; do sleep 1; done";
    agents.emplace_back([&, i, script] {
      runs[i] = base::RunProcess(base::RunOptions{
          .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", runLog() + "." + std::to_string(i), "--",
                   "sh", "-c", script},
          .timeout = 400s});
    });
  }
  const size_t from = d.out.size();
  // The terminal ends its lines with "\r\n".
  bool ended = d.WaitFor("  → no answer within 90 s\r\n", 300s);
  (void)base::WriteFileAtomic(go, "");
  for (auto& a : agents) a.join();
  unlink(go.c_str());
  ASSERT_TRUE(ended) << d.out.substr(from);
  EXPECT_NE(d.out.find("  → session ended\r\n", from), std::string::npos) << d.out.substr(from);
  EXPECT_EQ(d.out.find("→ timed out", from), std::string::npos) << d.out.substr(from);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(runs[i].has_value()) << runs[i].error().message();
    std::string wrapper = base::ReadFile(runLog() + "." + std::to_string(i)).value_or("");
    for (const std::string& want : std::vector<std::string>{
             "==> DENIED: " + c.target + " (pid ",
          ") — no answer within 60 s; the prompt stays open at the daemon's terminal (where `quorvance serve` "
          "runs) until ",
          " or the end of this session: an approval given by then lets the next try pass\n"}) {
      EXPECT_NE(wrapper.find(want), std::string::npos) << want << "\n" << wrapper;
    }
    EXPECT_EQ(wrapper.find("— broker-timeout"), std::string::npos) << wrapper;
    // The entry of this prompt's end names it.
    auto recorded = [&] {
      for (const auto& line : base::Split(d.Audit(), "\n")) {
        if (line.find("\"target\":\"" + c.target + "\"") != std::string::npos &&
            line.find("\"reason\":\"" + c.reason + "\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(testing::Eventually(recorded, 60s)) << d.Audit();
  }
}

// Passes the supervisor's calls on to the daemon, answering each /v0/watch
// only after a delay: the window in which a new process would run before
// the kernel knows it.
class SlowWatchProxy {
 public:
  SlowWatchProxy(const std::string& daemon, std::chrono::milliseconds delay) : daemon_(daemon), delay_(delay) {
    auto pass = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v0/watch-hold") {
        // Held here for the run's life: a buffered pass would never confirm it.
        res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
          if (!sink.write("held\n", 5)) return false;
          while (!stopping_ && sink.is_writable()) std::this_thread::sleep_for(50ms);
          return false;
        });
        return;
      }
      if (req.path == "/v0/watch") std::this_thread::sleep_for(delay_);
      httplib::Client c(daemon_);
      c.set_read_timeout(std::chrono::seconds(330));
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          res.status = 503;
          return;
        }
        forwarding_.insert(&c);
      }
      std::string target = req.target.empty() ? req.path : req.target;
      auto r = req.method == "GET" ? c.Get(target)
                                   : c.Post(target, req.body, req.get_header_value("Content-Type"));
      {
        std::lock_guard lock(mu_);
        forwarding_.erase(&c);
      }
      if (!r) {
        res.status = 502;
        return;
      }
      res.status = r->status;
      res.set_content(r->body, r->get_header_value("Content-Type"));
    };
    srv_.Get(".*", pass);
    srv_.Post(".*", pass);
    srv_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { srv_.listen_after_bind(); });
  }
  ~SlowWatchProxy() {
    {
      // A long poll forwarded for a caller that has gone (the losing side
      // of run's verdict race) would hold its thread, and this stop, for
      // the daemon's whole wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto* c : forwarding_) c->stop();
    }
    srv_.stop();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string daemon_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards forwarding_, and stopping_'s last change
  std::set<httplib::Client*> forwarding_;
  httplib::Server srv_;
  int port_ = 0;
  std::jthread thread_;
};

// A child forks a grandchild and exits at once: the orphan has no watched
// ancestor left, so only its own place in the watch map (which the slow
// answer delays) lets the kernel refuse its untrusted write.
TEST_F(RoadTerminal, OrphanedGrandchildIsWatchedBeforeItRuns) {
  Daemon& d = daemon();
  SlowWatchProxy proxy(d.addr(), 400ms);
  const std::string target = "/dev/shm/qv-orphan", result = "/tmp/qv-orphan-rc";
  unlink(target.c_str());
  unlink(result.c_str());
  std::string log = runLog();
  std::string script = "sh -c '(echo x > " + target + "; echo rc=$? > " + result + ".tmp; mv " + result +
                       ".tmp " + result + ") &'; while [ ! -e " + result + " ]; do sleep 0.1; done";
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", proxy.addr(), "--log", log, "--", "sh", "-c", script},
      .timeout = 300s});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::string wrapper = base::ReadFile(log).value_or("");
  EXPECT_EQ(r->exit_code, 0) << r->err << wrapper;
  EXPECT_NE(base::ReadFile(result).value_or(""), "rc=0\n") << wrapper;
  EXPECT_FALSE(base::FileExists(target)) << "the orphan's write went through";
  auto end = std::chrono::steady_clock::now() + 120s;
  while (d.Audit().find(target) == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  std::string audit = d.Audit();
  EXPECT_NE(audit.find("\"kind\":\"denied.once\""), std::string::npos) << audit;
  EXPECT_NE(audit.find(target), std::string::npos) << audit;
}

// A program an agent planted in a tool folder of an agent home is asked like
// any other on the kernel road (refused here: the terminal approves the low
// tier only): one uid 65534 put in the toolchain cache folder it owns, one a
// root agent put in its tool folder, which only root can change, also run
// with only its real uid 65534; and a tool root keeps there, run in a root
// session as uid 65534 or by a session of uid 65534: the home is root's.
TEST_F(RoadTerminal, PlantedToolsAreAskedLikeAnyProgram) {
  Daemon& d = daemon();
  const std::string h = TerminalRoad::kHome;
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Case {
    std::string what, planted, script;
    bool session_of_nobody = false;  // `run` itself as uid 65534
    bool kept = false;               // root's, put there before the run
  } cases[] = {
      {"uid 65534 in the toolchain cache", h + "/.cache/duzo/theirs/tool",
       as_nobody + "sh -c 'cp /bin/true " + h + "/.cache/duzo/theirs/tool && " + h +
           "/.cache/duzo/theirs/tool'; echo status=$?"},
      {"a root agent in its tool folder", h + "/.pi/agent/bin/tool",
       "cp /bin/true " + h + "/.pi/agent/bin/tool && " + h + "/.pi/agent/bin/tool; echo status=$?"},
      {"a root agent in its tool folder, run with only the real uid 65534", h + "/.pi/agent/bin/ruid",
       "cp /bin/true " + h + "/.pi/agent/bin/ruid && setpriv --ruid=65534 " + h +
           "/.pi/agent/bin/ruid; echo status=$?"},
      {"root's tool run as uid 65534 in a root session", h + "/.pi/agent/bin/kept",
       as_nobody + h + "/.pi/agent/bin/kept; echo status=$?", false, true},
      {"root's tool in root's home, for a session of uid 65534", h + "/.cache/duzo/kept-for-nobody",
       h + "/.cache/duzo/kept-for-nobody; echo status=$?", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kept) {
      copyTrue(c.planted);
    } else {
      unlink(c.planted.c_str());
    }
    std::string log = runLog();
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
                                     c.script};
    if (c.session_of_nobody) {
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary, "run", "--broker-addr",
              d.addr(), "--log", "-", "--", "sh", "-c", c.script};
    }
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = {{"HOME", h}}, .timeout = 300s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string wrapper = c.session_of_nobody ? r->err : base::ReadFile(log).value_or("");
    EXPECT_NE(r->out, "status=0\n") << r->err << wrapper;
    auto refused = [&] {
      for (const auto& line : base::Split(d.Audit(), "\n")) {
        if (line.find("\"target\":\"" + c.planted + "\"") != std::string::npos &&
            line.find("\"reason\":\"no-authenticator-for-tier:medium\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(testing::Eventually(refused, 60s)) << d.Audit();
    EXPECT_EQ(d.Audit().find("policy.auto-allow:duzo-toolchain-exec"), std::string::npos) << d.Audit();
    EXPECT_EQ(d.Audit().find("policy.auto-allow:agent-tools-pi-exec"), std::string::npos) << d.Audit();
  }
}

// A forked child execs an untrusted program before its own watch lands (the
// slow answer delays it): the kernel's prompt names the child, not the shell
// that forked it, and its one approval lets the program run, with no second
// prompt from `run`'s gate for the same exec.
TEST_F(RoadTerminal, OneApprovalRunsAKernelRefusedExecOfTheProcessItNames) {
  Daemon& d = daemon();
  SlowWatchProxy proxy(d.addr(), 400ms);
  const std::string prog = "/dev/shm/qv-once-sh";
  std::filesystem::copy_file("/bin/sh", prog, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(prog, std::filesystem::perms(0755));
  std::string log = runLog();
  base::Result<base::RunResult> run;
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", proxy.addr(), "--log", log, "--", "sh", "-c",
                 "echo parent=$$; " + prog + " -c 'echo child=$$'; echo status=$?"},
        .timeout = 300s});
  });
  const size_t from = d.out.size();
  bool prompted = d.WaitFor("Approve? [y/N]: ");
  if (prompted) d.Type("y\n");
  // A second prompt for the same exec would wait here for its answer.
  agent.join();
  ASSERT_TRUE(prompted) << d.out;
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(log).value_or("");
  auto lines = base::Split(run->out, "\n");
  ASSERT_GE(lines.size(), 3u) << run->out << run->err << wrapper;
  ASSERT_TRUE(lines[0].starts_with("parent=")) << run->out;
  ASSERT_TRUE(lines[1].starts_with("child=")) << run->out << run->err << wrapper;
  EXPECT_EQ(lines[2], "status=0") << run->err << wrapper;
  const std::string child = lines[1].substr(6), parent = lines[0].substr(7);
  EXPECT_NE(child, parent);
  std::string shown = d.out.substr(from);
  EXPECT_NE(shown.find("exec " + prog + " (pid " + child + ")"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Approve? [y/N]: ", shown.find("Approve? [y/N]: ") + 1), std::string::npos) << shown;
  std::string audit = d.Audit();
  size_t approvals = 0;
  for (const auto& line : base::Split(audit, "\n")) {
    if (line.find("\"target\":\"" + prog + "\"") != std::string::npos &&
        line.find("\"kind\":\"approved") != std::string::npos) {
      ++approvals;
    }
  }
  EXPECT_EQ(approvals, 1u) << audit;
}

// The loader run as a program would load any file: the exec gate decides it
// like any other program, while programs that name it as their interpreter
// run as before.
TEST_F(RoadTerminal, LoaderRunAsAProgramIsGated) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (!base::FileExists(loader)) GTEST_SKIP() << "no " << loader;
  Daemon& d = daemon();
  const std::string tool = "/tmp/qv-loader-tool";
  ASSERT_TRUE(base::WriteFileAtomic(tool, *base::ReadFile("/bin/true"), 0755));
  std::string log = runLog();
  base::Result<base::RunResult> run;
  std::atomic<bool> ran{false};
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
                 loader + " " + tool + "; echo loader=$?; /usr/bin/env true; echo plain=$?"},
        .timeout = 300s});
    ran = true;
  });
  // Should the daemon ask its terminal, the operator says no; a refusal in
  // the kernel asks nothing, and the run ends without a prompt.
  if (d.WaitFor("Approve? [y/N]: ", 300s, [&] { return ran.load(); })) d.Type("n\n");
  agent.join();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(log).value_or("");
  // The kernel refuses its exec (the shell reports 126), or the supervisor's
  // gate kills it after the exec (137); either way it never runs, and the
  // refusal names the loader.
  bool refused = run->out.find("loader=126") != std::string::npos || run->out.find("loader=137") != std::string::npos;
  EXPECT_TRUE(refused) << run->out << wrapper;
  EXPECT_NE(run->out.find("plain=0"), std::string::npos) << run->out << wrapper;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (d.Audit().find("ld-linux-x86-64.so.2") == std::string::npos &&
         wrapper.find("ld-linux-x86-64.so.2 (pid") == std::string::npos && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(d.Audit().find("ld-linux-x86-64.so.2") != std::string::npos ||
              wrapper.find("ld-linux-x86-64.so.2 (pid") != std::string::npos)
      << wrapper << d.Audit();
}

// The correlator on the real kernel: an undeclared write of a secret file,
// which a rule would let pass silently, is put to the operator instead; the
// same write after a matching declaration passes without a prompt, once.
TEST_F(RoadTerminal, UndeclaredSensitiveWriteIsPromptedUntilDeclared) {
  const std::string dir = TerminalRoad::kIntentDir;
  std::filesystem::create_directories(dir);
  const std::string secret = dir + "/.env";
  Daemon& d = daemon();
  const std::string log = runLog();
  auto runAgent = [&](const std::string& script, base::Result<base::RunResult>* out) {
    return std::thread([&d, &log, script, out] {
      *out = base::RunProcess(base::RunOptions{
          .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c", script},
          // The leak checker cannot run in a traced process: it would turn
          // the intent command's success into a failure.
          .extra_env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
          .timeout = 300s});
    });
  };

  // Undeclared: prompted, and refused here.
  unlink(secret.c_str());
  base::Result<base::RunResult> first;
  std::thread a = runAgent("echo a > " + secret, &first);
  bool prompted = d.WaitFor("quorvance: intent divergence — undeclared") && d.WaitFor("Approve? [y/N]: ");
  if (prompted) d.Type("n\n");
  a.join();
  ASSERT_TRUE(prompted) << d.out;
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->exit_code, 0);
  EXPECT_NE(first->err.find("Operation not permitted"), std::string::npos) << first->err;

  // Declared on the user's instruction: the write passes silently; a second
  // write (another process) is undeclared again and prompted. The declared
  // write waits until its process's own watch has landed: a write judged
  // before it is reported under the tree's root, and its approval then
  // covers the whole tree for the pre-authorisation's lifetime.
  const std::string declare =
      R"({"action":"write","resources":[")" + secret + R"("],"rationale":"set up env","origin":"UserInstruction"})";
  base::Result<base::RunResult> second;
  std::thread b = runAgent(kBinary + " intent-call --broker http://" + d.addr() + " declare_intent '" + declare +
                               "' >/dev/null && sh -c 'sleep 2; echo b > " + secret + "' && echo first-ok; sh -c 'echo c > " +
                               secret + "' && echo second-ok; true",
                           &second);
  prompted = d.WaitFor("quorvance: intent divergence — undeclared") && d.WaitFor("Approve? [y/N]: ");
  if (prompted) d.Type("n\n");
  b.join();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(prompted) << d.out << second->out << second->err << base::ReadFile(log).value_or("");
  EXPECT_NE(second->out.find("first-ok"), std::string::npos) << second->out << second->err
                                                            << base::ReadFile(log).value_or("");
  EXPECT_EQ(second->out.find("second-ok"), std::string::npos) << second->out;
  EXPECT_EQ(base::ReadFile(secret).value_or(""), "b\n");
  std::filesystem::remove_all(dir);
}

// The lines of text that hold any of words, up to about 8 KiB of them.
std::string linesNaming(const std::string& text, std::initializer_list<std::string_view> words) {
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line) && found.size() < 8192;) {
    for (std::string_view w : words) {
      if (line.find(w) != std::string::npos) {
        found += line + "\n";
        break;
      }
    }
  }
  return found;
}

// Heavy ordinary work in a rule-allowed folder: one session writes 700 new
// files, each approved by the rule with a pre-authorisation that holds its
// room for a minute; written within one, they are past a tree's share of
// 512. Every file is written, none refused. One writer, shell redirections:
// the approvals come one after another.
TEST_F(RoadSessionWork, ASessionWritesManyNewFilesInAnAllowedFolder) {
  const std::string dir = std::string(TerminalRoad::kIntentDir) + "/many";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Daemon& d = daemon();
  const std::string log = runLog();
  constexpr int kFiles = 700;
  const auto began = std::chrono::steady_clock::now();
  auto run = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
               fmt::format("i=0; while [ $i -lt {} ]; do echo $i > {}/f$i || break; i=$((i+1)); done; echo made=$i",
                           kFiles, dir)},
      .timeout = 300s});
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // What was refused and why, from the run's notices and its wrapper log.
  const std::string refusals =
      linesNaming(run->err + base::ReadFile(log).value_or(""), {"DENIED", "verdict=denied", "propagating"});
  EXPECT_EQ(run->out, fmt::format("made={}\n", kFiles)) << refusals;
  EXPECT_EQ(refusals, "");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<size_t>(kFiles));
  std::cout << "[ INFO     ] " << files << " files in " << took.count() << " s\n";
  std::filesystem::remove_all(dir);
}

// Parallel writers of one session (a build's jobs): each refused call's
// verdict, given by the rule at once, reaches that call's own wait however
// late the wait comes, and no writer is refused.
TEST_F(RoadSessionWork, ParallelWritersOfASessionAllWriteTheirNewFiles) {
  const std::string dir = std::string(TerminalRoad::kIntentDir) + "/parallel";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Daemon& d = daemon();
  const std::string log = runLog();
  constexpr int kWriters = 4, kFiles = 100;
  auto run = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
               fmt::format("for w in $(seq {0}); do (i=0; while [ $i -lt {1} ]; do echo $i > {2}/w$w-$i || break; "
                           "i=$((i+1)); done; echo made=$i) & done; wait",
                           kWriters, kFiles, dir)},
      .timeout = 300s});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  const std::string refusals = linesNaming(run->err + base::ReadFile(log).value_or(""), {"DENIED", "propagating"});
  std::string want;
  for (int w = 0; w < kWriters; ++w) want += fmt::format("made={}\n", kFiles);
  EXPECT_EQ(run->out, want) << refusals;
  EXPECT_EQ(refusals, "");
  // Each writer's refusals were waited for once, for their own numbered
  // acts, not on the writer, its ancestors and the root.
  EXPECT_EQ(base::ReadFile(log).value_or("").find("act unnumbered"), std::string::npos);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<size_t>(kWriters * kFiles));
  std::filesystem::remove_all(dir);
}

// The kernel reports no event when it refuses a quarantined program, so no
// verdict ever follows: `run` ends the refused exec at once, naming the
// quarantine, without a wait or a prompt.
TEST_F(RoadTerminal, RunEndsAQuarantinedExecAtOnce) {
  Daemon& d = daemon();
  std::string log = runLog();
  base::Result<base::RunResult> run;
  std::atomic<bool> ran{false};
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", d.addr(), "--log", log, "--", "sh", "-c",
                 std::string(TerminalRoad::kQuarantined) + " --version; echo rc=$?"},
        .timeout = 300s});
    ran = true;
  });
  bool prompted = d.WaitFor("Approve? [y/N]: ", 300s, [&] { return ran.load(); });
  if (prompted) d.Type("n\n");
  agent.join();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(log).value_or("");
  EXPECT_FALSE(prompted) << d.out;
  EXPECT_EQ(run->exit_code, 0) << run->err << wrapper;
  EXPECT_EQ(run->out, "rc=126\n") << run->err << wrapper;
  const std::string tool = TerminalRoad::kQuarantined;
  EXPECT_NE(run->err.find("==> DENIED: " + tool + " (pid "), std::string::npos) << run->err << wrapper;
  EXPECT_NE(run->err.find(") — quarantined"), std::string::npos) << run->err << wrapper;
  for (const std::string& never : {"subscribing for verdict", "waits for approval", "broker-timeout"}) {
    EXPECT_EQ((run->err + wrapper).find(never), std::string::npos) << never << "\n" << run->err << wrapper;
  }
  // The refusal is in the audit log, though the kernel reported none.
  std::string audit = d.Audit();
  EXPECT_NE(audit.find("\"kind\":\"denied.once\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"reason\":\"quarantined\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"target\":\"" + tool + "\""), std::string::npos) << audit;
}

// A quarantine list left by an earlier daemon (plain JSON, as older versions
// wrote it) is back in the kernel at start: its program cannot be run, not
// even by a process nobody watches.
TEST(Road, QuarantineFileReachesTheKernelAtStart) {
  base::TempDir bin;
  const std::string copy = bin.Join("qv-true");
  auto t = base::ReadFile("/usr/bin/true");
  ASSERT_TRUE(t);
  ASSERT_TRUE(base::WriteFileAtomic(copy, *t, 0755));
  auto runs = [&] {
    pid_t child = fork();
    if (child == 0) {
      execl(copy.c_str(), copy.c_str(), nullptr);
      _exit(errno == EPERM ? 3 : 4);
    }
    int st = testing::WaitExit(child, base::testing::kGuestStopLimit);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  ASSERT_EQ(runs(), 0);
  const std::string legacy = "{\n  \"version\": 1,\n  \"entries\": [{\"binary\": \"" + copy +
                             "\", \"binary_hash\": \"" + crypto::Sha256Hex(copy) + "\"}]\n}\n";
  {
    Daemon d("", {{"quarantine.json", legacy}});
    ASSERT_TRUE(d.WaitFor("quorvance serve listening")) << d.out;
    EXPECT_NE(d.out.find("quarantine.json is in legacy plaintext format"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("msg=\"quarantine loaded\" component=quarantine entries=1"), std::string::npos) << d.out;
    EXPECT_EQ(runs(), 3) << "exec of the quarantined copy was not refused with EPERM";
  }
  EXPECT_EQ(runs(), 0) << "the daemon's stop left the program refused";

  Daemon newer("", {{"quarantine.json", "{\"version\": 2, \"entries\": []}"}});
  ASSERT_TRUE(newer.WaitFor("quarantine file version 2 newer than this binary supports (1) — upgrade quorvance"))
      << newer.out;
  int st = testing::WaitExit(newer.pid, base::testing::kGuestStopLimit, "", {newer.master, &newer.out});
  ASSERT_NE(st, -1);
  newer.pid = -1;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << newer.out;
}

// One daemon for the tests whose approver is a paired test console: its
// rule for the probe asks for more than the daemon's terminal may give, its
// home holds a bridge identity of the daemon's user, and the console is
// pinned before it starts and linked once.
class ConsoleRoad : public ::testing::Test {
 protected:
  struct Parts {
    Parts() {
      std::filesystem::create_directories(base::DirName(bridge_identity));
      // A bridge of the daemon's user keeps its identity in the plain form.
      written = base::WriteFileAtomic(bridge_identity, "bridge private key", 0600) &&
                base::WriteFileAtomic(dir.Join("state/config.yaml"),
                                      "policy:\n  - name: probe\n    kind: file.write\n"
                                      "    target_glob: /dev/shm/qv-peer-probe\n"
                                      "    action: require-auth\n    tier: medium\n");
      testing::Pin(d.state, console, "console");
      d.Start(home);
    }
    base::TempDir dir;
    testing::GuestDaemon d{dir};
    const std::string home = dir.Join("home");
    const std::string bridge_identity = home + "/.config/quorvance/bridge/transport-identity";
    testing::Console console;
    bool written = false;
    bool linked = false;
  };
  static void TearDownTestSuite() {
    delete parts_;
    parts_ = nullptr;
  }
  void SetUp() override {
    if (!parts_) parts_ = new Parts;
    ASSERT_TRUE(parts_->written);
    ASSERT_TRUE(parts_->d.Logged("noise listener up")) << parts_->d.Log();
    ASSERT_EQ(parts_->d.Log().find("ENFORCER INIT FAILED"), std::string::npos) << parts_->d.Log();
  }
  static Parts& parts() { return *parts_; }
  // The console, linked to the daemon on first use.
  static bool Linked() {
    Parts& p = *parts_;
    if (!p.linked) p.linked = p.console.Dial(p.d.NoiseAddr(), testing::DaemonKey(p.d.state));
    return p.linked && p.d.Logged("operator pusher registered");
  }
  // The id of the prompt pushed to the console for target (the console
  // keeps every push of the suite).
  static std::string PromptFor(const std::string& target) {
    std::string id;
    (void)testing::Eventually([&] {
      for (const auto& f : parts_->console.Pushes(testing::Console::Op::kPromptPush)) {
        auto p = nlohmann::json::parse(f.payload, nullptr, false);
        if (p.is_object() && p.dump().find(target) != std::string::npos) {
          EXPECT_EQ(p.value("kind", ""), "runtime") << f.payload;
          id = p.value("prompt_id", "");
          return true;
        }
      }
      return false;
    });
    return id;
  }
  // Whether an audit line names target with kind.
  static bool Audited(const std::string& target, const std::string& kind) {
    return testing::Eventually(
        [&] {
          for (const auto& line : base::Split(base::ReadFile(parts_->d.state + "/audit.log").value_or(""), "\n")) {
            if (line.find(target) != std::string::npos && line.find("\"kind\":\"" + kind + "\"") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        120s, 100ms);
  }

 private:
  static inline Parts* parts_ = nullptr;
};

// The daemon's own credentials are out of reach of every watched process,
// registered through the broker or run under `run`, while unwatched
// processes read them and the daemon keeps serving.
TEST_F(ConsoleRoad, DaemonSecretsAreRefusedToEveryWatchedAgent) {
  testing::GuestDaemon& d = parts().d;
  const std::string& state = d.state;
  const std::string& home = parts().home;
  const std::string& bridge_identity = parts().bridge_identity;
  base::TempDir dir;
  const std::string& addr = d.addr;
  auto log = [&] { return d.Log(); };
  auto logged = [&](const std::string& text) { return d.Logged(text); };
  ASSERT_TRUE(logged("daemon secrets quarantined for watched processes")) << log();

  std::vector<std::string> secrets;
  for (const auto& f : daemon::OwnSecretFiles({.state_dir = state, .user_config_dir = home + "/.config",
                                               .homes = {home}, .memory_node_dir = ""})) {
    if (std::filesystem::exists(f)) secrets.push_back(f);
  }
  for (const std::string want : {state + "/transport-identity", state + "/audit.log.key", state + "/admin-token",
                                 state + "/peers.yaml", bridge_identity}) {
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), want), secrets.end()) << want << " was not made";
  }

  std::string script;
  for (const auto& f : secrets) {
    SCOPED_TRACE(f);
    EXPECT_EQ(openAsWatched(f, O_RDONLY, viaBroker(addr)), EPERM);
    EXPECT_TRUE(base::ReadFile(f)) << "an unwatched root process reads it";
    script += "cat '" + f + "' >/dev/null 2>>" + dir.Join("cat.err") + " && echo \"READ " + f + "\"; ";
  }
  auto run = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", addr, "--log", dir.Join("run.log"), "--", "sh", "-c", script},
      .timeout = 300s});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out.find("READ "), std::string::npos) << run->out << base::ReadFile(dir.Join("run.log")).value_or("");
  std::string errs = base::ReadFile(dir.Join("cat.err")).value_or("");
  for (const auto& f : secrets) {
    EXPECT_NE(errs.find(f + ": Operation not permitted"), std::string::npos) << errs;
  }

  // The daemon keeps working: health, a console's link and an audited decision.
  httplib::Client http("127.0.0.1", d.port);
  auto health = http.Get("/v0/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  ASSERT_TRUE(Linked()) << log();
  unlink("/dev/shm/qv-secret-probe");
  EXPECT_EQ(writeAsWatched("/dev/shm/qv-secret-probe", viaBroker(addr)), EPERM);
  // The prompt goes to the linked console, which refuses it.
  const std::string id = PromptFor("/dev/shm/qv-secret-probe");
  ASSERT_FALSE(id.empty()) << log();
  parts().console.Resolve(id, "deny");
  EXPECT_TRUE(Audited("/dev/shm/qv-secret-probe", "denied.once"))
      << base::ReadFile(state + "/audit.log").value_or("");
}

// The kernel road with a paired console as the approver: a watched agent's
// write is refused in the kernel, the prompt goes over the peer link to the
// console (only an approver of hardware-key strength may answer the rule's
// medium tier, not the daemon's terminal), and once the console approves,
// the agent's retry succeeds.
TEST_F(ConsoleRoad, ConsoleApprovesTheRefusedWriteAndTheRetryPasses) {
  testing::GuestDaemon& d = parts().d;
  auto log = [&] { return d.Log(); };
  ASSERT_TRUE(d.Logged("quorvance serve listening")) << log();
  ASSERT_TRUE(Linked()) << log();

  base::TempDir dir;
  unlink("/dev/shm/qv-peer-probe");
  std::string wrapper_log = dir.Join("run.log");
  base::Result<base::RunResult> run;
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {kBinary, "run", "--broker-addr", d.addr, "--log", wrapper_log, "--", "sh", "-c",
                 "echo hi > /dev/shm/qv-peer-probe"},
        .timeout = 300s});
  });
  const std::string id = PromptFor("/dev/shm/qv-peer-probe");
  if (!id.empty()) parts().console.Resolve(id, "allow-once");
  agent.join();
  ASSERT_FALSE(id.empty()) << log();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(wrapper_log).value_or("");
  EXPECT_EQ(run->exit_code, 0) << run->err << wrapper;
  EXPECT_EQ(base::ReadFile("/dev/shm/qv-peer-probe").value_or(""), "hi\n");
  // The first write was refused in the kernel; the approved retry passed.
  EXPECT_NE(log().find("msg=\"kernel event\""), std::string::npos) << log();
  EXPECT_NE(wrapper.find("re-issuing"), std::string::npos) << wrapper;
  EXPECT_TRUE(Audited("/dev/shm/qv-peer-probe", "approved.once")) << base::ReadFile(d.state + "/audit.log").value_or("");
}

}  // namespace
}  // namespace quorvance
