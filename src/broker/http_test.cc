#include "broker/http.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/testing.h"
#include "broker/testing.h"
#include "proc/lineage.h"

namespace quorvance::broker {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAudit;

struct FakeWindow : PairWindowController {
  bool IsTOFU() override { return true; }
  base::Time Open(base::Duration d, std::string) override { return base::Now() + d; }
  std::pair<PairEvent, bool> WaitForPair(const base::Context&) override { return {{"0123456789abcdef", "phone"}, true}; }
};

// A window that stays open until the waiter's context ends.
struct OpenWindow : PairWindowController {
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  bool IsTOFU() override { return true; }
  base::Time Open(base::Duration d, std::string) override { return base::Now() + d; }
  std::pair<PairEvent, bool> WaitForPair(const base::Context& ctx) override {
    ++waiting;
    ctx.Wait();
    ++ended;
    return {{}, false};
  }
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

using base::testing::Sleeper;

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
    for (pid_t c : children_) kill(c, SIGKILL);
    close(cmd_);
    close(out_);
    base::testing::WaitExit(pid_);
  }
  pid_t pid() const { return pid_; }

  // A child of the worker's (its user's, of its tree) that waits until
  // ended; the worker reaps it.
  pid_t Spawn() {
    uint32_t n = 0;
    pid_t child = -1;
    if (write(cmd_, &n, 4) != 4 || read(out_, &child, sizeof child) != sizeof child) return -1;
    children_.push_back(child);
    return child;
  }
  // Ends a child Spawn made, and waits until it is gone.
  void End(pid_t child) {
    std::erase(children_, child);
    kill(child, SIGKILL);
    EXPECT_TRUE(base::testing::Eventually([&] { return kill(child, 0) != 0; }, 30s, 10ms));
  }

  int request(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, body).status;
  }

  // The status and the body of the reply (its first 8 KiB).
  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", method, path);
    if (method == "POST") {
      req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    req += "\r\n" + body;
    uint32_t n = static_cast<uint32_t>(req.size());
    if (write(cmd_, &n, 4) != 4 || write(cmd_, req.data(), n) != static_cast<ssize_t>(n)) return {-1, ""};
    int head[2] = {-1, 0};  // status, body length
    // The worker relays the server's reply only once the server closes.
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 120'000) <= 0) {
      ADD_FAILURE() << "no reply to " << method << " " << path << " within 120s";
      return {-1, ""};
    }
    if (read(out_, head, sizeof head) != sizeof head) return {-1, ""};
    std::string reply(static_cast<size_t>(head[1]), '\0');
    for (size_t got = 0; got < reply.size();) {
      ssize_t r = read(out_, reply.data() + got, reply.size() - got);
      if (r <= 0) return {-1, ""};
      got += static_cast<size_t>(r);
    }
    return {head[0], reply};
  }

 private:
  [[noreturn]] static void serve(int cmd, int out, int port) {
    static char buf[8192];
    signal(SIGCHLD, SIG_IGN);  // Spawn's children are reaped as they end
    for (;;) {
      uint32_t n;
      if (read(cmd, &n, 4) != 4 || n > sizeof buf) _exit(0);
      if (n == 0) {
        pid_t child = fork();
        if (child == 0) {
          close(cmd);
          close(out);
          for (;;) pause();
        }
        (void)!write(out, &child, sizeof child);
        continue;
      }
      for (uint32_t got = 0; got < n;) {
        ssize_t r = read(cmd, buf + got, n - got);
        if (r <= 0) _exit(0);
        got += static_cast<uint32_t>(r);
      }
      static char reply[8192];
      size_t have = 0;
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          write(fd, buf, n) == static_cast<ssize_t>(n)) {
        while (have < sizeof reply) {
          ssize_t r = read(fd, reply + have, sizeof reply - have);
          if (r <= 0) break;
          have += static_cast<size_t>(r);
        }
      }
      if (fd >= 0) close(fd);
      int head[2] = {-1, 0};
      if (have >= 12) head[0] = (reply[9] - '0') * 100 + (reply[10] - '0') * 10 + (reply[11] - '0');
      size_t body = 0;
      for (size_t i = 0; i + 3 < have; ++i) {
        if (reply[i] == '\r' && reply[i + 1] == '\n' && reply[i + 2] == '\r' && reply[i + 3] == '\n') {
          body = i + 4;
          break;
        }
      }
      if (body == 0) body = have;
      head[1] = static_cast<int>(have - body);
      (void)!write(out, head, sizeof head);
      (void)!write(out, reply + body, have - body);
    }
  }

  pid_t pid_ = -1;
  int cmd_ = -1;
  int out_ = -1;
  std::vector<pid_t> children_;
};

constexpr uid_t kNobody = 65534;
constexpr const char* kNoSecret =
    "bad request: secret: missing (base64 of the one-time secret of the token printed for this window)\n";

