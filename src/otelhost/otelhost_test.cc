/*
 * Runs the manager against fake command-line tools that log their calls, a temporary deploy
 * directory and, for the healthy path, a real TLS server. Deploys run on the manager's own thread,
 * so the tests poll its probe reply until the wanted state or step shows up. The environment is
 * shared by the whole process: it is set before a manager starts and restored after the manager's
 * destructor has joined the thread. The cases cover refused requests, a full deploy, two failures,
 * recovery from files, and the limit on steps.
 */
#include "otelhost/otelhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include "base/jsonlib.h"
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace quorvance::otelhost {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kFakes = std::string(QV_SOURCE_DIR) + "/tests/fakes";
// 23 characters, all URL-safe, so it passes the token check of 16 to 256.
const std::string kToken = "tok_0123456789abcdefXYZ";

// The collector host's steps run in the background; the wait is long so a
// loaded machine only makes it slower.
template <class F>
bool eventually(F cond) {
  return base::testing::Eventually(cond, 120s);
}

using base::testing::FreePort;

// Keeps the permission bits only. The struct starts zeroed, so a path that cannot be read gives 0,
// which equals none of the expected modes.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The fakes come first on PATH (this machine may carry a real docker
// client) and record every call; one prefix can be made to fail.
class OTelHostTest : public ::testing::Test {
 protected:
  // PATH is replaced, not extended: a tool that is neither faked nor in the two system directories
  // is not found.
  void SetUp() override {
    // getenv returns null for an unset variable, and a string must not be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (kFakes + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("QV_FAKE_LOG", dir_.Join("calls").c_str(), 1);
    ::unsetenv("QV_FAKE_FAIL");
    opts_.deploy_dir = dir_.Join("otel");
    // Polls every 50 ms instead of the default 3 s, so the deploy notices the late TLS server
    // quickly.
    opts_.health_pause = 50ms;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("QV_FAKE_LOG");
    ::unsetenv("QV_FAKE_FAIL");
    base::testing::Kill(tls_pid_);
  }
  // A real TLS server on port that answers any request (as the proxy would).
  void startTLS(int port) {
    // Makes a throwaway self-signed certificate; -nodes leaves the key without a passphrase, so
    // the server starts without a prompt.
    auto r = base::RunProcess(base::RunOptions{
        .argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-subj", "/CN=localhost", "-days", "1", "-keyout", dir_.Join("key.pem"), "-out", dir_.Join("cert.pem")},
        .timeout = 60s});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    // Everything the child needs is made here: the manager's thread runs
    // through the fork, so the child allocates nothing (a lock it held
    // would stay held) and makes only async-signal-safe calls.
    std::vector<std::string> argv = {base::LookPath("openssl"), "s_server", "-quiet", "-www", "-accept",
                                     std::to_string(port), "-cert", dir_.Join("cert.pem"), "-key",
                                     dir_.Join("key.pem")};
    ASSERT_FALSE(argv[0].empty()) << "openssl not on PATH";
    // The pointers lead into argv's strings, so argv must not change from here on. execv needs the
    // closing null to find the end of the list.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The parent keeps the pid so that TearDown can end the server.
    tls_pid_ = fork();
    if (tls_pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        // If descriptor 0 or 1 was free, open may have returned it; closing it then would undo the
        // redirection.
        if (null > 1) ::close(null);
      }
      ::execv(args[0], args.data());
      // Reached only if execv fails. _exit skips the exit handlers and the buffered output copied
      // from the parent, which would otherwise run or appear twice.
      _exit(127);
    }
  }
  json probe(Manager& m) { return json::parse(m.Probe()); }
  // A log that was never created reads as no calls, which is what the refusal test relies on. The
  // empty piece after the last newline is dropped.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (auto& l : base::Split(base::ReadFile(dir_.Join("calls")).value_or(""), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  std::string enableReq(int port, std::string domain) {
    return json{{"port", port}, {"domain", domain}, {"authToken", kToken}}.dump();
  }

  base::TempDir dir_;
  Options opts_;
  std::string old_path_;
  pid_t tls_pid_ = -1;
};

