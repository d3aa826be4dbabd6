#include "broker/http.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "broker/testing.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAudit;

struct FakeWindow : PairWindowController {
  bool IsTOFU() override { return true; }
  base::Time Open(base::Duration d) override { return base::Now() + d; }
  std::pair<PairEvent, bool> WaitForPair() override { return {{"0123456789abcdef", "phone"}, true}; }
};

// A record served on a loopback port for the life of the object.
struct Served {
  Server s;
  std::unique_ptr<HTTPServer> http;
  std::jthread loop;
  int port = 0;

  void start() {
    http = std::make_unique<HTTPServer>(s);
    port = http->Bind("127.0.0.1", 0).value();
    loop = std::jthread([this] { (void)http->Serve(); });
  }
  ~Served() {
    if (http) http->Stop();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    return c;
  }
};

struct Reply {
  int status = 0;
  std::string body;
};

Reply send(const Served& srv, const std::string& method, const std::string& path, const std::string& body = "") {
  auto c = srv.client();
  httplib::Result r = method == "GET"    ? c.Get(path.c_str())
                      : method == "POST" ? c.Post(path.c_str(), body, "application/json")
                                         : c.Delete(path.c_str());
  if (!r) return {-1, httplib::to_string(r.error())};
  return {r->status, r->body};
}

// A process that stops until killed; reaped by the destructor.
struct Sleeper {
  pid_t pid = -1;
  explicit Sleeper(uid_t uid = 0) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
      char b = 1;
      (void)!write(fds[1], &b, 1);
      for (;;) pause();
    }
    close(fds[1]);
    char b;
    (void)!read(fds[0], &b, 1);
    close(fds[0]);
  }
  ~Sleeper() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A child process that sends raw HTTP requests on command, as a given
