// Every command word and sub-command answers a request for its usage, and
// flags may follow positional arguments, through the real binary.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "runner.h"

namespace quorvance::it_help {
namespace {

const std::string kSrc = QV_SOURCE_DIR;

struct HelpCase {
  std::vector<std::string> words;
  std::string head;  // the start of the usage on standard output
};

const std::vector<HelpCase> kHelpCases = {
    {{"serve"}, "quorvance serve — the host's root daemon\n"},
    {{"run"}, "usage: quorvance run [flags] <command> [args...]\n"},
    {{"sandbox"}, "usage: quorvance run [flags] <command> [args...]\n"},
    {{"request"}, "Usage of quorvance request:\n"},
    {{"register"}, "usage: quorvance register [--addr host:port]\n\nRegisters a passkey of this machine's browser"},
    {{"unlock"}, "Usage of quorvance unlock:\n"},
    {{"bridge"}, "quorvance bridge — the operator console's side of the peer link\n"},
    {{"bridge", "serve"}, "Usage of quorvance bridge serve:\n"},
    {{"bridge", "pair"}, "Usage of quorvance bridge pair:\n"},
    {{"bridge", "peers"}, "usage: quorvance bridge peers list | revoke <fingerprint>\n"},
    {{"bridge", "peers", "list"}, "usage: quorvance bridge peers list | revoke <fingerprint>\n"},
    {{"bridge", "peers", "revoke"}, "usage: quorvance bridge peers list | revoke <fingerprint>\n"},
    {{"bridge", "fingerprint"}, "Usage of quorvance bridge fingerprint:\n"},
    {{"seal-init"}, "Usage of quorvance seal-init:\n"},
    {{"admin"}, "Usage of quorvance admin:\n"},
    {{"doctor"}, "Usage of quorvance doctor:\n"},
    {{"audit"}, "usage: quorvance audit verify [--log <path>]\n"},
    {{"audit", "verify"}, "Usage of quorvance audit verify:\n"},
    {{"query"}, "usage: quorvance query [--file <path.jsonl>]"},
    {{"status"}, "Usage of quorvance status:\n"},
    {{"config"}, "quorvance config — inspect operator-facing launch configs\n"},
    {{"config", "show"}, "Usage of quorvance config show:\n"},
    {{"policy"}, "quorvance policy — inspect the policy enforced on this machine\n"},
    {{"policy", "list"}, "Usage of quorvance policy list:\n"},
    {{"history"}, "quorvance history — opt-in command history for the interactive shell\n"},
    {{"history", "on"}, "quorvance history — opt-in command history for the interactive shell\n"},
    {{"shell"}, "usage: quorvance shell\n"},
    {{"pair"}, "quorvance pair — one-time pairing with a bridge\n"},
    {{"pair", "list"}, "quorvance pair — one-time pairing with a bridge\n"},
    {{"pair", "revoke"}, "quorvance pair — one-time pairing with a bridge\n"},
    {{"memory"}, "usage: quorvance memory <save|recall|forget|curate|export|status>"},
    {{"memory", "save"}, "Usage of quorvance memory save:\n"},
    {{"memory", "recall"}, "Usage of quorvance memory recall:\n"},
    {{"memory", "forget"}, "Usage of quorvance memory forget:\n"},
    {{"memory", "curate"}, "Usage of quorvance memory curate:\n"},
    {{"memory", "export"}, "Usage of quorvance memory export:\n"},
    {{"memory", "status"}, "usage: quorvance memory <save|recall|forget|curate|export|status>"},
    {{"bpf"}, "usage:\n  quorvance bpf classify <object.bpf.o> [--json]\n"},
    {{"bpf", "classify"}, "Usage of quorvance bpf classify:\n"},
    {{"bpf", "build"}, "Usage of quorvance bpf build:\n"},
    {{"bpf", "load"}, "Usage of quorvance bpf load:\n"},
    {{"bpf", "run"}, "Usage of quorvance bpf run:\n"},
    {{"k8s"}, "usage:\n  quorvance k8s classify <manifest.yaml> [--json]\n"},
    {{"k8s", "classify"}, "usage:\n  quorvance k8s classify <manifest.yaml> [--json]\n"},
    {{"k8s", "apply"}, "usage:\n  quorvance k8s classify <manifest.yaml> [--json]\n"},
    {{"k8s", "revoke"}, "usage:\n  quorvance k8s classify <manifest.yaml> [--json]\n"},
    {{"update"}, "quorvance update — check or apply a release\n"},
    {{"update", "check"}, "Usage of quorvance update check:\n"},
    {{"update", "--apply"}, "quorvance update — check or apply a release\n"},
    {{"intent-mcp"}, "Usage of quorvance intent-mcp:\n"},
    {{"intent-call"}, "usage: quorvance intent-call [--broker URL]"},
    {{"__pty-shell"}, "usage: quorvance __pty-shell\n"},
    {{"help"}, "quorvance — gate AI-agent actions behind hardware-backed human approval\n"},
};

// Texts about releases, platforms and documents this build does not have.
const std::vector<std::string> kNotShipped = {"docs/", "Mac", "macOS", "homebrew", "brew ", "Lima",
                                              "menubar", " v0.", "(v0.", "pkg/paths"};

// Each usage goes to standard output with status 0, asks for nothing (no
// shell, no helper, no download, no daemon) and names only what exists.
TEST(Help, EveryCommandAnswersHelpOnStandardOutput) {
  testing::Runner run;
  // A usage printed and the program gone: the leak check at its exit, about
  // a third of each of these 112 starts, has nothing to find.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::map<std::string, std::string> no_leak_check = {
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"}};
  for (const auto& c : kHelpCases) {
    for (const char* flag : {"--help", "-h"}) {
      std::vector<std::string> args = c.words;
      args.push_back(flag);
      std::string name = base::Join(args, " ");
      auto r = run(args, no_leak_check);
      EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.err;
      EXPECT_TRUE(r.out.starts_with(c.head)) << name << "\n" << r.out;
      EXPECT_EQ(r.err, "") << name;
      for (const auto& word : kNotShipped) EXPECT_EQ(r.out.find(word), std::string::npos) << name << ": " << word;
      // A placeholder is a value's name, never part of a command line.
      EXPECT_EQ(r.out.find("-stop-protect quorvance"), std::string::npos) << name;
      EXPECT_EQ(r.out.find("-rp-id ykman"), std::string::npos) << name;
      EXPECT_EQ(r.out.find("-auth-addr quorvance"), std::string::npos) << name;
    }
  }
  // Asking for help changed nothing: no state, no history switched on.
  auto history = run({"history"});
  EXPECT_EQ(history.exit_code, 0);
  EXPECT_NE(history.out.find("off"), std::string::npos) << history.out;
}

// Flags after a positional argument are flags; after "--" they are not;
// `run` hands every word from its first positional one to the agent.
TEST(Help, FlagsMayFollowPositionalArguments) {
  testing::Runner run;
  const std::string manifest = kSrc + "/src/k8s/testdata/tracing_post.yaml";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // starts of standard output and standard error
  } cases[] = {
      {{"k8s", "classify", manifest, "--json"}, 0, "{\"decision\":\"allow\"", ""},
      {{"k8s", "classify", "--", "--json"}, 1, "", "read --json: "},
      {{"bpf", "classify", "/nonexistent.o", "--json"}, 1, "", "classify: parse /nonexistent.o: "},
      {{"memory", "recall", "q", "--json"}, 0, "[]\n", ""},
      {{"query", "recent", "--file", "/nonexistent.jsonl"}, 1, "", "query: audit file not found: /nonexistent.jsonl\n"},
      {{"policy", "list", "deny", "--broker", "http://127.0.0.1:1"}, 1, "",
       "quorvance policy list: Get \"http://127.0.0.1:1/v0/policy\""},
      {{"bpf", "classify", "a.o", "--frob"}, 2, "", "flag provided but not defined: -frob\n"},
      // The agent's own --help is the agent's: run starts it (here it
      // cannot register, so it never runs) instead of printing its usage.
      {{"run", "--broker-addr", "127.0.0.1:1", "--log", "-", "true", "--help"}, 1, "",
       "quorvance run: cannot register with the broker at 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    std::string name = base::Join(c.args, " ");
    auto r = run(c.args, {{"QUORVANCE_BROKER", "http://127.0.0.1:1"}});
    EXPECT_EQ(r.exit_code, c.status) << name << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out)) << name << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\n" << r.err;
  }
}

