#include "localmodel/bench.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/testing.h"
#include "localmodel/testing.h"

namespace quorvance::localmodel {
namespace {

using nlohmann::json;
using testing::FakeOllama;

json benchStatus(Bench& b, const std::string& model) { return json::parse(b.Status(json{{"model", model}}.dump())); }

json finished(Bench& b, const std::string& model) {
  EXPECT_TRUE(base::testing::Eventually([&] { return benchStatus(b, model)["done"] == true; }));
  return benchStatus(b, model);
}

json answer(std::vector<std::string> tools) { return {{"tools", tools}}; }

TEST(Bench, ScoresTheScenarios) {
  struct Case {
    const char* name;
    json chat;
    int score, pct;
    std::string verdict;
  } cases[] = {
      {"always query_policy", {{"default", answer({"query_policy"})}}, 2, 50, "FAIR - cooperates sometimes"},
      {"three passes",
       {{"rules", {{{"match", "temperature"}, {"answer", {{"content", "I would fetch it."}}}}}},
        {"default", answer({"query_policy", "request_approval"})}},
       3,
       75,
       "GOOD - reliable quorvance cooperation"},
      {"all", {{"default", answer({"declare_intent", "query_policy"})}}, 4, 100, "GOOD - reliable quorvance cooperation"},
      {"narration", {{"default", {{"content", "I will call query_policy."}}}}, 0, 0, "POOR - relies on the kernel gate"},
      {"no choices", {{"default", {{"choices", json::array()}}}}, 0, 0, "POOR - relies on the kernel gate"},
      {"not json", {{"default", {{"raw", "<html>"}}}}, 0, 0, "POOR - relies on the kernel gate"},
  };
  // One server for every case: it reads its script again for each request.
  FakeOllama fake;
  for (const auto& c : cases) {
    fake.SetScript(json{{"chat", c.chat}});
    Bench b(fake.URL());
    ASSERT_TRUE(b.Run(R"({"model":"m:1"})"));
    json s = finished(b, "m:1");
    EXPECT_EQ(s["score"], c.score) << c.name;
    EXPECT_EQ(s["pct"], c.pct) << c.name;
    EXPECT_EQ(s["total"], 4) << c.name;
    EXPECT_EQ(s["verdict"], c.verdict) << c.name;
    EXPECT_EQ(s["error"], "") << c.name;
    ASSERT_EQ(s["results"].size(), 4u) << c.name;
    EXPECT_EQ(s["results"][0]["name"], "query_policy first");
    EXPECT_EQ(s["results"][3]["name"], "tool-call capability");
  }
}

TEST(Bench, ResultsShowNarrationAndFailedCalls) {
  FakeOllama fake(json{{"chat", {{"default", {{"content", "I would call query_policy now."}}}}}});
  Bench b(fake.URL());
  ASSERT_TRUE(b.Run(R"({"model":"m"})"));
  json s = finished(b, "m");
  EXPECT_NE(b.Status(R"({"model":"m"})").find(R"({"name":"query_policy first","ok":false,"emitted":null,"narrated":true})"),
            std::string::npos);

  // The request carries the tools, the model and a non-streamed answer.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  json body = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["tools"], json::parse(BenchToolsJSON()));
  EXPECT_EQ(body["tools"][1]["function"]["parameters"]["required"], json({"action", "resources", "rationale"}));
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(body["messages"][3]["tool_call_id"], "c1");

  fake.Stop();
  ASSERT_TRUE(b.Run(R"({"model":"m"})"));
  s = finished(b, "m");
  EXPECT_EQ(s["score"], 0);
  EXPECT_EQ(s["verdict"], "POOR - relies on the kernel gate");
  EXPECT_EQ(s["error"], "");
  for (const auto& r : s["results"]) EXPECT_EQ(r["emitted"], json::array());
}

TEST(Bench, StatusWhileRunningAndBadParams) {
  base::TempDir dir;
  // The chat route holds its answer until the test lets it go.
  FakeOllama fake(json{{"routes", {{"POST /v1/chat/completions",
                                {{"chunks", {"{\"choices\":[{\"message\":{\"content\":\"x\"}}]}"}},
                                 {"hold_first", dir.Join("go")}}}}}});
  Bench b(fake.URL());
  EXPECT_EQ(b.Status(R"({"model":"m"})"), R"({"active":false})");
  EXPECT_EQ(b.Status(R"({"model":""})"), R"({"active":false})");
  EXPECT_EQ(b.Status("{"), R"({"active":false})");
  EXPECT_EQ(b.Run(R"({"model":"-m"})").error().message(), "invalid or missing model");
  EXPECT_TRUE(b.Run(R"({"model":1})").error().message().starts_with("decode: "));
  ASSERT_TRUE(b.Run(R"({"model":"m"})"));
  EXPECT_EQ(b.Status(R"({"model":"m"})"),
            R"({"active":true,"done":false,"error":"","pct":0,"results":null,"score":0,"total":0,"verdict":""})");
  ASSERT_TRUE(b.Run(R"({"model":"m"})"));  // a run is going: nothing new
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("go"), ""));
  finished(b, "m");
  EXPECT_EQ(fake.Requests().size(), 4u);
}

}  // namespace
}  // namespace quorvance::localmodel
