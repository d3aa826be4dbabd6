/*
 * Checks the agent runner from the outside, by what it hands to other programs rather than by its
 * internal state. A fake host replaces the search path, so a launch or installation reaches a
 * recording systemd-run whose log is parsed back and compared argument by argument. A second file
 * collects what the started unit could read, which shows that keys and prompts arrive although no
 * argument holds them. The environment, the key broker hooks and the mounts belong to the whole
 * process, so each test sets up the fake host before its runner and puts the environment and hooks
 * back at the end.
 */
#include "agentrun/runner.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "admin/core/core.h"
#include "admin/core/requester.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/mount_testing.h"
#include "base/testing.h"
#include "crypto/crypto.h"
#include "crypto/selfsigned.h"
#include "keybroker/hooks.h"
#include "localmodel/model_file.h"
#include "localmodel/testing.h"
#include "org/saml/https.h"

namespace quorvance::agentrun {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The admin methods reach the model operations through the runner.
TEST(Runner, AdminMethodsReachTheModelServer) {
  // The fake server is declared first and so destroyed last, after the runner and the service that
  // may still talk to it.
  localmodel::testing::FakeOllama fake(json{{"tags", {{"status", 200}, {"body", {{"models", {{{"name", "a"}}}}}}}}});
  auto runner = std::make_shared<Runner>(Options{.models = {.server = fake.URL()}});
  admin::core::Service svc;
  svc.agent_runner = runner;
  // The lambda holds its own shared pointer, so the runner lives as long as the service can call
  // it.
  svc.ollama_models = [runner](const base::Context& ctx) { return runner->ListLocalModels(ctx); };
  auto ctx = base::Context::Background();
  EXPECT_EQ(json::parse(svc.DispatchGet(ctx, R"({"method":"Ollama.ListModels"})"))["data"], json::parse(R"({"models":["a"]})"));
  EXPECT_EQ(json::parse(svc.DispatchGet(ctx, R"({"method":"Ollama.PullStatus","params":{"model":"x"}})"))["data"],
            json::parse(R"({"active":false})"));
  // Parameters that are not JSON give an ordinary "not installed" answer, not an error. This test
  // keeps the real search path, so it expects a machine without these tools.
  struct Case {
    const char* params;
    std::string want;
  } installed[] = {{"{", R"({"installed":false})"}, {R"({"kind":"duzo"})", R"({"installed":false})"}};
  for (const auto& c : installed) {
    auto r = runner->AgentInstalled(ctx, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  // An unknown kind is an error here, unlike the broken parameters above. An answer of false would
  // look like a tool that could still be installed.
  EXPECT_EQ(runner->AgentInstalled(ctx, R"({"kind":"vim"})").error().message(), "unsupported agent kind: vim");
  EXPECT_EQ(runner->ProvisionAgent(ctx, R"({"kind":"llamacpp"})").error().message(), "unsupported agent kind: llamacpp");
}

// Tests that touch /run/quorvance and /root run in a copy of this program in
// a mount namespace of its own with empty file systems over both. True
// inside; outside, runs the copy, checks it passed and returns false.
bool insideRunnerMounts() {
  if (!base::testing::RerunInOwnMounts("QV_AGENTRUN_INSIDE")) return false;
  // Static, so the mounts happen once in a process. A second round would stack new empty file
  // systems over whatever an earlier test had left there.
  static bool mounted = [] {
    for (const char* d : {"/run", "/root"}) {
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    return true;
  }();
  // A failed mount is remembered too: each later call fails its test again and returns false, so
  // no test goes on to write to the real /run or /root.
  EXPECT_TRUE(mounted);
  return mounted;
}

// A search path of the recording systemd-run, package managers and npm,
// links to the real tools the scripts use, and a stand-in "quorvance" that
// writes what a unit's credentials held.
class FakeHost {
 public:
  FakeHost() {
    EXPECT_TRUE(base::MakeDirs(bin(), 0755));
    std::string rec = std::string(QV_SOURCE_DIR) + "/tests/fakes/host/recorder";
    // One recorder serves under four names, and its log tells the calls apart by the name used.
    // Both apt-get and dnf exist here, so the scripts have to choose between them.
    for (const char* n : {"systemd-run", "apt-get", "dnf", "npm"}) link(rec, n);
    // These lookups need the real search path, so they must come before PATH is replaced below.
    for (const char* n :
         {"sh", "bash", "curl", "sha256sum", "mktemp", "rm", "cat", "cp", "chmod", "setsid", "ls", "env", "stat"}) {
      link(base::LookPath(n), n);
    }
    // Also the files given with "@" (the prompt), with their modes.
    EXPECT_TRUE(base::WriteFileAtomic(bin() + "/quorvance",
                                      "#!/bin/sh\nif [ -n \"$CREDENTIALS_DIRECTORY\" ]; then\n"
                                      "for f in \"$CREDENTIALS_DIRECTORY\"/*; do [ -f \"$f\" ] && "
                                      "printf '%s=%s\\n' \"${f##*/}\" \"$(cat \"$f\")\" >>\"$QV_TEST_CREDS\"; done\n"
                                      "fi\n"
                                      "for a in \"$@\"; do case \"$a\" in @*) printf 'prompt(%s)=%s\\n' "
                                      "\"$(stat -c %a \"${a#@}\")\" \"$(cat \"${a#@}\")\" >>\"$QV_TEST_CREDS\";; "
                                      "esac; done\n"
                                      "exit 0\n",
                                      0755));
    // Kept for the destructor. PATH is replaced, not extended, so a tool without a link in bin()
    // cannot be found: pi and duzo count as not installed until a test links them.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("QV_FAKE_LOG", dir.Join("log").c_str(), 1);
    ::setenv("QV_TEST_CREDS", dir.Join("creds").c_str(), 1);
  }
  // Restores the process for the next test, including variables that the tests set themselves. A
  // test that leaves early through a failed ASSERT is therefore cleaned up as well.
  ~FakeHost() {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : {"QV_FAKE_LOG", "QV_TEST_CREDS", "QV_FAKE_RUN_NOW", "QV_FAKE_FAIL", "CURL_CA_BUNDLE"}) {
      ::unsetenv(v);
    }
  }
  std::string bin() const { return dir.Join("bin"); }
  // Each name can be linked once per host: symlink does not replace an existing entry, and the
  // check then reports the name.
  void link(const std::string& target, const std::string& name) {
    EXPECT_EQ(::symlink(target.c_str(), (bin() + "/" + name).c_str()), 0) << name;
  }
  // Each recorded call as the program's name followed by its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    // Each record is a line with the name and the argument count, then every argument as its
    // length, a colon and its bytes. For example "npm 2\n1:i\n2:-g\n" becomes {"npm", "i", "-g"}.
    // The lengths let an argument hold newlines, as the installation scripts do.
    std::vector<std::vector<std::string>> out;
    std::string log = base::ReadFile(dir.Join("log")).value_or("");
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      std::string head = log.substr(at, nl - at);
      at = nl + 1;
      // The count follows the last space: in "npm 2" sp is 3, the name is the first three
      // characters and n is 2.
      size_t sp = head.rfind(' ');
      std::vector<std::string> call = {head.substr(0, sp)};
      int n = std::stoi(head.substr(sp + 1));
      for (int i = 0; i < n; ++i) {
        size_t colon = log.find(':', at);
        size_t len = std::stoul(log.substr(at, colon - at));
        call.push_back(log.substr(colon + 1, len));
        // Steps over the colon, the argument and the one byte that ends it. Without the last 1 the
        // next length would start on that byte.
        at = colon + 1 + len + 1;
      }
      out.push_back(std::move(call));
    }
    return out;
  }
  // A missing file reads as empty, so "" means that nothing was written since the last Reset.
  std::string Creds() const { return base::ReadFile(dir.Join("creds")).value_or(""); }
  // Both files are appended to over several calls, so a loop must call this before each case.
  // Files that do not exist yet are no error.
  void Reset() const {
    ::unlink(dir.Join("log").c_str());
    ::unlink(dir.Join("creds").c_str());
  }

  base::TempDir dir;

 private:
  std::string old_path_;
};

// With the error code a missing directory gives an empty list instead of an exception, so a run
// that never needed credentials passes the same check as one that removed them.
std::vector<std::string> credentialFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kCredentialDir, ec)) out.push_back(e.path().string());
  return out;
}

