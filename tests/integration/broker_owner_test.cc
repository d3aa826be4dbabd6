// The broker's port held by another user (uid nobody) while the daemon is
// down: `run` takes nothing from the listener there and runs nothing, and a
// daemon that starts meanwhile hands no broker address to what it launches.
// A broker address recorded where the user's own agents can write redirects
// nothing, and with the daemon stopped `run` says so and names the launch
// file's address.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "clicfg/addresses.h"
#include "org_daemon.h"

namespace quorvance::it_broker_owner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kBinary;
using transport::mux::Op;

constexpr uid_t kNobody = 65534;

// A listener of uid nobody on a loopback port that answers as a broker of
// the kernel enforcer would: an empty policy, every registration taken and
// every exec approved. Only async-signal-safe calls after the fork.
// Every byte it reads is written to a pipe: Heard() says what reached it.
class Squatter {
 public:
  explicit Squatter(int port) : port_(port) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe2(heard_, O_CLOEXEC | O_NONBLOCK), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(heard_[0]);
      serve(ready[1]);
    }
    close(ready[1]);
    close(heard_[1]);
    char c = 0;
    ok_ = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~Squatter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(heard_[0]);
  }
  bool listening() const { return ok_; }
  // What it has read so far (it writes each read before it answers).
  std::string Heard() {
    char buf[4096];
    for (ssize_t n; (n = read(heard_[0], buf, sizeof buf)) > 0;) heard_text_.append(buf, static_cast<size_t>(n));
    return heard_text_;
  }

 private:
  [[noreturn]] void serve(int ready) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) _exit(1);
    (void)!write(ready, "L", 1);
    close(ready);
    while (true) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      answer(c, heard_[1]);
      close(c);
    }
  }

  static void answer(int c, int heard) {
    char buf[16384];
    size_t got = 0;
    std::string_view req;
    size_t head_end = std::string_view::npos;
    while (head_end == std::string_view::npos && got < sizeof buf) {
      ssize_t n = read(c, buf + got, sizeof buf - got);
      if (n <= 0) return;
      (void)!write(heard, buf + got, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      req = std::string_view(buf, got);
      head_end = req.find("\r\n\r\n");
    }
    if (head_end == std::string_view::npos) return;
    // The body is read too: closing on unread bytes would reset the answer.
    size_t body = 0;
    if (size_t at = req.find("Content-Length: "); at != std::string_view::npos && at < head_end) {
      for (size_t i = at + 16; i < req.size() && req[i] >= '0' && req[i] <= '9'; i++) body = body * 10 + (req[i] - '0');
    }
    while (got < head_end + 4 + body && got < sizeof buf) {
      ssize_t n = read(c, buf + got, sizeof buf - got);
      if (n <= 0) break;
      (void)!write(heard, buf + got, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
    std::string_view reply =
        req.starts_with("POST /v0/watch")
            ? "HTTP/1.1 204 No Content\r\nQuorvance-Enforcer: linux\r\nConnection: close\r\n\r\n"
        : req.starts_with("POST /v0/permission")
            ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 37\r\nConnection: close\r\n\r\n"
              "{\"approved\":true,\"reason\":\"stand-in\"}"
            : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!write(c, reply.data(), reply.size());
  }

  int port_;
  pid_t pid_ = -1;
  bool ok_ = false;
  int heard_[2] = {-1, -1};
  std::string heard_text_;
};

TEST(BrokerOwner, RunRefusesABrokerPortHeldByAnotherUser) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  base::TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "run", "--broker-addr", addr, "--log", dir.Join("run.log"), "--", "sh", "-c",
               "echo agent-ran"},
      .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}},
      .timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err.find("refusing the broker at " + addr + ": its port is held by uid 65534"), std::string::npos)
      << r->err;
  EXPECT_EQ(r->err.find("kernel gate engaged"), std::string::npos) << r->err;
}

