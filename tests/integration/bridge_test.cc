// `quorvance bridge serve` against real daemons: links, the event stream of
// prompts and daemon events, prompt resolution, the routes and their caller
// checks, and restarts on both sides.

#include <fcntl.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include "base/jsonlib.h"
#include <new>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "base/strings.h"
#include "bridge_fixtures.h"
#include "console.h"
#include "crypto/crypto.h"
#include "sealbridge/testing.h"
#include "transport/discover/testing.h"
#include "runner.h"
#include "transport/dial/dial.h"
#include "transport/identity/identity.h"
#include "transport/noise/handshake.h"
#include "transport/noise/noise.h"
#include "transport/peers/peers.h"

namespace quorvance::it_bridge {
namespace {

using namespace std::chrono_literals;
using testing::BridgeHome;
using testing::Call;
using testing::countOf;
using testing::Eventually;
using testing::PinnedDaemon;
using testing::StreamReader;

TEST(BridgeServe, TwoDaemonsPromptsEventsResolutionAndReconnect) {
  BridgeHome home;
  PinnedDaemon a(home.id.public_key), b(home.id.public_key);
  ASSERT_EQ(a.key.size(), 32u) << a.Log();
  ASSERT_EQ(b.key.size(), 32u) << b.Log();
  home.PinDaemon("daemon@a", a.key);  // a label holding "@"
  home.PinDaemon("b", b.key);
  testing::Bridge br(home, {"--connect", "daemon@a@" + a.Addr(), "--connect", b.Fingerprint() + "@" + b.Addr()});
  ASSERT_TRUE(br.WaitLog("msg=\"bridge connected\"", 2)) << br.Log();
  ASSERT_TRUE(br.WaitLog("connected_count=2")) << br.Log();
  ASSERT_TRUE(br.WaitLog("bridge admin UI listening")) << br.Log();
  auto pub = base::ReadFile(home.State("transport-identity.pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, home.id.public_key);

  // Both daemons are listed, newline-ended.
  auto peers = br.Do("GET", "/admin/api/peers");
  ASSERT_EQ(peers.status, 200) << peers.body;
  ASSERT_TRUE(peers.body.ends_with("}\n")) << peers.body;
  auto pj = nlohmann::json::parse(peers.body);
  EXPECT_EQ(pj["total"], 2);
  std::set<std::string> listed;
  for (const auto& p : pj["peers"]) {
    listed.insert(p["fingerprint"].get<std::string>());
    EXPECT_EQ(p["short_fp"], p["fingerprint"].get<std::string>().substr(0, 16));
  }
  EXPECT_EQ(listed, (std::set<std::string>{a.Fingerprint(), b.Fingerprint()}));

  // The page is the daemon's own page, byte for byte.
  auto page = br.Do("GET", "/admin/");
  EXPECT_EQ(page.status, 200);
  std::smatch url;
  std::string alog;
  ASSERT_TRUE(Eventually([&] { return (alog = a.Log()).find("admin UI available") != std::string::npos; }));
  ASSERT_TRUE(std::regex_search(alog, url, std::regex("admin UI available\" url=http://localhost:([0-9]+)/admin")))
      << alog;
  auto own = Call(std::stoi(url[1].str()), testing::Request("GET", "/admin"));
  EXPECT_EQ(page.body, own.body);

  // Both daemons subscribed before the stream opens; wait for their link to
  // count the bridge as an operator, and for their event subscription: a
  // daemon's event before it is lost to the bridge, and the link is counted
  // first.
  auto linked = [](PinnedDaemon& d) {
    return Eventually([&] {
      const std::string log = d.Log();
      return log.find("operator pusher registered") != std::string::npos &&
             log.find("event subscription started") != std::string::npos;
    });
  };
  ASSERT_TRUE(linked(a)) << a.Log();
  ASSERT_TRUE(linked(b)) << b.Log();
  StreamReader stream(home.dir, br);
  ASSERT_TRUE(stream.Open());

  testing::Sleeper agent;
  auto ask = [&](PinnedDaemon& d, const std::string& target) {
    return std::async(std::launch::async, [&d, &agent, target] {
      return Call(d.port, testing::Request("POST", "/v0/permission",
                                           "{\"pid\":" + std::to_string(agent.pid) +
                                               ",\"scope\":\"file.write\",\"target\":\"" + target + "\"}"));
    });
  };
  auto reply = ask(b, "/opt/quorvance-bridge-test/<deny>");
  std::smatch m;
  const std::regex prompt_line(
      "data: (\\{\"type\":\"bridge_prompt\",\"data\":\\{\"prompt_id\":\"([0-9a-f]{16})\",\"kind\":\"runtime\","
      "\"title\":\"[^\"]*\",\"detail\":\"[^\"]*\",\"peer_fp\":\"" +
      b.Fingerprint() + "\",\"session_id\":\"\",\"session_label\":\"\"\\}\\})\n\n");
  std::string bytes;
  ASSERT_TRUE(Eventually([&] {
    bytes = stream.Bytes();
    return std::regex_search(bytes, m, prompt_line);
  })) << bytes << br.Log();
  EXPECT_TRUE(bytes.starts_with("data: {\"type\":\"bridge_prompt\"")) << "nothing before the first event: " << bytes;
  EXPECT_EQ(m[1].str().find('<'), std::string::npos) << "\"<\" goes out escaped";
  std::string id = m[2].str();
  // Then the daemon's own event for the same prompt.
  ASSERT_TRUE(Eventually([&] {
    bytes = stream.Bytes();
    size_t at = bytes.find("data: {\"type\":\"pending_added\"");
    return at != std::string::npos && at > bytes.find("bridge_prompt") && bytes.find("\n\n", at) != std::string::npos;
  })) << bytes;

  // A refusal to B by its short fingerprint.
  auto res = br.Do("POST", "/admin/api/prompts/resolve",
                   R"({"prompt_id":")" + id + R"(","policy":"deny","peer_fp":")" + b.Fingerprint().substr(0, 16) +
                       R"("})");
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");
  auto r = reply.get();
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("approved", true), false) << r.body;