struct Rig : Served {
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  // read_ppid and sink stand in for the session store's /proc reader and
  // the broker's log, where a case acts between two steps of a route.
  explicit Rig(SessionStore::PPIDReader read_ppid = {},
               std::shared_ptr<base::LogSink> sink = std::make_shared<base::MemoryLogSink>()) {
    s.policy = policy::NewEngine({{"tmp-auto-allow", enforcer::EventKind::kFileOpen, "/tmp/**",
                                   policy::Action::kAutoAllow, "low"},
                                  {"etc-deny", enforcer::EventKind{}, "/etc/**", policy::Action::kDeny, "high"}});
    s.enforcer = std::make_shared<enforcer::noop::Enforcer>();
    s.audit = audit;
    s.sessions = std::make_shared<SessionStore>(std::move(read_ppid));
    s.catalog = std::make_shared<SessionCatalog>("");
    s.log = base::Logger(std::move(sink), base::Level::kDebug);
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
      // A hold is for a watch this broker made: a new daemon knows none.
      {"GET", "/v0/watch-hold", "", 400, "pid required\n"},
      {"GET", "/v0/watch-hold?pid=" + a, "", 404, "no watch for pid " + a + "\n"},
      {"POST", "/v0/watch", "{bad", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":-1})", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":1.5})", 400, "bad request: *"},
      {"POST", "/v0/watch", R"({"pid":0})", 400, "pid must be > 0\n"},
      {"POST", "/v0/watch", "{}", 400, "pid must be > 0\n"},
      {"POST", "/v0/watch", R"({"pid":1})", 400, "refusing to watch pid 1: it is the host's init process\n"},
      {"POST", "/v0/watch", R"({"pid":2147483632})", 410, "no such process: pid 2147483632\n"},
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
      // The operator's own process is not in the agent's session.
      {"GET", "/v0/memory-config?pid=" + a, "", 404, "404 page not found\n"},
      {"POST", "/v0/pair-window", "", 400, kNoSecret},
      {"POST", "/v0/pair-window", R"({"duration_seconds":60})", 400, kNoSecret},
      {"POST", "/v0/pair-window", R"({"duration_seconds":60,"secret":null})", 400, kNoSecret},
      {"POST", "/v0/pair-window", R"({"duration_seconds":"x"})", 400, "bad request: *"},
      {"POST", "/v0/pair-window", R"({"secret":"MDEyMzQ1Njc4OWFiY2RlZg=="})", 200, "{\"expires_at\":\"*"},
      {"POST", "/v0/pair-window", R"({"secret":"c2hvcnQ="})", 400, "bad request: secret: expected base64 of 16 to 64 bytes\n"},
      {"POST", "/v0/pair-window", R"({"secret":7})", 400, "bad request: secret: expected base64 of 16 to 64 bytes\n"},
      {"GET", "/v0/pair-window/status", "", 200,
       "{\"state\":\"paired\",\"fingerprint\":\"0123456789abcdef\",\"label\":\"phone\"}\n"},
      {"POST", "/v0/permission", R"({"pid":)" + a + R"(,"scope":"exec","target":"/x","prompt":"no"})", 400,
       "bad request: prompt: expected a boolean, got \"no\"\n"},
      // run's own refusals, recorded for the audit log.
      {"POST", "/v0/refused", R"({"pid":0,"scope":"exec","target":"/opt/q","reason":"quarantined"})", 400,
       "bad request: pid: expected a positive 32-bit integer\n"},
      {"POST", "/v0/refused", R"({"pid":)" + a + R"(,"scope":"file.open","target":"/opt/q","reason":"quarantined"})",
       400, "bad request: scope: expected exec or protect\n"},
      {"POST", "/v0/refused", R"({"pid":)" + a + R"(,"scope":"exec","target":"/opt/q","reason":"approved"})", 400,
       "bad request: reason: expected quarantined or unidentified\n"},
      {"POST", "/v0/refused", R"({"pid":)" + a + R"(,"scope":"exec","target":"/opt/q","reason":"quarantined"})", 204,
       ""},
      // A caller withdraws the prompts about its own processes.
      {"POST", "/v0/permission/withdraw", R"({"pid":0})", 400, "pid must be > 0\n"},
      {"POST", "/v0/permission/withdraw", R"({"pid":-3})", 400, "bad request: *"},
      {"POST", "/v0/permission/withdraw", R"({"pid":)" + a + "}", 204, ""},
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
  // A kernel thread (kthreadd, where this host shows one) is no one's to watch.
  if (proc::isKernelThread(2)) {
    Reply r = send(rig, "POST", "/v0/watch", R"({"pid":2})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "refusing to watch pid 2: it is a kernel thread\n");
  }
  auto entries = rig.audit->Entries();
  std::vector<std::string> kinds;
  for (const auto& e : entries) {
    if (e.kind == "sandbox.tap") {
      EXPECT_EQ(e.reason, "claimed by caller: policy=h1 proof=p1");
      EXPECT_EQ(e.auth_kind, "hybrid");
      EXPECT_EQ(e.pid, static_cast<uint32_t>(agent.pid));
    }
    if (e.kind == "denied.once" && e.reason != "no-authenticator-for-tier:medium") {
      EXPECT_EQ(e.target, "/opt/q");
      EXPECT_EQ(e.reason, "quarantined");
      EXPECT_EQ(e.scope, "exec");
      EXPECT_EQ(e.session_id, "s1");
    }
    if (e.kind.starts_with("watch.")) {
      EXPECT_EQ(e.reason, "pid=" + a);
      EXPECT_EQ(e.session_id, "s1");
      EXPECT_EQ(e.actor, "m1:s1");
      EXPECT_EQ(e.pid, 0u);
    }
    kinds.push_back(e.kind);
  }
  // No approver refuses once, as on the kernel road.
  EXPECT_EQ(kinds, (std::vector<std::string>{"watch.add", "sandbox.tap", "approved", "denied", "denied.once",
                                             "denied.once", "watch.remove"}));
  // The watch recorded the session's root with the root's start time.
  auto entry = rig.s.catalog->Get("s1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->root_pid, static_cast<uint32_t>(agent.pid));
  EXPECT_EQ(entry->root_start_time, proc::processStartTime(agent.pid));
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

  // The verdicts' clock stands still: a verdict given before its wait is
  // kept for it however long a loaded host takes to deliver the wait.
  const base::Time now = base::Now();
  bare.s.verdicts().setClock([now] { return now; });
  Sleeper p;
  bare.s.verdicts().notifyVerdict(p.pid, true, "allow-once");
  Reply r = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=5000", p.pid));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"allowed\":true,\"reason\":\"allow-once\"}\n");

  // A caller that hangs up does not take the next verdict with it, nor end
  // another caller's wait.
  Sleeper other;
  std::optional<Reply> stayed;
  std::jthread stays([&] {
    stayed = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=60000", other.pid));
  });
  {
    // It hangs up once its wait is registered, so the wait is there to end.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(bare.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req =
        fmt::format("GET /v0/wait-verdict?pid={}&timeout_ms=60000 HTTP/1.1\r\nHost: x\r\n\r\n", p.pid);
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(base::testing::Eventually([&] { return bare.s.verdicts().waiterCount(p.pid) == 1; }, 30s, 10ms));
    ::close(fd);
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return bare.s.verdicts().waiterCount(p.pid) == 0; }, 30s, 10ms));
  bare.s.verdicts().notifyVerdict(p.pid, false, "deny-once");
  r = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=5000", p.pid));
  EXPECT_EQ(r.body, "{\"allowed\":false,\"reason\":\"deny-once\"}\n");
  EXPECT_TRUE(base::testing::Eventually([&] { return bare.s.verdicts().waiterCount(other.pid) != 0; }, 30s, 10ms));
  bare.s.verdicts().notifyVerdict(other.pid, true, "allow-once");
  stays.join();
  ASSERT_TRUE(stayed.has_value());
  EXPECT_EQ(stayed->status, 200) << stayed->body;
  EXPECT_EQ(stayed->body, "{\"allowed\":true,\"reason\":\"allow-once\"}\n");
}

// Records the sessions the broker tags in the kernel; fails the tag while
// told to.
class SessionMarks : public testing::FailingPreAuth {
 public:
  struct Mark {
    uint32_t root, supervisor;
    std::string session;
  };
  base::Status MarkSession(uint32_t root, uint32_t supervisor, const std::string& session_id) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail("no room");
    marks.push_back({root, supervisor, session_id});
    return base::Ok();
  }
  base::Status Watch(uint32_t pid) override {
    std::lock_guard lock(mu);
    watched.insert(pid);
    return base::Ok();
  }
  base::Status WatchWatched(uint32_t pid) override {
    std::lock_guard lock(mu);
    watched.insert(pid);
    in_place.insert(pid);
    return base::Ok();
  }
  base::Status Unwatch(uint32_t pid) override {
    std::lock_guard lock(mu);
    watched.erase(pid);
    return base::Ok();
  }
  std::mutex mu;
  bool fail = false;                // guarded by mu
  std::vector<Mark> marks;          // guarded by mu
  std::set<uint32_t> watched;       // guarded by mu
  std::set<uint32_t> in_place;      // guarded by mu; watched without a new entry
};

// Waits for pid's verdict, each with its query's extra parameters, and
// what each must answer.
struct WaitCase {
  std::string query;
  int status;
  std::string want;
};
template <size_t N>
void expectWaits(Served& bare, pid_t pid, const WaitCase (&cases)[N]) {
  for (const auto& c : cases) {
    Reply r = send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&timeout_ms=200{}", pid, c.query));
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.want) << c.query;
  }
}

// The kernel refuses a quarantined file without an event, so no verdict
// would ever come: a wait naming such a file is answered at once, one naming
// another file waits as before.
TEST(BrokerHTTP, AWaitForAQuarantinedFileIsAnsweredAtOnce) {
  struct Quarantines : testing::FailingPreAuth, enforcer::QuarantinePathControl {
    base::Status QuarantinePath(const std::string&) override { return base::Ok(); }
    base::Status UnquarantinePath(const std::string&) override { return base::Ok(); }
    bool PathQuarantined(const std::string& p) override { return p == "/var/lib/x y/secret"; }
    enforcer::QuarantinePathControl* AsQuarantinePaths() override { return this; }
  };
  Served bare;
  bare.s.policy = policy::NewEngine({});
  bare.s.enforcer = std::make_shared<Quarantines>();
  bare.start();
  Sleeper p;
  const WaitCase cases[] = {
      {"&target=%2Fvar%2Flib%2Fx%20y%2Fsecret", 200, "{\"allowed\":false,\"reason\":\"quarantined\"}\n"},
      {"&target=%2Fvar%2Flib%2Fx%20y%2Fother", 504, "no verdict within timeout\n"},
      {"", 504, "no verdict within timeout\n"},
      {"&target=" + std::string(5000, 'a'), 400, "bad request: target is longer than 4096 bytes\n"},
  };
  expectWaits(bare, p.pid, cases);
}

// A refused call whose event the kernel lost has no verdict coming: its
// wait, naming the call's thread, is answered at once, while a wait of
// another thread of the process, whose event is still being decided, waits
// as before.
TEST(BrokerHTTP, AWaitForACallWhoseEventWasLostIsAnsweredAtOnce) {
  struct Losses : testing::FailingPreAuth {
    bool ActEventLost(uint32_t pid, uint32_t tid) override { return pid == want_pid && tid == 7; }
    uint32_t want_pid = 0;
  };
  Served bare;
  bare.s.policy = policy::NewEngine({});
  auto enf = std::make_shared<Losses>();
  bare.s.enforcer = enf;
  bare.start();
  Sleeper p;
  enf->want_pid = static_cast<uint32_t>(p.pid);
  const std::string lost = "{\"allowed\":false,\"reason\":\"" + std::string(kReasonEventLost) + "\"}\n";
  const WaitCase cases[] = {
      {"&tid=7", 200, lost},
      {"&tid=8", 504, "no verdict within timeout\n"},
      {"", 504, "no verdict within timeout\n"},
      {"&tid=0", 400, "bad request: tid must be a positive integer\n"},
      {"&tid=x", 400, "bad request: tid must be a positive integer\n"},
      {"&tid=4294967296", 400, "bad request: tid must be a positive integer\n"},
  };
  expectWaits(bare, p.pid, cases);
}

// An enforcer that numbers the acts of one process's threads (40 + tid).
struct NumberedActs : testing::FailingPreAuth {
  uint32_t ThreadAct(uint32_t pid, uint32_t tid) override { return pid == want_pid ? 40 + tid : 0; }
  uint32_t want_pid = 0;
};