// The table follows the order of the checks: port, token, domain. 65536 is the first port out of
// range, and 257 and 254 characters are one over the limits for token and domain. The token with
// the line break has 17 good characters before its quote, so it is refused for its characters and
// not its length. The last checks show that no refused request touched the disk, ran a command or
// changed the state.
TEST_F(OTelHostTest, BadRequestsAreAnsweredAndWriteNothing) {
  Manager m(base::Context::Background(), base::Logger(), opts_);
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"not json", R"({"error":"invalid port"})"},
      {R"({"port":0,"authToken":"tok_0123456789abcdefXYZ"})", R"({"error":"invalid port"})"},
      {R"({"port":65536,"authToken":"tok_0123456789abcdefXYZ"})", R"({"error":"invalid port"})"},
      {R"({"port":"8443","authToken":"tok_0123456789abcdefXYZ"})", R"({"error":"invalid port"})"},
      {R"({"port":8443})", R"({"error":"auth token required"})"},
      {R"({"port":8443,"authToken":"short"})", R"({"error":"invalid auth token"})"},
      {R"({"port":8443,"authToken":"tok_0123456789abc\"\n  x: y"})", R"({"error":"invalid auth token"})"},
      {R"({"port":8443,"authToken":")" + std::string(257, 'a') + "\"}", R"({"error":"invalid auth token"})"},
      {R"({"port":8443,"authToken":"tok_0123456789abcdefXYZ","domain":"a.example\nreverse_proxy evil:1"})",
       R"({"error":"invalid domain"})"},
      {R"({"port":8443,"authToken":"tok_0123456789abcdefXYZ","domain":"a.example {"})", R"({"error":"invalid domain"})"},
      {R"({"port":8443,"authToken":"tok_0123456789abcdefXYZ","domain":")" + std::string(254, 'a') + "\"}",
       R"({"error":"invalid domain"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(m.Enable(c.request), c.reply);
  }
  EXPECT_FALSE(base::FileExists(opts_.deploy_dir));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(probe(m)["state"], "");
  EXPECT_TRUE(probe(m)["steps"].is_null());
}

TEST_F(OTelHostTest, DeployToHealthyAndRecover) {
  // Nothing listens on this port yet, so the deploy stays in its health wait until startTLS.
  int port = FreePort();
  Manager m(base::Context::Background(), base::Logger(), opts_);
  // The single space must be trimmed to no domain; the addresses and the site line checked below
  // depend on it.
  EXPECT_EQ(m.Enable(enableReq(port, " ")), R"({"started":true})");
  // Until the proxy answers the deploy stays in the health wait; another
  // enable starts nothing.
  ASSERT_TRUE(eventually([&] { return probe(m)["steps"].dump().find("waiting for the collector") != std::string::npos; }));
  EXPECT_EQ(probe(m)["state"], "deploying");
  // The reply is the same as for a real start. That nothing started shows in the call list below,
  // where a second deploy would add another "up".
  EXPECT_EQ(m.Enable(enableReq(port, "")), R"({"started":true})");
  startTLS(port);
  ASSERT_TRUE(eventually([&] { return probe(m)["state"] == "healthy"; })) << probe(m).dump();

  json p = probe(m);
  EXPECT_EQ(p["url"], "https://localhost:" + std::to_string(port));
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["dockerInstalled"], true);
  EXPECT_EQ(p["steps"].back(), "Collector healthy ✓");
  EXPECT_EQ(p["steps"][0], "Docker ready");
  EXPECT_GT(p["memMB"].get<int64_t>(), 0);
  std::string compose = opts_.deploy_dir + "/docker-compose.yml";
  // The order matters as well: the firewall commands come before the containers, and the proxy's
  // restart comes after "up".
  std::vector<std::string> want_calls = {
      "ufw status",
      "iptables -C INPUT -p tcp --dport " + std::to_string(port) + " -j ACCEPT",
      "docker compose -f " + compose + " up -d",
      "docker compose -f " + compose + " restart caddy",
  };
  EXPECT_EQ(calls(), want_calls);

  EXPECT_EQ(modeOf(opts_.deploy_dir), 0700u);
  EXPECT_EQ(modeOf(compose), 0600u);
  EXPECT_EQ(modeOf(opts_.deploy_dir + "/otelcol.yaml"), 0644u);
  EXPECT_EQ(modeOf(opts_.deploy_dir + "/Caddyfile"), 0600u);
  EXPECT_NE(base::ReadFile(compose)->find("\"" + std::to_string(port) + ":443\""), std::string::npos);
  EXPECT_NE(base::ReadFile(opts_.deploy_dir + "/otelcol.yaml")->find("token: \"" + kToken + "\""), std::string::npos);
  EXPECT_NE(base::ReadFile(opts_.deploy_dir + "/Caddyfile")->find("\nlocalhost, 127.0.0.1 {\n\ttls internal\n"),
            std::string::npos);
  // Comparing text works because both sides are dumped with their names in the same order.
  EXPECT_EQ(m.Recover(), json({{"authToken", kToken}, {"url", "https://localhost:" + std::to_string(port)}}).dump());
}

