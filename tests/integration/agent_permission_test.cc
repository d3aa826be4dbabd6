// The agent permission protocol through a real `quorvance serve`: the
// `request` command, an independent agent and verifier built on outside
// libraries (jose, http-message-signatures, python3-cryptography), the
// pending road with the terminal confirmer answering, and our client against
// an independent person server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/jsonlib.h"
#include <future>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "browser_driver.h"
#include "runner.h"

namespace quorvance::it_agent_permission {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::Call;
using testing::Request;

// The peer scripts run straight from the source tree, so QV_SOURCE_DIR must still exist where the
// tests are run.
const std::string kPeers = std::string(QV_SOURCE_DIR) + "/tests/peers";

// One rule for each outcome the tests need: a grant at once, a refusal, and a question to the
// user. Rule names come back in the audit reasons, such as "policy.deny:no-srv", so renaming a
// rule breaks those expectations. /work/x and /work/y fall under ask-work.
constexpr const char* kPolicy = R"(policy:
  - name: true-ok
    kind: exec
    target_glob: /usr/bin/true
    action: auto-allow
  - name: no-srv
    kind: file.write
    target_glob: /srv/secret/**
    action: deny
  - name: ask-work
    kind: exec
    target_glob: /work/**
    action: require-auth
    tier: low
)";

// The `request` command signs in as "demo-cli@" plus this name, so the tests build the expected
// agent id from it. The buffer is zeroed and one byte is held back, so a cut-off name still ends
// in a NUL.
std::string hostName() {
  char h[256] = {};
  (void)::gethostname(h, sizeof h - 1);
  return h;
}

// `quorvance serve` with the no-op enforcer, the rules above and the
// terminal confirmer reading answers the test writes.
class Daemon {
 public:
  // A constructor cannot use ASSERT, so results are dropped here and a failed step shows up in the
  // test's first expectation. The files must be written before the spawn, since the daemon is
  // pointed at them through its environment.
  Daemon() {
    port = testing::FreePort();
    issuer = "http://127.0.0.1:" + std::to_string(port);
    (void)::mkdir(dir.Join("state").c_str(), 0700);
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), kPolicy, 0644);
    // A short sync window keeps the pending road quick.
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                testing::NoiseListenLine() + "enforcer: noop\ndeferral_sync_window: 1s\n", 0644);
    int fds[2];
    // Close-on-exec: the daemon keeps only its standard input, so closing
    // answers ends it.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The test keeps the write end for Answer, and the read end becomes the daemon's standard
    // input.
    answers = fds[1];
    const int in = fds[0];
    pid = testing::Spawn({testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         dir.Join("stderr"), {.stdin_fd = in});
    // The daemon has its own copy by now. Dropping ours leaves it as the reader of the pipe.
    close(in);
    // Holds the test back until the daemon answers over HTTP, so the first request does not race
    // its start.
    testing::Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms);
  }
  // Closing the write end gives the daemon end of input before it is killed. Members are destroyed
  // after this body runs, so dir outlives the process that writes into it.
  ~Daemon() {
    close(answers);
    testing::Kill(pid);
  }
  // Reads the file afresh on each call, and an unreadable file counts as empty, so it can be
  // polled while the daemon is still writing.
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  // The log holds one JSON object per line, and a missing log gives an empty list. Json::parse
  // throws on a half-written line, so call this once the request in question has been answered.
  std::vector<Json> Audit() const {
    std::vector<Json> out;
    for (auto line : base::Split(base::ReadFile(dir.Join("state/audit.log")).value_or(""), "\n")) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The caller supplies the newline that ends the answer, as in "y\n". The `!` is there because a
  // plain void cast does not silence the unused-result warning on write.
  void Answer(const std::string& line) { (void)!write(answers, line.data(), line.size()); }

  base::TempDir dir;
  int port = 0;
  std::string issuer;
  pid_t pid = -1;
  int answers = -1;
};

// ASSERT needs a void function, so a command that could not be run is recorded with EXPECT and an
// empty result is returned. Callers should still check the exit code before they trust the output.
base::RunResult run(std::vector<std::string> argv, base::Duration timeout = 120s) {
  auto r = base::RunProcess(base::RunOptions{.argv = std::move(argv), .timeout = timeout});
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(base::RunResult{});
}

// For peer scripts and logs that write one JSON object per line. A line that is not JSON throws,
// which fails the test.
std::vector<Json> jsonLines(const std::string& text) {
  std::vector<Json> out;
  for (auto line : base::Split(text, "\n")) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

TEST(AgentPermission, RequestCommandAgainstTheDaemon) {
  Daemon d;
  const std::string agent = "demo-cli@" + hostName();
  // The command's own pid, as the shell hands it to the exec'd command.
  auto ok = run({"sh", "-c", "echo $$; exec " + testing::kBinary + " request --broker " + d.issuer +
                                 " --scope exec --target /usr/bin/true -v"});
  ASSERT_EQ(ok.exit_code, 0) << ok.out << ok.err << d.Log();
  auto lines = base::Split(ok.out, "\n");
  // With -v the output is the shell's pid, the verdict and the server's public key, in that order.
  // The size check guards the indexing below.
  ASSERT_GE(lines.size(), 3u) << ok.out;
  const std::string pid(lines[0]);
  // The token lives 60 seconds, which prints as 1m0s, or as 59s once part of that time has gone
  // by.
  EXPECT_TRUE(lines[1] == "APPROVED  scope=exec target=/usr/bin/true expires_in=59s" ||
              lines[1] == "APPROVED  scope=exec target=/usr/bin/true expires_in=1m0s")
      << ok.out;
  auto jwks = Json::parse(Call(d.port, Request("GET", "/jwks.json")).body);
  EXPECT_EQ(lines[2], "PS pub key (jwk.x): " + jwks["keys"][0]["x"].get<std::string>());
  // exec replaces the shell without changing the pid, so the number echoed first must be the one
  // the daemon logged for the request.
  EXPECT_NE(d.Log().find(" pid=" + pid + " kind=exec target=/usr/bin/true"), std::string::npos)
      << d.Log();

  auto denied = run({testing::kBinary, "request", "--broker", d.issuer, "--scope", "file.write", "--target",
                     "/srv/secret/key"});
  // Exit code 2 tells a refusal apart from the 0 of an approval.
  EXPECT_EQ(denied.exit_code, 2);
  EXPECT_EQ(denied.out, "DENIED    error=denied reason=policy.deny:no-srv status=403\n");

  auto audit = d.Audit();
  ASSERT_EQ(audit.size(), 2u);
  // The rows follow the order in which the two requests were sent, as the audit log is appended to
  // in that order.
  struct Want {
    const char* kind;
    const char* scope;
    const char* target;
    const char* reason;
  } want[] = {{"approved", "exec", "/usr/bin/true", "policy.auto-allow:true-ok"},
              {"denied", "file.write", "/srv/secret/key", "policy.deny:no-srv"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(audit[i]["kind"], want[i].kind);
    EXPECT_EQ(audit[i]["agent_id"], agent);
    EXPECT_EQ(audit[i]["scope"], want[i].scope);
    EXPECT_EQ(audit[i]["target"], want[i].target);
    EXPECT_EQ(audit[i]["reason"], want[i].reason);
    // value() with a default accepts a field that is absent as well as one that is empty. No one
    // was asked under either rule, so no kind of confirmation is expected.
    EXPECT_EQ(audit[i].value("auth_kind", ""), "");
    EXPECT_EQ(audit[i]["actor"], agent);
    // The pid appears in the daemon's log but not in the audit entry, where it must be absent or
    // 0.
    EXPECT_EQ(audit[i].value("pid", 0), 0);
  }
}

TEST(AgentPermission, IndependentAgentAndVerifier) {
  Daemon d;
  auto r = run({"node", kPeers + "/aauth_agent.mjs", "cases", d.issuer});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Looking up a missing name yields 0, so a case the script did not run fails its check below
  // instead of being passed over.
  std::map<std::string, int> got;
  std::string token;
  for (const auto& j : jsonLines(r.out)) {
    got[j["name"]] = j["status"];
    // The body arrives as a string inside the JSON line, so it is parsed a second time. Refusals
    // must carry a JSON body too, or this throws.
    auto body = Json::parse(j["body"].get<std::string>());
    if (j["status"] == 401) {
      EXPECT_EQ(body["error"], "unauthorized") << j["name"];
    }
    if (j["name"] == "good") token = body["auth_token"];
  }
  // Each case spoils one thing about the token, the signature or the headers, and all of them must
  // end in the same 401.
  for (const char* name : {"token alg none", "token alg HS256", "token typ", "token key not Ed25519",
                           "token signed by another key", "token expired", "token iat ahead", "token ps",
                           "token not three parts", "token over 8 KiB", "keyid not the thumbprint",
                           "request signed by another key", "agent-token not covered", "content-digest not covered",
                           "target-uri of another host", "created too old", "digest of another body",
                           "two signature labels", "headers over 16 KiB", "nonce replayed"}) {
    EXPECT_EQ(got[name], 401) << name;
  }
  EXPECT_EQ(got["good"], 200);
  // An oversized body and a malformed one get statuses of their own, apart from the 401 of failed
  // authentication.
  EXPECT_EQ(got["body over 64 KiB"], 413);
  EXPECT_EQ(got["not JSON"], 400);
  // Only the good request reached a decision.
  auto audit = d.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["agent_id"], "node-agent@test");
  EXPECT_EQ(audit[0]["reason"], "policy.auto-allow:true-ok");
  // The inner find locates the first "policy evaluated" and the outer one searches past it, so
  // npos means there is no second. The audit count above shows that there was one decision.
  EXPECT_EQ(d.Log().find("msg=\"policy evaluated\"", d.Log().find("msg=\"policy evaluated\"") + 1), std::string::npos);

  // The token, checked by jose against the key set, and by python3-cryptography.
  ASSERT_FALSE(token.empty());
  auto v = run({"node", kPeers + "/aauth_agent.mjs", "verify-token", d.issuer, token});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  auto j = Json::parse(v.out);
  EXPECT_EQ(j["header"]["typ"], "aa-auth+jwt");
  EXPECT_EQ(j["header"]["alg"], "EdDSA");
  // The script reports a thumbprint of the server's key, and the token's kid must equal it.
  EXPECT_EQ(j["header"]["kid"], j["thumbprint"]);
  EXPECT_EQ(j["claims"]["dwk"], "aauth-person.json");
  EXPECT_EQ(j["claims"]["agent"], "node-agent@test");
  EXPECT_EQ(j["claims"]["scope"], "exec");
  EXPECT_EQ(j["claims"]["iss"], d.issuer);
  EXPECT_EQ(j["claims"]["sub"], "user");
  EXPECT_EQ(j["claims"]["aud"], Json::array({"/usr/bin/true"}));
  // cnf is the confirmation claim of RFC 7800, which ties the token to a key that its holder must
  // prove to have.
  EXPECT_EQ(j["claims"]["cnf"]["jwk"]["kty"], "OKP");
  EXPECT_EQ(j["claims"]["exp"].get<int64_t>() - j["claims"]["iat"].get<int64_t>(), 60);

  auto jwks = Json::parse(Call(d.port, Request("GET", "/jwks.json")).body);
  // base64url drops its padding, so d() puts it back: a 32-byte key is 43 characters, -43 % 4 is
  // 1, and one "=" is added. verify() raises on a bad signature, so nothing is printed then. The
  // thumbprint hashes the key's members sorted and without spaces, as RFC 7638 requires, because
  // other spacing would give another hash.
  const char* py = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
def d(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))
token, x = sys.argv[1], sys.argv[2]
h, p, s = token.split('.')
Ed25519PublicKey.from_public_bytes(d(x)).verify(d(s), (h + '.' + p).encode())
tp = base64.urlsafe_b64encode(hashlib.sha256(json.dumps({'crv': 'Ed25519', 'kty': 'OKP', 'x': x}, separators=(',', ':'), sort_keys=True).encode()).digest()).rstrip(b'=').decode()
print(json.loads(d(h))['kid'] == tp)
)";
  auto p = run({"/usr/bin/python3", "-c", py, token, jwks["keys"][0]["x"]});
  EXPECT_EQ(p.out, "True\n") << p.err;
}

TEST(AgentPermission, PendingRoad) {
  Daemon d;
  // Our client: the confirmer answers once the request has gone pending.
  base::RunResult req;
  // The command blocks until someone answers, so it runs on its own thread. The jthread is
  // declared after d and req and is therefore destroyed first: if an ASSERT returns early, it
  // joins while both still exist.
  std::jthread client([&] {
    req = run({testing::kBinary, "request", "--broker", d.issuer, "--scope", "exec", "--target", "/work/x"});
  });
  ASSERT_TRUE(testing::Eventually([&] { return d.Log().find("permission deferred to pending inbox") != std::string::npos; }))
      << d.Log();
  // Typed once the question is on the daemon's terminal: what was typed
  // before it is discarded.
  ASSERT_TRUE(testing::Eventually([&] { return d.Log().find("Approve? [y/N]: ") != std::string::npos; })) << d.Log();
  d.Answer("y\n");
  // req is written by the other thread and may be read only after this join.
  client.join();
  EXPECT_EQ(req.exit_code, 0) << req.out << req.err;
  EXPECT_EQ(req.out, "APPROVED  scope=exec target=/work/x expires_in=1m0s\n");
  auto audit = d.Audit();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["kind"], "approved");
  EXPECT_EQ(audit[0]["reason"], "user-approved");
  // Unlike a grant by rule, an answered question records which confirmer took the answer.
  EXPECT_EQ(audit[0]["auth_kind"], "devconfirm");

  // The independent agent: nobody answers its prompt.
  auto r = run({"node", kPeers + "/aauth_agent.mjs", "pending", d.issuer, "/work/y"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto steps = jsonLines(r.out);
  ASSERT_EQ(steps.size(), 7u) << r.out;
  // The steps in the order the script runs them. Another key gets the same 404 as an unknown id,
  // so the status does not reveal that the request exists. The 204 has no body to parse, and its
  // empty reason skips that check.
  struct Want {
    const char* name;
    int status;
    std::string reason;
  } want[] = {{"request", 202, ""},         {"poll", 202, ""},          {"poll with another key", 404, ""},
              {"cancel with another key", 404, ""}, {"cancel", 204, ""}, {"poll after cancel", 403, "pending-cancelled"},
              {"unknown id", 404, ""}};
  // Taken from the first 202. Later ones must repeat it, so that the agent keeps polling one
  // address.
  std::string location;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]["name"], want[i].name);
    EXPECT_EQ(steps[i]["status"], want[i].status) << want[i].name << ": " << steps[i]["body"];
    if (want[i].status == 202) {
      EXPECT_EQ(steps[i]["headers"]["retry-after"], "2") << want[i].name;
      if (location.empty()) location = steps[i]["headers"]["location"];
      EXPECT_EQ(steps[i]["headers"]["location"], location) << want[i].name;
    }
    if (!want[i].reason.empty()) {
      EXPECT_EQ(Json::parse(steps[i]["body"].get<std::string>())["reason"], want[i].reason);
    }
  }
  EXPECT_TRUE(location.starts_with(d.issuer + "/permission/pending/")) << location;
  // The one entry is the approval of /work/x from the first half of the test.
  EXPECT_EQ(d.Audit().size(), 1u) << "a cancelled request writes no entry";
}

// One admin API read of the daemon whose approval address is on auth.
Json adminGet(const std::string& state, int auth, const std::string& path) {
  // The token file is trimmed because a line break inside the Authorization header would end it
  // early.
  std::string token(base::TrimSpace(base::ReadFile(state + "/admin-token").value_or("")));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(auth) +
                    "\r\nConnection: close\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  // With exceptions off, a reply that is not JSON becomes a discarded value, for which is_object()
  // is false. A polling caller can then simply try again.
  return Json::parse(Call(auth, req).body, nullptr, false);
}

// The operator's refusals on the approval page, end to end: a passkey
// enrolled by `register`, the agent's request shown on the daemon's page in
// headless Chromium and answered there with the passkey. Each refusal
// refuses the agent and is audited "denied" with the word's reason; block
// and quarantine also quarantine the agent's program and kill its process.
TEST(AgentPermission, RefusalsOnTheApprovalPageRefuse) {
  // One browser serves the whole test, because the passkey it enrolls here is the one it answers
  // with later.
  testing::BrowserDriver browser("passkey_browser.js");
  ASSERT_TRUE(browser.ready()) << "headless Chromium did not start";
  base::TempDir dir;
  const std::string state = dir.Join("state"), home = dir.Join("home");
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("serve.yaml"), testing::NoiseListenLine(), 0644));
  // `register` and `serve` share this environment, so the daemon finds the passkey in the same
  // state directory.
  std::map<std::string, std::string> env = {{"QUORVANCE_STATE_DIR", state},
                                            {"HOME", home},
                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                            {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}};

  // The passkey, confirmed on the command's terminal.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("yes"), "y\n"));
  // WebAuthn binds a passkey to a host name and not to a port. Registering on localhost therefore
  // lets it work on the daemon's approval address, which is localhost with another port.
  pid_t reg = testing::Spawn({testing::kBinary, "register", "--addr", "localhost:" + std::to_string(testing::FreePort())},
                             env, dir.Join("register.err"),
                             {.stdin_file = dir.Join("yes"), .stdout_file = dir.Join("register.out")});
  std::string reg_url;
  ASSERT_TRUE(testing::Eventually([&] {
    std::string o = base::ReadFile(dir.Join("register.out")).value_or("");
    size_t at = o.find("http://");
    // Waits for the line break after the address, since the output may be read while the line is
    // half written.
    if (at == std::string::npos || o.find('\n', at) == std::string::npos) return false;
    reg_url = o.substr(at, o.find('\n', at) - at);
    return true;
  }));
  Json r = browser.Do({{"op", "click"}, {"url", reg_url}, {"button", "Register passkey"}});
  ASSERT_EQ(r.value("class", ""), "ok") << r.dump();
  int st = testing::WaitExit(reg);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << base::ReadFile(dir.Join("register.err")).value_or("");

  int port = testing::FreePort(), auth = testing::FreePort();
  const std::string issuer = "http://127.0.0.1:" + std::to_string(port);
  pid_t daemon = testing::Spawn({testing::kBinary, "serve", "--enforcer", "noop", "--sleepable", "off", "--no-seal",
                                 "--addr", "127.0.0.1:" + std::to_string(port), "--auth-addr",
                                 "localhost:" + std::to_string(auth)},
                                env, dir.Join("serve.err"));
  // A guard rather than a call at the end, so the daemon is also killed when an ASSERT leaves the
  // test early.
  struct Stop {
    pid_t pid;
    ~Stop() { testing::Kill(pid); }
  } stop{daemon};
  auto log = [&] { return base::ReadFile(dir.Join("serve.err")).value_or(""); };
  ASSERT_TRUE(testing::Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }, 60s, 20ms))
      << log();

  struct Case {
    const char* button;
    const char* reason;
    bool acts;  // quarantines the program and kills the agent
  } kCases[] = {
      {"Deny", "user-denied:deny-once", false},
      {"Block agent", "user-denied:quarantine.add", true},
      {"Quarantine agent", "user-denied:quarantine.add", true},
  };
  // Approval addresses already used, so that a later round cannot pick up an earlier prompt.
  std::set<std::string> seen;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    // The agent's process runs a program of its own, outside the system
    // directories that are never quarantined.
    const std::string program = dir.Join("agent-" + std::to_string(i));
    // Each round gets its own copy of sleep, as quarantine is checked by program path and an
    // earlier round must not affect a later one.
    ASSERT_TRUE(base::WriteFileAtomic(program, *base::ReadFile("/bin/sleep"), 0755));
    pid_t agent = testing::Spawn({program, "600"}, {}, dir.Join("agent.err"));
    struct Reap {
      pid_t pid;
      ~Reap() { testing::Kill(pid); }
    } reap{agent};
    const std::string target = "/srv/qv-agent/tool-" + std::to_string(i);
    // The request blocks until the page is answered, and the click comes from this thread.
    // std::launch::async matters: a deferred call would not start before get(), and the prompt
    // would never appear.
    auto asked = std::async(std::launch::async, [&] {
      return run({testing::kBinary, "request", "--broker", issuer, "--scope", "exec", "--target", target, "--pid",
                  std::to_string(agent)});
    });
    std::string url;
    ASSERT_TRUE(testing::Eventually([&] {
      Json j = adminGet(state, auth, "/admin/api/pending");
      if (!j.is_object() || !j["prompts"].is_array()) return false;
      for (auto& p : j["prompts"]) {
        // The title contains the target, which differs per round, for example /srv/qv-agent/tool-1
        // in the second.
        if (p.value("title", "").find(target) != std::string::npos && !seen.contains(p.value("url", ""))) {
          url = p.value("url", "");
        }
      }
      return !url.empty();
    }, 60s)) << c.button << "\n" << log();
    seen.insert(url);
    r = browser.Do({{"op", "click"}, {"url", url}, {"button", c.button}});
    EXPECT_EQ(r.value("class", ""), "ok") << c.button << ": " << r.dump();

    auto got = asked.get();
    EXPECT_EQ(got.exit_code, 2) << c.button << ": " << got.out << got.err;
    EXPECT_EQ(got.out, std::string("DENIED    error=denied reason=") + c.reason + " status=403\n") << c.button;
    std::vector<Json> entries;
    for (auto line : base::Split(base::ReadFile(state + "/audit.log").value_or(""), "\n")) {
      if (line.empty()) continue;
      Json e = Json::parse(line);
      // The log grows across rounds, so entries are picked by this round's target.
      if (e.value("target", "") == target) entries.push_back(e);
    }
    ASSERT_EQ(entries.size(), 1u) << c.button;
    EXPECT_EQ(entries[0]["kind"], "denied") << c.button;
    EXPECT_EQ(entries[0]["reason"], c.reason) << c.button;
    EXPECT_EQ(entries[0].value("auth_kind", ""), "") << c.button;
    EXPECT_EQ(entries[0]["agent_id"], "demo-cli@" + hostName()) << c.button;

    // The hook ran before the refusal was answered.
    int status = 0;
    // waitpid with WNOHANG returns the pid once the process has ended and 0 while it still runs.
    // The first is awaited for the acting buttons, the second expected for Deny.
    if (c.acts) {
      ASSERT_TRUE(testing::Eventually([&] { return waitpid(agent, &status, WNOHANG) == agent; }, 60s)) << c.button;
      // The process has been reaped and its pid may be reused, so the guard must no longer hold
      // it.
      reap.pid = -1;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.button;
    } else {
      EXPECT_EQ(waitpid(agent, &status, WNOHANG), 0) << c.button << ": the agent lives on";
    }
    bool listed = false;
    Json q = adminGet(state, auth, "/admin/api/quarantine");
    // The list may still hold programs from earlier rounds, so only this round's path counts.
    for (auto& e : q.value("entries", Json::array())) listed = listed || e.value("binary", "") == program;
    EXPECT_EQ(listed, c.acts) << c.button << ": " << q.dump();
  }
}

// The roles are swapped here: the script plays the server and writes its port and a log of what it
// received into dir.
TEST(AgentPermission, OurClientAgainstAnIndependentServer) {
  base::TempDir dir;
  pid_t node = testing::Spawn({"node", kPeers + "/aauth_agent.mjs", "server", dir.path()}, {}, dir.Join("stderr"));
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(dir.Join("port")); }));
  std::string port;
  // The port file can exist before anything is written to it, so its content is awaited
  // separately.
  ASSERT_TRUE(testing::Eventually([&] {
    port = base::ReadFile(dir.Join("port")).value_or("");
    return !port.empty();
  }));
  // A fixed --pid makes the request body predictable, so it can be compared whole below.
  auto r = run({testing::kBinary, "request", "--broker", "http://127.0.0.1:" + port, "--scope", "exec", "--target", "/x",
                "--pid", "7"});
  testing::Terminate(node);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err << base::ReadFile(dir.Join("log.ndjson")).value_or("");
  EXPECT_EQ(r.out, "APPROVED  scope=exec target=/x expires_in=1m0s\n");
  auto log = jsonLines(base::ReadFile(dir.Join("log.ndjson")).value_or(""));
  // The client sends a POST and then a GET, and the script must have verified both.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["verified"], true);
  EXPECT_EQ(log[0]["sub"], "demo-cli@" + hostName());
  // Both sides are parsed, so key order and spacing do not matter. No justification was given on
  // the command line, so the text is the command's default.
  EXPECT_EQ(Json::parse(log[0]["body"].get<std::string>()),
            Json::parse(R"({"scope":"exec","target":"/x","justification":"demoing quorvance","pid":7})"));
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["verified"], true);
}

}  // namespace
}  // namespace quorvance::it_agent_permission