// A wait naming the refused call's thread takes the verdict of that
// thread's latest act, however long after it was given within the wait's
// window, and never another thread's; a wait naming no thread does not take
// a numbered act's verdict.
TEST(BrokerHTTP, AWaitNamingItsThreadTakesItsOwnActsVerdict) {
  Served bare;
  bare.s.policy = policy::NewEngine({});
  auto enf = std::make_shared<NumberedActs>();
  bare.s.enforcer = enf;
  base::Time now = base::Now();
  bare.s.verdicts().setClock([&now] { return now; });
  bare.start();
  Sleeper p;
  enf->want_pid = static_cast<uint32_t>(p.pid);
  bare.s.verdicts().notifyVerdict(p.pid, 48, false, "deny-once");
  bare.s.verdicts().notifyVerdict(1, 47, true, "allow-once");  // reported under the tree's root
  bare.s.verdicts().notifyVerdict(1, 49, true, "allow-once");
  now += 20s;
  const WaitCase cases[] = {
      {"", 504, "no verdict within timeout\n"},
      {"&tid=7", 200, "{\"allowed\":true,\"reason\":\"allow-once\"}\n"},
      {"&tid=8", 200, "{\"allowed\":false,\"reason\":\"deny-once\"}\n"},
      {"&tid=8", 504, "no verdict within timeout\n"},
      // `run`'s wait for the call's own act alone.
      {"&tid=9&own_act=1", 200, "{\"allowed\":true,\"reason\":\"allow-once\"}\n"},
      {"&tid=9&own_act=1", 504, "no verdict within timeout\n"},
      {"&own_act=1", 400, "bad request: own_act needs tid\n"},
  };
  expectWaits(bare, p.pid, cases);
  // An act the broker has no number for is said at once to a wait for it
  // alone, which then waits by pid instead; other waits are as they were.
  Sleeper unnumbered;
  const WaitCase plain[] = {
      {"&tid=7&own_act=1", 409, "the thread's act has no number\n"},
      {"&tid=7", 504, "no verdict within timeout\n"},
  };
  expectWaits(bare, unnumbered.pid, plain);
}

// An act whose event the enforcer loses after its wait began (the reader's
// backlog had no room for it) has no verdict coming: the wait is answered
// at once, also when the loss falls between the act's lookup and the wait's
// registration, while a wait of another act waits on. The enforcer stops
// telling the broker once its record is gone.
TEST(BrokerHTTP, AWaitWhoseEventIsLostAfterItBeganIsAnsweredAtOnce) {
  struct Drops : NumberedActs {
    bool ActLost(uint32_t act) override {
      std::lock_guard lock(mu);
      return lost.contains(act);
    }
    void SetActLostHandler(std::function<void(uint32_t)> h) override {
      std::lock_guard lock(mu);
      handler = std::move(h);
    }
    // As the reader does: remembered, then told.
    void Lose(uint32_t act) {
      std::function<void(uint32_t)> h;
      {
        std::lock_guard lock(mu);
        lost.insert(act);
        h = handler;
      }
      if (h) h(act);
    }
    std::mutex mu;
    std::set<uint32_t> lost;                 // guarded by mu
    std::function<void(uint32_t)> handler;  // guarded by mu
  };
  auto enf = std::make_shared<Drops>();
  Sleeper p;
  enf->want_pid = static_cast<uint32_t>(p.pid);
  const std::string lost = "{\"allowed\":false,\"reason\":\"" + std::string(kReasonEventLost) + "\"}\n";
  {
    Served bare;
    bare.s.policy = policy::NewEngine({});
    bare.s.enforcer = enf;
    bare.s.AnswerLostActs();
    bare.start();
    auto wait = [&](int tid) {
      return send(bare, "GET", fmt::format("/v0/wait-verdict?pid={}&tid={}&own_act=1&timeout_ms=30000", p.pid, tid));
    };
    std::optional<Reply> dropped, other;
    std::jthread a([&] { dropped = wait(7); });
    std::jthread b([&] { other = wait(8); });
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return bare.s.verdicts().waiterCount(0, 47) == 1 && bare.s.verdicts().waiterCount(0, 48) == 1; }, 30s,
        10ms));
    enf->Lose(47);
    a.join();
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->status, 200);
    EXPECT_EQ(dropped->body, lost);
    EXPECT_EQ(bare.s.verdicts().waiterCount(0, 48), 1u);
    bare.s.verdicts().notifyVerdict(1, 48, true, "allow-once");
    b.join();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->body, "{\"allowed\":true,\"reason\":\"allow-once\"}\n");
    // Lost after the lookup found the act, before the wait was registered:
    // no one is told, the registering wait finds it.
    {
      std::lock_guard lock(enf->mu);
      enf->lost.insert(49);
    }
    Reply r = wait(9);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, lost);
    EXPECT_EQ(bare.s.verdicts().recentCount(), 0u);  // a loss keeps nothing
  }
  std::lock_guard lock(enf->mu);
  EXPECT_FALSE(enf->handler);
}