// Where the tests' runners write prompts (a tmpfs of the test's own).
constexpr const char* kPrompts = "/run/qv-prompts";

// The systemd-run arguments with the varying names of each credential file
// and of the prompt file cut to their directories.
std::vector<std::string> normalised(std::vector<std::string> args) {
  // Cuts after the last slash: "LoadCredential=GEMINI_API_KEY:/run/quorvance/ab12" ends up as
  // "LoadCredential=GEMINI_API_KEY:/run/quorvance/". The credential's name and the directory are
  // still compared, and other arguments stay whole.
  for (auto& a : args) {
    if (a.starts_with("LoadCredential=") || a.starts_with("ExecStopPost=") || a.starts_with("@")) {
      a = a.substr(0, a.rfind('/') + 1);
    }
  }
  return args;
}

// As with the credentials, a folder that was never created counts as empty.
std::vector<std::string> promptFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kPrompts, ec)) out.push_back(e.path().string());
  return out;
}

// The prompt file a launch named: the agent's "@<path>" and the unit's
// removal of that same path when it stops, or "" when it named none.
std::string promptFileOf(const std::vector<std::string>& args) {
  std::string at, removal;
  for (const auto& a : args) {
    if (a.starts_with("@")) at = a.substr(1);
    if (a.starts_with("ExecStopPost=")) removal = a;
  }
  // Compares the whole removal command, so the unit must delete exactly the file the agent was
  // given. Without a prompt there must be no removal either.
  EXPECT_EQ(removal, at.empty() ? "" : "ExecStopPost=/bin/rm -f -- " + at);
  return at;
}

