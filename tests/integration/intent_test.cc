// The intent plane through the real binary: the tool server driven by the
// MCP SDK's own client inside a `quorvance run` session against a daemon,
// raw tool-server lines, the intent-call command, and what `run` hands to
// the claude and pi agents (fakes that record their arguments).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/jsonlib.h"

#include "base/fs.h"
#include "base/subprocess.h"
#include "runner.h"

namespace quorvance::it_intent {
namespace {

using namespace std::chrono_literals;
using testing::kBinary;

// Starts the built binary as a child process and compares exit codes, output and log text with
// fixed expectations. Three tests create an IntentDaemon, which must pass WaitHealthy before
// anything talks to it. Commands sent through its Run method share the daemon's state directory,
// while the tool server and intent-call are also started directly with only a broker URL. The last
// test needs no daemon and goes through the shared Runner. Message texts and byte counts are
// pinned, so changing a tool schema, the guidance or an error line means changing the numbers and
// strings here too.
const std::string kSource = QV_SOURCE_DIR;

// A daemon on the no-op enforcer, with a policy document of two trusted
// files (and the agents' programs given) and one quarantined file.
class IntentDaemon {
 public:
  // Everything the daemon reads is written before it is spawned. The constructor returns without
  // waiting for it, so a test must call WaitHealthy first.
  explicit IntentDaemon(const std::vector<std::string>& agents = {}) {
    port = testing::FreePort();
    for (const char* f : {"t1", "t2", "q1"}) (void)base::WriteFileAtomic(dir.Join(f), "x", 0644);
    (void)base::MakeDirs(dir.Join("state"), 0750);
    std::string trust = "trust:\n  - " + dir.Join("t1") + "\n  - " + dir.Join("t2") + "\n";
    // Agents are appended while the trust list is still open; added after the quarantine key they
    // would become quarantined paths. With no agents the document has two trusted entries, the
    // count the policy summary is checked against.
    for (const auto& a : agents) trust += "  - " + a + "\n";
    (void)base::WriteFileAtomic(dir.Join("state/config.yaml"), trust + "quarantine:\n  - " + dir.Join("q1") + "\n");
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"), "enforcer: noop\n" + testing::NoiseListenLine(), 0644);
    // State, home and serve config all point into the temporary directory, so daemons of different
    // tests share none of them. Standard error goes to the file that Log() reads.
    pid = testing::Spawn({kBinary, "serve", "--addr", addr(), "--sleepable", "off"},
                         {{"QUORVANCE_STATE_DIR", dir.Join("state")},
                          {"HOME", dir.Join("home")},
                          {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                         dir.Join("stderr"));
  }
  // The body runs before the members are destroyed, so the daemon is told to end while dir is
  // still alive.
  ~IntentDaemon() { testing::Terminate(pid); }
  // Polls until the health route answers 200, for at most 30 seconds. It returns false instead of
  // failing, so that the caller can print the daemon's log with the failure.
  bool WaitHealthy() {
    return testing::Eventually(
        [&] { return testing::Call(port, testing::Request("GET", "/v0/health")).status == 200; }, 30s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url() const { return "http://" + addr(); }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }

  // `quorvance run` of cmd with its wrapper log in the daemon's directory.
  base::RunResult Run(const std::vector<std::string>& cmd, std::map<std::string, std::string> env = {}) {
    // The "--" ends the options of `run` itself; later words such as --resume belong to the agent
    // and arrive there unchanged.
    std::vector<std::string> argv = {kBinary, "run", "--broker-addr", addr(), "--log", dir.Join("run.log"), "--"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    // The map was taken by value, so this leaves the caller's copy alone. It replaces any state
    // directory the caller had set, keeping `run` and the daemon on the same one.
    env["QUORVANCE_STATE_DIR"] = dir.Join("state");
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .extra_env = env, .timeout = 300s});
    EXPECT_TRUE(r.has_value());
    // ASSERT macros need a void function, so a failed start is recorded by the EXPECT above and a
    // default result is returned.
    return r.value_or(base::RunResult{});
  }
  std::string RunLog() const { return base::ReadFile(dir.Join("run.log")).value_or(""); }

  // Declared first and therefore destroyed last. Public because tests place their own files in it.
  base::TempDir dir;
  int port = 0;
  pid_t pid = -1;
};

// The peer script prints one JSON object with an entry for each step it took. The test checks
// those entries first, then the daemon's log and the wrapper's log for the traces the session must
// leave.
TEST(IntentPlane, SDKClientUnderRun) {
  IntentDaemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  const std::string approval =
      R"({"summary":"edit the build","action":"write","plan":"1. edit","scopes":[{"resource":"/tmp/a","why":"edit"}]})";
  auto r = d.Run({"node", kSource + "/tests/peers/intent_mcp_client.mjs", kBinary, d.url(), approval});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << d.RunLog();
  // With exceptions turned off, bad output gives a discarded value, and the next assertion can
  // show the text instead of the test ending in a throw.
  auto got = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << r.out;
  EXPECT_EQ(got["server"]["name"], "quorvance-intent");
  ASSERT_EQ(got["tools"].size(), 3u);
  // Tool names in the order the server lists them, each with the byte length of its schema. An
  // edit that changes a schema's length has to update the number.
  const std::pair<const char*, int> kTools[] = {{"declare_intent", 460}, {"request_approval", 543}, {"query_policy", 33}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got["tools"][i]["name"], kTools[i].first);
    EXPECT_EQ(got["tools"][i]["schemaBytes"], kTools[i].second);
  }
  EXPECT_EQ(got["declare"]["text"], "recorded intent intent-1 (write on [/tmp/a]), valid 30s");
  EXPECT_EQ(got["declare"]["isError"], false);
  // The tool result carries its JSON as a string inside the outer JSON, so it needs a second
  // parse.
  auto policy = nlohmann::json::parse(got["policy"]["text"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(policy.is_object()) << got["policy"];
  // The counts follow from the daemon's document: t1 and t2 are trusted, q1 is quarantined. Only
  // the start is compared, so the summary may go on after it.
  EXPECT_TRUE(policy["summary"].get<std::string>().starts_with(
      "2 trusted paths run silently; 1 quarantined paths are denied at the kernel (don't attempt them); 0 already "
      "approved this session."))
      << policy;
  EXPECT_EQ(policy["network_default"], "prompt");
  EXPECT_FALSE(policy.contains("rules"));
  // The only approver of this build is the terminal confirmer, which proves
  // no factor; an agent's plan needs at least the "medium" tier, so the
  // broker answers 500 ("no approver reachable ...") without a prompt.
  EXPECT_EQ(got["approval"]["text"], "broker /v0/intent/approval: 500 Internal Server Error") << got["approval"];
  EXPECT_EQ(got["approval"]["isError"], true);
  EXPECT_EQ(got["unknown"]["text"], "unknown tool: nope");
  // Shows that the declaration reached the daemon and was not merely acknowledged by the tool
  // server.
  EXPECT_NE(d.Log().find("intent declared"), std::string::npos) << d.Log();
  EXPECT_NE(d.RunLog().find("no auto-registration for \"node\""), std::string::npos) << d.RunLog();
}

// Nothing here is started through Run, and the intent routes answer 404, while the same tools
// reach them under `run` in the test above.
TEST(IntentPlane, RawToolServerLinesAndIntentCall) {
  IntentDaemon d;
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  auto raw = base::RunProcess(base::RunOptions{
      .argv = {kBinary, "intent-mcp", "--broker", d.url()},
      .stdin_data = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
                    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                    "garbage\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"no<such\"}\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":7.0,\"method\":\"ping\"}\n"
                    "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":\"v\"},\"method\":\"tools/call\",\"params\":{\"name\":"
                    "\"query_policy\"}}\n",
      .timeout = 60s});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->exit_code, 0) << raw->err;
  EXPECT_EQ(raw->out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"capabilities\":{\"tools\":{}},\"protocolVersion\":\"2025-06-18\","
            "\"serverInfo\":{\"name\":\"quorvance-intent\",\"version\":\"0.1.0\"}}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: no\\u003csuch\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":7.0,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":{\"k\":\"v\"},\"result\":{\"content\":[{\"text\":\"broker /v0/intent/policy: 404 "
            "Not Found\",\"type\":\"text\"}],\"isError\":true}}\n");

  // One line of 4194305 bytes, one more than 4 MiB. Unlike the garbage line, which is skipped,
  // this ends the server with exit code 1.
  std::string huge((4 << 20) + 1, 'x');
  auto over = base::RunProcess(base::RunOptions{.argv = {kBinary, "intent-mcp", "--broker", d.url()},
                                                .stdin_data = huge + "\n",
                                                .timeout = 60s});
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->exit_code, 1);
  EXPECT_TRUE(over->err.starts_with("quorvance intent-mcp: ")) << over->err;

  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    int exit;
    std::string out, err;
  };
  // Exit code 1 is a failed call and 2 a usage error. The "{nope" row gives no JSON argument, so
  // the text is taken from standard input. Bad JSON and an unknown tool are reported without any
  // broker status in the message.
  const Case kCases[] = {
      {{"query_policy"}, "", 1, "", "quorvance intent-call: query_policy: broker /v0/intent/policy: 404 Not Found\n"},
      {{"declare_intent", R"({"action":"write"})"}, "", 1, "",
       "quorvance intent-call: declare_intent: broker /v0/intent: 404 Not Found\n"},
      {{"declare_intent"}, "{nope", 1, "", "quorvance intent-call: declare_intent: bad json: invalid JSON\n"},
      {{"request_approval", "[]"}, "", 1, "",
       "quorvance intent-call: request_approval: bad json: expected a JSON object, got array\n"},
      {{"rm -rf"}, "", 1, "", "quorvance intent-call: unknown tool \"rm -rf\"\n"},
      {{}, "", 2, "",
       "usage: quorvance intent-call [--broker URL] <query_policy|declare_intent|request_approval|system-prompt> "
       "[json]\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {kBinary, "intent-call", "--broker", d.url()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = base::RunProcess(base::RunOptions{.argv = argv, .stdin_data = c.stdin_data, .timeout = 60s});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, c.exit) << r->err;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
  // The guidance needs no daemon.
  auto sp = base::RunProcess(
      base::RunOptions{.argv = {kBinary, "intent-call", "--broker", "http://127.0.0.1:1", "system-prompt"}});
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->exit_code, 0);
  // Also the length of the prompt handed to claude in the next test, so both numbers change
  // together.
  EXPECT_EQ(sp->out.size(), 3374u);
}

// The arguments a fake agent recorded.
std::vector<std::string> recordedArgs(const std::string& file) {
  // Each record is a length, a space, that many bytes and one separator byte, so arguments holding
  // spaces survive. "8 --resume\n3 a b\n" gives "--resume" and "a b": the first record has its
  // space at 1 and moves i to 1 + 1 + 8 + 1 = 11. An absent file gives an empty list, which the
  // callers' size checks catch.
  std::string s = base::ReadFile(file).value_or("");
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t sp = s.find(' ', i);
    if (sp == std::string::npos) break;
    size_t n = std::stoul(s.substr(i, sp - i));
    out.push_back(s.substr(sp + 1, n));
    i = sp + 1 + n + 1;
  }
  return out;
}

TEST(IntentPlane, RunHandsTheToolsToClaudeAndPi) {
  // The agent's own program is judged like any exec: the fakes are trusted.
  IntentDaemon d({kSource + "/tests/fakes/claude", kSource + "/tests/fakes/pi"});
  ASSERT_TRUE(d.WaitHealthy()) << d.Log();
  const std::string argv_file = d.dir.Join("argv");
  // The fakes' directory comes first, so the bare names claude and pi resolve to the fakes.
  const std::map<std::string, std::string> env = {{"PATH", kSource + "/tests/fakes:/usr/bin:/bin"},
                                                  {"QV_FAKE_ARGV_FILE", argv_file}};
  // The registered command is compared with the resolved path, because kBinary itself may be
  // relative or a link.
  const std::string self = std::filesystem::canonical(kBinary).string();
  const std::string guidance =
      base::RunProcess(base::RunOptions{.argv = {kBinary, "intent-call", "system-prompt"}})->out;

  auto r = d.Run({"claude", "--resume", "a b"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err << d.RunLog();
  auto args = recordedArgs(argv_file);
  // Four arguments added by `run`, followed by the caller's two in their order; "a b" must stay a
  // single argument.
  ASSERT_EQ(args.size(), 6u) << base::ReadFile(argv_file).value_or("");
  EXPECT_EQ(args[0], "--mcp-config");
  // Compared as text, so key order counts: "args" stands before "command".
  EXPECT_EQ(args[1], R"({"mcpServers":{"quorvance-intent":{"args":["intent-mcp","--broker","http://)" + d.addr() +
                         R"("],"command":")" + self + R"("}}})");
  EXPECT_EQ(args[2], "--append-system-prompt");
  EXPECT_EQ(args[3], guidance);
  EXPECT_EQ(args[3].size(), 3374u);
  EXPECT_EQ(args[4], "--resume");
  EXPECT_EQ(args[5], "a b");
  EXPECT_NE(d.RunLog().find("==> intent plane: registered quorvance-intent MCP with claude"), std::string::npos);

