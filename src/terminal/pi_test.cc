/*
 * Drives PiOpener with stubbed hooks and checks the launch it returns, without starting the agent
 * itself. One case takes the whole path for a bound agent and hands the resulting environment to
 * the built binary; the other ends at the check of the local model server. Both keep their files
 * below a temporary directory.
 */
#include "terminal/pi.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "fmt/format.h"
#include "localmodel/model_file.h"
#include "localmodel/testing.h"
#include "memory/runenv.h"

namespace quorvance::terminal {
namespace {

// A terminal bound to a roster agent with a memory pool: the agent inside
// finds its memory on.
TEST(PiBinding, BoundAgentSeesItsMemoryOn) {
  base::TempDir dir;
  ::setenv("QUORVANCE_STATE_DIR", dir.Join("state").c_str(), 1);
  ASSERT_TRUE(base::MakeDirs(dir.Join("state"), 0700));
  const std::string pool_key = base::HexEncode(std::string(32, 'p'));
  auto hooks = std::make_shared<keybroker::Hooks>();
  // The non-empty memory field is what makes openPi go on to ask for the pools and their keys.
  hooks->bind_agent = [](std::string_view id, std::string_view, bool) -> base::Result<org::Agent> {
    return org::Agent{.id = std::string(id), .name = "helper", .memory = "team"};
  };
  hooks->agent_key = [](const base::Context&, std::string_view, std::string_view, bool) -> base::Result<std::string> {
    return std::string("agent-secret");
  };
  hooks->memory_pools = [](std::string_view, bool, const org::Agent&) { return std::vector<std::string>{"team"}; };
  hooks->memory_key = [&](const base::Context&, std::string_view, std::string_view pool, std::string_view,
                          bool) -> base::Result<std::string> {
    if (pool != "team") return base::Fail("no such pool");
    return pool_key;
  };
  // With no catalog and no owner table nothing is recorded, and base_env keeps the test process's
  // own variables out of the launch.
  auto open = PiOpener(PiDeps{.hooks = [hooks] { return std::shared_ptr<const keybroker::Hooks>(hooks); },
                              .base_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
                              .home = dir.Join("home")});
  // With a key in the request, the unset provider_key hook is not needed, and a cloud provider
  // involves no model server. memory_mode is left out, so the case also relies on an unset mode
  // counting as on.
  PtyOpen req{.stream_id = "s1", .kind = "pi", .provider = "gemini", .api_key = "gk", .run_as_agent = "agent-7"};
  auto l = open(base::Context::Background(), req, PeerView{.key = std::string(32, 'c'), .admin = true});
  ASSERT_TRUE(l) << l.error().message();

  std::map<std::string, std::string> env{{"QUORVANCE_BROKER", "http://127.0.0.1:1"}};
  // Splitting at the first "=" keeps a value that contains "=" whole. A launch item replaces a
  // preset one of the same name.
  for (const auto& item : l->env) env[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  EXPECT_EQ(env["QUORVANCE_AGENT_ID"], "agent-7");
  auto r = base::RunProcess(base::RunOptions{.argv = {std::string(QV_BINARY_DIR) + "/quorvance", "memory", "status"},
                                             .env = env,
                                             .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "on\n") << r->err;
  // The broker serves the same environment to the terminal's processes.
  EXPECT_FALSE(memory::RunEnv(l->session_id).empty());
  for (auto& f : l->release) f();
  ::unsetenv("QUORVANCE_STATE_DIR");
}

// An agent is never pointed at this machine's model port while another
// user holds it; the refusal says who holds it and writes nothing.
TEST(PiLocalModel, ASquattedPortIsRefused) {
  localmodel::testing::Squatter squatter;
  if (!squatter.Start()) GTEST_SKIP() << "needs root to listen as another user";
  base::TempDir dir;
  auto open = PiOpener(PiDeps{.hooks = [] { return std::make_shared<const keybroker::Hooks>(); },
                              .base_env = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; },
                              .home = dir.Join("home"),
                              .prompt_dir = dir.Join("prompts"),
                              .local_server_port = squatter.port()});
  // With no inference_source this provider leads to the probe of the local server, here on the
  // squatter's port.
  PtyOpen req{.stream_id = "s1", .kind = "pi", .provider = "ollama/m:1", .prompt = "hello"};
  auto l = open(base::Context::Background(), req, PeerView{.key = std::string(32, 'c'), .admin = true});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            fmt::format("refusing the model server at 127.0.0.1:{}: its port is held by uid 65534, not by root or "
                        "the service user \"ollama\"",
                        squatter.port()));
  // The probe comes before the model file is written, so a refusal must leave no file behind.
  EXPECT_FALSE(base::FileExists(localmodel::ModelsFilePath(dir.Join("home"))));
}

}  // namespace
}  // namespace quorvance::terminal