  // Without a seal credential an approval goes straight through.
  auto reply2 = ask(a, "/opt/quorvance-bridge-test/allow");
  std::string id2;
  ASSERT_TRUE(Eventually([&] {
    bytes = stream.Bytes();
    auto at = bytes.find("\"peer_fp\":\"" + a.Fingerprint() + "\"");
    if (at == std::string::npos) return false;
    auto idat = bytes.rfind("\"prompt_id\":\"", at);
    id2 = bytes.substr(idat + 13, 16);
    return true;
  })) << bytes;
  res = br.Do("POST", "/admin/api/prompts/resolve?peer=nonsense",
              R"({"prompt_id":")" + id2 + R"(","policy":"allow-once","peer_fp":")" + a.Fingerprint() + R"("})");
  EXPECT_EQ(res.status, 204) << res.body;
  r = reply2.get();
  EXPECT_EQ(r.status, 200) << r.body;

  // A change with two daemons and no "peer" lands nowhere.
  res = br.Do("POST", "/admin/api/trust", R"({"path":"/opt/x"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"error\":\"several daemons are connected; name one with ?peer=\\u003cfingerprint\\u003e\","
                      "\"code\":\"peer_required\"}\n");

  // A killed daemon leaves the list; restarted, it is redialled and its
  // events flow again.
  ASSERT_EQ(a.Stop(), 0);
  ASSERT_TRUE(br.WaitLog("msg=\"bridge disconnected\"")) << br.Log();
  ASSERT_TRUE(Eventually([&] { return nlohmann::json::parse(br.Do("GET", "/admin/api/peers").body)["total"] == 1; }));
  a.Start();
  ASSERT_TRUE(br.WaitLog("msg=reconnected")) << br.Log();
  ASSERT_TRUE(linked(a)) << a.Log();
  size_t before = countOf(stream.Bytes(), "\"type\":\"pending_added\"");
  auto reply3 = ask(a, "/opt/quorvance-bridge-test/again");
  ASSERT_TRUE(Eventually([&] { return countOf(stream.Bytes(), "\"type\":\"pending_added\"") > before; }))
      << stream.Bytes() << a.Log() << br.Log();
  ASSERT_TRUE(Eventually([&] { return countOf(stream.Bytes(), "bridge_prompt") >= 3; }));
  bytes = stream.Bytes();
  auto last = bytes.rfind("\"prompt_id\":\"");
  std::string id3 = bytes.substr(last + 13, 16);
  res = br.Do("POST", "/admin/api/prompts/resolve?peer=" + a.Fingerprint(),
              R"({"prompt_id":")" + id3 + R"(","policy":"deny-once","peer_fp":")" + a.Fingerprint() + R"("})");
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(reply3.get().status, 403);

  // SIGTERM with the stream open ends the bridge cleanly.
  int st = br.Stop();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << br.Log();
  EXPECT_NE(br.Log().find("msg=\"shutting down\""), std::string::npos);
}

}  // namespace
}  // namespace quorvance::it_bridge