// A session's registration tags its root and the supervisor that registered
// it, so the kernel keeps other sessions' agents from signalling either; a
// watch without a session, or from inside a watched tree, tags nothing, and
// a session the kernel cannot tag does not start.
TEST(BrokerHTTP, SessionRegistrationTagsRootAndSupervisor) {
  Rig rig;
  auto enf = std::make_shared<SessionMarks>();
  rig.s.enforcer = enf;
  Sleeper agent, plain, refused;
  Worker supervisor(rig.port, 0);
  auto body = [](pid_t pid, const std::string& extra = "") { return fmt::format(R"({{"pid":{}{}}})", pid, extra); };

  ASSERT_EQ(supervisor.request("POST", "/v0/watch", body(agent.pid, R"(,"session_id":"run1")")), 204);
  ASSERT_EQ(supervisor.request("POST", "/v0/watch", body(plain.pid)), 204);
  {
    std::lock_guard lock(enf->mu);
    ASSERT_EQ(enf->marks.size(), 1u);
    EXPECT_EQ(enf->marks[0].root, static_cast<uint32_t>(agent.pid));
    EXPECT_EQ(enf->marks[0].supervisor, static_cast<uint32_t>(supervisor.pid()));
    EXPECT_EQ(enf->marks[0].session, "run1");
    // Root's registration of a process of no new session takes no new entry
    // (the room kept for new sessions); the session's root does.
    EXPECT_EQ(enf->in_place, std::set<uint32_t>{static_cast<uint32_t>(plain.pid)});
    enf->fail = true;
  }
  Reply r = supervisor.call("POST", "/v0/watch", body(refused.pid, R"(,"session_id":"run2")"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no room\n");
  std::lock_guard lock(enf->mu);
  EXPECT_EQ(enf->marks.size(), 1u);
  EXPECT_FALSE(enf->watched.contains(static_cast<uint32_t>(refused.pid)));
  EXPECT_TRUE(enf->watched.contains(static_cast<uint32_t>(agent.pid)));
  EXPECT_FALSE(rig.s.sessions->Lookup(static_cast<uint32_t>(refused.pid)).second);
}

// A call `run`'s filter refused before the kernel saw it is recorded as
// the kernel names the same refusal, on the word of the supervisor that
// registered the refusing process's tree only: not of another session's,
// another user's, an unregistered process's, nor for a process outside a
// live session.
TEST(BrokerHTTP, FilterRefusalsAreRecordedForTheTreesOwnSupervisor) {
  Rig rig;
  Sleeper agent, other_agent, outside;
  // A root and its child, whose own registration has not landed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t root = fork();
  if (root == 0) {
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    (void)!write(ready[1], &child, sizeof child);
    for (;;) pause();
  }
  pid_t child = -1;
  ASSERT_EQ(read(ready[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(ready[0]);
  close(ready[1]);
  Worker supervisor(rig.port, 0), other_supervisor(rig.port, 0), nobody(rig.port, kNobody);
  auto watch = [](pid_t pid, const std::string& session) {
    return fmt::format(R"({{"pid":{},"session_id":"{}"}})", pid, session);
  };
  ASSERT_EQ(supervisor.request("POST", "/v0/watch", watch(agent.pid, "run1")), 204);
  ASSERT_EQ(supervisor.request("POST", "/v0/watch", watch(root, "run1")), 204);
  ASSERT_EQ(other_supervisor.request("POST", "/v0/watch", watch(other_agent.pid, "run2")), 204);
  ASSERT_EQ(supervisor.request("POST", "/v0/watch", fmt::format(R"({{"pid":{}}})", outside.pid)), 204);

  const std::string keyctl = "capability:CAP_SETUID:keyctl", fanotify = "capability:CAP_SYS_ADMIN:fanotify_init";
  auto body = [](int64_t pid, const std::string& scope, const std::string& target, const std::string& reason) {
    return fmt::format(R"({{"pid":{},"scope":"{}","target":"{}","reason":"{}"}})", pid, scope, target, reason);
  };
  const std::string not_supervisor = "only the supervisor that registered pid {}'s tree may record its refusals\n";
  struct Case {
    const char* name;
    Worker* from;  // null: this process, which registered nothing
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"keyctl", &supervisor, body(agent.pid, "protect", keyctl, "run-filter"), 204, ""},
      {"fanotify", &supervisor, body(agent.pid, "protect", fanotify, "run-filter"), 204, ""},
      {"a child not yet registered", &supervisor, body(child, "protect", keyctl, "run-filter"), 204, ""},
      {"another session's supervisor", &other_supervisor, body(agent.pid, "protect", keyctl, "run-filter"), 403,
       fmt::format(fmt::runtime(not_supervisor), agent.pid)},
      {"another session's pid", &supervisor, body(other_agent.pid, "protect", keyctl, "run-filter"), 403,
       fmt::format(fmt::runtime(not_supervisor), other_agent.pid)},
      {"a process that registered nothing", nullptr, body(agent.pid, "protect", keyctl, "run-filter"), 403,
       fmt::format(fmt::runtime(not_supervisor), agent.pid)},
      {"another user", &nobody, body(agent.pid, "protect", keyctl, "run-filter"), 403,
       fmt::format(fmt::runtime(not_supervisor), agent.pid)},
      {"no live session", &supervisor, body(outside.pid, "protect", keyctl, "run-filter"), 403,
       fmt::format("pid {} is in no live session\n", outside.pid)},
      {"no such process", &supervisor, body(2147483632, "protect", keyctl, "run-filter"), 410,
       "no such process: pid 2147483632\n"},
      {"another call", &supervisor, body(agent.pid, "protect", "capability:CAP_SYS_ADMIN:mount", "run-filter"), 400,
       "bad request: target: expected " + fanotify + " or " + keyctl + "\n"},
      {"another reason", &supervisor, body(agent.pid, "protect", keyctl, "kernel"), 400,
       "bad request: reason: expected run-filter\n"},
      {"another scope", &supervisor, body(agent.pid, "keyctl", keyctl, "run-filter"), 400,
       "bad request: scope: expected exec or protect\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.from ? c.from->call("POST", "/v0/refused", c.body) : send(rig, "POST", "/v0/refused", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  std::vector<std::pair<uint32_t, std::string>> recorded;
  for (const auto& e : rig.audit->Entries()) {
    if (e.kind == "watch.add") continue;
    EXPECT_EQ(e.kind, "denied.once");
    EXPECT_EQ(e.scope, "protect");
    EXPECT_EQ(e.reason, "run-filter");
    EXPECT_EQ(e.session_id, "run1");
    EXPECT_EQ(e.actor, "m1:run1");
    recorded.emplace_back(e.pid, e.target);
  }
  EXPECT_EQ(recorded, (std::vector<std::pair<uint32_t, std::string>>{{static_cast<uint32_t>(agent.pid), keyctl},
                                                                     {static_cast<uint32_t>(agent.pid), fanotify},
                                                                     {static_cast<uint32_t>(child), keyctl}}));
  kill(child, SIGKILL);
  kill(root, SIGKILL);
  base::testing::WaitExit(root);
}

// A refusing process that ends while its refusal is looked at is no word of
// a foreign supervisor: ended during the check, it is told gone (410), as one
// gone before, which its supervisor records under the tree's root; ended
// right after the check, the entry names the session the check found it in.
TEST(BrokerHTTP, FilterRefusalOfAProcessThatEndsMeanwhile) {
  // Ends pid (a child of the tree's root, which reaps it) when the hook
  // named for it is reached, once.
  std::atomic<pid_t> end_in_walk{-1}, end_at_record{-1};
  auto endNow = [](std::atomic<pid_t>& who, int64_t pid) {
    pid_t p = who.load();
    if (p <= 0 || p != pid || !who.compare_exchange_strong(p, -1)) return;
    ::kill(p, SIGKILL);
    EXPECT_TRUE(base::testing::Eventually([p] { return ::kill(p, 0) != 0; }));
  };
  struct Hook : base::LogSink {
    std::function<void(std::string_view)> on_line;
    void Write(std::string_view line) override { on_line(line); }
  };
  auto sink = std::make_shared<Hook>();
  sink->on_line = [&](std::string_view line) {
    const std::string_view said = "msg=\"run refused a call\" pid=";
    if (auto at = line.find(said); at != std::string_view::npos) {
      endNow(end_at_record, std::atoi(std::string(line.substr(at + said.size())).c_str()));
    }
  };
  Rig rig(
      [&](int64_t pid) {
        auto parent = proc::readPPID(pid);
        endNow(end_in_walk, pid);
        return parent;
      },
      sink);
  // The tree's root and two children of it, whose own registrations have
  // not landed; the root reaps each child that ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t root = fork();
  if (root == 0) {
    pid_t kids[2];
    for (auto& k : kids) {
      k = fork();
      if (k == 0) {
        for (;;) pause();
      }
    }
    (void)!write(ready[1], kids, sizeof kids);
    for (;;) {
      if (::wait(nullptr) < 0) pause();
    }
  }
  pid_t kids[2] = {-1, -1};
  ASSERT_EQ(read(ready[0], kids, sizeof kids), static_cast<ssize_t>(sizeof kids));
  close(ready[0]);
  close(ready[1]);
  Worker supervisor(rig.port, 0);
  ASSERT_EQ(supervisor.request("POST", "/v0/watch", fmt::format(R"({{"pid":{},"session_id":"run1"}})", root)), 204);
  auto body = [](pid_t pid) {
    return fmt::format(R"({{"pid":{},"scope":"protect","target":"capability:CAP_SETUID:keyctl","reason":"run-filter"}})",
                       pid);
  };
  end_in_walk = kids[0];
  Reply r = supervisor.call("POST", "/v0/refused", body(kids[0]));
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.body, fmt::format("no such process: pid {}\n", kids[0]));
  end_at_record = kids[1];
  r = supervisor.call("POST", "/v0/refused", body(kids[1]));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(end_in_walk.load(), -1);
  EXPECT_EQ(end_at_record.load(), -1);
  std::vector<std::pair<uint32_t, std::string>> recorded;
  for (const auto& e : rig.audit->Entries()) {
    if (e.kind != "watch.add") recorded.emplace_back(e.pid, e.session_id);
  }
  EXPECT_EQ(recorded, (std::vector<std::pair<uint32_t, std::string>>{{static_cast<uint32_t>(kids[1]), "run1"}}));
  kill(root, SIGKILL);
  base::testing::WaitExit(root);
}

// A registrar's wrapper log is kept from every watched process: a local
// user's /v0/watch may name only a private file of its own (regular, open
// for writing, one link, in a folder no other user can write). Any other
// descriptor is refused with nothing watched or kept; a kept log is lifted
// when the watched root ends.
TEST(BrokerHTTP, WatchKeepsOnlyAPrivateLogUntilItsRootEnds) {
  struct Quarantines : testing::FailingPreAuth, enforcer::QuarantinePathControl {
    base::Status QuarantinePath(const std::string& p) override {
      std::lock_guard lock(mu);
      paths.insert(p);
      return base::Ok();
    }
    base::Status UnquarantinePath(const std::string& p) override {
      std::lock_guard lock(mu);
      paths.erase(p);
      return base::Ok();
    }
    bool PathQuarantined(const std::string& p) override {
      std::lock_guard lock(mu);
      return paths.contains(p);
    }
    base::Status Watch(uint32_t pid) override {
      std::lock_guard lock(mu);
      watched.insert(pid);
      return base::Ok();
    }
    enforcer::QuarantinePathControl* AsQuarantinePaths() override { return this; }
    std::set<std::string> kept() {
      std::lock_guard lock(mu);
      return paths;
    }
    std::mutex mu;
    std::set<std::string> paths;   // guarded by mu
    std::set<uint32_t> watched;    // guarded by mu
  };
  Rig rig;
  auto enf = std::make_shared<Quarantines>();
  rig.s.enforcer = enf;
  base::TempDir home, open_dir;
  ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(open_dir.path().c_str(), 01777), 0);
  auto userFile = [](const std::string& path) {
    EXPECT_TRUE(base::WriteFileAtomic(path, "", 0600).has_value());
    EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    return path;
  };
  const std::string log = userFile(home.Join("run.log")), linked = userFile(home.Join("linked.log"));
  ASSERT_EQ(link(linked.c_str(), home.Join("second-name").c_str()), 0);
  const std::string in_open = userFile(open_dir.Join("run.log"));
  const std::string roots = home.Join("roots.log");
  ASSERT_TRUE(base::WriteFileAtomic(roots, "", 0600).has_value());
  struct Case {
    std::string name, path;
    int flags;
    std::string want;  // the 400's body after "log_fd: "; empty: taken
  } cases[] = {
      {"another user's file, read-only", "/etc/passwd", O_RDONLY, "not open for writing"},
      {"another user's file by path only", "/etc/shadow", O_PATH, "not open for writing"},
      {"its own file, read-only", log, O_RDONLY, "not open for writing"},
      {"another user's file, open for writing", roots, O_WRONLY, "not a file of uid 65534"},
      {"a device", "/dev/null", O_WRONLY, "not a regular file"},
      {"a file with a second name", linked, O_WRONLY | O_APPEND, "a file with 2 links"},
      {"a file in a folder others write", in_open, O_WRONLY | O_APPEND,
       "in a folder another user can write (" + open_dir.path() + ")"},
      {"no such descriptor", "", 0, "descriptor 1000: Bad file descriptor"},
      {"its own private log", log, O_WRONLY | O_APPEND, ""},
  };
  // Opened before the worker forks, which then holds each at the same number.
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(c.path.empty() ? 1000 : open(c.path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_GE(fds.back(), 0) << c.name;
  }
  Worker supervisor(rig.port, kNobody);
  for (int fd : fds) {
    if (fd != 1000) close(fd);
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const pid_t root = supervisor.Spawn();
    Reply r = supervisor.call("POST", "/v0/watch",
                              fmt::format(R"({{"pid":{},"session_id":"s{}","log_fd":{}}})", root, i, fds[i]));
    if (!c.want.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "log_fd: " + c.want + "\n");
      EXPECT_TRUE(enf->kept().empty());
      std::lock_guard lock(enf->mu);
      EXPECT_FALSE(enf->watched.contains(static_cast<uint32_t>(root)));
      continue;
    }
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(enf->kept(), std::set<std::string>{log});
    // The root ends without an unwatch (its supervisor gone as well): the
    // log is lifted with it.
    supervisor.End(root);
    EXPECT_TRUE(base::testing::Eventually([&] { return enf->kept().empty(); }, 30s, 10ms));
  }
}

// A session whose wrapper log cannot be kept from watched processes does
// not start: neither past its uid's room for kept logs (one user's
// sessions leave the room another's need), nor past the room all uids
// share, nor when the kernel's table refuses the name. Nothing of it stays
// watched or kept, and an ended session gives its room back.
TEST(BrokerHTTP, ASessionWhoseLogCannotBeKeptDoesNotStart) {
  struct Quarantines : testing::FailingPreAuth, enforcer::QuarantinePathControl {
    base::Status QuarantinePath(const std::string& p) override {
      std::lock_guard lock(mu);
      if (full) return base::Fail("map full");
      paths.insert(p);
      return base::Ok();
    }
    base::Status UnquarantinePath(const std::string& p) override {
      std::lock_guard lock(mu);
      paths.erase(p);
      return base::Ok();
    }
    bool PathQuarantined(const std::string& p) override {
      std::lock_guard lock(mu);
      return paths.contains(p);
    }
    base::Status Watch(uint32_t pid) override {
      std::lock_guard lock(mu);
      watched.insert(pid);
      return base::Ok();
    }
    base::Status Unwatch(uint32_t pid) override {
      std::lock_guard lock(mu);
      watched.erase(pid);
      return base::Ok();
    }
    enforcer::QuarantinePathControl* AsQuarantinePaths() override { return this; }
    size_t kept() {
      std::lock_guard lock(mu);
      return paths.size();
    }
    bool watching(pid_t pid) {
      std::lock_guard lock(mu);
      return watched.contains(static_cast<uint32_t>(pid));
    }
    std::mutex mu;
    bool full = false;              // guarded by mu
    std::set<std::string> paths;    // guarded by mu
    std::set<uint32_t> watched;     // guarded by mu
  };
  Rig rig;
  auto enf = std::make_shared<Quarantines>();
  rig.s.enforcer = enf;
  rig.s.kept_logs_per_uid = 3;
  rig.s.kept_logs_total = 4;
  base::TempDir home, root_home;
  ASSERT_EQ(chown(home.path().c_str(), kNobody, kNobody), 0);
  // One private log per session, opened before the workers fork.
  auto logFd = [](const std::string& path, uid_t uid) {
    EXPECT_TRUE(base::WriteFileAtomic(path, "", 0600).has_value());
    EXPECT_EQ(chown(path.c_str(), uid, uid), 0);
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  };
  const size_t n = rig.s.kept_logs_per_uid + 1;
  std::vector<int> fds;
  for (size_t i = 0; i < n; i++) fds.push_back(logFd(home.Join(fmt::format("run-{}.log", i)), kNobody));
  const int root_fd = logFd(root_home.Join("run.log"), 0), root_fd2 = logFd(root_home.Join("run2.log"), 0);
  const int root_fd3 = logFd(root_home.Join("run3.log"), 0);
  Worker user(rig.port, kNobody), operator_(rig.port, 0);
  for (int fd : fds) close(fd);
  close(root_fd);
  close(root_fd2);
  close(root_fd3);
  auto watch = [&](Worker& w, pid_t pid, const std::string& id, int fd) {
    return w.call("POST", "/v0/watch", fmt::format(R"({{"pid":{},"session_id":"{}","log_fd":{}}})", pid, id, fd));
  };
  std::vector<pid_t> roots;  // the user's sessions, each started by its supervisor
  for (size_t i = 0; i + 1 < n; i++) {
    roots.push_back(user.Spawn());
    ASSERT_EQ(watch(user, roots.back(), fmt::format("u{}", i), fds[i]).status, 204) << i;
  }
  EXPECT_EQ(enf->kept(), rig.s.kept_logs_per_uid);
  const std::string refused = "wrapper log cannot be kept from watched processes: ";
  struct Case {
    const char* name;
    Worker& by;
    uid_t uid;
    int fd;
    bool table_full;
    bool end_a_user_session;  // one of the user's sessions ends first
    int status;
    std::string body;  // what the reply begins with
  } cases[] = {
      {"past its uid's room", user, kNobody, fds[n - 1], false, false, 503,
       refused + fmt::format("uid {} keeps {} session logs already", kNobody, rig.s.kept_logs_per_uid)},
      {"the kernel's table full", operator_, 0, root_fd2, true, false, 503, refused + "keep wrapper log: map full"},
      {"another uid's session", operator_, 0, root_fd, false, false, 204, ""},
      {"another uid past the room all share", operator_, 0, root_fd2, false, false, 503,
       refused + fmt::format("{} session logs are kept already", rig.s.kept_logs_total)},
      {"the room an ended session gave back", operator_, 0, root_fd3, false, true, 204, ""},
  };
  std::vector<std::unique_ptr<Sleeper>> started;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.end_a_user_session) {
      user.End(roots.front());
      roots.erase(roots.begin());
    }
    {
      std::lock_guard lock(enf->mu);
      enf->full = c.table_full;
    }
    std::unique_ptr<Sleeper> root;
    pid_t root_pid = -1;
    auto attempt = [&] {
      if (c.uid == 0) {
        root = std::make_unique<Sleeper>(c.uid);
        root_pid = root->pid;
      } else {
        root_pid = c.by.Spawn();
      }
      return watch(c.by, root_pid, fmt::format("c{}", i), c.fd);
    };
    Reply r = attempt();
    // An ended root's room comes back once its end is seen.
    if (c.end_a_user_session) {
      EXPECT_TRUE(base::testing::Eventually(
          [&] {
            if (r.status == 503) r = attempt();
            return r.status != 503;
          },
          30s, 10ms));
    }
    i++;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
    EXPECT_EQ(enf->watching(root_pid), c.status == 204);
    EXPECT_EQ(rig.s.sessions->Lookup(static_cast<uint32_t>(root_pid)).second, c.status == 204);
    started.push_back(std::move(root));
  }
  // The operator's sessions ended with their roots: the user's remaining
  // ones are all that stay kept.
  started.clear();
  EXPECT_TRUE(base::testing::Eventually([&] { return enf->kept() == roots.size(); }, 30s, 10ms));
}

TEST(BrokerHTTP, CallerChecks) {
  Rig rig;
  rig.s.memory_env = [](int64_t) { return std::vector<std::string>{"X=1"}; };
  rig.s.SetTOFUController(std::make_shared<FakeWindow>());
  Sleeper root_agent;          // owned by root
  Sleeper user_shell(kNobody);  // the unprivileged user's, unwatched
  Worker supervisor(rig.port, kNobody);
  Worker stranger(rig.port, kNobody);
  Worker watched(rig.port, 0);  // becomes a session root below
  Worker root_outside(rig.port, 0);
  const pid_t user_agent = supervisor.Spawn();  // the supervisor's agent
  const pid_t agent_child = watched.Spawn();    // of the watched session's tree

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
      {"user may not watch another process of its user's", &stranger, "POST", "/v0/watch", body(user_shell.pid),
       403},
      {"user may not start a session on a process it did not start", &stranger, "POST", "/v0/watch",
       body(user_shell.pid, R"(,"session_id":"s2")"), 403},
      {"a watched process may not watch its user's unwatched shell", &watched, "POST", "/v0/watch",
       body(root_agent.pid), 403},
      {"a watched process watches a process of its own tree", &watched, "POST", "/v0/watch", body(agent_child), 204},
      {"user may not wait on root's process", &stranger, "GET", verdictPath(root_agent.pid), "", 403},
      {"user may not read root's memory config", &stranger, "GET", memPath(root_agent.pid), "", 404},
      {"user may wait on its own process", &stranger, "GET", verdictPath(user_agent), "", 504},
      {"no memory config outside a session", &stranger, "GET", memPath(user_agent), "", 404},
      {"supervisor watches its agent", &supervisor, "POST", "/v0/watch",
       body(user_agent, R"(,"session_id":"run1")"), 204},
      {"a process of the session reads its memory config", &watched, "GET", memPath(watched.pid()), "", 200},
      {"root outside the session may not read it", &root_outside, "GET", memPath(watched.pid()), "", 404},
      {"the same user outside the session may not read it", &stranger, "GET", memPath(user_agent), "", 404},
      {"the session's supervisor is not in it", &supervisor, "GET", memPath(user_agent), "", 404},
      {"a process of another session may not read it", &watched, "GET", memPath(user_agent), "", 404},
      {"another process of the same user may not unwatch it", &stranger, "POST", "/v0/unwatch",
       body(user_agent), 403},
      {"user may not open the pairing window", &supervisor, "POST", "/v0/pair-window", "", 403},
      {"watched process may not unwatch itself", &watched, "POST", "/v0/unwatch", body(watched.pid()), 403},
      {"watched process may not open the pairing window", &watched, "POST", "/v0/pair-window", "", 403},
      {"watched process may re-watch itself without taking the session", &watched, "POST", "/v0/watch",
       body(watched.pid(), R"(,"session_id":"hijack")"), 204},
      {"watched process still asks for permission", &watched, "POST", "/v0/permission",
       fmt::format(R"({{"pid":{},"scope":"file.open","target":"/tmp/x"}})", watched.pid()), 200},
      {"watched process still checks health", &watched, "GET", "/v0/health", "", 200},
      {"the registering supervisor unwatches", &supervisor, "POST", "/v0/unwatch", body(user_agent), 204},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.who->request(c.method, c.path, c.body), c.status) << c.name;
  }
  // Each watch beyond the caller's own is recorded, naming the caller.
  std::vector<audit::Entry> refused;
  for (const auto& e : rig.audit->Entries()) {
    if (e.kind == "watch.refused") refused.push_back(e);
  }
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].pid, static_cast<uint32_t>(stranger.pid()));
  EXPECT_EQ(refused[2].pid, static_cast<uint32_t>(watched.pid()));
  EXPECT_EQ(refused[2].session_id, "agent");
  EXPECT_EQ(refused[2].reason,
            fmt::format("pid={}: pid {} is not of the caller's own tree or session", root_agent.pid, root_agent.pid));
  // The shell was left as it was: unwatched, in no session.
  EXPECT_FALSE(rig.s.sessions->Lookup(static_cast<uint32_t>(user_shell.pid)).second);
  EXPECT_FALSE(rig.s.sessions->Lookup(static_cast<uint32_t>(root_agent.pid)).second);
  // The refused calls changed nothing: the session is still watched, under
  // its own name, and the agent did not become its own registrar.
  auto [sess, found] = rig.s.sessions->Lookup(static_cast<uint32_t>(watched.pid()));
  EXPECT_TRUE(found);
  EXPECT_EQ(sess.id, "agent");
  ASSERT_TRUE(rig.s.watchRecord(static_cast<uint32_t>(watched.pid())).has_value());
  EXPECT_NE(rig.s.watchRecord(static_cast<uint32_t>(watched.pid()))->registrar.pid, watched.pid());
  Reply r = send(rig, "POST", "/v0/pair-window", R"({"secret":"MDEyMzQ1Njc4OWFiY2RlZg=="})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(send(rig, "POST", "/v0/unwatch", body(watched.pid())).status, 204);
}

