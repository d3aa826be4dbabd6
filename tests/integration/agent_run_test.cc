// Detached coding-agent runs and the agent's installation through the real
// binary: "Agent.Run" from a paired console starts `run` on the fake agent
// under the recording systemd-run, which loads the unit's credentials and
// runs it detached as systemd would; "Agent.Provision" records who enabled
// the agent. The daemon has /run and /root of its own (a mount namespace)
// and its broker on an address other than the one `run` uses by default,
// which the daemon passes on (a network namespace).

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include "base/jsonlib.h"
#include <string>

#include "base/fs.h"
#include "base/strings.h"
#include "localmodel/testing.h"
#include "org_daemon.h"

namespace quorvance::it_agent_run {
namespace {

using nlohmann::json;
using testing::Console;
using testing::OrgDaemon;
using transport::mux::Op;

// Each recorded call of the host fakes: its name, then its arguments.
std::vector<std::vector<std::string>> recordedCalls(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  size_t at = 0;
  while (at < log.size()) {
    size_t nl = log.find('\n', at);
    std::string head = log.substr(at, nl - at);
    at = nl + 1;
    size_t sp = head.rfind(' ');
    std::vector<std::string> call = {head.substr(0, sp)};
    int n = std::stoi(head.substr(sp + 1));
    for (int i = 0; i < n; ++i) {
      size_t colon = log.find(':', at);
      size_t len = std::stoul(log.substr(at, colon - at));
      call.push_back(log.substr(colon + 1, len));
      at = colon + 1 + len + 1;
    }
    out.push_back(std::move(call));
  }
  return out;
}

TEST(AgentRun, DetachedRunAndProvisionThroughTheBinary) {
  if (geteuid() != 0) GTEST_SKIP() << "needs namespaces";
  ASSERT_TRUE(testing::OwnLoopbackNetwork());
  base::TempDir t;
  const std::string bin = t.Join("bin");
  ASSERT_TRUE(base::MakeDirs(bin, 0755));
  const std::string src = QV_SOURCE_DIR;
  ASSERT_EQ(::symlink((src + "/tests/fakes/host/recorder").c_str(), (bin + "/systemd-run").c_str()), 0);
  ASSERT_EQ(::symlink((src + "/tests/fakes/pi").c_str(), (bin + "/pi").c_str()), 0);
  ASSERT_EQ(::symlink(testing::kBinary.c_str(), (bin + "/quorvance").c_str()), 0);
  const std::map<std::string, std::string> env = {
      {"PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin"},
      {"QV_FAKE_LOG", t.Join("calls")},
      {"QV_FAKE_RUN_NOW", "1"},
      {"QV_FAKE_RUN_DETACHED", "1"},
      {"QV_FAKE_RUN_OUT", t.Join("unit.out")},
      {"QV_FAKE_ARGV_FILE", t.Join("pi.argv")},
      {"QV_FAKE_ENV_FILE", t.Join("pi.env")},
      {"QV_FAKE_DONE_FILE", t.Join("pi.done")},
      {"QV_FAKE_MODELS_FILE", t.Join("pi.models")},
      {"QV_FAKE_CALL_FILE", t.Join("pi.call")},
      {"QV_FAKE_PROMPT_FILE", t.Join("pi.prompt")},
      {"QV_FAKE_HOLD_FILE", t.Join("pi.go")},
  };
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);

  Console admin;
  int broker_port = testing::FreePort();
  if (broker_port == 7421) broker_port = testing::FreePort();
  ASSERT_NE(broker_port, 7421);
  const std::string broker = "127.0.0.1:" + std::to_string(broker_port);
  // A prompt an earlier daemon's run left behind; the daemon clears it at
  // its start, and nothing else in that folder.
  OrgDaemon d({.prepare = [&](const std::string& s) {
                 testing::Pin(s, admin, "admin");
                 // `run` judges the agent's own program like any exec.
                 ASSERT_TRUE(base::WriteFileAtomic(s + "/config.yaml", "trust:\n  - " + src + "/tests/fakes/pi\n"));
                 ASSERT_TRUE(base::MakeDirs(s + "/prompts", 0700));
                 for (const char* f : {"/prompts/left.md", "/prompts/notes.txt"}) {
                   ASSERT_TRUE(base::WriteFileAtomic(s + f, "old", 0600));
                   const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
                   ASSERT_EQ(::utimensat(AT_FDCWD, (s + f).c_str(), hour_ago, 0), 0);
                 }
               },
               .broker_port = broker_port,
               .before_exec = [] {
                 if (::unshare(CLONE_NEWNS) != 0) ::_exit(124);
                 if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(124);
                 for (const char* dir : {"/run", "/root"}) {
                   if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) ::_exit(124);
                 }
                 // A host without Node.js, as the agent's installation finds one.
                 if (::access("/usr/bin/node", F_OK) == 0 &&
                     ::mount("/dev/null", "/usr/bin/node", nullptr, MS_BIND, nullptr) != 0) {
                   ::_exit(124);
                 }
               }});
  ASSERT_TRUE(admin.Dial(d.Addr(), d.key)) << d.Log();
  auto mutate = [&](const std::string& method, const json& params) {
    return testing::Ask(admin, Op::kAdminMutate, json{{"method", method}, {"params", params}}.dump());
  };
  const std::string inside = "/proc/" + std::to_string(d.pid) + "/root";