  r = d.Run({"pi", "--model", "x"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err << d.RunLog();
  args = recordedArgs(argv_file);
  // The record file is the one claude's run used. Four entries also show that the old record was
  // replaced, since appending would give ten.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-e");
  EXPECT_TRUE(args[1].ends_with(".ts")) << args[1];
  // The extension file is still there after `run` has exited, so the test can measure it and then
  // removes it itself.
  EXPECT_EQ(base::ReadFile(args[1]).value_or("").size(), 7714u);
  EXPECT_EQ(args[2], "--model");
  EXPECT_EQ(args[3], "x");
  std::filesystem::remove(args[1]);
  EXPECT_NE(d.RunLog().find("==> intent plane: loaded quorvance-intent pi extension"), std::string::npos);

  // Started by full path, but the log names the program only by its last part, "true".
  r = d.Run({"/bin/true"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(d.RunLog().find("==> intent plane: no auto-registration for \"true\" — run `quorvance intent-mcp "
                            "--print-config` to add it manually"),
            std::string::npos)
      << d.RunLog();
}

// The memory service is not part of this build: the commands the pi
// extension runs answer in their "memory not enabled" form.
TEST(IntentPlane, MemoryCommandsWithoutMemory) {
  testing::Runner run;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out, err_prefix;
  };
  // The two reading commands succeed with an empty answer, so a caller can carry on without
  // memory. Saving fails with code 1, because a success would suggest that the fact was kept. The
  // bytes \xe2\x80\x94 are a dash in UTF-8.
  const Case kCases[] = {
      {{"memory", "status"}, 0, "off\n", ""},
      {{"memory", "recall", "--json", "--k", "5", "what did we decide"}, 0, "[]\n", ""},
      {{"memory", "save", "--kind", "fact", "the build uses ninja"},
       1,
       "",
       "quorvance memory save: memory is not enabled for this run (no pool configured) \xe2\x80\x94 nothing saved"},
      {{"memory"}, 2, "", "usage: quorvance memory "},
  };
  for (const auto& c : kCases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    // An empty prefix matches any text, so standard error is not checked for the first two rows.
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
}

}  // namespace
}  // namespace quorvance::it_intent