// A process the kernel holds as watched after it left its tree (the parent
// walk no longer finds the watch) may not lift a watch either, nor watch a
// process beyond its own.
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
  // Nor, root as it is, put a process beyond its own under the watch.
  EXPECT_EQ(orphan.request("POST", "/v0/watch", body), 403);
  kernel->pid = 0;
  EXPECT_EQ(orphan.request("POST", "/v0/unwatch", body), 204);
}

// The daemon ends a session whose root has exited, and one whose hold ended
// while its root runs on (after the grace its supervisor has to unwatch),
// recording each; a later unwatch of either finds nothing left to lift.
TEST(BrokerHTTP, SessionsEndWithTheirRootOrTheirHold) {
  Rig rig;
  rig.s.hold_end_grace = std::chrono::seconds(0);
  rig.s.end_session_grace = std::chrono::milliseconds(100);
  auto exited = std::make_unique<Sleeper>();
  Sleeper held;
  const auto exited_pid = static_cast<uint32_t>(exited->pid), held_pid = static_cast<uint32_t>(held.pid);
  ASSERT_EQ(send(rig, "POST", "/v0/watch", fmt::format(R"({{"pid":{},"session_id":"gone"}})", exited_pid)).status, 204);
  ASSERT_EQ(send(rig, "POST", "/v0/watch", fmt::format(R"({{"pid":{},"session_id":"unheld"}})", held_pid)).status, 204);
  EXPECT_TRUE(rig.s.reapSessions().empty());  // both roots live, both held

  exited.reset();  // its root exits
  EXPECT_EQ(rig.s.reapSessions(), std::vector<uint32_t>{exited_pid});
  EXPECT_FALSE(rig.s.sessions->Lookup(exited_pid).second);
  EXPECT_FALSE(rig.s.watchRecord(exited_pid).has_value());

  rig.s.holdEnded(held_pid, proc::processStartTime(held_pid));
  EXPECT_EQ(rig.s.reapSessions(), std::vector<uint32_t>{held_pid});
  ASSERT_TRUE(base::testing::Eventually([&] { return proc::processStartTime(held_pid) == 0 ||
                                                     base::ReadFile(fmt::format("/proc/{}/stat", held_pid))
                                                             .value_or("")
                                                             .find(") Z ") != std::string::npos; }));
  EXPECT_FALSE(rig.s.sessions->Lookup(held_pid).second);

  std::vector<std::string> removed;
  for (const auto& e : rig.audit->Entries()) {
    if (e.kind == "watch.remove") removed.push_back(e.session_id + " " + e.reason);
  }
  EXPECT_EQ(removed, std::vector<std::string>{"gone pid=" + std::to_string(exited_pid) + "; root exited"});
  EXPECT_EQ(send(rig, "POST", "/v0/unwatch", fmt::format(R"({{"pid":{}}})", exited_pid)).status, 204);
}