  const std::string prompts = d.state + "/prompts";
  EXPECT_FALSE(base::FileExists(prompts + "/left.md"));
  EXPECT_TRUE(base::FileExists(prompts + "/notes.txt"));

  // The first prompt (which may hold a password) reaches the agent as a
  // file of root's alone, on no process's command line, and the unit
  // removes it when it stops.
  const std::string secret = "sk-gem-e2e-7f3a";
  const std::string prompt = "it's done: pr0mpt-w1th-a-passw0rd";
  auto reply = mutate("Agent.Run", {{"provider", "gemini"}, {"api_key", secret}, {"prompt", prompt}});
  ASSERT_EQ(reply.value("error", ""), "") << reply << d.Log();
  // Once the call has answered, the key's file is gone.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(inside + "/run/quorvance", ec)) << ec.message();
  auto calls = recordedCalls(base::ReadFile(t.Join("calls")).value_or(""));
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 19u);
  EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 4),
            (std::vector<std::string>{"systemd-run", "--collect", "--setenv=HOME=/root", "-p"}));
  EXPECT_TRUE(calls[0][4].starts_with("LoadCredential=GEMINI_API_KEY:/run/quorvance/")) << calls[0][4];
  const std::string file = calls[0][18].substr(1);
  ASSERT_TRUE(file.starts_with(prompts + "/") && file.ends_with(".md")) << file;
  EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 5, calls[0].end()),
            (std::vector<std::string>{"--setenv=QUORVANCE_BROKER=http://" + broker, "-p",
                                      "ExecStopPost=/bin/rm -f -- " + file, bin + "/quorvance", "run", "--broker-addr",
                                      broker, "--label", "pi", "pi", "--provider", "google", "-p", "@" + file}));
  for (const auto& a : calls[0]) {
    EXPECT_EQ(a.find(secret), std::string::npos) << a;
    EXPECT_EQ(a.find("pr0mpt-w1th"), std::string::npos) << a;
    EXPECT_FALSE(a.starts_with("--setenv=GEMINI")) << a;
  }
  // While the agent runs (under `run`, in the unit), no command line on the
  // host holds the prompt, and only root reads its file.
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(t.Join("pi.argv")); }, std::chrono::seconds(120)))
      << base::ReadFile(t.Join("unit.out")).value_or("") << d.Log();
  EXPECT_EQ(testing::CmdlinesHolding("pr0mpt-w1th"), std::vector<std::string>{});
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0777) == 0600) << std::oct << st.st_mode;
  ASSERT_EQ(::lstat(prompts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(base::WriteFileAtomic(t.Join("pi.go"), "", 0600));

  // The agent ran detached under `run`, registered with this daemon's
  // broker, with the key from the unit's credentials and nowhere else.
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(t.Join("pi.done")); }, std::chrono::seconds(120)))
      << base::ReadFile(t.Join("unit.out")).value_or("") << d.Log();
  EXPECT_EQ(base::ReadFile(t.Join("pi.prompt")).value_or(""), prompt);
  EXPECT_TRUE(testing::Eventually([&] { return !base::FileExists(file); })) << "the stopped unit removed the prompt";
  std::string pi_env = base::ReadFile(t.Join("pi.env")).value_or("");
  EXPECT_NE(pi_env.find(std::string("GEMINI_API_KEY=") + secret + '\0'), std::string::npos);
  EXPECT_NE(pi_env.find(std::string("\0HOME=/root\0", 12)), std::string::npos);
  EXPECT_NE(pi_env.find(std::string(1, '\0') + "QUORVANCE_BROKER=http://" + broker + '\0'), std::string::npos);
  // (`run` puts the intent tools' extension in front.)
  EXPECT_EQ(base::ReadFile(t.Join("pi.call")).value_or(""), "no base URL\n");
  std::string pi_argv = base::ReadFile(t.Join("pi.argv")).value_or("");
  const std::string at_file = std::to_string(file.size() + 1) + " @" + file + "\n";
  EXPECT_TRUE(pi_argv.ends_with("10 --provider\n6 google\n2 -p\n" + at_file)) << pi_argv;

  // Its session is listed, with the figures of the agent's session file.
  auto list = [&] {
    return testing::Ask(admin, Op::kAdminGet, R"({"method":"Sessions.List"})")["data"]["sessions"];
  };
  json row;
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& s : list()) {
      if (s.value("label", "") == "pi") row = s;
    }
    return row.is_object();
  }));
  const std::string id = row.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(row.contains("model"));
  std::string sessions = d.dir.Join("home/.pi/agent/sessions/--work--");
  ASSERT_TRUE(base::MakeDirs(sessions, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      sessions + "/2026-12-16_" + id + ".jsonl",
      "{\"type\":\"model_change\",\"modelId\":\"gemini-2.5-pro\"}\n"
      "{\"type\":\"message\",\"message\":{\"usage\":{\"totalTokens\":1200,\"cost\":{\"total\":0.5}}}}\n"));
  json with_stats;
  for (const auto& s : list()) {
    if (s.value("id", "") == id) with_stats = s;
  }
  ASSERT_TRUE(with_stats.is_object());
  EXPECT_EQ(with_stats.value("model", ""), "gemini-2.5-pro");
  EXPECT_EQ(with_stats.value("context_tokens", 0), 1200);
  EXPECT_EQ(with_stats.value("cost", 0.0), 0.5);

  // Against the local model server: the shared entry of the agent's model
  // file names it, and the agent reaches it there.
  localmodel::testing::FakeOllama server(
      json{{"routes", {{"GET /v1/models", {{"status", 200}, {"body", R"({"data":[{"id":"m:1"}]})"}}}}}}, 11434);
  ASSERT_EQ(::unlink(t.Join("pi.done").c_str()), 0);
  reply = mutate("Agent.Run", {{"provider", "ollama"}, {"model", "m:1"}});
  ASSERT_EQ(reply.value("error", ""), "") << reply;
  ASSERT_TRUE(testing::Eventually([&] { return base::FileExists(t.Join("pi.done")); }, std::chrono::seconds(120)))
      << base::ReadFile(t.Join("unit.out")).value_or("");
  pi_argv = base::ReadFile(t.Join("pi.argv")).value_or("");
  EXPECT_TRUE(pi_argv.ends_with("10 --provider\n6 ollama\n7 --model\n3 m:1\n")) << pi_argv;
  auto models = json::parse(base::ReadFile(t.Join("pi.models")).value_or(""), nullptr, false);
  EXPECT_EQ(models["providers"]["ollama"]["baseUrl"], "http://127.0.0.1:11434/v1") << models;
  EXPECT_EQ(models["providers"]["ollama"]["models"], json::parse(R"([{"id":"m:1"}])")) << models;
  EXPECT_EQ(base::ReadFile(t.Join("pi.call")).value_or(""), R"({"data":[{"id":"m:1"}]})");

  // Without a key the console's own is asked for one from the organisation
  // (which has no vault here); the call starts nothing.
  reply = mutate("Agent.Run", {{"provider", "gemini"}, {"api_key", " "}});
  EXPECT_TRUE(reply.value("error", "").starts_with("broker provider key: ")) << reply;

  // The agent is on the path: provisioning starts nothing, and the record
  // of who enabled it is written once.
  auto provisioned = mutate("Agent.Provision", {{"kind", "pi"}});
  ASSERT_TRUE(provisioned.is_object() && !provisioned.contains("error")) << provisioned;
  EXPECT_TRUE(testing::Eventually([&] { return d.CountAudit("agent.enabled", "pi") >= 1; })) << d.Log();
  EXPECT_EQ(d.CountAudit("agent.enabled", "pi"), 1u);
  EXPECT_EQ(recordedCalls(base::ReadFile(t.Join("calls")).value_or("")).size(), 2u);
  // A refused provisioning records nothing.
  EXPECT_EQ(mutate("Agent.Provision", {{"kind", "llamacpp"}}).value("error", ""), "unsupported agent kind: llamacpp");
  EXPECT_EQ(d.CountAudit("agent.enabled", "pi"), 1u);

  // Installs whose downloads this build pins no digest for are refused at
  // once, naming the build settings: no unit starts, nothing is recorded.
  ASSERT_EQ(::unlink((bin + "/pi").c_str()), 0);
  const std::string duzo_err =
      "start duzo install: this build pins no location and SHA-256 digest for the duzo tool's install script "
      "(build settings QV_DUZO_INSTALL_URL and QV_DUZO_INSTALL_SHA256)";
  struct Refusal {
    std::string method, kind, error;
  } refusals[] = {
      {"Agent.Provision", "pi",
       "start pi install: this build pins no SHA-256 digest for the Node.js setup script for Debian packages "
       "(build setting QV_NODE_DEB_SETUP_SHA256)"},
      {"Agent.Provision", "ollama",
       "start Ollama install: this build pins no SHA-256 digest for Ollama's install script (build setting "
       "QV_OLLAMA_INSTALL_SHA256) or gguf-parser (build setting QV_GGUF_PARSER_SHA256)"},
      {"Agent.Provision", "duzo", duzo_err},
      {"Duzo.Provision", "duzo", duzo_err},
  };
  const std::string calls_before = base::ReadFile(t.Join("calls")).value_or("");
  for (const auto& r : refusals) {
    EXPECT_EQ(mutate(r.method, {{"kind", r.kind}}).value("error", ""), r.error) << r.method << " " << r.kind;
  }
  EXPECT_EQ(base::ReadFile(t.Join("calls")).value_or(""), calls_before);
  EXPECT_EQ(d.CountAudit("agent.enabled", "pi"), 1u);
  for (const char* kind : {"ollama", "duzo"}) EXPECT_EQ(d.CountAudit("agent.enabled", kind), 0u) << kind;
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());
}

}  // namespace
}  // namespace quorvance::it_agent_run