TEST_F(OTelHostTest, FailuresAndRecoveryFromFiles) {
  // The directory is new for each test, so no bundle exists yet. The x in the raw string's
  // delimiter is needed because the text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(Manager(base::Context::Background(), base::Logger(), opts_).Recover(),
            R"x({"error":"this machine hosts no collector (no deploy bundle)"})x");

  // The prefix stops at "up", so that one command is refused after the bundle has been written. It
  // is set before the manager exists, as its thread passes the environment on to docker.
  std::string compose = opts_.deploy_dir + "/docker-compose.yml";
  ::setenv("QV_FAKE_FAIL", ("docker compose -f " + compose + " up").c_str(), 1);
  {
    Manager m(base::Context::Background(), base::Logger(), opts_);
    ASSERT_EQ(m.Enable(enableReq(8443, "collector.example")), R"({"started":true})");
    ASSERT_TRUE(eventually([&] { return probe(m)["state"] == "failed"; }));
    EXPECT_EQ(probe(m)["error"], "compose up: exit status 1: fake docker: refusing compose -f " + compose + " up -d");
    // Only a healthy deploy sets the address, and this manager has had none.
    EXPECT_EQ(probe(m)["url"], "");
    // The files are there: recovery reads the domain and port back.
    EXPECT_EQ(m.Recover(), json({{"authToken", kToken}, {"url", "https://collector.example:8443"}}).dump());
  }
  ::unsetenv("QV_FAKE_FAIL");
  // With no time allowed the health loop is never entered, so the result does not depend on
  // whether something on this machine happens to use port 8443.
  opts_.health_limit = 0s;
  {
    Manager m(base::Context::Background(), base::Logger(), opts_);
    ASSERT_EQ(m.Enable(enableReq(8443, "")), R"({"started":true})");
    ASSERT_TRUE(eventually([&] { return probe(m)["state"] == "failed"; }));
    EXPECT_EQ(probe(m)["error"], "health check: collector not answering on :8443");
  }
  // The port is stored in the compose file alone. Without it the token is still recovered from
  // otelcol.yaml, and the address comes back empty.
  ASSERT_EQ(::unlink(compose.c_str()), 0);
  EXPECT_EQ(Manager(base::Context::Background(), base::Logger(), opts_).Recover(),
            json({{"authToken", kToken}, {"url", ""}}).dump());
}

TEST_F(OTelHostTest, StepsKeepTheLastSixtyAndNoManagerAnswers) {
  Manager m(base::Context::Background(), base::Logger(), opts_);
  for (int i = 1; i <= 75; i++) m.Step("line " + std::to_string(i));
  json steps = probe(m)["steps"];
  ASSERT_EQ(steps.size(), 60u);
  EXPECT_EQ(steps.front(), "line 16");
  EXPECT_EQ(steps.back(), "line 75");
  const std::string none = R"({"error":"otel manager unavailable"})";
  EXPECT_EQ(HandleProbe(nullptr), none);
  EXPECT_EQ(HandleEnable(nullptr, "{}"), none);
  EXPECT_EQ(HandleRecover(nullptr), none);
}

}  // namespace
}  // namespace quorvance::otelhost