// Detached runs: the Part's arguments, keys only as unit credentials from
// files that are gone once systemd-run returns.
TEST(RunAgent, ArgumentsAndCredentials) {
  if (!insideRunnerMounts()) return;
  FakeHost host;
  ::setenv("QV_FAKE_RUN_NOW", "1", 1);
  int floors = 0;
  // Made after the fake host, since the runner fixes the path of the quorvance program when it is
  // constructed, as the check below shows.
  Runner runner(Options{.ensure_floor = [&] { ++floors; }, .prompt_dir = kPrompts});
  const std::string q = runner.quorvance_bin();
  ASSERT_EQ(q, host.bin() + "/quorvance");
  const std::string cred = "LoadCredential=";
  // "gemini" and "google" both become the agent's provider "google" with the key in
  // GEMINI_API_KEY. The local server gets no credential even when a key is sent, and its model
  // name is trimmed. A prompt of spaces alone counts as none, so it adds neither a file nor "-p".
  struct Case {
    const char* why;
    json params;
    std::vector<std::string> args;  // of systemd-run, normalised
    std::string creds;              // what the unit's credentials held
  } cases[] = {
      // The prompt reaches the agent as a file of root's alone, which the
      // unit removes when it stops.
      {"gemini with a prompt",
       {{"provider", "gemini"}, {"api_key", "sk-gem-1"}, {"prompt", "it's \"$HOME\" -x"}},
       {"--collect", "--setenv=HOME=/root", "-p", cred + "GEMINI_API_KEY:/run/quorvance/", "-p",
        "ExecStopPost=/bin/rm -f -- /run/qv-prompts/", q, "run", "--label", "pi", "pi", "--provider", "google", "-p",
        "@/run/qv-prompts/"},
       "GEMINI_API_KEY=sk-gem-1\nprompt(600)=it's \"$HOME\" -x\n"},
      {"google, a blank prompt",
       {{"kind", "pi"}, {"provider", "google"}, {"api_key", "sk-goo"}, {"prompt", "  "}},
       {"--collect", "--setenv=HOME=/root", "-p", cred + "GEMINI_API_KEY:/run/quorvance/", q, "run", "--label", "pi",
        "pi", "--provider", "google"},
       "GEMINI_API_KEY=sk-goo\n"},
      {"openai", {{"provider", "openai"}, {"api_key", "sk-oai"}},
       {"--collect", "--setenv=HOME=/root", "-p", cred + "OPENAI_API_KEY:/run/quorvance/", q, "run", "--label", "pi",
        "pi", "--provider", "openai"},
       "OPENAI_API_KEY=sk-oai\n"},
      {"anthropic, members in any case", {{"Provider", "anthropic"}, {"API_KEY", "sk-ant"}},
       {"--collect", "--setenv=HOME=/root", "-p", cred + "ANTHROPIC_API_KEY:/run/quorvance/", q, "run", "--label",
        "pi", "pi", "--provider", "anthropic"},
       "ANTHROPIC_API_KEY=sk-ant\n"},
      {"the local model server", {{"provider", "ollama"}, {"model", " llama3.2:3b "}, {"api_key", "unused"}},
       {"--collect", "--setenv=HOME=/root", q, "run", "--label", "pi", "pi", "--provider", "ollama", "--model",
        "llama3.2:3b"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    host.Reset();
    auto st = runner.RunAgent(base::Context::Background(), c.params.dump());
    ASSERT_TRUE(st) << st.error().message();
    auto calls = host.Calls();
    // One launch makes one call. The fake runs the unit's program within that call, so what the
    // program could read is already on disk here.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0][0], "systemd-run");
    std::vector<std::string> args(calls[0].begin() + 1, calls[0].end());
    EXPECT_EQ(normalised(args), c.args);
    EXPECT_EQ(host.Creds(), c.creds);
    // One case spells the member API_KEY, hence the second lookup. Every case must carry a key: an
    // empty one would be found in any argument and fail the next line.
    std::string key = c.params.value("api_key", c.params.value("API_KEY", ""));
    for (const auto& a : args) EXPECT_EQ(a.find(key), std::string::npos) << a;
    EXPECT_TRUE(credentialFiles().empty());
    std::string prompt = c.params.value("prompt", "");
    std::string file = promptFileOf(args);
    // There is a prompt file exactly when something is left of the prompt after trimming.
    EXPECT_EQ(file.empty(), std::string(base::TrimSpace(prompt)).empty()) << file;
    if (!file.empty()) {
      // Directory, slash, 32 varying characters and a three-character ending: 15 + 1 + 32 + 3 = 51
      // for this folder.
      EXPECT_EQ(file.size(), std::string(kPrompts).size() + 1 + 32 + 3) << file;
      // Other users can see a process's arguments, so the prompt's text may appear in none of
      // them, only the path of its file.
      for (const auto& a : args) EXPECT_EQ(a.find(prompt), std::string::npos) << a;
    }
    EXPECT_EQ(promptFiles(), std::vector<std::string>{}) << "the unit removed it when it stopped";
  }
  // The test never creates this folder itself, so the mode seen here is the one the runner gave
  // it. lstat would show a link as a link.
  struct stat dir_st{};
  ASSERT_EQ(::lstat(kPrompts, &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  // Once for each of the five cases, the local model server included.
  EXPECT_EQ(floors, 5);
  // The ollama case also has to register its model in the agent's own file under /root, with the
  // trimmed name and, as no server was configured, the loopback address.
  auto doc = json::parse(*base::ReadFile(localmodel::ModelsFilePath("/root")));
  EXPECT_EQ(doc["providers"]["ollama"]["models"][0]["id"], "llama3.2:3b");
  EXPECT_EQ(doc["providers"]["ollama"]["baseUrl"], "http://127.0.0.1:11434/v1");

  // A launch that fails says why, never with the key, and leaves no file.
  host.Reset();
  ::setenv("QV_FAKE_FAIL", "systemd-run", 1);
  auto st = runner.RunAgent(base::Context::Background(),
                            R"({"provider":"gemini","api_key":"sk-fail-9","prompt":"pr0mpt-9"})");
  ASSERT_FALSE(st);
  // The message carries the failed program's own output, which could repeat its arguments. That is
  // why the key and the prompt are looked for in it below.
  EXPECT_TRUE(st.error().message().starts_with("launch pi: fake systemd-run: refusing --collect")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": exit status 1")) << st.error().message();
  EXPECT_EQ(st.error().message().find("sk-fail-9"), std::string::npos);
  EXPECT_EQ(st.error().message().find("pr0mpt-9"), std::string::npos);
  EXPECT_TRUE(credentialFiles().empty());
  EXPECT_EQ(promptFiles(), std::vector<std::string>{});
  ::unsetenv("QV_FAKE_FAIL");

  // A prompt folder that is not root's alone, or that a unit's command line
  // could not name, takes no prompt and starts nothing.
  struct Refused {
    // In turn: a folder of mode 0700 with another owner, a link to a folder that would itself be
    // accepted, a name with a space, and a relative path. The errors are prefixes because the
    // link's message ends in the system's own text.
    std::string dir;
    std::function<void()> prepare;
    std::string err;
  } refused[] = {
      {"/run/qv-open",
       [] {
         ASSERT_EQ(::mkdir("/run/qv-open", 0700), 0);
         ASSERT_EQ(::chown("/run/qv-open", 65534, 0), 0);
       },
       "prepare prompt: /run/qv-open: not a private directory"},
      {"/run/qv-link", [] { ASSERT_EQ(::symlink(kPrompts, "/run/qv-link"), 0); },
       "prepare prompt: open /run/qv-link: "},
      {"/run/qv prompts", [] {}, "prepare prompt: prompt folder \"/run/qv prompts\" has characters a unit cannot name"},
      {"run/qv-rel", [] {}, "prepare prompt: prompt folder run/qv-rel is not an absolute path"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.dir);
    r.prepare();
    host.Reset();
    // The folder is an option fixed at construction, so each case needs a runner of its own, made
    // after the folder has been prepared.
    Runner other(Options{.prompt_dir = r.dir});
    auto refused_st =
        other.RunAgent(base::Context::Background(), R"({"provider":"gemini","api_key":"k","prompt":"p"})");
    ASSERT_FALSE(refused_st);
    EXPECT_TRUE(refused_st.error().message().starts_with(r.err)) << refused_st.error().message();
    EXPECT_TRUE(host.Calls().empty());
    EXPECT_TRUE(credentialFiles().empty());
  }
  // The link above led to this folder, so this also shows that no prompt was written through it.
  EXPECT_EQ(promptFiles(), std::vector<std::string>{});
}

// Each request is refused before systemd-run is called. The errors are compared as prefixes,
// because a decoding error goes on with the parser's own words.
TEST(RunAgent, RefusedRequests) {
  if (!insideRunnerMounts()) return;
  FakeHost host;
  // The hooks are shared by the whole process. Without them a blank key cannot be replaced by a
  // brokered one, and a run bound to an agent has nothing to bind to.
  keybroker::RemoveHooks();
  Runner runner(Options{});
  // Each row is meant to fail for one reason: the "claude" row, for instance, has a valid provider
  // and key, so just its kind can be at fault. The model "-rf" is refused because it would read as
  // an option on a command line.
  struct Case {
    const char* params;
    std::string err;
  } cases[] = {
      {"[1]", "decode agent-run params: cannot decode array into a parameter object"},
      {R"({"provider":5})", "decode agent-run params: "},
      {R"({"kind":"claude","provider":"gemini","api_key":"k"})", "unsupported agent kind: claude"},
      {R"({"provider":"ollama/llama3","model":"llama3"})", "unsupported provider: ollama/llama3"},
      {R"({"provider":"mistral","api_key":"k"})", "unsupported provider: mistral"},
      {R"({"provider":"ollama","model":"-rf"})", "invalid or missing Ollama model"},
      {R"({"provider":"ollama"})", "invalid or missing Ollama model"},
      {R"({"provider":"google","api_key":"  "})", "no API key provided and no Vault broker available"},
      {R"({"provider":"gemini","api_key":"k","run_as_agent":"ag-1"})", "durable-agent runs are unavailable on this daemon"},
  };
  for (const auto& c : cases) {
    auto st = runner.RunAgent(base::Context::Background(), c.params);
    ASSERT_FALSE(st) << c.params;
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << c.params << ": " << st.error().message();
  }
  EXPECT_TRUE(host.Calls().empty());
  // A file the operator's agent cannot have decoded stays as it is.
  ASSERT_TRUE(base::MakeDirs("/root/.pi/agent", 0755));
  // Written after the table, and in a form that cannot be parsed. The runner has to read the
  // existing file before it adds a model, and must then stop rather than replace it.
  ASSERT_TRUE(base::WriteFileAtomic(localmodel::ModelsFilePath("/root"), "{broken", 0644));
  auto st = runner.RunAgent(base::Context::Background(), R"({"provider":"ollama","model":"m:1"})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("prepare Ollama model: decode /root/.pi/agent/models.json"))
      << st.error().message();
  EXPECT_EQ(*base::ReadFile(localmodel::ModelsFilePath("/root")), "{broken");
  // The model file is prepared before the launch, so a failure there starts no unit.
  EXPECT_TRUE(host.Calls().empty());
}

// A run bound to a roster agent: its session, the agent's variables, and
// both keys brokered for the requester and handed over as credentials.
TEST(RunAgent, DurableAgentRun) {
  if (!insideRunnerMounts()) return;
  FakeHost host;
  ::setenv("QV_FAKE_RUN_NOW", "1", 1);
  // Raw bytes, not text: the hooks get them as they are, while the session's owner is their hex
  // form.
  const std::string member = crypto::RandomBytes(32);
  // One hook call. The hooks append to a single list, so its order is the order in which the
  // runner asked.
  struct Asked {
    std::string what, key;
    bool admin;
  };
  std::vector<Asked> asked;
  // The hooks hold this map by reference and look into it on each call, so a later case can make
  // one of them fail without installing them again.
  std::map<std::string, std::string> fail;  // hook -> error
  keybroker::Hooks hooks;
  hooks.bind_agent = [&](std::string_view id, std::string_view key, bool admin) -> base::Result<org::Agent> {
    asked.push_back({"bind " + std::string(id), std::string(key), admin});
    if (fail.contains("bind")) return base::Fail(fail["bind"]);
    // The id differs from the one requested, so the later calls show whether the runner goes on
    // with the bound agent's id.
    return org::Agent{.id = "ag-1", .name = "Review bot"};
  };
  hooks.agent_key = [&](const base::Context&, std::string_view id, std::string_view key,
                        bool admin) -> base::Result<std::string> {
    asked.push_back({"agent key " + std::string(id), std::string(key), admin});
    if (fail.contains("agent")) return base::Fail(fail["agent"]);
    return std::string("AGENT-PRIVATE-1");
  };
  hooks.provider_key = [&](const base::Context&, std::string_view provider, std::string_view key,
                           bool admin) -> base::Result<std::string> {
    asked.push_back({"provider key " + std::string(provider), std::string(key), admin});
    if (fail.contains("provider")) return base::Fail(fail["provider"]);
    return std::string("sk-brokered-2");
  };
  keybroker::InstallHooks(hooks);
  std::vector<RunSession> sessions;
  Runner runner(
      Options{.record_session = [&](const RunSession& s) { sessions.push_back(s); }, .prompt_dir = kPrompts});
  const std::string params = R"({"provider":"gemini","run_as_agent":" reviewer ","prompt":"go"})";
  {
    // The requester is known just while this object lives, so the call must happen inside the
    // block. The block ends it before the table below sets another.
    admin::core::RequesterScope who(member, false);
    ASSERT_TRUE(runner.RunAgent(base::Context::Background(), params));
  }
  ASSERT_EQ(sessions.size(), 1u);
  // A reference into the vector: later runs append to it and may move its elements, so s must not
  // be used after the table starts.
  const RunSession& s = sessions[0];
  EXPECT_EQ(s.id.size(), 32u);
  // The session keeps the provider as requested, although the command line below says "google".
  EXPECT_EQ(s.provider, "gemini");
  EXPECT_EQ(s.owner, base::HexEncode(member));
  EXPECT_EQ(s.agent_id, "ag-1");
  EXPECT_EQ(s.requester_key, member);
  ASSERT_EQ(asked.size(), 3u);
  // Two spaces follow "bind": the requested id goes to the hook untrimmed.
  EXPECT_EQ(asked[0].what, "bind  reviewer ");
  EXPECT_EQ(asked[1].what, "agent key ag-1");
  EXPECT_EQ(asked[2].what, "provider key gemini");
  for (const auto& a : asked) {
    EXPECT_EQ(a.key, member);
    EXPECT_FALSE(a.admin);
  }
  auto calls = host.Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> args(calls[0].begin() + 1, calls[0].end());
  const std::string q = runner.quorvance_bin();
  // The session id in the unit's environment must be the recorded one, otherwise the run could not
  // be matched to its catalog entry.
  EXPECT_EQ(normalised(args),
            (std::vector<std::string>{"--collect", "--setenv=HOME=/root", "-p",
                                      "LoadCredential=GEMINI_API_KEY:/run/quorvance/",
                                      "--setenv=QUORVANCE_SESSION_ID=" + s.id, "--setenv=QUORVANCE_AGENT_ID=ag-1",
                                      "--setenv=QUORVANCE_AGENT_NAME=Review bot", "-p",
                                      "LoadCredential=QUORVANCE_AGENT_KEY:/run/quorvance/", "-p",
                                      "ExecStopPost=/bin/rm -f -- /run/qv-prompts/", q, "run", "--label", "pi", "pi",
                                      "--provider", "google", "-p", "@/run/qv-prompts/"}));
  EXPECT_FALSE(promptFileOf(args).empty());
  // The fake quorvance writes the credentials in the shell's sorted order, G before Q, and the
  // prompt after them, so the whole text can be compared.
  EXPECT_EQ(host.Creds(), "GEMINI_API_KEY=sk-brokered-2\nQUORVANCE_AGENT_KEY=AGENT-PRIVATE-1\nprompt(600)=go\n");
  for (const auto& a : args) {
    EXPECT_EQ(a.find("AGENT-PRIVATE"), std::string::npos) << a;
    EXPECT_EQ(a.find("sk-brokered"), std::string::npos) << a;
  }
  EXPECT_TRUE(credentialFiles().empty());

  // Hook failures, in the order the steps run; an admin link passes its flag.
  struct Case {
    // The steps run as bind, agent key, session record, provider key. A missing provider key
    // therefore leaves a recorded session behind, and the two earlier failures leave none.
    const char* hook;
    std::string err;
    size_t added;  // sessions recorded before the failure
  } cases[] = {
      {"bind", "bind agent: not yours", 0},
      {"agent", "broker agent key: vault sealed", 0},
      {"provider", "broker provider key: no key for gemini", 1},
  };
  for (const auto& c : cases) {
    // Cuts the runner's own prefix off: for "bind agent: not yours" the hook returns "not yours",
    // and the runner has to add the rest.
    fail = {{c.hook, c.err.substr(c.err.find(": ") + 2)}};
    asked.clear();
    admin::core::RequesterScope who(member, true);
    auto st = runner.RunAgent(base::Context::Background(), params);
    ASSERT_FALSE(st) << c.hook;
    EXPECT_EQ(st.error().message(), c.err);
    // The 1 is the session of the successful run above. The next line drops what this case added,
    // so the count starts from 1 again.
    EXPECT_EQ(sessions.size(), 1 + c.added) << c.hook;
    sessions.resize(1);
    for (const auto& a : asked) EXPECT_TRUE(a.admin);
    EXPECT_TRUE(credentialFiles().empty());
  }
  // The hooks refer to this test's local variables, so they are taken out before those go away.
  keybroker::RemoveHooks();
}

// Installations: the pi toolchain and duzo start as units unless the tool
// is there; the scripts run a vendor's script only with the configured
// digest, fetched from a local HTTPS server here.
TEST(ProvisionAgent, InstallUnitsAndScriptDigests) {
  FakeHost host;
  // The certificate is its own authority, so curl accepts the server once CURL_CA_BUNDLE names it.
  // It is issued for "localhost", hence that name in the URLs although the server listens on
  // 127.0.0.1.
  auto [cert, key] = *crypto::NewSelfSignedCert(crypto::CertKey::P256, "localhost");
  ASSERT_TRUE(base::WriteFileAtomic(host.dir.Join("ca.pem"), cert));
  ::setenv("CURL_CA_BUNDLE", host.dir.Join("ca.pem").c_str(), 1);
  // Both scripts leave a line in the file that Creds() reads, which proves whether a downloaded
  // script was really run.
  const std::string node_setup = "#!/bin/bash\necho node-setup-ran >>\"$QV_TEST_CREDS\"\n";
  const std::string duzo_setup = "echo duzo-install-ran >>\"$QV_TEST_CREDS\"\n";
  auto server = org::saml::HttpsServer::Start("127.0.0.1:0", cert, key, [&](const org::saml::HttpRequest& r) {
    if (r.target == "/setup_22.x") return org::saml::HttpResponse{.body = node_setup};
    if (r.target == "/duzo.sh") return org::saml::HttpResponse{.body = duzo_setup};
    return org::saml::HttpResponse{.status = 404, .body = "no"};
  });
  ASSERT_TRUE(server);
  std::string base = "https://localhost:" + std::to_string((*server)->Port());
  auto sha = [](const std::string& s) { return crypto::Sha256Hex(s); };
  InstallSettings good{.node_deb_setup_url = base + "/setup_22.x",
                       .node_deb_setup_sha256 = sha(node_setup),
                       .pi_version = "1.9.1",
                       .duzo_install_url = base + "/duzo.sh",
                       .duzo_install_sha256 = sha(duzo_setup)};
  // Well-formed digests of other content, one of them of the empty string. The download succeeds
  // and the comparison has to refuse it.
  InstallSettings other = good;
  other.node_deb_setup_sha256 = sha(node_setup + " ");
  other.duzo_install_sha256 = sha("");
  // Without a digest the runner refuses before it starts a unit, so nothing is downloaded at all.
  InstallSettings unset = good;
  unset.node_deb_setup_sha256.clear();
  unset.duzo_install_sha256.clear();
  ::setenv("QV_FAKE_RUN_NOW", "1", 1);
  const std::vector<std::string> pi_unit = {"systemd-run", "--collect", "/bin/sh", "-c"};
  const std::vector<std::string> duzo_unit = {"systemd-run", "--collect", "--setenv=HOME=/root", "/bin/sh", "-c"};
  // The duzo script installs its packages before it fetches the vendor's script, so that apt-get
  // call appears even when the digest is wrong. The pi script checks first and then calls no
  // package manager. An empty kind means pi.
  struct Case {
    const char* why;
    const char* kind;
    InstallSettings settings;
    std::string err;  // prefix; empty: success
    std::vector<std::vector<std::string>> calls;  // script arguments cut; none: refused at once, err whole
    std::string ran;
  } cases[] = {
      {"pi, the digest matches", "pi", good, "",
       {pi_unit, {"apt-get", "install", "-y", "nodejs"}, {"apt-get", "install", "-y", "fd-find", "ripgrep"},
        {"npm", "i", "-g", "@earendil-works/pi-coding-agent@1.9.1"}},
       "node-setup-ran\n"},
      {"pi, another digest", "pi", other, "start pi install: refusing " + base + "/setup_22.x", {pi_unit}, ""},
      {"pi, no digest set", "", unset,
       "start pi install: this build pins no SHA-256 digest for the Node.js setup script for Debian packages "
       "(build setting QV_NODE_DEB_SETUP_SHA256)",
       {}, ""},
      {"duzo, the digest matches", "duzo", good, "",
       {duzo_unit, {"apt-get", "install", "-y", "make", "clang", "libbpf-dev", "bpftool", "git"}},
       "duzo-install-ran\n"},
      {"duzo, another digest", "duzo", other, "start duzo install: refusing " + base + "/duzo.sh",
       {duzo_unit, {"apt-get", "install", "-y", "make", "clang", "libbpf-dev", "bpftool", "git"}}, ""},
      {"duzo, no digest set", "duzo", unset,
       "start duzo install: this build pins no location and SHA-256 digest for the duzo tool's install script "
       "(build settings QV_DUZO_INSTALL_URL and QV_DUZO_INSTALL_SHA256)",
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    host.Reset();
    int floors = 0;
    Runner runner(Options{.ensure_floor = [&] { ++floors; }, .install = c.settings});
    auto st = runner.ProvisionAgent(base::Context::Background(), json{{"kind", c.kind}}.dump());
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else if (c.calls.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_TRUE(host.Calls().empty());
      EXPECT_EQ(host.Creds(), "");
      // The floor is ensured before the installation is tried, so it counts for pi even when the
      // installation is refused. For duzo it is not touched.
      EXPECT_EQ(floors, std::string(c.kind) == "duzo" ? 0 : 1);
      // With no recorded call there is no script to cut off below.
      continue;
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
      EXPECT_TRUE(st.error().message().ends_with("exit status 1")) << st.error().message();
    }
    auto calls = host.Calls();
    ASSERT_FALSE(calls.empty());
    // The script's text holds the settings' addresses and digests. Its effect is checked through
    // the later calls and Creds() instead.
    calls[0].pop_back();  // the script
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(host.Creds(), c.ran);
    EXPECT_EQ(floors, std::string(c.kind) == "duzo" ? 0 : 1);
  }

  // Installed tools are left alone; the pi floor is still ensured.
  host.Reset();
  // A link on the search path is enough for a tool to count as installed.
  for (const char* n : {"pi", "duzo"}) host.link("/bin/true", n);
  int floors = 0;
  Runner runner(Options{.ensure_floor = [&] { ++floors; }, .install = good});
  for (const char* kind : {"pi", "", "duzo"}) {
    EXPECT_TRUE(runner.ProvisionAgent(base::Context::Background(), json{{"kind", kind}}.dump())) << kind;
  }
  EXPECT_TRUE(host.Calls().empty());
  // "pi" and the empty kind each ensure the floor, duzo does not: 2 of the 3 calls.
  EXPECT_EQ(floors, 2);
  EXPECT_EQ(*runner.AgentInstalled(base::Context::Background(), "{"), R"({"installed":true})");
  (*server)->Shutdown();
}

// After a duzo installation the pre-warm tasks test and provision the
// program until it is valid, or give up after twenty attempts.
TEST(ProvisionAgent, DuzoPrewarm) {
  FakeHost host;
  // The tool is already there, so no unit is started, yet the pre-warm still has to run.
  host.link("/bin/true", "duzo");
  // With valid_after 2 the check sees 0, 1 and 2 attempts and passes the third time: 3 checks, 2
  // attempts. A successful attempt ends the work without another check, and with neither it stops
  // after 20.
  struct Case {
    int valid_after;  // provisioning attempts before validity; -1: never
    bool provision_ok;
    int want_provisions;
  } cases[] = {{0, false, 0}, {2, false, 2}, {-1, true, 1}, {-1, false, 20}};
  for (const auto& c : cases) {
    // Atomic because the callbacks run on the pre-warm's tasks while the test waits. Declared
    // outside the block so that they outlive the runner whose callbacks refer to them.
    std::atomic<int> provisions{0}, checks{0};
    std::atomic<bool> done{false};
    {
      Runner runner(Options{
          .duzo_valid =
              [&](const std::string& p) {
                EXPECT_EQ(p, "morvix");
                ++checks;
                bool ok = c.valid_after >= 0 && provisions >= c.valid_after;
                if (ok) done = true;
                return ok;
              },
          .duzo_provision = [&](const base::Context&, const std::string&) -> base::Status {
            int n = ++provisions;
            if (c.provision_ok || n >= 20) done = true;
            if (c.provision_ok) return {};
            return base::Fail("no object yet");
          },
          .prewarm_wait = 1ms});
      ASSERT_TRUE(runner.ProvisionAgent(base::Context::Background(), R"({"kind":"duzo"})"));
      // Waits for the expected end before the runner is destroyed, otherwise attempts still due
      // could be missing from the counts.
      ASSERT_TRUE(base::testing::Eventually([&] { return done.load(); }));
    }
    EXPECT_EQ(provisions, c.want_provisions) << c.valid_after;
    // Each attempt follows one failed check, and a program that becomes valid adds the one check
    // that passes.
    EXPECT_EQ(checks, c.want_provisions + (c.valid_after >= 0 ? 1 : 0))
        << c.valid_after;
  }
}

}  // namespace
}  // namespace quorvance::agentrun
