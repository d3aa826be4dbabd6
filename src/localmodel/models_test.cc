#include "localmodel/models.h"

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/testing.h"
#include "fmt/format.h"
#include "localmodel/bench.h"
#include "localmodel/name.h"
#include "localmodel/testing.h"

namespace quorvance::localmodel {
namespace {

using nlohmann::json;
using testing::FakeOllama;

// Lengths 128 and 129 sit on either side of the limit, and padding is trimmed before the check.
// "é" fails because its bytes are not ASCII letters or digits.
TEST(IsOllamaModel, NamesAsTheServerTakesThem) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"llama3.2:3b", true},       {"org/model:Q4_K_M", true}, {"  llama3  ", true},
      {"-rf", false},              {"a b", false},             {"", false},
      {"   ", false},              {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {".hidden", false},          {"a;b", false},             {"é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOllamaModel(c.name), c.ok) << c.name;
}

// Script for one pull of m:1 with two layers. The totals add up to 100 + 50 = 150, and before the
// hold 100 + 10 = 110 is completed. hold is the path of a file: the pull stays at that point until
// the test creates it, which gives the test a steady running state to look at.
json layers(const std::string& hold) {
  return {{"pull",
           {{"m:1",
             {{"lines",
               {{{"status", "pulling manifest"}},
                {{"status", "pulling a"}, {"digest", "sha256:a"}, {"total", 100}, {"completed", 100}},
                "not json at all",
                {{"status", "pulling b"}, {"digest", "sha256:b"}, {"total", 50}, {"completed", 10}},
                {{"hold", hold}},
                {{"status", "success"}}}}}}}}};
}

// Builds the parameters with the JSON library, so the name is quoted properly. An answer that is
// not JSON makes parse throw, which fails the test.
json status(Models& m, const std::string& model) { return json::parse(m.PullStatus(json{{"model", model}}.dump())); }

TEST(Models, PullReportsLayerProgressThenSuccess) {
  base::TempDir dir;
  FakeOllama fake(layers(dir.Join("go")));
  Models m({.server = fake.URL()});
  // No pull has started yet. An unknown model, an empty name and malformed parameters get the same
  // inactive answer, since PullStatus returns a plain string and has no error to give.
  EXPECT_EQ(m.PullStatus(R"({"model":"m:1"})"), R"({"active":false})");
  EXPECT_EQ(m.PullStatus(R"({"model":""})"), R"({"active":false})");
  EXPECT_EQ(m.PullStatus("not json"), R"({"active":false})");
  ASSERT_TRUE(m.Pull(R"({"model":" m:1 "})"));
  // 110 is reached only once the line for layer b has been applied. That line follows the one that
  // is not JSON, so this also shows that an unreadable line is skipped and does not end the pull.
  ASSERT_TRUE(base::testing::Eventually([&] { return status(m, "m:1")["completed"] == 110; }));
  // The text is compared whole. Its keys are in alphabetical order, the order in which the JSON
  // library's default object type keeps them.
  EXPECT_EQ(m.PullStatus(R"({"model":"m:1"})"),
            R"({"active":true,"completed":110,"done":false,"error":"","model":"m:1","status":"pulling b","total":150})");
  // A second pull while one runs starts nothing.
  ASSERT_TRUE(m.Pull(R"({"model":"m:1"})"));
  // Creating the file ends the hold, and the fake goes on to its success line.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("go"), ""));
  ASSERT_TRUE(base::testing::Eventually([&] { return status(m, "m:1")["done"] == true; }));
  // No line reported layer b beyond 10 of 50, yet completed now reads 150: success raises it to
  // the total.
  EXPECT_EQ(status(m, "m:1"),
            json::parse(R"({"active":true,"completed":150,"done":true,"error":"","model":"m:1","status":"success","total":150})"));
  // The request count is what proves that the second Pull was absorbed by the running one. The
  // body also shows that the server was sent the trimmed name "m:1".
  size_t pulls = 0;
  for (const auto& r : fake.Requests()) {
    if (r["path"] == "/api/pull") {
      ++pulls;
      EXPECT_EQ(json::parse(r["body"].get<std::string>()), json::parse(R"({"model":"m:1","stream":true})"));
    }
  }
  EXPECT_EQ(pulls, 1u);
}

// Covers how a pull can end other than by success. The long line asks for 1,048,576 + 10
// characters, just past kMaxPullLine. A stream that merely stops still marks the record done, with
// an empty error.
TEST(Models, PullEndsOnErrorLinesLongLinesAndStoppedServer) {
  struct Case {
    const char* name;
    json lines;
    std::string err;
  } cases[] = {
      {"error after progress",
       {{{"status", "pulling a"}, {"digest", "d"}, {"total", 10}, {"completed", 5}}, {{"error", "disk full"}}},
       "disk full"},
      {"line over 1 MiB", {{{"repeat_char", "x"}, {"n", (1 << 20) + 10}}}, "read pull progress: line longer than 1 MiB"},
      {"ends without success", {{{"status", "pulling a"}}}, ""},
  };
  // One server for every case: it reads its script again for each request.
  FakeOllama fake;
  for (const auto& c : cases) {
    fake.SetScript(json{{"pull", {{"m", {{"lines", c.lines}}}}}});
    // A fresh manager for each case starts with no records, so the wait below cannot be met by the
    // finished "m" of the case before.
    Models m({.server = fake.URL()});
    ASSERT_TRUE(m.Pull(R"({"model":"m"})")) << c.name;
    ASSERT_TRUE(base::testing::Eventually([&] { return status(m, "m")["done"] == true; })) << c.name;
    EXPECT_EQ(status(m, "m")["error"], c.err) << c.name;
  }
  FakeOllama stopped;
  Models m({.server = stopped.URL()});
  // The address is taken while the server runs and the server is stopped afterwards, so the calls
  // below dial a port that was just given up.
  stopped.Stop();
  ASSERT_TRUE(m.Pull(R"({"model":"m"})"));
  ASSERT_TRUE(base::testing::Eventually([&] { return status(m, "m")["done"] == true; }));
  // Pull itself succeeded, because the connection is made in the background; the failure appears
  // in the record. The calls after it fail directly, and List and Show word the same condition in
  // their own way.
  EXPECT_EQ(status(m, "m")["error"], kErrNotReachable);
  EXPECT_EQ(m.Remove(R"({"model":"m"})").error().message(), kErrNotReachable);
  EXPECT_EQ(m.List(base::Context::Background()).error().message(),
            "Ollama is not reachable on this machine (http://localhost:11434) — is it running? (ollama serve)");
  EXPECT_EQ(m.Show(R"({"model":"m"})").error().message(), "Ollama not reachable");
  // A finished pull is replaced by a new one reading "starting".
  ASSERT_TRUE(m.Pull(R"({"model":"m"})"));
}

// The error of a call, or what it answered instead.
template <class T>
std::string failure(const base::Result<T>& r) {
  // An unexpected success becomes a text too, so a comparison with the wanted error fails with a
  // readable message.
  return r ? std::string("answered") : r.error().message();
}

// Another user's listener on the server's port is never taken for the
// server: every call is refused, saying who holds the port, and nothing of
// its answer comes through.
TEST(Models, ASquattedPortIsRefused) {
  testing::Squatter squatter;
  // Listening under another uid takes root, so without it the test is skipped. The check near the
  // end that root's own server passes relies on this as well.
  if (!squatter.Start()) GTEST_SKIP() << "needs root to listen as another user";
  Models m({.server = squatter.URL()});
  // The refusal names the address dialled, the uid that holds the port and the service user that
  // was expected. All six ways of reaching the server must give exactly this text.
  const std::string held = fmt::format(
      "refusing the model server at 127.0.0.1:{}: its port is held by uid 65534, not by root or the service user "
      "\"ollama\"",
      squatter.port());
  // The calls are wrapped in functions so that each runs inside the loop and is reported under its
  // own name.
  struct Case {
    const char* name;
    std::function<std::string()> err;
  } cases[] = {
      {"list", [&] { return failure(m.List(base::Context::Background())); }},
      {"show", [&] { return failure(m.Show(R"({"model":"m"})")); }},
      {"remove", [&] { return failure(m.Remove(R"({"model":"m"})")); }},
      {"pull",
       [&] {
         // Pull checks only its parameters before it returns, so the refusal has to be read from
         // the finished record.
         if (!m.Pull(R"({"model":"m"})")) return std::string("pull refused its parameters");
         if (!base::testing::Eventually([&] { return status(m, "m")["done"] == true; })) return std::string("running");
         return status(m, "m")["error"].get<std::string>();
       }},
      {"bench call", [&] { return CallBenchModel(squatter.URL(), R"({"model":"m"})", std::chrono::seconds(30)).err; }},
      {"probe", [&] { return failure(ProbeServer("127.0.0.1", squatter.port(), kServiceUser)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err(), held) << c.name;
  // Where nothing listens the probe passes: the agent finds nothing there.
  FakeOllama gone;
  // The port is read before Stop so that the probe can be aimed at a number that was in use a
  // moment ago.
  int port = gone.port();
  gone.Stop();
  EXPECT_TRUE(ProbeServer("127.0.0.1", port, kServiceUser));
  // The server of root (this test) passes.
  FakeOllama own;
  EXPECT_TRUE(ProbeServer("127.0.0.1", own.port(), kServiceUser));
}

// The messages concern the parameters and not the connection, so the checks come before any
// dialling. Each method puts its own name into the decoding errors, while a well-formed but
// unacceptable name gets one shared text from Pull and Remove.
TEST(Models, BadParametersAreRefused) {
  Models m({.server = "http://127.0.0.1:1"});
  struct Case {
    std::function<base::Status()> call;
    std::string err;
  } cases[] = {
      {[&] { return m.Pull(R"({"model":"-x"})"); }, "invalid or missing Ollama model"},
      {[&] { return m.Pull(R"({"model":""})"); }, "invalid or missing Ollama model"},
      {[&] { return m.Pull(R"({"model":5})"); }, "decode pull params: member \"model\" is not a text"},
      {[&] { return m.Pull("[1]"); }, "decode pull params: parameters are not a JSON object"},
      {[&] { return m.Remove(R"({"model":"a b"})"); }, "invalid or missing Ollama model"},
      {[&] { return m.Remove("{"); }, "decode remove params: invalid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().error().message(), c.err);
  EXPECT_EQ(m.Show(R"({"model":""})").error().message(), "model required");
  // A ref of blanks counts as missing after trimming. One that starts with "-" is refused, because
  // the ref is handed to gguf-parser as an argument and could be read there as an option.
  EXPECT_EQ(m.Inspect(base::Context::Background(), R"({"ref":" "})").error().message(), "ref required");
  EXPECT_EQ(m.Inspect(base::Context::Background(), R"({"ref":"--path=/etc/shadow"})").error().message(), "invalid ref");
}

TEST(Models, RemoveListAndShow) {
  // The count 7.9 is there to show that a fraction is cut off, giving 7. The context length sits
  // under a key that begins with the architecture's name.
  json show_body = {{"capabilities", {"completion", "tools"}},
                    {"details", {{"family", "llama"}, {"parameter_size", "8.0B"}, {"quantization_level", "Q4_K_M"}}},
                    {"model_info", {{"general.architecture", "llama"}, {"general.parameter_count", 7.9},
                                    {"llama.context_length", 131072}}}};
  // Has neither a context length nor capabilities, for the fallback values checked below.
  json no_ctx = {{"details", {{"family", "x"}}}, {"model_info", {{"general.architecture", "qwen"}}}};
  // Only "gone" can be deleted here, so removing any other name gets a 404. The tags hold a padded
  // name and an empty one to exercise the clean-up in List.
  FakeOllama fake(json{{"delete", {{"gone", 200}}},
                   {"tags", {{"status", 200}, {"body", {{"models", {{{"name", " a:1 "}}, {{"name", ""}}, {{"name", "b"}}}}}}}},
                   {"show", {{"llama", {{"body", show_body}}}, {"qwen", {{"body", no_ctx}}}}},
                   {"pull", {{"gone", {{"lines", {{{"status", "success"}}}}}}}}});
  Models m({.server = fake.URL()});
  EXPECT_EQ(m.Remove(R"({"model":"absent"})").error().message(), "Ollama returned HTTP 404 removing absent");
  // The pull leaves a finished record behind, so the status check after Remove shows that removal
  // drops the record as well as the model.
  ASSERT_TRUE(m.Pull(R"({"model":"gone"})"));
  ASSERT_TRUE(base::testing::Eventually([&] { return status(m, "gone")["done"] == true; }));
  ASSERT_TRUE(m.Remove(R"({"model":"gone"})"));
  EXPECT_EQ(m.PullStatus(R"({"model":"gone"})"), R"({"active":false})");
  // " a:1 " is trimmed, the empty name is left out and the server's order is kept.
  EXPECT_EQ(*m.List(base::Context::Background()), (std::vector<std::string>{"a:1", "b"}));
  EXPECT_EQ(*m.Show(R"({"model":"llama"})"),
            R"({"architecture":"llama","capabilities":["completion","tools"],"contextLength":131072,"family":"llama",)"
            R"("parameterCount":7,"parameterSize":"8.0B","quantization":"Q4_K_M","tools":true})");
  EXPECT_EQ(json::parse(*m.Show(R"({"model":"qwen"})"))["contextLength"], 0);
  EXPECT_EQ(json::parse(*m.Show(R"({"model":"qwen"})"))["capabilities"], nullptr);
  EXPECT_EQ(m.Show(R"({"model":"none"})").error().message(), "ollama /api/show HTTP 404");
  fake.SetScript({{"tags", {{"status", 500}, {"body", {}}}}});
  EXPECT_EQ(m.List(base::Context::Background()).error().message(), "Ollama returned HTTP 500");
  // The body becomes the array [1,2]: valid JSON of the wrong shape. Only the start of the message
  // is compared, since the rest describes the particular mismatch.
  fake.SetScript({{"tags", {{"status", 200}, {"body", {1, 2}}}}});
  EXPECT_TRUE(m.List(base::Context::Background()).error().message().starts_with("unexpected response from Ollama: "));
}

TEST(Models, HostInfoReadsMeminfo) {
  base::TempDir dir;
  // 16 kB must come back as 16 * 1024 = 16384 bytes. The value "x" is not a number and reads as 0,
  // just as both values do when the file is absent.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("meminfo"), "MemTotal:       16 kB\nMemFree: 1 kB\nMemAvailable:   x kB\n"));
  Models m({.meminfo = dir.Join("meminfo")});
  json j = json::parse(m.HostInfo());
  EXPECT_GE(j["cpus"].get<int>(), 1);
  EXPECT_EQ(j["ramTotal"], 16 * 1024);
  EXPECT_EQ(j["ramAvailable"], 0);
  Models none({.meminfo = dir.Join("absent")});
  j = json::parse(none.HostInfo());
  EXPECT_EQ(j["ramTotal"], 0);
  EXPECT_EQ(j["ramAvailable"], 0);
}

// PATH holds the fake gguf-parser alone.
class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH belongs to the whole process, so it is kept here for TearDown. getenv gives null for an
    // unset variable, and a std::string must not be built from null.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    std::string bin = dir_.Join("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink((std::string(QV_SOURCE_DIR) + "/tests/fakes/gguf-parser").c_str(), (bin + "/gguf-parser").c_str()),
              0);
    // bin comes first, so the links in it win over programs of the same name in the system
    // folders.
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    setenv("QV_FAKE_LOG", dir_.Join("log").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    // Clears what the tests set for the fakes, so that no setting carries over into the next test.
    // QV_FAKE_FAIL is not in this list; the test that sets it unsets it itself.
    for (const char* v : {"QV_FAKE_LOG", "QV_FAKE_GGUF_JSON", "QV_FAKE_GGUF_RAW", "QV_FAKE_GGUF_EXIT"}) unsetenv(v);
  }
  base::TempDir dir_;
  std::string old_path_;
};

TEST_F(InspectTest, MapsKindsAndKeepsNumbers) {
  // The parameter count and the size do not fit in 32 bits, and 4.85 and 123.5 must keep their
  // fractions. The memory figure comes from the first estimate item.
  std::string out = R"({"metadata":{"architecture":"llama","bitsPerWeight":4.85,"name":"M","parameters":8030261248,)"
                    R"("size":4920734272},"architecture":{"contextSize":131072},)"
                    R"("estimate":{"items":[{"ram":{"nonuma":123.5}}]}})";
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("json"), out));
  // The upper-case TOOL_CALLS shows that the search of the chat template for tool support ignores
  // case.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("raw"), R"({"chat_template":"{% for c in message.TOOL_CALLS %}"})"));
  setenv("QV_FAKE_GGUF_JSON", dir_.Join("json").c_str(), 1);
  setenv("QV_FAKE_GGUF_RAW", dir_.Join("raw").c_str(), 1);
  Models m({});
  struct Case {
    const char* kind;
    // The gguf-parser option that the kind selects. An empty kind is treated like "ollama".
    const char* opt;
  } cases[] = {{"hf", "--hf-file"}, {"url", "--url"}, {"path", "--path"}, {"ollama", "--ol-model"}, {"", "--ol-model"}};
  for (const auto& c : cases) {
    // Starts each case with an empty log, so the comparison below sees its two runs alone.
    unlink(dir_.Join("log").c_str());
    auto r = m.Inspect(base::Context::Background(), json{{"ref", " r/x "}, {"kind", c.kind}}.dump());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, R"({"architecture":"llama","bitsPerWeight":4.85,"contextLength":131072,"name":"M",)"
                  R"("parameters":8030261248,"ramNeeded":123.5,"size":4920734272,"tools":true})");
    // The fake logs its argument count and then one argument per line. The first run has 7
    // (option, ref, --json and two settings with their values), the second 3 for the raw metadata.
    EXPECT_EQ(base::testing::detail::readSmall(dir_.Join("log")),
              std::string("gguf-parser 7\n") + c.opt + "\nr/x\n--json\n--ctx-size\n8192\n--gpu-layers\n0\n" +
                  "gguf-parser 3\n" + c.opt + "\nr/x\n--raw\n");
  }
  // Without raw metadata the inspection still answers, and tools reads false.
  unsetenv("QV_FAKE_GGUF_RAW");
  EXPECT_EQ(json::parse(*m.Inspect(base::Context::Background(), R"({"ref":"x"})"))["tools"], false);
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("json"), "no json"));
  EXPECT_TRUE(m.Inspect(base::Context::Background(), R"({"ref":"x"})").error().message().starts_with(
      "parse gguf-parser output: "));
  // With a failing exit status the parser's own output, trimmed, becomes the error text.
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("json"), "  failed to fetch\n"));
  setenv("QV_FAKE_GGUF_EXIT", "1", 1);
  EXPECT_EQ(m.Inspect(base::Context::Background(), R"({"ref":"x"})").error().message(), "gguf-parser: failed to fetch");
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(m.Inspect(base::Context::Background(), R"({"ref":"x"})").error().message(),
            "gguf-parser not installed — enable Ollama on this machine first");
}