// Every case runs with the daemon stopped and a listener of uid nobody that
// answers as the daemon's broker would.
TEST(BrokerOwner, RunTakesTheBrokerOnlyFromTheDaemonsRecord) {
  if (access(std::string(clicfg::kPublishedAddresses).c_str(), F_OK) == 0) {
    GTEST_SKIP() << "a daemon of this host publishes its addresses";
  }
  int squat_port = testing::FreePort();
  Squatter squatter(squat_port);
  ASSERT_TRUE(squatter.listening());
  const std::string squat = "127.0.0.1:" + std::to_string(squat_port);
  const std::string launch = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::string record = json{{"broker", squat}, {"auth", ""}}.dump();
  // An approval address of its own: other tests' daemons take the default
  // one, and a daemon's page there while no broker answers reads as a start
  // that waits for its unseal.
  const std::string auth = "127.0.0.1:" + std::to_string(testing::FreePort());

  struct Case {
    std::string name;
    bool as_nobody;
    // The record: in the user's config folder (the state folder such a user
    // falls back to), or root's in the state directory QUORVANCE_STATE_DIR
    // names; none when both are false.
    bool record_in_home, record_in_state;
    std::string want;
  };
  const std::string stopped = "cannot register with the broker at " + launch +
                              ": the daemon is not running: nothing listens there (the launch file's broker_addr, ";
  const Case cases[] = {
      {"no record", false, false, false, stopped},
      {"a record of the user's own agent", true, true, false, stopped},
      {"root's record naming a listener of the user", true, false, true,
       "refusing the broker at " + squat + ": its port is held by uid 65534, not root's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    // Others may pass through to the home folder the user owns.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.Join("home"), serve = dir.Join("serve.yaml"), state = dir.Join("state");
    ASSERT_TRUE(base::MakeDirs(home + "/.config/quorvance", 0755));
    ASSERT_TRUE(base::MakeDirs(state, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(serve, "broker_addr: " + launch + "\nauth_addr: " + auth + "\n", 0644));
    if (c.record_in_home) {
      const std::string f = home + "/.config/quorvance/addresses.json";
      ASSERT_TRUE(base::WriteFileAtomic(f, record, 0644));
      for (std::string p : {home, home + "/.config", home + "/.config/quorvance", f}) {
        ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0) << p;
      }
    } else if (c.as_nobody) {
      ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    }
    if (c.record_in_state) ASSERT_TRUE(base::WriteFileAtomic(state + "/addresses.json", record, 0644));
    std::vector<std::string> argv = {kBinary, "run", "--log", "-", "--", "sh", "-c", "echo agent-ran"};
    if (c.as_nobody) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    std::map<std::string, std::string> env = {
        {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"QUORVANCE_SERVE_CONFIG", serve}};
    if (!c.as_nobody || c.record_in_state) env["QUORVANCE_STATE_DIR"] = state;
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .dir = dir.path(), .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1) << r->err;
    EXPECT_EQ(r->out, "") << r->err;
    EXPECT_NE(r->err.find(c.want), std::string::npos) << r->err;
    if (c.want == stopped) {
      EXPECT_NE(r->err.find(serve + "); start it with `quorvance serve`"), std::string::npos) << r->err;
      EXPECT_NE(r->err.find("no usable record of the running daemon's addresses"), std::string::npos) << r->err;
    }
    EXPECT_EQ(r->err.find("kernel gate engaged"), std::string::npos) << r->err;
  }
}

// With no record of the daemon's, root's `policy list` takes the launch
// file's broker address only from a listener of root's: another user's
// there answers for no daemon, and `status` does not take its user for the
// daemon's.
TEST(BrokerOwner, PolicyListAndStatusTakeNoListenerOfAnotherUserForTheDaemon) {
  if (access(std::string(clicfg::kPublishedAddresses).c_str(), F_OK) == 0) {
    GTEST_SKIP() << "a daemon of this host publishes its addresses";
  }
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  base::TempDir dir;
  const std::string serve = dir.Join("serve.yaml");
  ASSERT_TRUE(base::WriteFileAtomic(serve, "broker_addr: " + addr + "\n", 0644));
  auto r = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "policy", "list"},
      .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}, {"QUORVANCE_SERVE_CONFIG", serve}},
      .timeout = 60s});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "quorvance policy list: refusing the broker at " + addr +
                        ": its port is held by uid 65534, not root's\n");

  auto st = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "status", "--no-color"},
      .extra_env = {{"QUORVANCE_STATE_DIR", dir.Join("state")}, {"QUORVANCE_SERVE_CONFIG", serve}},
      .timeout = 60s});
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->out.find("is held by uid 65534"), std::string::npos) << st->out << st->err;
  EXPECT_EQ(st->out.find("the daemon runs as nobody"), std::string::npos) << st->out;
}

// `status` of another user than the daemon's reads that user's passkey
// store, and says so: the daemon's own is out of its sight.
TEST(BrokerOwner, StatusOfAnotherUserSaysWhosePasskeyStoreItRead) {
  // Root's listener, recorded as the daemon's broker.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  base::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.Join("home"), state = dir.Join("state");
  ASSERT_TRUE(base::MakeDirs(home, 0755));
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(base::MakeDirs(state, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(state + "/addresses.json", json{{"broker", addr}, {"auth", ""}}.dump(), 0644));
  auto r = base::RunProcess(base::RunOptions{
      .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kBinary, "status", "--no-color"},
      .extra_env = {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}, {"QUORVANCE_STATE_DIR", state}},
      .dir = dir.path(),
      .timeout = 60s});
  close(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("  passkey:         none in nobody's store (" + home +
                        "/.config/quorvance/credentials.json); the daemon runs as root and reads root's store, "
                        "which nobody cannot see\n"),
            std::string::npos)
      << r->out << r->err;
  EXPECT_EQ(r->out.find("run `quorvance register`"), std::string::npos) << r->out;
}