namespace quorvance::it_bridge {
namespace {

// The admin methods a console reaches over its link read the daemon's own
// prompt list, quarantine, audit reports and resolver.
// With a console paired, `run` sends the operator to that console alone (the
// admin page's inbox cannot answer its prompt), and a prompt the console
// leaves unanswered is refused for want of an answer within the bound.
TEST(BridgeServe, RunWhosePromptTheConsoleLeavesUnansweredIsRefused) {
  base::TempDir tools;
  std::string tool = tools.Join("some-tool");
  ASSERT_TRUE(base::WriteFileAtomic(tool, *base::ReadFile("/bin/true"), 0755));
  BridgeHome home;
  PinnedDaemon d(home.id.public_key, {}, testing::Placement{.env = {{"QUORVANCE_TEST_PROMPT_TIMEOUT", "2s"}}});
  home.PinDaemon("d", d.key);
  testing::Bridge br(home, {"--connect", d.Fingerprint() + "@" + d.Addr()});
  ASSERT_TRUE(br.WaitLog("msg=\"bridge connected\"")) << br.Log();
  ASSERT_TRUE(Eventually([&] { return d.Log().find("operator pusher registered") != std::string::npos; })) << d.Log();
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "run", "--broker-addr", "127.0.0.1:" + std::to_string(d.port), "--log",
               d.dir.Join("run.log"), "--", "sh", "-c", tool + "; echo status=$?"},
      .extra_env = {{"QUORVANCE_STATE_DIR", d.dir.Join("state")}},
      .timeout = 120s});
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->out.find("status=137"), std::string::npos) << r->out << r->err;
  EXPECT_NE(r->err.find(") is not trusted and waits for approval — answer on the paired console\n"),
            std::string::npos)
      << r->err;
  EXPECT_EQ(r->err.find("inbox"), std::string::npos) << r->err;
  EXPECT_NE(r->err.find("==> DENIED: " + tool + " (pid "), std::string::npos) << r->err;
  EXPECT_NE(r->err.find(") — no answer within 2 s\n"), std::string::npos) << r->err;
}

TEST(BridgeServe, DaemonAnswersPendingQuarantineQueryAndDiagOverTheLink) {
  testing::Console c;
  const std::string held = "/opt/quorvance-bridge-test/held-agent";
  PinnedDaemon d(c.key(), [&](const std::string& state) {
    (void)base::WriteFileAtomic(state + "/quarantine.json",
                                R"({"version":1,"entries":[{"binary":")" + held + R"(","binary_hash":")" +
                                    crypto::Sha256Hex(held) + R"(","quarantined_at":"2026-12-16T00:00:00Z"}]})");
  });
  ASSERT_TRUE(c.Dial(d.Addr(), d.key)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return d.Log().find("operator pusher registered") != std::string::npos; }));
  auto get = [&](const std::string& req) {
    auto r = c.router().Request(base::testing::Bounded(), transport::mux::Op::kAdminGet, req);
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(r->payload, nullptr, false) : nlohmann::json();
  };

  testing::Sleeper agent;
  auto reply = std::async(std::launch::async, [&] {
    return Call(d.port, testing::Request("POST", "/v0/permission",
                                         "{\"pid\":" + std::to_string(agent.pid) +
                                             ",\"scope\":\"file.write\",\"target\":\"/opt/quorvance-bridge-test/p\"}"));
  });
  auto push = c.WaitPush(transport::mux::Op::kPromptPush);
  ASSERT_TRUE(push) << d.Log();
  std::string id = nlohmann::json::parse(push->payload)["prompt_id"];
  auto pending = get(R"({"method":"Pending.List"})");
  ASSERT_TRUE(pending.contains("data")) << pending.dump();
  EXPECT_EQ(pending["data"]["total"], 1) << pending.dump();
  EXPECT_EQ(pending["data"]["prompts"][0]["id"], id) << pending.dump();
  c.Resolve(id, "deny-once");
  EXPECT_EQ(reply.get().status, 403);

  auto q = get(R"({"method":"Quarantine.List"})");
  ASSERT_TRUE(q.contains("data")) << q.dump();
  EXPECT_EQ(q["data"]["total"], 1) << q.dump();
  EXPECT_EQ(q["data"]["entries"][0]["binary"], held);

  // The removal waits for the operator's confirmation, asked of this console.
  size_t before = c.Pushes(transport::mux::Op::kPromptPush).size();
  auto removed = std::async(std::launch::async, [&] {
    return c.router().Request(base::testing::Bounded(), transport::mux::Op::kAdminMutate,
                              R"({"method":"Quarantine.Remove","params":{"binary":")" + held + R"("}})");
  });
  ASSERT_TRUE(Eventually([&] { return c.Pushes(transport::mux::Op::kPromptPush).size() > before; })) << d.Log();
  auto confirm = nlohmann::json::parse(c.Pushes(transport::mux::Op::kPromptPush).back().payload);
  EXPECT_EQ(confirm["kind"], "admin");
  ASSERT_TRUE(c.router().Push(transport::mux::Op::kPromptResolve,
                              nlohmann::json{{"prompt_id", confirm["prompt_id"]}, {"policy", "once"}}.dump()));
  auto rm = removed.get();
  ASSERT_TRUE(rm);
  EXPECT_EQ(nlohmann::json::parse(rm->payload).value("error", ""), "") << rm->payload;
  EXPECT_EQ(get(R"({"method":"Quarantine.List"})")["data"]["total"], 0);

  auto report = get(R"({"method":"Query.Run","params":{"report":"by-kind"}})");
  ASSERT_TRUE(report.contains("data")) << report.dump();
  EXPECT_EQ(report["data"]["report"], "by-kind") << report.dump();

  auto diag = get(R"({"method":"Diag.Resolve","params":{"name":"localhost"}})");
  ASSERT_TRUE(diag.contains("data")) << diag.dump();
  EXPECT_EQ(diag["data"]["name"], "localhost");
  bool loopback = false;
  for (const auto& ip : diag["data"]["ips"]) loopback = loopback || ip == "127.0.0.1" || ip == "::1";
  EXPECT_TRUE(loopback) << diag.dump();
}

}  // namespace
}  // namespace quorvance::it_bridge

