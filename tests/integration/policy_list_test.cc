// `quorvance policy list` against the real daemon, and against a plain file
// server that plays a broker without (or with an odd) policy view.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "runner.h"

namespace quorvance::it_policy_list {
namespace {

using namespace std::chrono_literals;

// A successful dial is closed at once, so the probe leaves no connection open. The server being
// probed sees a client that connects and sends nothing.
bool connectable(int port) {
  int fd = testing::Dial(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A background process that serves on a loopback port until destroyed.
class Server {
 public:
  // The daemon's output goes to log_path, for a failing test to show.
  Server(std::vector<std::string> argv, std::map<std::string, std::string> env, int port, std::string log_path = "")
      : port_(port) {
    // Built before the fork, so argv and the environment are taken in by the parent. Between fork
    // and exec a child of a process with threads may call just async-signal-safe functions, which
    // rules out building strings there.
    testing::ChildExec exec(std::move(argv), env);
    if (log_path.empty()) log_path = "/dev/null";
    pid_ = fork();
    if (pid_ == 0) {
      // Standard output must be redirected before dup2 copies it to standard error. Both then
      // share one open file and one offset, so neither stream overwrites the other's lines in the
      // log.
      if (!testing::RedirectInChild(0, "/dev/null", O_RDONLY) ||
          !testing::RedirectInChild(1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) || dup2(1, 2) < 0) {
        // _exit skips the atexit handlers and stdio buffers the child inherited from the test
        // process; a plain exit would run and flush them a second time.
        _exit(125);
      }
      exec.Exec();
    }
    // Polls for up to 30 seconds until the port accepts, so that a command run right after
    // construction does not race the server's start.
    testing::Eventually([&] { return connectable(port_); }, 30s);
  }
  ~Server() { testing::Kill(pid_); }
  // Has no trailing slash, so a test can append a directory and have it act as a broker of its
  // own.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_;
};

// The rules differ on purpose: a file.open rule with a tier, an exec rule without one, and a
// file.write rule. They stand with the exec rule in the middle, so a listing that groups by kind
// can be told from one that keeps the configured order.
const char* kConfig =
    "trust:\n  - /opt/tools\nquarantine:\n  - /srv/secret\n"
    "policy:\n"
    "  - name: no-shadow\n    kind: file.open\n    target_glob: /etc/shadow\n    action: deny\n    tier: high\n"
    "  - name: git-ok\n    kind: exec\n    target_glob: /usr/bin/git\n    action: auto-allow\n"
    "  - name: scratch\n    kind: file.write\n    target_glob: /var/tmp/scratch/**\n    action: require-auth\n"
    "    tier: medium\n"
    "network:\n  default: deny\n  allow:\n    - api.example.com\n  deny:\n    - evil.example\n";

struct DaemonFixture {
  testing::Runner run;
  int port = testing::FreePort();
  // Declared after run, and so destroyed before it: the daemon is killed while the directories it
  // works in still belong to a live Runner.
  std::unique_ptr<Server> daemon;
  // Both configuration files are written before the Server is made, because its constructor starts
  // the daemon straight away.
  DaemonFixture() {
    (void)base::WriteFileAtomic(run.state.Join("config.yaml"), kConfig);
    (void)base::WriteFileAtomic(run.home.Join("serve.yaml"), testing::NoiseListenLine() + "enforcer: noop\n", 0644);
    // The daemon gets the environment of the same Runner that later runs the commands, plus the
    // variable that points it at the serve.yaml just written.
    auto env = run.env();
    env["QUORVANCE_SERVE_CONFIG"] = run.home.Join("serve.yaml");
    daemon =
        std::make_unique<Server>(std::vector<std::string>{testing::kBinary, "serve", "--addr",
                                                          "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                                 env, port, run.home.Join("daemon.log"));
  }
  // Ends in a slash, unlike Server::URL(), so the tests that use it also check that a broker
  // address with a trailing slash works.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  // An unreadable log gives an empty string, so a failure message can include it without a check
  // of its own.
  std::string Log() const { return base::ReadFile(run.home.Join("daemon.log")).value_or(""); }
};

TEST(PolicyList, EachFilterAgainstTheDaemon) {
  DaemonFixture d;
  const std::string network = "NETWORK\n  allow  api.example.com\n  deny   evil.example\n";
  const std::string paths = "PATHS\n  trust       /opt/tools\n  quarantine  /srv/secret\n";
  // Each rule by its name, exec rules apart. A rule on a system program is
  // shown as never firing, and so is every file rule beside the no-op
  // enforcer; the daemon said so of the first and of one on files the
  // kernel leaves open to agents when it loaded them.
  const std::string noop =
      "    never fires: the daemon runs the no-op enforcer, which stops no file access or connect (only exec rules "
      "decide, at `quorvance run`'s exec gate)\n";
  // The exec rule comes first although the configuration lists no-shadow before it. git-ok sets no
  // tier, so its line has no "(tier: ...)" ending.
  const std::string rules =
      "EXEC RULES\n  git-ok           auto-allow   exec           /usr/bin/git\n    never fires: programs under "
      "/usr/bin/ run before any rule is consulted (to block one, add its path to the quarantine list)\n\n"
      "FILE RULES\n  no-shadow        deny         file.open      /etc/shadow  (tier: high)\n" + noop +
      "  scratch          require-auth file.write     /var/tmp/scratch/**  (tier: medium)\n" + noop;
  // An empty filter and "ALL" give the same full view, and "Deny" shows that case is ignored.
  // allow and deny cut across sections: allow picks the network allow list and the trust paths,
  // deny the network deny list and the quarantine. Neither shows rules, even though no-shadow's
  // own action is deny.
  struct Case {
    const char* filter;
    std::string want;
  } kCases[] = {
      {"", network + "\n" + paths + "\n" + rules},
      {"ALL", network + "\n" + paths + "\n" + rules},
      {"network", network},
      {"paths", paths},
      {"files", rules},
      {"allow", "NETWORK\n  allow  api.example.com\n\nPATHS\n  trust       /opt/tools\n"},
      {"Deny", "NETWORK\n  deny   evil.example\n\nPATHS\n  quarantine  /srv/secret\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"policy", "list", "--broker", d.URL()};
    // The empty filter stands for no argument at all; pushing it would hand the command an empty
    // string instead.
    if (*c.filter) args.push_back(c.filter);
    auto r = d.run(args);
    EXPECT_EQ(r.exit_code, 0) << c.filter << r.err << "\ndaemon:\n" << d.Log();
    // The whole output is compared, so this also proves that no colour codes are written when
    // output is captured rather than sent to a terminal.
    EXPECT_EQ(r.out, c.want) << c.filter;
  }

  EXPECT_NE(d.Log().find("level=WARN msg=\"policy rule never fires\" name=git-ok target=/usr/bin/git"),
            std::string::npos)
      << d.Log();
  EXPECT_NE(d.Log().find("level=WARN msg=\"policy rule never fires\" name=scratch target=/var/tmp/scratch/** "
                        "why=\"files under /var/tmp/ are open to watched agents"),
            std::string::npos)
      << d.Log();

  // Colour only on a terminal: `script` gives the command one.
  std::string cmd = testing::kBinary + " policy list --broker " + d.URL() + " network";
  // With -c, script runs the command on a pseudo-terminal; -q drops script's own messages, -e
  // passes on the command's exit status, and the typescript goes to /dev/null.
  auto tty = base::RunProcess({.argv = {"script", "-qec", cmd, "/dev/null"}, .env = d.run.env(), .timeout = 60s});
  ASSERT_TRUE(tty);
  // The terminal layer turns each newline into \r\n. The padding follows the reset code, two
  // spaces after allow and three after deny, so the columns line up as they do without colour.
  EXPECT_EQ(
      tty->out,
      "\x1b[2mNETWORK\x1b[0m\r\n  \x1b[32mallow\x1b[0m  api.example.com\r\n  \x1b[31mdeny\x1b[0m   evil.example\r\n");

  // "ls" works as "list". With --json the filter does not narrow the output: "files" is asked for,
  // yet the network and path lists are there too. Rules keep their configured order, and a missing
  // tier is written as an empty string.
  auto js = d.run({"policy", "ls", "--broker", d.URL(), "--json", "files"});
  EXPECT_EQ(js.exit_code, 0);
  EXPECT_EQ(
      js.out,
      "{\n  \"network_allow\": [\n    \"api.example.com\"\n  ],\n  \"network_deny\": [\n    \"evil.example\"\n  ],\n"
      "  \"trust_paths\": [\n    \"/opt/tools\"\n  ],\n  \"quarantine\": [\n    \"/srv/secret\"\n  ],\n"
      "  \"rules\": [\n    {\n      \"name\": \"no-shadow\",\n      \"kind\": \"file.open\",\n"
      "      \"target_glob\": \"/etc/shadow\",\n      \"action\": \"deny\",\n      \"tier\": \"high\"\n    },\n"
      "    {\n      \"name\": \"git-ok\",\n      \"kind\": \"exec\",\n      \"target_glob\": \"/usr/bin/git\",\n"
      "      \"action\": \"auto-allow\",\n      \"tier\": \"\"\n    },\n"
      "    {\n      \"name\": \"scratch\",\n      \"kind\": \"file.write\",\n"
      "      \"target_glob\": \"/var/tmp/scratch/**\",\n      \"action\": \"require-auth\",\n"
      "      \"tier\": \"medium\"\n    }\n  ]\n}\n");
}

TEST(PolicyList, UsageAndRefusalsBeforeAnyConnection) {
  testing::Runner run;
  // A listener that would see any connection attempt.
  int lport = 0;
  // Non-blocking, so the accept below returns at once when nobody has connected instead of hanging
  // the test.
  int lfd = testing::ListenLoopback(&lport, SOCK_NONBLOCK);
  ASSERT_GE(lfd, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(lport);

  auto bad = run({"policy", "list", "--json", "--broker", url, "Everything"});
  EXPECT_EQ(bad.exit_code, 2);
  // The message quotes "everything" for the argument "Everything": the filter is lowercased before
  // it is checked.
  EXPECT_EQ(bad.err,
            "quorvance policy list: unknown filter \"everything\" (want: allow | deny | network | paths | files)\n");
  // The kernel queues a finished connection even when nobody accepts it, so an attempt made while
  // the command ran would still be found here.
  EXPECT_LT(accept(lfd, nullptr, nullptr), 0);
  close(lfd);

  // The usage text goes to standard error with status 2 when the subcommand is missing, and to
  // standard output with status 0 when help is asked for. none.err then serves as the expected
  // text for the two checks that follow.
  auto none = run({"policy"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(none.err.starts_with("quorvance policy — inspect the policy enforced on this machine\n\nUSAGE:\n"));
  EXPECT_TRUE(none.err.ends_with("'quorvance serve' if the connection is refused.\n"));
  auto help = run({"policy", "help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, none.err);
  auto sub = run({"policy", "show"});
  EXPECT_EQ(sub.exit_code, 2);
  EXPECT_EQ(sub.err, "quorvance policy: unknown subcommand \"show\"\n\n" + none.err);
}

TEST(PolicyList, BrokersThatFailOrLie) {
  testing::Runner run;
  // Declared before the file server, so the directory outlives the process serving it.
  base::TempDir www;
  (void)base::MakeDirs(www.Join("partial/v0"), 0755);
  (void)base::WriteFileAtomic(www.Join("partial/v0/policy"), R"({"trust_paths":["/x\u001b[2J\u0007"],"extra":1})",
                              0644);
  (void)base::MakeDirs(www.Join("notjson/v0"), 0755);
  (void)base::WriteFileAtomic(www.Join("notjson/v0/policy"), "<html>", 0644);
  (void)base::MakeDirs(www.Join("huge/v0"), 0755);
  (void)base::WriteFileAtomic(www.Join("huge/v0/policy"), "[" + std::string(9 << 20, ' ') + "]", 0644);
  int port = testing::FreePort();
  // The command appends /v0/policy to the broker address, so each directory under www plays a
  // separate broker. The root has no such file and answers 404, as a daemon without the view
  // would. The huge body is 9 MiB, above the 8 MiB bound.
  Server files({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", www.path()},
               {}, port);

  // A port that accepts connections but never answers.
  int lport = 0;
  // Nothing calls accept on this socket. The kernel still completes the connection from the
  // backlog, so the command connects, sends its request and gets no reply.
  int lfd = testing::ListenLoopback(&lport);
  ASSERT_GE(lfd, 0);
  std::string silent = "http://127.0.0.1:" + std::to_string(lport);
  // A broker that declares a view past the bound and then holds the rest:
  // the declaration alone refuses it, however slowly the body would come.
  int dport = 0;
  int dfd = testing::ListenLoopback(&dport);
  ASSERT_GE(dfd, 0);
  // Serves one connection at a time. The declared length is (8 << 20) + 1 = 8388609, one byte past
  // the 8388608 the command reads, while just a single "[" of the body is sent.
  std::jthread declares([dfd](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{dfd, POLLIN, 0};
      // The 100 ms limit lets the loop look at the stop request regularly; a plain blocking accept
      // could keep the join below waiting forever.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(dfd, nullptr, nullptr);
      if (c < 0) continue;
      (void)testing::SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string((8 << 20) + 1) + "\r\n\r\n[");
      char buf[512];
      // Reads and drops the request until the client closes or a stop is requested. Keeping the
      // connection open matters: closing it early would end the body and give the command another
      // reason to fail.
      for (pollfd q{c, POLLIN, 0}; !stop.stop_requested(); q.revents = 0) {
        if (::poll(&q, 1, 100) > 0 && ::read(c, buf, sizeof buf) <= 0) break;
      }
      ::close(c);
    }
  });

  const std::string hint = "  is the daemon running?  start it with `quorvance serve`.\n";
  // Only a broker that gives no answer may be a daemon that is not running.
  struct Case {
    // err_start is compared as a prefix, because the text after it, such as a system or parser
    // error, may vary. hint tells whether the start-the-daemon advice must end the output.
    std::string broker;
    std::string err_start;
    bool hint;
  } kCases[] = {
      {files.URL(), "quorvance policy list: this daemon does not expose a policy view (upgrade it)\n", false},
      {files.URL() + "/notjson//", "quorvance policy list: decode policy: ", false},
      {files.URL() + "/huge",
       "quorvance policy list: the daemon answered with a policy view larger than 8388608 bytes, the most this "
       "command reads\n",
       false},
      {"http://127.0.0.1:" + std::to_string(dport),
       "quorvance policy list: the daemon answered with a policy view larger than 8388608 bytes, the most this "
       "command reads\n",
       false},
      {silent, "quorvance policy list: Get \"" + silent + "/v0/policy\": ", true},
      {"file:///etc/passwd",
       "quorvance policy list: invalid broker address \"file:///etc/passwd\": want http://host:port\n", false},
      {"127.0.0.1:7421", "quorvance policy list: invalid broker address", false},
      {"http://127.0.0.1:1", "quorvance policy list: Get \"http://127.0.0.1:1/v0/policy\": ", true},
  };
  for (const auto& c : kCases) {
    auto r = run({"policy", "list", "--broker", c.broker});
    EXPECT_EQ(r.exit_code, 1) << c.broker;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.broker << ": " << r.err;
    // Comparing the two booleans checks both ways: the hint must be there for the silent and the
    // refused broker, and must be missing when a broker answered or the address was invalid.
    EXPECT_EQ(r.err.ends_with(hint), c.hint) << r.err;
    EXPECT_EQ(r.out, "");
  }
  close(lfd);
  // The thread is stopped and joined before dfd is closed, since it polls and accepts on that
  // descriptor, whose number could be reused once closed.
  declares.request_stop();
  declares.join();
  close(dfd);

  auto partial = run({"policy", "list", "--broker", files.URL() + "/partial"});
  EXPECT_EQ(partial.exit_code, 0);
  // The control bytes in the served path are printed as visible \x1b and \x07, so they cannot
  // clear the reader's screen or ring the bell. The unknown "extra" key is ignored, and sections
  // with no entries are left out.
  EXPECT_EQ(partial.out, "PATHS\n  trust       /x\\x1b[2J\\x07\n");
  // In JSON the lists the broker did not send appear as null rather than being dropped, control
  // characters take JSON escapes, and the unknown key is not passed on.
  auto partial_json = run({"policy", "list", "--json", "--broker", files.URL() + "/partial"});
  EXPECT_EQ(
      partial_json.out,
      "{\n  \"network_allow\": null,\n  \"network_deny\": null,\n  \"trust_paths\": [\n    \"/x\\u001b[2J\\u0007\"\n"
      "  ],\n  \"quarantine\": null,\n  \"rules\": null\n}\n");
  // This broker sends a trust path but no rules, and "files" selects rules, so nothing is left to
  // show and the command says so.
  auto empty = run({"policy", "list", "--broker", files.URL() + "/partial", "files"});
  EXPECT_EQ(empty.out, "no policy lines for this filter — nothing is configured, or the fleet baseline is empty.\n");
}

// Without a readable launch configuration the command cannot know which
// broker is this machine's: it says so rather than asking the default one.
TEST(PolicyList, UnreadableServeConfigIsAnError) {
  testing::Runner run;
  // A listener that would see any connection attempt.
  int lport = 0;
  int lfd = testing::ListenLoopback(&lport, SOCK_NONBLOCK);
  ASSERT_GE(lfd, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(lport);
  const std::string yaml = run.home.Join("serve.yaml");
  // The first text never closes its bracket and is not valid YAML. The second is valid but gives a
  // list where one address is expected. Both contain the listener's port, so a command that
  // salvaged the address from them would be seen connecting.
  struct Case {
    const char* name;
    std::string text;  // empty: no file at the configured path
    std::string err;
  } kCases[] = {
      {"malformed", "broker_addr: [127.0.0.1:" + std::to_string(lport) + "\n", "parse " + yaml + ": yaml: "},
      {"wrong type", "broker_addr:\n  - 127.0.0.1:" + std::to_string(lport) + "\n", "parse " + yaml + ": "},
      {"missing", "", "read " + yaml + " (from env override): "},
  };
  for (const auto& c : kCases) {
    ::unlink(yaml.c_str());
    // The file was removed just above, so the case with empty text finds nothing at the path, not
    // the previous case's file.
    if (!c.text.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(yaml, c.text, 0644));
    }
    auto r = run({"policy", "list"}, {{"QUORVANCE_SERVE_CONFIG", yaml}});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("quorvance policy list: serve config: " + c.err)) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with("  fix the configuration, or name the broker with --broker <url>.\n")) << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    // A usage error is still a usage error.
    EXPECT_EQ(run({"policy", "list", "nothing"}, {{"QUORVANCE_SERVE_CONFIG", yaml}}).exit_code, 2) << c.name;
  }
  // One check covers every run in the loop, since any connection would still be queued. It has to
  // come before the last part of the test, which connects to this listener on purpose.
  EXPECT_LT(accept(lfd, nullptr, nullptr), 0);
  // A broker named on the command line needs no configuration.
  auto named = run({"policy", "list", "--broker", "http://127.0.0.1:1"}, {{"QUORVANCE_SERVE_CONFIG", yaml}});
  // The last case left no file at the configured path, so getting as far as the request shows the
  // configuration was not needed. The status is 1 because the request itself fails.
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_TRUE(named.err.starts_with("quorvance policy list: Get ")) << named.err;
  // The configured broker is the one asked.
  ASSERT_TRUE(base::WriteFileAtomic(yaml, "broker_addr: 127.0.0.1:" + std::to_string(lport) + "\n", 0644));
  // Accepts one connection and closes it unanswered, so the command fails promptly instead of
  // waiting for a reply. The listener is non-blocking, hence the poll first; its 60 second limit
  // lets the join return even if nobody connects.
  std::jthread closer([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) > 0) {
      int c = accept(lfd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });
  auto configured = run({"policy", "list"}, {{"QUORVANCE_SERVE_CONFIG", yaml}});
  closer.join();
  EXPECT_EQ(configured.exit_code, 1);
  EXPECT_TRUE(configured.err.starts_with("quorvance policy list: Get \"" + url + "/v0/policy\": ")) << configured.err;
  close(lfd);
}

}  // namespace
}  // namespace quorvance::it_policy_list