// user, and reports each status code. Only async-signal-safe calls after
// fork.
class Worker {
 public:
  Worker(int port, uid_t uid) {
    int cmd[2], out[2];
    if (pipe(cmd) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(cmd[1]);
      close(out[0]);
      if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(1);
      serve(cmd[0], out[1], port);
    }
    close(cmd[0]);
    close(out[1]);
    cmd_ = cmd[1];
    out_ = out[0];
  }
  ~Worker() {
    close(cmd_);
    close(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  int request(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
    if (method == "POST") {
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    req += "\r\n" + body;
    uint32_t n = static_cast<uint32_t>(req.size());
    if (write(cmd_, &n, 4) != 4 || write(cmd_, req.data(), n) != static_cast<ssize_t>(n)) return -1;
    int status = -1;
    if (read(out_, &status, sizeof status) != sizeof status) return -1;
    return status;
  }

 private:
  [[noreturn]] static void serve(int cmd, int out, int port) {
    static char buf[8192];
    for (;;) {
      uint32_t n;
      if (read(cmd, &n, 4) != 4 || n > sizeof buf) _exit(0);
      for (uint32_t got = 0; got < n;) {
        ssize_t r = read(cmd, buf + got, n - got);
        if (r <= 0) _exit(0);
        got += static_cast<uint32_t>(r);
      }
      int status = -1;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          write(fd, buf, n) == static_cast<ssize_t>(n)) {
        char head[16];
        size_t have = 0;
        while (have < 12) {
          ssize_t r = read(fd, head + have, 12 - have);
          if (r <= 0) break;
          have += static_cast<size_t>(r);
        }
        if (have == 12) status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
      }
      if (fd >= 0) close(fd);
      (void)!write(out, &status, sizeof status);
    }
  }

  pid_t pid_ = -1;
  int cmd_ = -1;
  int out_ = -1;
};

constexpr uid_t kNobody = 65534;

struct Rig : Served {
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  Rig() {
    s.policy = policy::NewEngine({{"tmp-auto-allow", enforcer::EventKind::kFileOpen, "/tmp/**",
                                   policy::Action::kAutoAllow, "low"},
                                  {"etc-deny", enforcer::EventKind{}, "/etc/**", policy::Action::kDeny, "high"}});
    s.enforcer = std::make_shared<enforcer::noop::Enforcer>();
    s.audit = audit;
    s.sessions = std::make_shared<SessionStore>();
    s.catalog = std::make_shared<SessionCatalog>("");
    s.log = base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kDebug);
    s.resolve_actor = [](const std::string& id) { return id.empty() ? "" : "m1:" + id; };
    s.policy_view = [] {
      PolicySnapshot p;
      p.trust_paths = {"/usr/bin/**"};
      p.rules = {{"r", "exec", "/bin/*", "deny", ""}};
      return p;
    };
    start();
  }
};

TEST(BrokerHTTP, RoutesAsTheOperator) {
  Rig rig;
  Sleeper agent;
  rig.s.memory_env = [&](int64_t pid) {
    return pid == agent.pid ? std::vector<std::string>{"QUORVANCE_MEMORY_DIR=/m"} : std::vector<std::string>{};
  };
  rig.s.SetTOFUController(std::make_shared<FakeWindow>());
  rig.s.catalog->Upsert("s1", "fix", "anthropic", "");
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  const std::string a = std::to_string(agent.pid);
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // exact body, or a prefix when it ends with '*'
  } cases[] = {
      {"GET", "/v0/health", "", 200, ""},
      {"GET", "/v0/nope", "", 404, "404 page not found\n"},
      {"POST", "/v0/health", "", 405, "*"},
      {"GET", "/v0/watch", "", 405, "*"},
      {"POST", "/v0/watch", "{bad", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":-1})", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":1.5})", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":0})", 400, "pid must be > 0\n"},
      {"POST", "/v0/watch", "{}", 400, "pid must be > 0\n"},
      {"POST", "/v0/watch", R"({"pid":1})", 400, "refusing to watch pid 1: it is the host's init process\n"},
      {"POST", "/v0/watch", R"({"pid":)" + self + "}", 400, "refusing to watch pid " + self + ": it is the broker itself\n"},
      {"POST", "/v0/watch", R"({"pid":)" + parent + "}", 400,
       "refusing to watch pid " + parent + ": it is an ancestor of the broker\n"},
      {"POST", "/v0/watch",
       R"({"pid":)" + a + R"(,"session_id":"s1","session_label":"fix","approval":"hybrid","policy_hash":"h1","tap_proof":"p1"} trailing)",
       204, ""},
      {"POST", "/v0/permission", R"({"pid":0,"scope":"exec","target":"/x"})", 400,
       "pid, scope, and target are required\n"},
      {"POST", "/v0/permission", R"({"pid":-2,"scope":"exec","target":"/x"})", 400,
       "pid, scope, and target are required\n"},
      {"POST", "/v0/permission", R"({"pid":)" + a + R"(,"scope":"exec"})", 400,
       "pid, scope, and target are required\n"},
      {"POST", "/v0/permission", "[1]", 400, "bad request: *"},
      {"POST", "/v0/permission", R"({"pid":)" + a + R"(,"scope":"file.read","target":"/tmp/a"})", 200,
       "{\"approved\":true,\"reason\":\"policy.auto-allow:tmp-auto-allow\",\"tier\":\"low\",\"rule\":\"tmp-auto-allow\"}\n"},
      {"POST", "/v0/permission", R"({"pid":)" + a + R"(,"scope":"exec","target":"/etc/x"})", 403,
       "{\"approved\":false,\"reason\":\"policy.deny:etc-deny\",\"tier\":\"high\",\"rule\":\"etc-deny\"}\n"},
      {"POST", "/v0/permission", R"({"pid":)" + a + R"(,"scope":"exec","target":"/usr/bin/x"})", 403,
       "{\"approved\":false,\"reason\":\"no-authenticator-for-tier:medium\",\"tier\":\"medium\"}\n"},
      {"GET", "/v0/wait-verdict", "", 400, "pid is required\n"},
      {"GET", "/v0/wait-verdict?pid=-3", "", 400, "pid must be a positive integer\n"},
      {"GET", "/v0/wait-verdict?pid=" + a + "&timeout_ms=1", "", 504, "no verdict within timeout\n"},
      {"GET", "/v0/policy", "", 200,
       "{\"trust_paths\":[\"/usr/bin/**\"],\"rules\":[{\"name\":\"r\",\"kind\":\"exec\",\"target_glob\":\"/bin/*\",\"action\":\"deny\"}]}\n"},
      {"GET", "/v0/memory-config", "", 400, "pid required\n"},
      {"GET", "/v0/memory-config?pid=x", "", 400, "pid required\n"},
      {"GET", "/v0/memory-config?pid=" + self, "", 404, "404 page not found\n"},
      {"GET", "/v0/memory-config?pid=" + a, "", 200, "{\"env\":[\"QUORVANCE_MEMORY_DIR=/m\"]}\n"},
      {"POST", "/v0/pair-window", "", 200, "{\"expires_at\":\"*"},
      {"POST", "/v0/pair-window", R"({"duration_seconds":"x"})", 400, "bad request: *"},
      {"GET", "/v0/pair-window/status", "", 200,
       "{\"state\":\"paired\",\"fingerprint\":\"0123456789abcdef\",\"label\":\"phone\"}\n"},
      {"POST", "/v0/unwatch", R"({"pid":0})", 400, "pid must be > 0\n"},
      {"POST", "/v0/unwatch", R"({"pid":)" + a + "}", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = send(rig, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.want);
    }
  }
  auto entries = rig.audit->Entries();
  std::vector<std::string> kinds;
  for (const auto& e : entries) {
    if (e.kind == "sandbox.tap") {
      EXPECT_EQ(e.reason, "claimed by caller: policy=h1 proof=p1");
      EXPECT_EQ(e.auth_kind, "hybrid");
      EXPECT_EQ(e.pid, static_cast<uint32_t>(agent.pid));
    }
    if (e.kind.starts_with("watch.")) {
      EXPECT_EQ(e.reason, "pid=" + a);
      EXPECT_EQ(e.session_id, "s1");
      EXPECT_EQ(e.actor, "m1:s1");
      EXPECT_EQ(e.pid, 0u);
    }
    kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"watch.add", "sandbox.tap", "approved", "denied", "denied", "watch.remove"}));
  // The watch recorded the session's root with the root's start time.
  auto entry = rig.s.catalog->Get("s1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->root_pid, static_cast<uint32_t>(agent.pid));
  EXPECT_EQ(entry->root_start_time, processStartTime(agent.pid));
  EXPECT_FALSE(rig.s.sessions->Lookup(static_cast<uint32_t>(agent.pid)).second);  // ended by the unwatch
}

