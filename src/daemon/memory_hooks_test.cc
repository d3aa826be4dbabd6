/*
 * Follows one session from registration to removal against a temporary state directory. The
 * environment registered for it must come back through the pid hook and make the real command
 * report memory on. Three stored notes then show which of them the session's end removes.
 */
#include "daemon/memory_hooks.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/subprocess.h"
#include "memory/memory.h"
#include "memory/runenv.h"

namespace quorvance::daemon {
namespace {

TEST(MemoryHooks, RunEnvironmentServedBySessionAndSessionMemoryEndsWithIt) {
  base::TempDir dir;
  ::setenv("QUORVANCE_STATE_DIR", dir.path().c_str(), 1);
  const std::string key(32, 'k');
  auto sessions = std::make_shared<broker::SessionStore>();
  // The test registers its own pid, so the hook can find session s1 through getpid().
  sessions->Register(static_cast<uint32_t>(::getpid()), "s1", "agent run");
  auto env = memory::BuildRunEnv("agent-7", {base::HexEncode(key)}, "s1", "s1");
  memory::RegisterRunEnv("s1", env);
  memory::RegisterRunEnv("s1", {});  // an empty list keeps the registration

  auto hook = MemoryEnvHook(sessions);
  EXPECT_EQ(hook(::getpid()), env);
  EXPECT_TRUE(hook(0).empty());
  EXPECT_TRUE(hook(-3).empty());
  EXPECT_TRUE(hook(1).empty());  // init is in no session
  EXPECT_TRUE(MemoryEnvHook(nullptr)(::getpid()).empty());

  // The command reads memory "on" from exactly that environment.
  std::map<std::string, std::string> child_env{{"PATH", "/usr/bin:/bin"},
                                               {"QUORVANCE_BROKER", "http://127.0.0.1:1"}};
  // Splits at the first '=' only, so a value that itself holds '=' stays whole.
  for (const auto& item : env) child_env[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
  auto r = base::RunProcess(base::RunOptions{.argv = {std::string(QV_BINARY_DIR) + "/quorvance", "memory", "status"},
                                             .env = child_env,
                                             .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "on\n") << r->err;
  EXPECT_NE(child_env["QUORVANCE_MEMORY_STORE"].find("/memory/agent-7.json"), std::string::npos);

  {
    // The service lives only in this block, so it is destroyed before the catalog's hook discards
    // notes from the same agent's store.
    auto store = memory::OpenAgentStore("agent-7");
    auto svc = memory::Service::New(std::move(*store), std::make_unique<memory::HashEmbedder>(8), {key});
    auto bg = base::Context::Background();
    // Only this note has both agent-7 and scope s1. The second lacks the scope and the third has
    // another agent, so each tests one half of the match.
    ASSERT_TRUE((*svc)->Remember(bg, "agent-7", "s1", "", "session note").has_value());
    ASSERT_TRUE((*svc)->Remember(bg, "agent-7", "", "", "long note").has_value());
    ASSERT_TRUE((*svc)->Remember(bg, "agent-8", "s1", "", "other agent's").has_value());
  }
  broker::SessionCatalog catalog("");
  catalog.SetHook(MemorySessionHook());
  catalog.UpsertForAgent("s1", "agent run", "pi", "", "agent-7");
  // A state change that is not the end must leave the registered environment in place.
  catalog.SetState("s1", "paused");
  EXPECT_EQ(memory::RunEnv("s1"), env);
  catalog.Remove("s1");
  EXPECT_TRUE(memory::RunEnv("s1").empty());

  auto left = memory::DecodeEntries(*base::ReadFile(*memory::StorePath("agent-7")));
  ASSERT_TRUE(left.has_value());
  // Three notes were written and one is discarded; the two left keep their order, the unscoped
  // note first.
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].scope, "");
  EXPECT_EQ((*left)[1].agent_id, "agent-8");
}

}  // namespace
}  // namespace quorvance::daemon