// The daemon's and pairing's usage say what the program does, and claim
// nothing it does not: the pairing window pins only a bridge that proves
// the token.
TEST(Help, ServeAndPairSayWhatTheyDo) {
  testing::Runner run;
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> says, never;
  } cases[] = {
      {{"serve"},
       {"\nUSAGE:\n    sudo quorvance serve [flags]\n",
        "Stops the guarded actions of watched agents in the kernel", "asks a human approver where no rule decides",
        "appends every decision to the signed audit log", "\nFLAGS:\n  -addr "},
       {}},
      {{"pair"},
       {"Prints this daemon's pairing token and opens a pairing window on the running daemon",
        "the bridge that proves it is pinned here",
        "pins the first bridge that proves it holds this token's one-time secret; a bridge that cannot prove it is "
        "refused and pins nothing"},
       {"accepts the first bridge that dials in", "auto-pins"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.words;
    args.push_back("--help");
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Flag help is wrapped by nothing: compare with runs of blanks made one.
    std::string flat;
    for (char ch : r.out) {
      if ((ch == ' ' || ch == '\t') && !flat.empty() && flat.back() == ' ') continue;
      flat.push_back(ch == '\t' ? ' ' : ch);
    }
    for (const auto& want : c.says) {
      EXPECT_TRUE(r.out.find(want) != std::string::npos || flat.find(want) != std::string::npos)
          << c.words[0] << ": " << want << "\n" << r.out;
    }
    for (const auto& bad : c.never) EXPECT_EQ(r.out.find(bad), std::string::npos) << c.words[0] << ": " << bad;
  }
}

}  // namespace
}  // namespace quorvance::it_help