namespace quorvance::it_bridge {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A seal credential as seal-init records it.
void writeSealCred(const BridgeHome& home, bool with_rp = true) {
  std::string cred = R"({"credential_id":"AAECAwQFBgcICQoLDA0ODw")";
  if (with_rp) cred += R"(,"rp_id":"quorvance-test.local")";
  cred += R"(,"user_name":"op"})";
  ASSERT_TRUE(base::MakeDirs(home.dir.Join("home/.config/quorvance"), 0700, true));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("home/.config/quorvance/seal-cred.json"), cred));
}

TEST(BridgeServe, StartRefusalsLeaveFilesUntouched) {
  struct Case {
    std::string name;
    std::function<void(BridgeHome&)> prepare;
    std::vector<std::string> flags;
    int exit_code;
    std::string err;
  } cases[] = {
      {"bad bridge.yaml",
       [](BridgeHome& h) {
         ASSERT_TRUE(base::WriteFileAtomic(h.dir.Join("home/.config/quorvance/bridge.yaml"), "connect: [\n"));
       },
       {}, 2, "quorvance bridge serve: "},
      {"bad flag", {}, {"--no-such-flag"}, 2, "flag provided but not defined"},
      {"peer store of another version",
       [](BridgeHome& h) { ASSERT_TRUE(base::WriteFileAtomic(h.State("peers.yaml"), "version: 2\npeers: []\n")); },
       {}, 1, "quorvance bridge serve: open peer store "},
      {"63-byte identity",
       [](BridgeHome& h) { ASSERT_TRUE(base::WriteFileAtomic(h.State("transport-identity"), std::string(63, 'x'))); },
       {}, 1, "quorvance bridge serve: load+create identity at "},
      {"seal credential without rp_id", [](BridgeHome& h) { writeSealCred(h, false); }, {}, 1,
       "but unreadable: seal-cred.json is missing credential_id or rp_id (delete or re-register; refusing to write "
       "plaintext identity over a registered passkey)"},
      {"helper not running", [](BridgeHome& h) { writeSealCred(h); }, {}, 1,
       "FIDO bridge helper not reachable at "},
      {"connect entry without address", {}, {"--connect", "somebody"}, 1,
       "quorvance bridge serve: --connect must be <peer-spec>@<host:port>, got \"somebody\"\n"},
      {"connect entry naming no pin", {}, {"--connect", "nobody@127.0.0.1:1"}, 1,
       "quorvance bridge serve: no pinned daemon matches \"nobody\""},
      {"admin listen off loopback", {}, {"--admin-listen", "0.0.0.0:7422"}, 1,
       "quorvance bridge serve: --admin-listen must be a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHome home;
    if (c.prepare) c.prepare(home);
    auto before_id = base::ReadFile(home.State("transport-identity"));
    auto before_peers = base::ReadFile(home.State("peers.yaml"));
    std::vector<std::string> argv = {testing::kBinary, "bridge", "serve", "--discover-timeout", "1s"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .env = home.Env(), .timeout = 60s});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.exit_code) << r->err;
    EXPECT_NE(r->err.find(c.err), std::string::npos) << r->err;
    EXPECT_EQ(base::ReadFile(home.State("transport-identity")).value_or("-"), before_id.value_or("-"));
    EXPECT_EQ(base::ReadFile(home.State("peers.yaml")).value_or("-"), before_peers.value_or("-"));
  }
}

