// The kernel road with a real sealed `bridge serve` as the approver: a
// watched agent's write is refused in the kernel, the prompt goes over the
// peer link to the bridge's page, and its approval costs one tap of the
// (fake) hardware key before the agent's retry succeeds. (The same road
// with a test console as the approver shares a daemon with other tests in
// road_vm_test.cc.)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include "base/jsonlib.h"
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "console.h"
#include "guest_daemon.h"
#include "bridge_fixtures.h"
#include "runner.h"
#include "sealbridge/testing.h"
#include "transport/identity/identity.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;

// Runs the daemon, the bridge and the agent as separate processes and joins them through files and
// loopback ports. Policy, pins and the helper socket are on disk before the process that needs
// them starts, and each start is followed by a wait for log lines before the next step relies on
// it. The agent then runs on its own thread, while the main thread finds the prompt id in the
// page's event stream and resolves it. What the agent did is judged only after that thread is
// joined.
TEST(PeerRoad, SealedBridgeTapApprovesTheRefusedWrite) {
  base::TempDir dir;
  testing::GuestDaemon d(dir);
  const std::string& state = d.state;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("state/config.yaml"),
                                    "policy:\n  - name: probe\n    kind: file.write\n    target_glob: /dev/shm/qv-bridge-probe\n"
                                    "    action: require-auth\n    tier: medium\n"));
  int admin_port = testing::FreePort();

  // The bridge's home: an identity the daemon pins, a registered key and
  // its helper, and the daemon pinned on the bridge's side.
  const std::string home = dir.Join("bridge-home");
  const std::string bstate = home + "/.config/quorvance/bridge";
  ASSERT_TRUE(base::MakeDirs(bstate, 0700));
  auto bid = *transport::noise::GenerateIdentity();
  ASSERT_TRUE(transport::identity::Save(bstate + "/transport-identity", nullptr, bid));
  {
    // The inner block drops the test's hold on the store before the daemon starts with the same
    // file.
    auto s = transport::peers::Store::Open(state + "/peers.yaml");
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "bridge", .label = "bridge", .pubkey = bid.public_key}));
  }
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.config/quorvance/seal-cred.json",
                                    R"({"credential_id":"AAECAwQFBgcICQoLDA0ODw","rp_id":"quorvance-test.local"})"));
  sealbridge::testing::FakeBridge fake(dir, "unix:" + home + "/.config/quorvance/fido-bridge.sock");
  ASSERT_TRUE(fake.ok());

  d.Start(dir.Join("home"));
  const std::string& addr = d.addr;
  // A failed ASSERT returns from the test at once, so the children are stopped by destructors.
  // Locals die in reverse order: curl goes first, then the bridge, and only then the fake key, the
  // daemon and the directory they use.
  struct Reap {
    pid_t pid;
    ~Reap() { testing::Terminate(pid, base::testing::kGuestStopLimit); }
  };
  auto log = [&] { return d.Log(); };
  // Takes a function, not a string, so that every poll reads the log afresh.
  auto logged = [&](const std::function<std::string()>& of, const std::string& text) {
    return testing::Eventually([&] { return of().find(text) != std::string::npos; }, 120s, 50ms);
  };
  ASSERT_TRUE(logged(log, "noise listener up")) << log();
  ASSERT_EQ(log().find("ENFORCER INIT FAILED"), std::string::npos) << log();
  const std::string dkey = testing::DaemonKey(state);
  ASSERT_EQ(dkey.size(), 32u);
  {
    auto s = transport::peers::Store::Open(bstate + "/peers.yaml");
    ASSERT_TRUE(s);
    // This pin can't be made with the others above: the daemon's key is read from its state only
    // once it is up.
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "daemon", .label = "guest", .pubkey = dkey}));
  }

  // The bridge, its PIN on standard input as the shell hands it over.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("pin"), "1234\n"));
  const std::string pin_file = dir.Join("pin");
  const std::string admin = "127.0.0.1:" + std::to_string(admin_port);
  pid_t bridge = testing::Spawn(
      {testing::kBinary, "bridge", "serve", "--admin-listen", admin, "--connect",
       transport::peers::Fingerprint(dkey) + "@" + d.NoiseAddr()},
      {{"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}}, dir.Join("bridge.err"), {.stdin_file = pin_file});
  Reap reap_bridge{bridge};
  auto blog = [&] { return base::ReadFile(dir.Join("bridge.err")).value_or(""); };
  ASSERT_TRUE(logged(blog, "bridge admin UI listening")) << blog();
  ASSERT_TRUE(logged(blog, "bridge identity SEALED under YubiKey hmac-secret")) << blog();
  ASSERT_TRUE(logged(log, "operator pusher registered")) << log() << blog();
  // Starting the bridge has already used the key, so later taps are counted from here: with 1 at
  // this point, the approval must bring the total to exactly 2.
  const size_t start_taps = testing::countOf(fake.Ops(), "conn op=hmac-secret");

  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: " + admin + "\r\nConnection: close\r\n";
    if (method != "GET") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return testing::Call(admin_port, raw + "\r\n" + body);
  };
  // The page's stream shows the prompt the daemon pushed.
  const std::string stream_file = dir.Join("stream");
  // -N stops curl from buffering its output, so an event reaches the file while the stream is
  // still open.
  pid_t curl = testing::Spawn({"curl", "-N", "-s", "-o", stream_file, "http://" + admin + "/admin/api/events"}, {},
                              dir.Join("curl.err"));
  Reap reap_curl{curl};

  // A file left by an earlier run could satisfy the content check below without any write.
  unlink("/dev/shm/qv-bridge-probe");
  std::string wrapper_log = dir.Join("run.log");
  base::Result<base::RunResult> run;
  // RunProcess blocks until the agent ends, and the agent waits for the approval given below, so
  // it needs its own thread.
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {testing::kBinary, "run", "--broker-addr", addr, "--log", wrapper_log, "--", "sh", "-c",
                 "echo x > /dev/shm/qv-bridge-probe"},
        .timeout = 300s});
  });
  std::string id;
  bool streamed = testing::Eventually(
      [&] {
        std::string bytes = base::ReadFile(stream_file).value_or("");
        const std::string head = "\"type\":\"bridge_prompt\",\"data\":{\"prompt_id\":\"";
        auto at = bytes.find(head);
        // The file may be read in the middle of an event. The head is 44 characters long, so a
        // match at 100 needs at least 160 bytes before the 16-character id is complete; until then
        // the poll goes on.
        if (at == std::string::npos || bytes.size() < at + head.size() + 16) return false;
        id = bytes.substr(at + head.size(), 16);
        return true;
      },
      300s, 100ms);
  if (streamed) {
    auto r = call("POST", "/admin/api/prompts/resolve",
                  nlohmann::json{{"prompt_id", id}, {"policy", "once"}}.dump());
    // EXPECT, not ASSERT: returning here would destroy a thread that is still joinable, which ends
    // the whole test program.
    EXPECT_EQ(r.status, 204) << r.body << blog();
  }
  agent.join();
  ASSERT_TRUE(streamed) << log() << blog();
  EXPECT_EQ(testing::countOf(fake.Ops(), "conn op=hmac-secret"), start_taps + 1) << fake.Log();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(wrapper_log).value_or("");
  EXPECT_EQ(run->exit_code, 0) << run->err << wrapper;
  EXPECT_EQ(base::ReadFile("/dev/shm/qv-bridge-probe").value_or(""), "x\n");
  EXPECT_NE(log().find("msg=\"kernel event\""), std::string::npos) << log();
  EXPECT_NE(wrapper.find("re-issuing"), std::string::npos) << wrapper;
  std::string audit = base::ReadFile(dir.Join("state/audit.log")).value_or("");
  EXPECT_NE(audit.find("\"kind\":\"approved.once\""), std::string::npos) << audit;
}

}  // namespace
}  // namespace quorvance
