#include "agentrun/runner.h"

#include <gtest/gtest.h>

#include "admin/core/core.h"
#include "base/context.h"
#include "localmodel/testing.h"

namespace quorvance::agentrun {
namespace {

using nlohmann::json;

// The admin methods reach the model operations through the runner.
TEST(Runner, AdminMethodsReachTheModelServer) {
  localmodel::testing::FakeOllama fake(json{{"tags", {{"status", 200}, {"body", {{"models", {{{"name", "a"}}}}}}}}});
  auto runner = std::make_shared<Runner>(Options{.models = {.server = fake.URL()}});
  admin::core::Service svc;
  svc.agent_runner = runner;
  svc.ollama_models = [runner](const base::Context& ctx) { return runner->ListLocalModels(ctx); };
  auto ctx = base::Context::Background();
  EXPECT_EQ(json::parse(svc.DispatchGet(ctx, R"({"method":"Ollama.ListModels"})"))["data"], json::parse(R"({"models":["a"]})"));
  EXPECT_EQ(json::parse(svc.DispatchGet(ctx, R"({"method":"Ollama.PullStatus","params":{"model":"x"}})"))["data"],
            json::parse(R"({"active":false})"));
  struct Case {
    const char* params;
    std::string want;
  } installed[] = {{"{", R"({"installed":false})"}, {R"({"kind":"duzo"})", R"({"installed":false})"}};
  for (const auto& c : installed) {
    auto r = runner->AgentInstalled(ctx, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(runner->AgentInstalled(ctx, R"({"kind":"vim"})").error().message(), "unsupported agent kind: vim");
  EXPECT_EQ(runner->ProvisionAgent(ctx, R"({"kind":"llamacpp"})").error().message(), "unsupported agent kind: llamacpp");
}

}  // namespace
}  // namespace quorvance::agentrun