TEST(BridgeServe, IdentityPlainThenSealedByTheHelper) {
  BridgeHome home(false);
  // A fresh identity: 64 plain bytes, 0600 in a 0700 directory.
  {
    testing::Bridge br(home, {"--admin-listen", ""});
    ASSERT_TRUE(br.WaitLog("admin_ui=disabled")) << br.Log();
    EXPECT_NE(br.Log().find("generated fresh bridge transport identity"), std::string::npos);
    EXPECT_NE(br.Log().find("bridge identity loaded PLAINTEXT — register a YubiKey first"), std::string::npos);
    EXPECT_EQ(br.Stop(), 0);
  }
  auto plain = base::ReadFile(home.State("transport-identity"));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 64u);
  EXPECT_EQ(modeOf(home.State("transport-identity")), 0600u);
  EXPECT_EQ(modeOf(home.State("")), 0700u);
  EXPECT_EQ(modeOf(home.State("transport-identity.pub")), 0644u);
  const std::string pub = plain->substr(32);

  // With a registered key and its helper, the next start seals in place.
  writeSealCred(home);
  auto fake = std::make_unique<sealbridge::testing::FakeBridge>(
      home.dir, "unix:" + home.dir.Join("home/.config/quorvance/fido-bridge.sock"),
      std::vector<std::string>{"--pin", sealbridge::testing::kLogPin});
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("pin"), std::string(sealbridge::testing::kLogPin) + "\n"));
  const std::string pin_file = home.dir.Join("pin");
  std::string log_file = home.dir.Join("sealed.log");
  const int admin_port = testing::FreePort();
  const std::string admin = "127.0.0.1:" + std::to_string(admin_port);
  pid_t pid = testing::Spawn({testing::kBinary, "bridge", "serve", "--admin-listen", admin, "--discover-timeout", "1s"},
                             home.Env(), log_file, {.stdin_file = pin_file});
  ASSERT_TRUE(Eventually([&] {
    return base::ReadFile(log_file).value_or("").find("bridge serve ready") != std::string::npos;
  })) << base::ReadFile(log_file).value_or("");
  ASSERT_TRUE(Eventually([&] {
    return base::ReadFile(log_file).value_or("").find("bridge admin UI listening") != std::string::npos;
  }));
  // Every approving answer costs one tap (the PIN typed at start is
  // cached), a refusal none; here no daemon is there to take either.
  auto resolve = [&](const std::string& policy) {
    std::string body = R"({"prompt_id":"p","policy":")" + policy + R"(","peer_fp":"abcd"})";
    return Call(admin_port, "POST /admin/api/prompts/resolve HTTP/1.1\r\nHost: " + admin +
                                "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
  };
  const size_t taps = countOf(fake->Ops(), "conn op=hmac-secret");
  for (const char* p : {"allow-once", "once", "grants:fs.write"}) {
    auto r = resolve(p);
    EXPECT_EQ(r.status, 502) << p << r.body;
    EXPECT_NE(r.body.find("bridge: no active connection to that peer"), std::string::npos) << r.body;
  }
  EXPECT_EQ(countOf(fake->Ops(), "conn op=hmac-secret"), taps + 3) << fake->Log();
  auto deny = resolve("deny");
  EXPECT_EQ(deny.status, 502) << deny.body;
  EXPECT_NE(deny.body.find("bridge: no active connection to that peer"), std::string::npos) << deny.body;
  EXPECT_EQ(countOf(fake->Ops(), "conn op=hmac-secret"), taps + 3) << "a refusal needs no tap";
  int st = testing::Terminate(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string log = base::ReadFile(log_file).value_or("");
  EXPECT_NE(log.find("bridge identity SEALED under YubiKey hmac-secret"), std::string::npos) << log;
  EXPECT_EQ(log.find(sealbridge::testing::kLogPin), std::string::npos) << "PIN logged";
  auto sealed = base::ReadFile(home.State("transport-identity"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("QVE1")) << sealed->substr(0, 8);
  EXPECT_EQ(base::ReadFile(home.State("transport-identity.pub")).value_or(""), pub) << "same key, sealed";

  // The helper stopped: no start, and the sealed file stays as it is.
  fake.reset();
  auto r = base::RunProcess(base::RunOptions{.argv = {testing::kBinary, "bridge", "serve", "--admin-listen", ""},
                                             .env = home.Env(),
                                             .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1) << r->err;
  EXPECT_NE(r->err.find("FIDO bridge helper not reachable at"), std::string::npos) << r->err;
  EXPECT_EQ(base::ReadFile(home.State("transport-identity")).value_or(""), *sealed);
}

}  // namespace
}  // namespace quorvance::it_bridge

namespace quorvance::it_bridge {
namespace {

// 64 connections to a daemon's peer port from 127.0.0.1 to 127.0.0.8, each
// sending a recorded first handshake message of a pinned key: past the
// first message, none is a silent holder the daemon would evict, so they
// hold every slot until its deadline for key confirmation, and each is
// opened again as soon as the daemon drops it.
class SlotHolders {
 public:
  SlotHolders(int port, const transport::noise::Identity& pinned, const std::string& daemon_key) : port_(port) {
    auto hs = transport::noise::Handshake::Initiator(transport::noise::kPrologue,
                                                     {pinned.private_key, pinned.public_key}, daemon_key);
    EXPECT_TRUE(hs);
    auto msg1 = hs->WriteMessage({});
    EXPECT_TRUE(msg1);
    frame_.assign(4, '\0');
    base::PutBE32(frame_.data(), static_cast<uint32_t>(msg1->size()));
    frame_ += *msg1;
    for (int i = 0; i < kHeld; ++i) open(i);
    loop_ = std::jthread([this](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + 180s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        {
          std::lock_guard lock(mu_);
          for (int i = 0; i < kHeld; ++i) {
            if (fds_[i] < 0) open(i);
            p.push_back({fds_[i], POLLIN, 0});
          }
        }
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        std::lock_guard lock(mu_);
        for (int i = 0; i < kHeld; ++i) {
          if (p[i].fd < 0 || !p[i].revents) continue;
          char buf[256];
          if (::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            heard_[i] = true;  // the daemon's second message
            continue;
          }
          ::close(p[i].fd);
          open(i);
        }
      }
    });
  }
  ~SlotHolders() { Release(); }
  // Every connection has been answered once: the daemon read its message.
  bool AllHeard() {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return std::all_of(heard_.begin(), heard_.end(), [](bool b) { return b; });
    });
  }
  void Release() {
    loop_.request_stop();
    if (loop_.joinable()) loop_.join();
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  static constexpr int kHeld = transport::dial::kMaxConcurrentHandshakes;
  // mu_ held, or before the loop starts.
  void open(int i) {
    sockaddr_in from{.sin_family = AF_INET};
    from.sin_addr.s_addr = htonl(0x7f000001 + static_cast<uint32_t>(i / transport::dial::kMaxHandshakesPerSource));
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port_))};
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd, frame_.data(), frame_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame_.size())) {
      ::close(fd);
      fd = -1;
    }
    fds_[i] = fd;
  }

  const int port_;
  std::string frame_;
  std::mutex mu_;
  std::array<int, kHeld> fds_{};         // guarded by mu_
  std::array<bool, kHeld> heard_{};      // guarded by mu_
  std::jthread loop_;
};