// Sends raw bytes as one request on a fresh connection; the status and body.
Reply raw(int port, const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply out{-1, ""};
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    for (size_t off = 0; off < req.size();) {
      ssize_t n = write(fd, req.data() + off, req.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    // Up to the end of the first reply: the server may leave the rest of a
    // refused body unread and the connection open for a while.
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len_at = got.find("Content-Length: ");
        size_t len = len_at == std::string::npos ? 0 : std::stoul(got.substr(len_at + 16));
        if (got.size() >= end + 4 + len) {
          out = {std::stoi(got.substr(9, 3)), got.substr(end + 4, len)};
          break;
        }
      }
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

std::string post(const std::string& path, const std::string& body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     path, body.size(), body);
}

TEST(BrokerHTTP, SessionsBelongToTheirCreator) {
  Rig rig;
  Sleeper root_agent;
  Worker supervisor(rig.port, kNobody);
  Worker helper(rig.port, kNobody);
  Worker stranger(rig.port, 65533);
  // Each agent is its supervisor's. The joiner's is started first so it
  // has the lower pid: a lookup by pid order would take the joining
  // process's watch for the session's registrar.
  const pid_t joined_agent = helper.Spawn();
  const pid_t user_agent = supervisor.Spawn();
  const pid_t other_user_agent = stranger.Spawn();
  auto body = [](pid_t pid, const std::string& extra = "") { return fmt::format(R"({{"pid":{}{}}})", pid, extra); };
  rig.s.catalog->Upsert("root-run", "fix", "anthropic", "");

  ASSERT_EQ(send(rig, "POST", "/v0/watch", body(root_agent.pid, R"(,"session_id":"root-run","session_label":"fix")")).status, 204);
  struct Case {
    const char* name;
    Worker* who;
    std::string path, body;
    Reply want;
  } cases[] = {
      {"user may not join root's session", &supervisor, "/v0/watch",
       body(user_agent, R"(,"session_id":"root-run","session_label":"mine")"),
       {403, "session \"root-run\" belongs to another user\n"}},
      {"so it may not lift root's watch", &supervisor, "/v0/unwatch", body(root_agent.pid),
       {403, "only root or the supervisor that registered this session may unwatch it\n"}},
      {"user creates a session", &supervisor, "/v0/watch", body(user_agent, R"(,"session_id":"u1")"), {204, ""}},
      {"another user may not join it", &stranger, "/v0/watch", body(other_user_agent, R"(,"session_id":"u1")"),
       {403, "session \"u1\" belongs to another user\n"}},
      {"the same user may join it", &helper, "/v0/watch", body(joined_agent, R"(,"session_id":"u1")"), {204, ""}},
      {"but the joiner is not its registrar", &helper, "/v0/unwatch", body(user_agent),
       {403, "only root or the supervisor that registered this session may unwatch it\n"}},
      {"the creator is", &supervisor, "/v0/unwatch", body(user_agent), {204, ""}},
  };
  for (const auto& c : cases) {
    Reply r = c.who->call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.want.status) << c.name;
    EXPECT_EQ(r.body, c.want.body) << c.name;
  }
  // Root's session kept its root, label and catalog root.
  auto [sess, found] = rig.s.sessions->Lookup(static_cast<uint32_t>(root_agent.pid));
  ASSERT_TRUE(found);
  EXPECT_EQ(sess.root_pid, static_cast<uint32_t>(root_agent.pid));
  EXPECT_EQ(sess.label, "fix");
  EXPECT_EQ(rig.s.sessions->RootPIDForSession("root-run"), (std::pair<uint32_t, bool>{root_agent.pid, true}));
  EXPECT_EQ(rig.s.catalog->Get("root-run")->root_pid, static_cast<uint32_t>(root_agent.pid));
  EXPECT_FALSE(rig.s.sessions->Lookup(static_cast<uint32_t>(user_agent)).second);
}