TEST(BrokerOwner, DaemonWithoutItsBrokerLaunchesNothing) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string held = "its port " + addr + " is held by uid 65534";
  testing::Console admin;
  testing::OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); },
                        .extra_config = "broker_addr: " + addr + "\n",
                        .broker_port = port});
  ASSERT_TRUE(d.WaitLog("the broker is not listening: " + held)) << d.Log();
  auto recorded = json::parse(base::ReadFile(d.state + "/addresses.json").value_or("{}"), nullptr, false);
  EXPECT_EQ(recorded.value("broker", "?"), "") << recorded;

  // An agent launch is refused, naming why.
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  auto reply = testing::Ask(admin, Op::kAdminMutate,
                            json{{"method", "Agent.Run"}, {"params", {{"provider", "gemini"}, {"api_key", "k"}}}}.dump());
  EXPECT_NE(reply.dump().find("the broker is not listening: " + held), std::string::npos) << reply;

  // `status` and `doctor` say who holds the port.
  for (std::string cmd : {"status", "doctor"}) {
    auto r = base::RunProcess(base::RunOptions{.argv = {kBinary, cmd},
                                               .extra_env = {{"QUORVANCE_STATE_DIR", d.state},
                                                             {"HOME", d.dir.Join("home")},
                                                             {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")}},
                                               .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->out.find("not listening"), std::string::npos) << cmd << "\n" << r->out;
    EXPECT_NE(r->out.find(held), std::string::npos) << cmd << "\n" << r->out;
    // The daemon runs, without its broker.
    if (cmd == "status") EXPECT_NE(r->out.find("daemon running"), std::string::npos) << r->out;
  }
}

// `unlock` sends the admin token only to the daemon's approval listener: a
// listener of another user on the address it would use (given by hand, or
// in root's record of the daemon's addresses) is refused, naming its user,
// and reads nothing at all.
TEST(BrokerOwner, UnlockSendsNothingToAListenerOfAnotherUser) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string token(64, 'a');
  struct Case {
    std::string name;
    bool by_hand;  // --admin-addr, else root's record
    std::string want;
  } const cases[] = {
      {"given by hand", true, "unlock: refusing the approval listener at " + addr + ": its port is held by uid 65534\n"},
      {"in root's record", false,
       "unlock: refusing the approval listener at " + addr + ": its port is held by uid 65534, not root's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    const std::string state = dir.Join("state");
    ASSERT_TRUE(base::MakeDirs(state, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(state + "/admin-token", token + "\n", 0600));
    if (!c.by_hand) {
      ASSERT_TRUE(base::WriteFileAtomic(state + "/addresses.json", json{{"broker", ""}, {"auth", addr}}.dump(), 0644));
    }
    std::vector<std::string> argv = {kBinary, "unlock"};
    if (c.by_hand) argv.insert(argv.end(), {"--admin-addr", addr});
    auto r = base::RunProcess(
        base::RunOptions{.argv = argv, .extra_env = {{"QUORVANCE_STATE_DIR", state}}, .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->err.ends_with(c.want)) << r->err;
    EXPECT_EQ(squatter.Heard(), "");
  }
}

// A daemon whose approval port another user holds says so, naming that user
// and the port it took instead, and records that port where the commands
// look for it.
TEST(BrokerOwner, DaemonSaysWhoHoldsItsApprovalPort) {
  int port = testing::FreePort();
  Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  testing::OrgDaemon d({.extra_config = "auth_addr: " + addr + "\n"});
  EXPECT_TRUE(d.WaitLog("APPROVAL ADDRESS HELD BY ANOTHER USER", 1, 10s)) << d.Log();
  const std::string log = d.Log();
  const size_t at = log.find("APPROVAL ADDRESS HELD BY ANOTHER USER");
  const std::string line = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("requested=" + addr), std::string::npos) << line;
  EXPECT_NE(line.find("holder_uid=65534"), std::string::npos) << line;
  auto recorded = json::parse(base::ReadFile(d.state + "/addresses.json").value_or("{}"), nullptr, false);
  const std::string auth = recorded.value("auth", "");
  EXPECT_TRUE(auth.starts_with("127.0.0.1:") && auth != addr) << recorded;
  EXPECT_NE(line.find("actual=" + auth), std::string::npos) << line;

  // The commands take the approval address from that record; the
  // configured one, named by hand, is refused and sent nothing.
  const std::map<std::string, std::string> env = {{"QUORVANCE_STATE_DIR", d.state},
                                                  {"QUORVANCE_SERVE_CONFIG", d.dir.Join("serve.yaml")},
                                                  {"HOME", d.dir.Join("home")}};
  const std::string refused = "refusing the approval listener at " + addr + ": its port is held by uid 65534\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;  // what the output holds, what standard error ends with
  } const cases[] = {
      {{"admin", "--no-open"}, 0, "admin UI: http://" + auth + "/admin\n", ""},
      {{"admin", "--no-open", "--auth-addr", addr}, 1, "", "quorvance admin: " + refused},
      {{"unlock", "--admin-addr", addr}, 1, "", "unlock: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out << r->err;
    if (c.out.empty()) {
      EXPECT_EQ(r->out, "");
    } else {
      EXPECT_TRUE(r->out.starts_with(c.out)) << r->out;
    }
    EXPECT_TRUE(r->err.ends_with(c.err)) << r->err;
  }
  EXPECT_EQ(squatter.Heard(), "");
}

}  // namespace
}  // namespace quorvance::it_broker_owner