// A path between the bridge and a daemon: its first n connections are
// answered with the empty refusal frame once their first message is in,
// the rest are passed to the daemon's port both ways.
class ForgingPath {
 public:
  ForgingPath(int daemon_port, int n) : daemon_port_(daemon_port), n_(n) {
    fd_ = base::testing::ListenLoopback(&port);
    loop_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (forged_.load() < n_) {
          // A whole first message (96 bytes and its length) is read first.
          char buf[100];
          size_t got = 0;
          while (got < sizeof buf) {
            ssize_t r = ::read(c, buf + got, sizeof buf - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
          }
          (void)!::send(c, "\0\0\0\0", 4, MSG_NOSIGNAL);
          ::close(c);
          forged_++;
          continue;
        }
        pipes_.emplace_back([c, port = daemon_port_](std::stop_token st) {
          sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          int u = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            pollfd q[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
            for (bool open = true; open && !st.stop_requested();) {
              if (::poll(q, 2, 50) <= 0) continue;
              for (int k = 0; k < 2; k++) {
                if (!q[k].revents) continue;
                char buf[65536];
                ssize_t r = ::read(q[k].fd, buf, sizeof buf);
                if (r <= 0 || ::send(q[1 - k].fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) open = false;
              }
            }
          }
          ::close(u);
          ::close(c);
        });
      }
    });
  }
  ~ForgingPath() {
    loop_.request_stop();
    loop_.join();
    pipes_.clear();
    ::close(fd_);
  }
  int Forged() const { return forged_.load(); }

  int port = 0;

 private:
  const int daemon_port_;
  const int n_;
  int fd_ = -1;
  std::atomic<int> forged_{0};
  std::vector<std::jthread> pipes_;  // the loop's
  std::jthread loop_;
};

