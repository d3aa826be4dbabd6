// Local models and inference streams on a real `quorvance serve`: the admin
// methods from a paired console against the fake model server, and an
// "inference" stream from the console answered by it. Each test runs in a
// network namespace of its own, where the model server's fixed port is free.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/jsonlib.h"
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "inference/host.h"
#include "inference/shim.h"
#include "localmodel/testing.h"
#include "net/http_client.h"
#include "org/codec.h"
#include "org/sign.h"
#include "org/store/store.h"
#include "org/testing.h"
#include "org_daemon.h"

namespace quorvance::it_local_model {
namespace {

using localmodel::testing::FakeOllama;
using nlohmann::json;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;

// Sends admin calls and inference requests to a running daemon and checks the replies as well as
// what reached the fake model server on port 11434. get and mutate wrap a method name and its
// params in one JSON envelope and differ only in the op; the tests read "data" or "error" from the
// answer. Each test enters its own network namespace before it opens a socket, pins the console's
// key while the daemon's state is prepared, and only then dials. Stream traffic goes out as pushes
// with no reply, so its outcome is read from the frames that come back before the close.
json get(Console& c, const std::string& method, const json& params) {
  return testing::Ask(c, Op::kAdminGet, json{{"method", method}, {"params", params}}.dump());
}
json mutate(Console& c, const std::string& method, const json& params) {
  return testing::Ask(c, Op::kAdminMutate, json{{"method", method}, {"params", params}}.dump());
}

// The steps build on one another: the pull leaves a status that the removal must clear, and the
// last checks need the model server gone, so they cannot be reordered freely.
TEST(LocalModels, AdminMethodsFromAPairedConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  // This has to come before the fake server and the daemon start, because a socket stays in the
  // namespace it was opened in.
  ASSERT_TRUE(testing::OwnLoopbackNetwork());
  // The pull script stops at its "hold" line until the file "go" appears here, which keeps the
  // pull half done for as long as the test needs to look at it.
  base::TempDir hold;
  json show = {{"capabilities", {"completion", "tools"}},
               {"details", {{"family", "llama"}, {"parameter_size", "8B"}, {"quantization_level", "Q4_0"}}},
               {"model_info", {{"general.architecture", "llama"}, {"general.parameter_count", 7.9}}}};
  // Replies are scripted by endpoint and then by model name. A model left out of "delete", such as
  // "other" below, gets a 404.
  FakeOllama fake(
      json{{"pull",
            {{"m:1",
              {{"lines",
                {{{"status", "pulling a"}, {"digest", "a"}, {"total", 100}, {"completed", 100}},
                 {{"status", "pulling b"}, {"digest", "b"}, {"total", 50}, {"completed", 10}},
                 {{"hold", hold.Join("go")}},
                 {{"status", "success"}}}}}},
             {"bad", {{"lines", {{{"status", "pulling"}}, {{"error", "pull model manifest: file does not exist"}}}}}}}},
           {"delete", {{"m:1", 200}}},
           {"show", {{"m:1", {{"body", show}}}}},
           {"chat", {{"default", {{"tools", {"query_policy"}}}}}}},
      11434);
  // The console must exist before the daemon, since the prepare callback captures it by reference
  // and pins its key in the daemon's state.
  Console admin;
  OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();

  // A model that was never pulled has an inactive status, not an error.
  EXPECT_EQ(get(admin, "Ollama.PullStatus", {{"model", "never"}}).dump(), R"({"data":{"active":false}})");
  // The reply comes while the pull is still running: the script cannot finish before "go" is
  // written further down.
  EXPECT_EQ(mutate(admin, "Ollama.Pull", {{"model", "m:1"}}).value("error", ""), "") << d.Log();
  // The lambda returns by value, so "data" is copied out before the temporary reply is destroyed.
  auto status = [&](const std::string& m) { return get(admin, "Ollama.PullStatus", {{"model", m}})["data"]; };
  // Progress is summed over the digests: 100 of 100 for a and 10 of 50 for b give 110 completed of
  // 150 in total.
  ASSERT_TRUE(base::testing::Eventually([&] { return status("m:1")["completed"] == 110; })) << status("m:1");
  EXPECT_EQ(status("m:1")["total"], 150);
  ASSERT_TRUE(base::WriteFileAtomic(hold.Join("go"), ""));
  ASSERT_TRUE(base::testing::Eventually([&] { return status("m:1")["done"] == true; }));
  // The last progress line for b said 10, yet success brings the completed count up to the full
  // 150.
  EXPECT_EQ(status("m:1")["completed"], 150);

  // Starting a pull that will fail still succeeds; the failure shows only in the status, with the
  // text of the stream's error line.
  ASSERT_EQ(mutate(admin, "Ollama.Pull", {{"model", "bad"}}).value("error", ""), "");
  ASSERT_TRUE(base::testing::Eventually([&] { return status("bad")["done"] == true; }));
  EXPECT_EQ(status("bad")["error"], "pull model manifest: file does not exist");

  EXPECT_EQ(mutate(admin, "Ollama.Remove", {{"model", "other"}})["error"], "Ollama returned HTTP 404 removing other");
  EXPECT_FALSE(mutate(admin, "Ollama.Remove", {{"model", "m:1"}}).contains("error"));
  // Removing the model also drops the status of its finished pull, so it reads like one never
  // pulled.
  EXPECT_EQ(status("m:1"), json::parse(R"({"active":false})"));
  // The scripted count of 7.9 is cut to 7, not rounded to 8.
  EXPECT_EQ(get(admin, "Ollama.Show", {{"model", "m:1"}})["data"]["parameterCount"], 7);
  EXPECT_EQ(get(admin, "Ollama.HostInfo", json::object())["data"].size(), 3u);

  ASSERT_FALSE(mutate(admin, "Ollama.Bench", {{"model", "m:1"}}).contains("error"));
  // Declared outside the polling lambda so that the last status fetched is still there for the
  // checks on the score.
  json bench;
  ASSERT_TRUE(base::testing::Eventually([&] {
    bench = get(admin, "Ollama.BenchStatus", {{"model", "m:1"}})["data"];
    return bench["done"] == true;
  }));
  // A score of 2 that is also 50 percent means a scale of 4; the fake's one scripted tool call
  // earns half of it.
  EXPECT_EQ(bench["score"], 2);
  EXPECT_EQ(bench["pct"], 50);
  EXPECT_EQ(bench["verdict"], "FAIR - cooperates sometimes");

  // The model server stopped: the Part's texts.
  fake.Stop();
  EXPECT_EQ(get(admin, "Ollama.ListModels", json::object())["error"],
            "Ollama is not reachable on this machine (http://localhost:11434) — is it running? (ollama serve)");
  EXPECT_EQ(mutate(admin, "Ollama.Remove", {{"model", "m:1"}})["error"], "Ollama not reachable — is it running?");
}

TEST(LocalModels, AnInferenceStreamFromTheConsoleReachesTheModelServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  ASSERT_TRUE(testing::OwnLoopbackNetwork());
  FakeOllama fake(json{{"routes", {{"POST /v1/chat/completions", {{"chunks", {"hello ", "world"}}}}}}}, 11434);
  Console admin;
  OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  std::string body = R"({"model":"m"})";
  // The length is computed from the body so the two cannot drift apart. The query string is there
  // to show that the target is passed on whole, and the host name, under the reserved .invalid
  // domain, cannot be where the request is sent.
  std::string req = "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: inference.invalid\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(admin.router().Push(Op::kStreamOpen, R"({"stream_id":"t-1","kind":"inference"})"));
  ASSERT_TRUE(admin.router().Push(
      Op::kStreamData, json{{"stream_id", "t-1"}, {"data", base::Base64Encode(req)}}.dump()));
  // Waiting for the close first means the data frames pushed before it have arrived when they are
  // collected below.
  ASSERT_TRUE(admin.WaitPush(Op::kStreamClose)) << d.Log();
  std::string answer;
  for (const auto& f : admin.Pushes(Op::kStreamData)) {
    auto j = json::parse(f.payload);
    if (j["stream_id"] == "t-1" && j.contains("data")) answer += *base::Base64Decode(j["data"].get<std::string>());
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
  // The two chunks are looked for separately, because transfer framing may stand between them in
  // the raw answer.
  EXPECT_NE(answer.find("hello "), std::string::npos) << answer;
  EXPECT_NE(answer.find("world"), std::string::npos) << answer;
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0]["path"], "/v1/chat/completions?x=1");
}

// Another user listening on the model server's port while the server is
// down: the daemon sends it nothing, for its own calls or a console's
// inference stream, and says who holds the port. A listener of the other
// family (where localhost may resolve first) is never dialled.
TEST(LocalModels, ASquattedModelPortIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  ASSERT_TRUE(testing::OwnLoopbackNetwork());
  Console admin;
  OrgDaemon d({.prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  // One text is expected from three paths: a read, a mutation and, behind a prefix, an inference
  // stream.
  const std::string held =
      "refusing the model server at 127.0.0.1:11434: its port is held by uid 65534, not by root or the service user "
      "\"ollama\"";
  {
    // The enclosing block limits the squatter's life, so the port is free again for the fake
    // server started after it.
    localmodel::testing::Squatter squatter;
    ASSERT_TRUE(squatter.Start("127.0.0.1", 11434));
    EXPECT_EQ(get(admin, "Ollama.ListModels", json::object())["error"], held);
    EXPECT_EQ(mutate(admin, "Ollama.Remove", {{"model", "m:1"}})["error"], held);
    std::string body = R"({"model":"m","messages":[{"role":"user","content":"secret"}]})";
    std::string req = "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    ASSERT_TRUE(admin.router().Push(Op::kStreamOpen, R"({"stream_id":"t-1","kind":"inference"})"));
    ASSERT_TRUE(admin.router().Push(Op::kStreamData,
                                    json{{"stream_id", "t-1"}, {"data", base::Base64Encode(req)}}.dump()));
    ASSERT_TRUE(admin.WaitPush(Op::kStreamClose)) << d.Log();
    std::string answer;
    for (const auto& f : admin.Pushes(Op::kStreamData)) {
      auto j = json::parse(f.payload);
      if (j["stream_id"] == "t-1" && j.contains("data")) answer += *base::Base64Decode(j["data"].get<std::string>());
    }
    // The daemon answers the stream with a complete HTTP response of its own before closing it, so
    // an HTTP client gets a status it can read.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
    // If the blank line is missing, find returns npos and adding 4 wraps round to 3; min then
    // keeps the offset within the answer, so substr cannot throw. Parsing without exceptions lets
    // the next check print the answer instead.
    auto err = json::parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)), nullptr, false);
    EXPECT_EQ(err.is_object() ? err["error"].value("message", "") : "",
              "inference host has no reachable local runtime at http://localhost:11434: " + held)
        << answer;
    EXPECT_EQ(answer.find("squatted"), std::string::npos) << answer;
  }
  // This listener belongs to the test process, which runs as root, so the same daemon now accepts
  // the port without a restart.
  FakeOllama fake(json{{"tags", {{"status", 200}, {"body", {{"models", {{{"name", "real"}}}}}}}}}, 11434);
  localmodel::testing::Squatter other_family;
  if (!other_family.Start("::1", 11434)) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(get(admin, "Ollama.ListModels", json::object())["data"]["models"], json::parse(R"(["real"])"));
}

