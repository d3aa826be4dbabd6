// The kernel road with a paired console as the approver: a watched agent's
// write is refused in the kernel, the prompt goes over the peer link to the
// console, and once the console approves, the agent's retry succeeds.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/subprocess.h"
#include "console.h"
#include "runner.h"

namespace quorvance {
namespace {

using namespace std::chrono_literals;
using testing::Console;

TEST(PeerRoad, ConsoleApprovesTheRefusedWriteAndTheRetryPasses) {
  base::TempDir dir;
  const std::string state = dir.Join("state");
  std::filesystem::create_directories(state);
  // Only an approver of hardware-key strength may answer a medium-tier rule:
  // the paired console, not the daemon's terminal.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("state/config.yaml"),
                                    "policy:\n  - name: probe\n    kind: file.write\n    target_glob: /dev/shm/qv-peer-probe\n"
                                    "    action: require-auth\n    tier: medium\n"));
  int port = testing::FreePort(), noise_port = testing::FreePort();
  ASSERT_TRUE(base::WriteFileAtomic(
      dir.Join("serve.yaml"), "enforcer: linux\nnoise_listen: 127.0.0.1:" + std::to_string(noise_port) + "\n", 0644));
  Console console;
  testing::Pin(state, console, "console");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  pid_t daemon = testing::Spawn({testing::kBinary, "serve", "--addr", addr, "--sleepable", "off"},
                                {{"QUORVANCE_STATE_DIR", state},
                                 {"HOME", dir.Join("home")},
                                 {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                                dir.Join("stderr"));
  struct Reap {
    pid_t pid;
    ~Reap() { testing::Terminate(pid, base::testing::kGuestStopLimit); }
  } reap{daemon};
  auto log = [&] { return base::ReadFile(dir.Join("stderr")).value_or(""); };
  auto logged = [&](const std::string& text) {
    return testing::Eventually([&] { return log().find(text) != std::string::npos; }, 120s, 50ms);
  };
  ASSERT_TRUE(logged("quorvance serve listening")) << log();
  ASSERT_TRUE(logged("noise listener up")) << log();
  ASSERT_EQ(log().find("ENFORCER INIT FAILED"), std::string::npos) << log();
  ASSERT_TRUE(console.Dial("127.0.0.1:" + std::to_string(noise_port), testing::DaemonKey(state))) << log();
  ASSERT_TRUE(logged("operator pusher registered")) << log();

  unlink("/dev/shm/qv-peer-probe");
  std::string wrapper_log = dir.Join("run.log");
  base::Result<base::RunResult> run;
  std::thread agent([&] {
    run = base::RunProcess(base::RunOptions{
        .argv = {testing::kBinary, "run", "--broker-addr", addr, "--log", wrapper_log, "--", "sh", "-c",
                 "echo hi > /dev/shm/qv-peer-probe"},
        .timeout = 300s});
  });
  auto push = console.WaitPush(Console::Op::kPromptPush);
  if (push) {
    auto p = nlohmann::json::parse(push->payload);
    EXPECT_EQ(p["kind"], "runtime");
    console.Resolve(p["prompt_id"], "allow-once");
  }
  agent.join();
  ASSERT_TRUE(push) << log();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  std::string wrapper = base::ReadFile(wrapper_log).value_or("");
  EXPECT_EQ(run->exit_code, 0) << run->err << wrapper;
  EXPECT_EQ(base::ReadFile("/dev/shm/qv-peer-probe").value_or(""), "hi\n");
  // The first write was refused in the kernel; the approved retry passed.
  EXPECT_NE(log().find("msg=\"kernel event\""), std::string::npos) << log();
  EXPECT_NE(wrapper.find("re-issuing"), std::string::npos) << wrapper;
  std::string audit = base::ReadFile(dir.Join("state/audit.log")).value_or("");
  EXPECT_NE(audit.find("\"kind\":\"approved.once\""), std::string::npos) << audit;
}

}  // namespace
}  // namespace quorvance