// A stale bridge.yaml entry is skipped, a taken admin port leaves the links
// up, and another local user is refused before anything reaches a daemon.
TEST(BridgeServe, StaleEntriesTakenPortAndForeignUsers) {
  BridgeHome home;
  PinnedDaemon d(home.id.public_key);
  home.PinDaemon("only", d.key);
  ASSERT_TRUE(base::MakeDirs(home.dir.Join("home/.config/quorvance"), 0700, true));
  ASSERT_TRUE(base::WriteFileAtomic(home.dir.Join("home/.config/quorvance/bridge.yaml"),
                                    "connect:\n  - revoked@127.0.0.1:1\n  - no-address\n  - only@" + d.Addr() + "\n"));
  int taken_port = 0;
  int taken = base::testing::ListenLoopback(&taken_port);
  ASSERT_GE(taken, 0);
  testing::Bridge br(home, {}, taken_port);
  ASSERT_TRUE(br.WaitLog("bridge serve ready")) << br.Log();
  ASSERT_TRUE(br.WaitLog("admin UI http server failed")) << br.Log();
  std::string log = br.Log();
  EXPECT_EQ(countOf(log, "msg=\"connect entry skipped\""), 2u) << log;
  EXPECT_NE(log.find("connected_count=1"), std::string::npos) << log;
  EXPECT_NE(log.find("launch defaults from "), std::string::npos);
  ::close(taken);
  br.Stop();

  // Every handshake slot of the daemon knocked at by 64 replays of the
  // bridge's own first message, from 8 hosts, each reopened as soon as it is
  // closed: a replay holds no slot past its answer, and the bridge's own
  // dial gets through.
  {
    SlotHolders holders(d.noise_port, home.id, d.key);
    ASSERT_TRUE(holders.AllHeard()) << d.Log();
    testing::Bridge busy(home, {});
    ASSERT_TRUE(busy.WaitLog("connected_count=1")) << busy.Log() << d.Log();
    EXPECT_TRUE(busy.WaitLog("msg=\"bridge connected\"")) << busy.Log();
  }

  // Something on the path answers the bridge's first dials with the empty
  // refusal frame, which no key signs: the bridge takes it like a busy
  // daemon, never advises pairing again, and is through at its next
  // five-second round once the forgeries stop.
  {
    ForgingPath path(d.noise_port, 2);
    const std::string yaml = home.dir.Join("home/.config/quorvance/bridge.yaml");
    auto kept = base::ReadFile(yaml);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(base::WriteFileAtomic(yaml, "connect:\n  - only@127.0.0.1:" + std::to_string(path.port) + "\n"));
    testing::Bridge forged(home, {});
    ASSERT_TRUE(forged.WaitLog("an unauthenticated refusal")) << forged.Log();
    ASSERT_TRUE(Eventually([&] { return path.Forged() == 2; })) << forged.Log();
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(forged.WaitLog("msg=reconnected")) << forged.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s) << forged.Log();
    EXPECT_EQ(forged.Log().find("pair again"), std::string::npos) << forged.Log();
    forged.Stop();
    ASSERT_TRUE(base::WriteFileAtomic(yaml, *kept));
  }

  // Another user of this machine: refused, the daemon never asked.
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  testing::Bridge open(home, {});
  ASSERT_TRUE(open.WaitLog("bridge admin UI listening")) << open.Log();
  ASSERT_TRUE(open.WaitLog("connected_count=1")) << open.Log();
  auto r = base::RunProcess(base::RunOptions{
      .argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-X", "POST", "-d",
               R"({"path":"/opt/foreign"})", "http://" + open.Host() + "/admin/api/trust"},
      .timeout = 60s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "{\"error\":\"caller is not this bridge's user\",\"code\":\"forbidden_caller\"}\n") << r->err;
  auto trust = open.Do("GET", "/admin/api/trust");
  EXPECT_EQ(trust.status, 200) << trust.body;
  EXPECT_EQ(trust.body.find("/opt/foreign"), std::string::npos) << trust.body;
}

// Another user of the machine: a forked child that drops to uid and gid
// nobody, opens n connections to a loopback port without sending a byte,
// and holds them until told to read their answers. It allocates nothing (a
// fork of a threaded process): system calls on static buffers and a shared
// page alone; it dies with the test.
char g_answer[4096];

class ForeignConnections {
 public:
  ForeignConnections(int port, int n) {
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << std::strerror(errno);
      return;
    }
    sh_ = new (mem) Shared();
    if (::pipe2(go_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) run(parent, port, n);
    EXPECT_GT(pid_, 0);
    ::close(go_[0]);
  }
  ~ForeignConnections() { (void)Answers(); }
  int Opened() const { return sh_ ? sh_->opened.load() : 0; }
  bool Ended() const { return sh_ && sh_->ended.load(); }
  std::string Failure() const { return sh_ ? std::string(sh_->failure) : "no shared page"; }
  // Reads every connection's answer: how many were the bridge's refusal of
  // another user, and how many anything else.
  std::pair<int, int> Answers() {
    if (go_[1] >= 0) ::close(go_[1]);
    go_[1] = -1;
    if (pid_ > 0) EXPECT_TRUE(WIFEXITED(testing::WaitExit(pid_, 120s)));
    pid_ = -1;
    return sh_ ? std::pair<int, int>{sh_->refused.load(), sh_->other.load()} : std::pair<int, int>{0, 0};
  }

 private:
  struct Shared {
    std::atomic<int> opened{0}, refused{0}, other{0};
    std::atomic<bool> ended{false};
    char failure[512]{};
  };
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 71\r\nConnection: "
      "close\r\n\r\n{\"error\":\"caller is not this bridge's user\",\"code\":\"forbidden_caller\"}\n";

  void fail(const char* what) {
    size_t i = 0;
    for (; what[i] && i + 1 < sizeof sh_->failure; i++) sh_->failure[i] = what[i];
    sh_->failure[i] = '\0';
  }