TEST(BrokerHTTP, PermissionIsForTheCallersOwnProcesses) {
  Rig rig;
  Sleeper root_agent;
  Sleeper user_agent(kNobody);
  Worker user(rig.port, kNobody);
  auto req = [](pid_t pid, const std::string& target) {
    return fmt::format(R"({{"pid":{},"scope":"file.open","target":"{}"}})", pid, target);
  };
  const std::string not_owned = fmt::format("pid {} is not owned by the caller\n", root_agent.pid);
  struct Case {
    const char* name;
    std::string body;
    Reply want;
  } cases[] = {
      {"another user's pid", req(root_agent.pid, "/tmp/x"), {403, not_owned}},
      {"checked before the other fields", req(root_agent.pid, ""), {403, not_owned}},
      {"a pid that does not exist", req(3999123, "/tmp/x"), {403, "pid 3999123 is not owned by the caller\n"}},
      {"its own pid", req(user_agent.pid, "/tmp/x"),
       {200, "{\"approved\":true,\"reason\":\"policy.auto-allow:tmp-auto-allow\",\"tier\":\"low\",\"rule\":\"tmp-auto-allow\"}\n"}},
  };
  for (const auto& c : cases) {
    Reply r = user.call("POST", "/v0/permission", c.body);
    EXPECT_EQ(r.status, c.want.status) << c.name;
    EXPECT_EQ(r.body, c.want.body) << c.name;
  }
  // Root may ask for anyone's.
  EXPECT_EQ(send(rig, "POST", "/v0/permission", req(user_agent.pid, "/tmp/x")).status, 200);
  // Only the allowed requests were decided and audited.
  EXPECT_EQ(rig.audit->Entries().size(), 2u);
}

TEST(BrokerHTTP, WatchesPerUserAreCapped) {
  Rig rig;
  rig.s.watchQuota().setLimit(2);
  // Every child is made before the worker, so none holds its command pipe.
  std::vector<std::unique_ptr<Sleeper>> roots;
  for (int i = 0; i < 3; ++i) roots.push_back(std::make_unique<Sleeper>());
  Worker user(rig.port, kNobody);
  std::vector<pid_t> mine;  // the user's own, started by its worker
  for (int i = 0; i < 4; ++i) mine.push_back(user.Spawn());
  auto body = [](pid_t pid) { return fmt::format(R"({{"pid":{}}})", pid); };
  EXPECT_EQ(user.request("POST", "/v0/watch", body(mine[0])), 204);
  EXPECT_EQ(user.request("POST", "/v0/watch", body(mine[1])), 204);
  Reply r = user.call("POST", "/v0/watch", body(mine[2]));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "too many watched processes for uid 65534\n");
  // Root is not capped.
  for (const auto& p : roots) EXPECT_EQ(send(rig, "POST", "/v0/watch", body(p->pid)).status, 204);
  // A watched process that exits frees its place; so does an unwatch.
  user.End(mine[0]);
  EXPECT_EQ(user.request("POST", "/v0/watch", body(mine[2])), 204);
  EXPECT_EQ(user.request("POST", "/v0/watch", body(mine[3])), 429);
  EXPECT_EQ(user.request("POST", "/v0/unwatch", body(mine[1])), 204);
  EXPECT_EQ(user.request("POST", "/v0/watch", body(mine[3])), 204);
}