TEST(Models, PullTableKeepsABoundedNumberOfNames) {
  FakeOllama fake;  // every pull succeeds at once
  Models m({.server = fake.URL()});
  // Runs 257 pulls, one more than kMaxRecords. Waiting for each to finish makes the finishing
  // order the same as the name order, so m0 is the one to go and m1 the oldest kept.
  for (size_t i = 0; i <= kMaxRecords; ++i) {
    std::string name = "m" + std::to_string(i);
    ASSERT_TRUE(m.Pull(json{{"model", name}}.dump()));
    ASSERT_TRUE(base::testing::Eventually([&] { return status(m, name)["done"] == true; }));
  }
  EXPECT_EQ(m.PullStatus(R"({"model":"m0"})"), R"({"active":false})");
  EXPECT_EQ(status(m, "m1")["active"], true);
  EXPECT_EQ(status(m, "m256")["active"], true);
}

}  // namespace
}  // namespace quorvance::localmodel

namespace quorvance::localmodel {
namespace {

TEST_F(InspectTest, InstallAndRemovalRunTransientUnits) {
  std::string bin = dir_.Join("bin");
  ASSERT_EQ(symlink((std::string(QV_SOURCE_DIR) + "/tests/fakes/host/systemd-run").c_str(), (bin + "/systemd-run").c_str()),
            0);
  Models m({});
  // No model server installed: removal runs nothing.
  ASSERT_TRUE(m.Uninstall(base::Context::Background()));
  EXPECT_EQ(base::testing::detail::readSmall(dir_.Join("log")), "");
  // A test build pins no download digests: what is missing would be fetched
  // unchecked, so the install is refused at once, naming the settings, and
  // starts no unit.
  const std::string unpinned = "start Ollama install: this build pins no SHA-256 digest for ";
  const std::string server = "Ollama's install script (build setting QV_OLLAMA_INSTALL_SHA256)";
  const std::string parser = "gguf-parser (build setting QV_GGUF_PARSER_SHA256)";
  struct Case {
    bool parser_installed;
    std::string err;
  } refusals[] = {{true, unpinned + server}, {false, unpinned + server + " or " + parser}};
  const std::string parser_link = bin + "/gguf-parser";
  // The order of the cases matters: the second one unlinks the parser, which is linked again after
  // the loop.
  for (const auto& c : refusals) {
    if (!c.parser_installed) {
      ASSERT_EQ(unlink(parser_link.c_str()), 0);
    }
    auto st = m.Provision(base::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ(base::testing::detail::readSmall(dir_.Join("log")), "");
  }
  ASSERT_EQ(symlink((std::string(QV_SOURCE_DIR) + "/tests/fakes/gguf-parser").c_str(), parser_link.c_str()), 0);
  // With both in place the unit runs the script, which checks each download.
  ASSERT_EQ(symlink("/bin/true", (bin + "/ollama").c_str()), 0);
  ASSERT_TRUE(m.Provision(base::Context::Background()));
  std::string script = InstallScript();
  // systemd-run's fake logs the argument count and then each argument as length:text, so
  // "--collect" appears as 9:--collect. The length keeps a script of many lines unambiguous.
  EXPECT_EQ(base::testing::detail::readSmall(dir_.Join("log")),
            "systemd-run 4\n9:--collect\n7:/bin/sh\n2:-c\n" + std::to_string(script.size()) + ":" + script + "\n");
  EXPECT_NE(script.find("sha256sum -c"), std::string::npos);
  // Removes the install's entry, so the search below can match only what Uninstall ran.
  unlink(dir_.Join("log").c_str());
  ASSERT_TRUE(m.Uninstall(base::Context::Background()));
  EXPECT_NE(base::testing::detail::readSmall(dir_.Join("log")).find("rm -rf /usr/share/ollama /root/.ollama"),
            std::string::npos);
  setenv("QV_FAKE_FAIL", "systemd-run", 1);
  auto st = m.Provision(base::Context::Background());
  // Unset before the checks, so a failed one cannot leave it set for other tests.
  unsetenv("QV_FAKE_FAIL");
  EXPECT_TRUE(st.error().message().starts_with("start Ollama install: fake systemd-run: refusing --collect"));
  EXPECT_TRUE(st.error().message().ends_with(": exit status 1"));
}

}  // namespace
}  // namespace quorvance::localmodel