// Fills in a machine record and signs it last, since the signature has to cover the finished
// fields. updated_by names the same admin whose private key signs.
org::Machine signedMachine(const org::testing::OrgFixture& f, std::string label, std::string key, std::string addr,
                           std::vector<std::string> models, std::vector<std::string> companions) {
  org::Machine m;
  m.label = std::move(label);
  m.key = std::move(key);
  m.addr = std::move(addr);
  m.inference_models = std::move(models);
  m.companion_inference = std::move(companions);
  m.updated_at = 100 * org::testing::kSec;
  m.updated_by = f.admin.public_key;
  (void)org::Sign(m, f.admin.private_key);
  return m;
}

// This test process plays the requesting machine: it finds the serving
// daemon through its roster, opens a link to it and sends an agent's request
// through an inference shim.
TEST(LocalModels, AnAgentsRequestReachesTheMachineThatServesTheModel) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  ASSERT_TRUE(testing::OwnLoopbackNetwork());
  FakeOllama fake(json{{"routes", {{"POST /v1/chat/completions", {{"chunks", {"from ", "gpu"}}}}}}}, 11434);
  auto host_id = *transport::noise::GenerateIdentity();
  auto self_id = *transport::noise::GenerateIdentity();
  Console admin;
  // The daemon runs under host_id so that its key matches the "gpu" record added to the roster
  // below.
  OrgDaemon d({.identity = host_id, .prepare = [&](const std::string& s) { testing::Pin(s, admin, "admin"); }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();

  org::testing::OrgFixture f;
  // This process is "self": it has no address because nothing dials it, and it lists "gpu" as a
  // companion for inference.
  f.roster.machines->push_back(signedMachine(f, "self", self_id.public_key, "", {}, {"gpu"}));
  f.roster.machines->push_back(signedMachine(f, "gpu", host_id.public_key, d.Addr(), {"llama3"}, {}));
  // The same roster goes to both ends: the daemon needs it to know the requester's key, and the
  // local store needs it to find the serving machine.
  auto pushed = testing::Ask(admin, Op::kOrgPush, *org::EncodeRosterGz(f.roster));
  ASSERT_FALSE(pushed.is_discarded() || pushed.contains("error")) << pushed;
  base::TempDir dir;
  org::store::RosterStore roster(dir.Join("org-roster.cbor"));
  ASSERT_TRUE(roster.Merge(f.roster));

  auto ctx = base::testing::Bounded();
  EXPECT_EQ(inference::OpenInferenceMachine(ctx, &roster, "gpu", "mistral", self_id).error().message(),
            "no inference host found for source \"gpu\" serving \"mistral\"");
  // With "auto" the source is chosen from the roster; only "gpu" lists llama3, so that is the host
  // expected.
  auto client = inference::OpenInferenceMachine(ctx, &roster, "auto", "llama3", self_id);
  ASSERT_TRUE(client) << client.error().message() << d.Log();
  EXPECT_EQ((*client)->host(), "gpu");
  // The shim's dial callback holds a raw pointer to the client, so the client must outlive the
  // shim; the shim is closed first at the end.
  auto shim = inference::StartInferenceShim([c = client->get()](const base::Context& x) { return c->Dial(x); });
  ASSERT_TRUE(shim);
  auto ask = [&](const std::string& model) {
    return net::Do({.method = "POST",
                    .url = (*shim)->BaseURL() + "/chat/completions",
                    .body = json{{"model", model}}.dump(),
                    .headers = {{"Content-Type", "application/json"}}});
  };
  auto r = ask("llama3");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body << d.Log();
  EXPECT_EQ(r->body, "from gpu");
  ASSERT_EQ(fake.Requests().size(), 1u);
  // A model the machine does not serve is refused there.
  r = ask("mistral");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json::parse(r->body)["error"]["message"], "model not served here");
  // The count is still 1, so the refusal came before the model server was contacted.
  EXPECT_EQ(fake.Requests().size(), 1u);
  (*shim)->Close();
  (*client)->Close();
}

}  // namespace
}  // namespace quorvance::it_local_model