TEST(BrokerHTTP, AbsentPartsAndVerdictHandOver) {
  Served bare;
  bare.s.policy = policy::NewEngine({});
  bare.start();
  struct Case {
    std::string method, path;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/v0/health", 200, ""},
      {"GET", "/v0/policy", 404, "policy view not available\n"},
      {"GET", "/v0/memory-config?pid=1", 404, "404 page not found\n"},
      {"POST", "/v0/pair-window", 501, "TOFU controller not wired (no noise listener?)\n"},
      {"GET", "/v0/pair-window/status", 501, "TOFU controller not wired\n"},
  };
  for (const auto& c : cases) {
    Reply r = send(bare, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
  }

  Sleeper p;
  bare.s.verdicts().notifyVerdict(p.pid, true, "allow-once");
  Reply r = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=5000", p.pid));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"allowed\":true,\"reason\":\"allow-once\"}\n");

  // A caller that hangs up does not take the next verdict with it.
  {
    auto c = bare.client();
    c.set_read_timeout(0, 300'000);
    auto gone = c.Get(fmt::format("/v0/wait-verdict?pid={}&timeout_ms=60000", p.pid).c_str());
    EXPECT_FALSE(gone);
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bare.s.verdicts().waiterCount(p.pid) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(bare.s.verdicts().waiterCount(p.pid), 0u);
  bare.s.verdicts().notifyVerdict(p.pid, false, "deny-once");
  r = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=5000", p.pid));
  EXPECT_EQ(r.body, "{\"allowed\":false,\"reason\":\"deny-once\"}\n");
}

TEST(BrokerHTTP, CallerChecks) {
  Rig rig;
  rig.s.memory_env = [](int64_t) { return std::vector<std::string>{"X=1"}; };
  rig.s.SetTOFUController(std::make_shared<FakeWindow>());
  Sleeper root_agent;          // owned by root
  Sleeper user_agent(kNobody);  // owned by the unprivileged user
  Worker supervisor(rig.port, kNobody);
  Worker stranger(rig.port, kNobody);
  Worker watched(rig.port, 0);  // becomes a session root below

  auto body = [](pid_t pid, const std::string& extra = "") {
    return fmt::format(R"({{"pid":{}{}}})", pid, extra);
  };
  auto verdictPath = [](pid_t pid) { return fmt::format("/v0/wait-verdict?pid={}&timeout_ms=1", pid); };
  auto memPath = [](pid_t pid) { return fmt::format("/v0/memory-config?pid={}", pid); };

  // The operator puts the watched worker's tree under a session.
  ASSERT_EQ(send(rig, "POST", "/v0/watch", body(watched.pid(), R"(,"session_id":"agent")")).status, 204);

  struct Case {
    const char* name;
    Worker* who;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"user may not watch root's process", &stranger, "POST", "/v0/watch", body(root_agent.pid), 403},
      {"user may not wait on root's process", &stranger, "GET", verdictPath(root_agent.pid), "", 403},
      {"user may not read root's memory config", &stranger, "GET", memPath(root_agent.pid), "", 403},
      {"user may wait on its own process", &stranger, "GET", verdictPath(user_agent.pid), "", 504},
      {"user may read its own memory config", &stranger, "GET", memPath(user_agent.pid), "", 200},
      {"supervisor watches its agent", &supervisor, "POST", "/v0/watch",
       body(user_agent.pid, R"(,"session_id":"run1")"), 204},
      {"another process of the same user may not unwatch it", &stranger, "POST", "/v0/unwatch",
       body(user_agent.pid), 403},
      {"user may not open the pairing window", &supervisor, "POST", "/v0/pair-window", "", 403},
      {"watched process may not unwatch itself", &watched, "POST", "/v0/unwatch", body(watched.pid()), 403},
      {"watched process may not open the pairing window", &watched, "POST", "/v0/pair-window", "", 403},
      {"watched process may re-watch itself without taking the session", &watched, "POST", "/v0/watch",
       body(watched.pid(), R"(,"session_id":"hijack")"), 204},
      {"watched process still asks for permission", &watched, "POST", "/v0/permission",
       fmt::format(R"({{"pid":{},"scope":"file.open","target":"/tmp/x"}})", watched.pid()), 200},
      {"watched process still checks health", &watched, "GET", "/v0/health", "", 200},
      {"the registering supervisor unwatches", &supervisor, "POST", "/v0/unwatch", body(user_agent.pid), 204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.who->request(c.method, c.path, c.body), c.status) << c.name;
  }
  // The refused calls changed nothing: the session is still watched, under
  // its own name, and the agent did not become its own registrar.
  auto [sess, found] = rig.s.sessions->Lookup(static_cast<uint32_t>(watched.pid()));
  EXPECT_TRUE(found);
  EXPECT_EQ(sess.id, "agent");
  ASSERT_TRUE(rig.s.watchRecord(static_cast<uint32_t>(watched.pid())).has_value());
  EXPECT_NE(rig.s.watchRecord(static_cast<uint32_t>(watched.pid()))->registrar.pid, watched.pid());
  Reply r = send(rig, "POST", "/v0/pair-window", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(send(rig, "POST", "/v0/unwatch", body(watched.pid())).status, 204);
}

// A process the kernel holds as watched after it left its tree (the parent
// walk no longer finds the watch) may not lift a watch either.
TEST(BrokerHTTP, KernelWatchedCallerMayNotUnwatch) {
  struct KernelWatches : testing::FailingPreAuth {
    std::atomic<int64_t> pid{0};
    bool IsWatched(uint32_t p) override { return p == pid.load(); }
  };
  auto kernel = std::make_shared<KernelWatches>();
  Rig rig;
  rig.s.enforcer = kernel;
  Sleeper target;
  Worker orphan(rig.port, 0);  // root, in no watched tree the broker knows of
  const std::string body = fmt::format(R"({{"pid":{}}})", target.pid);
  kernel->pid = orphan.pid();
  EXPECT_EQ(orphan.request("POST", "/v0/unwatch", body), 403);
  kernel->pid = 0;
  EXPECT_EQ(orphan.request("POST", "/v0/unwatch", body), 204);
}

}  // namespace
}  // namespace quorvance::broker