  [[noreturn]] void run(pid_t parent, int port, int n) {
    ::close(go_[1]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(2);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      fail("could not become nobody");
      sh_->ended.store(true);
      ::_exit(3);
    }
    int fds[256];
    n = std::min(n, 256);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; i++) {
      fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fds[i] < 0 || ::connect(fds[i], reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fail("connect failed");
        sh_->ended.store(true);
        ::_exit(4);
      }
      sh_->opened.fetch_add(1);
    }
    char b;
    while (::read(go_[0], &b, 1) > 0) {
    }
    timeval limit{.tv_sec = 60, .tv_usec = 0};
    for (int i = 0; i < n; i++) {
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      size_t len = 0;
      for (ssize_t r; len < sizeof g_answer && (r = ::recv(fds[i], g_answer + len, sizeof g_answer - len, 0)) > 0;) {
        len += static_cast<size_t>(r);
      }
      if (std::string_view(g_answer, len) == kRefusal) {
        sh_->refused.fetch_add(1);
      } else {
        if (sh_->other.fetch_add(1) == 0) {
          size_t k = std::min(len, sizeof sh_->failure - 1);
          std::memcpy(sh_->failure, g_answer, k);
          sh_->failure[k] = '\0';
        }
      }
      ::close(fds[i]);
    }
    sh_->ended.store(true);
    ::_exit(0);
  }

  Shared* sh_ = nullptr;
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// Another user of the machine opens as many connections to the bridge's
// page as the bridge has workers, and keeps them open without a word: each
// is turned away at once, and the operator's own requests are answered
// meanwhile rather than found no room.
TEST(BridgeServe, ConnectionsOfAnotherUserLeaveTheOperatorAnswered) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  BridgeHome home;
  PinnedDaemon d(home.id.public_key);
  home.PinDaemon("only", d.key);
  testing::Bridge br(home, {"--connect", "only@" + d.Addr()});
  ASSERT_TRUE(br.WaitLog("bridge admin UI listening")) << br.Log();
  ASSERT_TRUE(br.WaitLog("connected_count=1")) << br.Log();
  ForeignConnections foreign(br.port, 64);
  ASSERT_TRUE(Eventually([&] { return foreign.Opened() == 64 || foreign.Ended(); }));
  ASSERT_EQ(foreign.Opened(), 64) << "as uid nobody: " << foreign.Failure();
  for (const char* path : {"/admin/api/peers", "/admin", "/admin/api/peers"}) {
    auto r = br.Do("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  auto [refused, other] = foreign.Answers();
  EXPECT_EQ(refused, 64) << foreign.Failure();
  EXPECT_EQ(other, 0) << foreign.Failure();
}

// With no connect entries the bridge looks for its daemons on the local
// network: the pinned daemon's own announcement makes it a target, while
// announcements of its fingerprint cut short, in upper case or one digit
// too long make none (each names a port where nothing listens, so a target
// made of one would show as a failed connect there). Daemon and bridge run
// in the private responder's network namespace, where its address is.
TEST(BridgeServe, FindsItsPinnedDaemonOnTheLocalNetwork) {
  transport::discover::testing::AvahiRig rig;
  if (!rig.ok()) GTEST_SKIP() << rig.why();
  const testing::Placement there{{"nsenter", "-t", std::to_string(rig.Pid()), "-n"},
                                 {{"DBUS_SYSTEM_BUS_ADDRESS", rig.Bus()}}};
  BridgeHome home;
  PinnedDaemon d(home.id.public_key, {}, there, std::string(transport::discover::testing::kRigAddress));
  ASSERT_EQ(d.key.size(), 32u) << d.Log();
  ASSERT_TRUE(Eventually([&] { return d.Log().find("mdns advertising") != std::string::npos; })) << d.Log();
  home.PinDaemon("lan", d.key);

  const std::string fp = d.Fingerprint().substr(0, 16);
  std::string upper = fp;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string nowhere = std::to_string(testing::FreePort());
  struct Odd {
    std::string instance, fp;
  };
  std::vector<Odd> odd = {{"short", fp.substr(0, 8)}, {"long", d.Fingerprint().substr(0, 17)}};
  if (upper != fp) odd.push_back({"upper", upper});  // all digits: no upper-case form
  for (const auto& o : odd) rig.Start({"avahi-publish", "-s", o.instance, "_quorvance._tcp", nowhere, "fp=" + o.fp});
  // Every announcement is answered before the bridge looks.
  ASSERT_TRUE(Eventually([&] {
    std::string out = rig.Run({"avahi-browse", "-rpt", "_quorvance._tcp"}).out;
    bool all = out.find(";" + std::to_string(d.noise_port) + ";\"fp=" + fp + "\"") != std::string::npos;
    for (const auto& o : odd) all = all && out.find(";" + nowhere + ";\"fp=" + o.fp + "\"") != std::string::npos;
    return all;
  })) << rig.Log();

  testing::Bridge br(home, {"--discover-timeout", "5s"}, 0, there);
  ASSERT_TRUE(br.WaitLog("bridge serve ready")) << br.Log();
  std::string log = br.Log();
  EXPECT_EQ(countOf(log, "msg=\"bridge connected\""), 1u) << log;
  EXPECT_NE(log.find("addr=" + d.Addr()), std::string::npos) << log;
  EXPECT_NE(log.find("connected_count=1"), std::string::npos) << log;
  EXPECT_EQ(log.find(":" + nowhere), std::string::npos) << "an odd fingerprint made a target\n" << log;
  EXPECT_EQ(log.find("no paired daemons yet"), std::string::npos) << log;
  ASSERT_TRUE(Eventually([&] { return d.Log().find("operator pusher registered") != std::string::npos; })) << d.Log();
}

}  // namespace
}  // namespace quorvance::it_bridge