TEST(BrokerHTTP, BodiesAndFieldsAreBounded) {
  Rig rig;
  rig.s.SetTOFUController(std::make_shared<FakeWindow>());
  Sleeper agent;
  const std::string pid = std::to_string(agent.pid);
  auto perm = [&](const std::string& target) {
    return R"({"pid":)" + pid + R"(,"scope":"file.open","target":")" + target + R"("})";
  };
  std::string chunked = "POST /v0/permission HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 80; ++i) chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string too_large = "request body is larger than 65536 bytes\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string want;  // exact body, or a prefix when it ends with '*'
  } cases[] = {
      {"body over the limit", post("/v0/permission", perm(std::string(70 * 1024, 'a'))), 413, too_large},
      {"chunked body over the limit", chunked, 413, too_large},
      {"declared length over the limit, nothing sent",
       "POST /v0/watch HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n", 413, too_large},
      {"target over 4096 bytes", post("/v0/permission", perm("/tmp/" + std::string(4092, 'a'))), 400,
       "bad request: target is longer than 4096 bytes\n"},
      {"target of 4096 bytes", post("/v0/permission", perm("/tmp/" + std::string(4091, 'a'))), 200, "{*"},
      {"scope over 256 bytes",
       post("/v0/permission", R"({"pid":)" + pid + R"(,"scope":")" + std::string(257, 's') + R"(","target":"/tmp/x"})"),
       400, "bad request: scope is longer than 256 bytes\n"},
      {"session id over 256 bytes",
       post("/v0/watch", R"({"pid":)" + pid + R"(,"session_id":")" + std::string(257, 'i') + R"("})"), 400,
       "bad request: session_id is longer than 256 bytes\n"},
      {"label over 256 bytes",
       post("/v0/watch", R"({"pid":)" + pid + R"(,"session_id":"s","session_label":")" + std::string(257, 'l') + R"("})"),
       400, "bad request: session_label is longer than 256 bytes\n"},
      {"session id of 256 bytes",
       post("/v0/watch", R"({"pid":)" + pid + R"(,"session_id":")" + std::string(256, 'i') + R"("})"), 204, ""},
      // With no length and no chunking a POST has an empty body, which reaches the handler.
      {"no body, no length: pairing window without its secret",
       "POST /v0/pair-window HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400, "bad request: secret: missing*"},
      {"no body, no length: watch", "POST /v0/watch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
       "bad request: *"},
      {"no body, no length: permission", "POST /v0/permission HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 400,
       "bad request: *"},
  };
  for (const auto& c : cases) {
    Reply r = raw(rig.port, c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
}

TEST(BrokerHTTP, IntentRoutes) {
  {
    Served bare;
    bare.s.policy = policy::NewEngine({});
    bare.start();
    for (auto [method, path] : {std::pair{"POST", "/v0/intent"}, {"POST", "/v0/intent/approval"},
                                {"GET", "/v0/intent/policy?pid=1"}}) {
      Reply r = send(bare, method, path, "{}");
      EXPECT_EQ(r.status, 501) << path;
      EXPECT_EQ(r.body, "intent plane not enabled\n") << path;
    }
  }
  Rig rig;
  auto plane = std::make_shared<intent::Server>();
  plane->log = std::make_shared<intent::Log>();
  rig.s.intent = plane;
  Worker agent(rig.port, 0);
  Worker other_agent(rig.port, 0);
  Worker stranger(rig.port, kNobody);
  Sleeper outside;
  auto watchBody = [](pid_t pid, const char* id) { return fmt::format(R"({{"pid":{},"session_id":"{}"}})", pid, id); };
  ASSERT_EQ(send(rig, "POST", "/v0/watch", watchBody(agent.pid(), "run1")).status, 204);
  ASSERT_EQ(send(rig, "POST", "/v0/watch", watchBody(other_agent.pid(), "run2")).status, 204);
  auto declare = [](int64_t pid, const std::string& extra = "") {
    return fmt::format(R"({{"pid":{},"action":"write","resources":["/tmp/a"],"rationale":"r"{}}})", pid, extra);
  };
  auto policyPath = [](int64_t pid) { return fmt::format("/v0/intent/policy?pid={}", pid); };
  const std::string notYours = fmt::format("pid {} is not in the caller's session\n", other_agent.pid());

  struct Case {
    const char* name;
    Worker* who;  // null: the operator (root, outside any agent tree)
    std::string method, path, body;
    int status;
    std::string want;  // exact body, or a prefix when it ends with '*'
  } cases[] = {
      {"agent declares for itself", &agent, "POST", "/v0/intent", declare(agent.pid(), R"(,"ttl_seconds":30)"), 200,
       R"({"id":"intent-1","session_id":"run1","action":"write","resources":["/tmp/a"],"rationale":"r","origin":"Unspecified","declared_at":*)"},
      {"agent may not declare for another session", &agent, "POST", "/v0/intent", declare(other_agent.pid()), 403,
       notYours},
      {"agent may not act for a process outside its session", &agent, "POST", "/v0/intent", declare(outside.pid), 403,
       fmt::format("pid {} is not in the caller's session\n", outside.pid)},
      {"agent may not ask approval for another session", &agent, "POST", "/v0/intent/approval",
       fmt::format(R"({{"pid":{},"summary":"s"}})", other_agent.pid()), 403, notYours},
      {"agent may not read another session's policy", &agent, "GET", policyPath(other_agent.pid()), "", 403, notYours},
      {"user may not act for root's process", &stranger, "POST", "/v0/intent", declare(agent.pid()), 403,
       fmt::format("pid {} is not owned by the caller\n", agent.pid())},
      {"operator declares for an agent", nullptr, "POST", "/v0/intent", declare(other_agent.pid()), 200,
       R"({"id":"intent-2","session_id":"run2",*)"},
      {"no session", nullptr, "POST", "/v0/intent", declare(outside.pid), 404,
       fmt::format("no quorvance session for pid {}\n", outside.pid)},
      {"pid 0", &agent, "POST", "/v0/intent", declare(0), 404, "no quorvance session for pid 0\n"},
      {"not json", &agent, "POST", "/v0/intent", "{nope", 400, "bad request: *"},
      {"wrong type", &agent, "POST", "/v0/intent", fmt::format(R"({{"pid":{},"resources":"x"}})", agent.pid()), 400,
       "bad request: resources: expected an array, got string\n"},
      {"pid not a number", &agent, "POST", "/v0/intent", R"({"pid":"1"})", 400, "bad request: pid: *"},
      {"policy of its own session", &agent, "GET", policyPath(agent.pid()), "", 200,
       "{\"profile\":\"\",\"summary\":\"no policy view configured\"}\n"},
      {"policy with a bad pid", &agent, "GET", "/v0/intent/policy?pid=abc", "", 404,
       "no quorvance session for pid 0\n"},
      {"approval without an approver", &agent, "POST", "/v0/intent/approval",
       fmt::format(R"({{"pid":{},"summary":"s","action":"write","resources":["/tmp/a"]}})", agent.pid()), 501,
       "approval backend not configured\n"},
  };
  for (const auto& c : cases) {
    Reply r = c.who ? c.who->call(c.method, c.path, c.body) : send(rig, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }

  // Bodies: up to 1 MiB on these routes (256 resources of 4 KiB fit), 413 past it.
  std::string big = fmt::format(R"({{"pid":{},"action":"write","rationale":"r","resources":[)", other_agent.pid());
  for (size_t i = 0; i < intent::kMaxResources; ++i) {
    big += (i ? ",\"" : "\"") + std::string(intent::kMaxResourceBytes - 8, 'a') + "\"";
  }
  big += "]}";
  ASSERT_LT(big.size(), kMaxIntentBodyBytes);
  EXPECT_EQ(raw(rig.port, post("/v0/intent", big)).status, 200);
  Reply over = raw(rig.port, post("/v0/intent", big + std::string(kMaxIntentBodyBytes, ' ')));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "request body is larger than 1048576 bytes\n");
  // Other routes keep their own limit, and a GET takes no body.
  Reply other = raw(rig.port, post("/v0/permission", big));
  EXPECT_EQ(other.status, 413);
  EXPECT_EQ(other.body, "request body is larger than 65536 bytes\n");
  Reply get = raw(rig.port, "GET /v0/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 500000\r\n\r\n");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.body, "bad request: unexpected body\n");
  std::string many = fmt::format(R"({{"pid":{},"resources":[)", other_agent.pid());
  for (size_t i = 0; i <= intent::kMaxResources; ++i) many += i ? ",\"r\"" : "\"r\"";
  many += "]}";
  Reply too_many = send(rig, "POST", "/v0/intent", many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, "bad request: resources: more than 256 entries\n");

  // Values nested deeper than a recursive walk could follow are refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reply nested = send(rig, "POST", "/v0/intent", R"({"pid":)" + deep + "}");
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(nested.body, "bad request: pid: expected an integer, got array\n");
  nested = send(rig, "POST", "/v0/intent",
                fmt::format(R"({{"pid":{},"action":"write","rationale":{}}})", other_agent.pid(), deep));
  EXPECT_EQ(nested.status, 400);
  EXPECT_EQ(nested.body, "bad request: rationale: expected a string, got array\n");

  // A session holds at most 1,024 unconsumed intents.
  while (plane->log->Size("run1") < intent::kMaxUnconsumedPerSession) {
    ASSERT_TRUE(plane->log->Add({.id = "fill", .session_id = "run1"}));
  }
  Reply full = agent.call("POST", "/v0/intent", declare(agent.pid()));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "too many intents for this session\n");
}

// A value nested far deeper than a recursive walk could follow is refused
// as malformed; it never takes the daemon down.
TEST(BrokerHTTP, DeeplyNestedValuesAreRefused) {
  Rig rig;
  rig.s.SetTOFUController(std::make_shared<FakeWindow>());
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  struct Case {
    const char* path;
    std::string body;
    std::string want;
  } cases[] = {
      {"/v0/permission", R"({"pid":)" + deep + "}", "bad request: pid: expected an integer, got array\n"},
      {"/v0/watch", R"({"pid":)" + deep + "}", "bad request: pid: expected an unsigned 32-bit integer, got array\n"},
      {"/v0/pair-window", R"({"duration_seconds":)" + deep + "}",
       "bad request: duration_seconds: expected an integer, got array\n"},
      {"/v0/permission", R"({"pid":"7"})", "bad request: pid: expected an integer, got \"7\"\n"},
  };
  for (const auto& c : cases) {
    Reply r = send(rig, "POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
  }
  EXPECT_EQ(send(rig, "GET", "/v0/health").status, 200);
}

// A status wait ends when its caller hangs up and when the server stops,
// never holding the daemon's shutdown for the rest of the window.
TEST(BrokerHTTP, PairWindowWaitEndsWithItsCallerAndTheServer) {
  Served rig;
  auto window = std::make_shared<OpenWindow>();
  rig.s.SetTOFUController(window);
  rig.start();
  auto until = [](const std::function<bool()>& f) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  // A caller that hangs up mid-wait.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rig.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /v0/pair-window/status HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(until([&] { return window->waiting == 1; }));
  ::close(fd);
  EXPECT_TRUE(until([&] { return window->ended == 1; }));

  // A caller still waiting when the server stops gets an answer.
  Reply r;
  std::jthread waiter([&] { r = send(rig, "GET", "/v0/pair-window/status"); });
  ASSERT_TRUE(until([&] { return window->waiting == 2; }));
  rig.http->Stop();
  waiter.join();
  EXPECT_EQ(window->ended, 2);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "pair window wait ended: daemon stopping\n");
}

}  // namespace
}  // namespace quorvance::broker
