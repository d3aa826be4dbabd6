// Command-line behaviour through the real binary.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/subprocess.h"
#include "base/testing.h"
#include "cmd/quorvance/cli.h"

namespace quorvance::cmd {
namespace {

// QV_BINARY_DIR must be defined by the build as a string literal naming the folder of the built
// program.
const std::string kBinary = std::string(QV_BINARY_DIR) + "/quorvance";

// Takes the arguments without the program path and puts it in front. If the process cannot be run,
// the failure is recorded and an empty result returned, so the caller's loop goes on to its other
// rows.
base::RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  auto r = base::RunProcess(base::RunOptions{.argv = args, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(base::RunResult{});
}

TEST(Cli, DispatchTable) {
  // The expected text comes from the code linked into this test, so the binary must be built from
  // the same sources.
  const std::string usage = UsageText();
  // Both streams are compared whole. The version rows therefore also require that no update notice
  // appears on standard error, and the "Serve" and "serve " rows pin that matching ignores neither
  // case nor spaces.
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{}, "", usage, 2},  // output is a pipe here, not a terminal
      {{"help"}, usage, "", 0},
      {{"--help"}, usage, "", 0},
      {{"-h"}, usage, "", 0},
      {{"version"}, "quorvance v3.13.1\n", "", 0},
      {{"--version"}, "quorvance v3.13.1\n", "", 0},
      {{"-v"}, "quorvance v3.13.1\n", "", 0},
      {{"-v", "extra"}, "quorvance v3.13.1\n", "", 0},
      {{"Serve"}, "", "unknown command: Serve\n\n" + usage, 2},
      {{"serve "}, "", "unknown command: serve \n\n" + usage, 2},
      {{"--serve"}, "", "unknown command: --serve\n\n" + usage, 2},
      {{"frobnicate", "x"}, "", "unknown command: frobnicate\n\n" + usage, 2},
      {{""}, "", "unknown command: \n\n" + usage, 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string name = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.exit_code, c.status) << name;
  }
}

TEST(Cli, OperatorWordsAreListedAndInternalOnesDispatched) {
  // Every command an operator types is in the usage text.
  for (const char* word : {"serve", "run", "request", "register", "unlock", "bridge", "seal-init", "admin", "doctor",
                           "audit", "query", "status", "config", "policy", "history", "shell", "pair", "memory",
                           "bpf", "k8s", "update"}) {
    EXPECT_NE(FindCommand(word), nullptr) << word;
    // The line break, the indent and the padding tie the match to the start of a usage row; a bare
    // search for "run" would also hit descriptions and examples.
    EXPECT_NE(UsageText().find(fmt::format("\n    {:<11}", word)), std::string::npos) << word;
  }
  // Words that other programs run are commands but not listed.
  for (const char* word : {"intent-mcp", "intent-call", "__pty-shell", "sandbox"}) {
    EXPECT_NE(FindCommand(word), nullptr) << word;
    // The indent matters here too: "sandbox" does occur in the usage, in the example "doctor
    // --sandbox", but not as a row of its own.
    EXPECT_EQ(UsageText().find(std::string("    ") + word + " "), std::string::npos) << word;
  }
  EXPECT_EQ(FindCommand("help"), nullptr);  // handled by the entry itself
}

TEST(Cli, UsageLayout) {
  const std::string& u = UsageText();
  EXPECT_EQ(u.substr(0, u.find('\n')),
            "quorvance — gate AI-agent actions behind hardware-backed human approval");
  EXPECT_NE(u.find("\n    serve      run the broker daemon (AAuth Person Server + kernel enforcer)\n"),
            std::string::npos);
  EXPECT_NE(u.find("\n    seal-init  register a YubiKey"), std::string::npos);
  EXPECT_NE(u.find("\n\nRun \"quorvance <command> -h\" for command-specific flags.\n\nEXAMPLES:\n"),
            std::string::npos);
  EXPECT_NE(u.find("    quorvance doctor --sandbox        # run INSIDE"), std::string::npos);
  // Pins the whole block of examples to the very end of the text, so adding or changing an example
  // means changing this too.
  EXPECT_TRUE(u.ends_with("EXAMPLES:\n    sudo quorvance serve --enforcer linux\n"
                          "    quorvance request --scope file.write --target /tmp/foo --pid $$\n"
                          "    quorvance register\n    sudo quorvance doctor --fix\n"
                          "    quorvance doctor --sandbox        # run INSIDE a sandbox/microVM to audit kernel caps\n"
                          "    quorvance audit verify\n"));
}

// A fake entry that records what it was given.
Args gotArgs;
// A plain function with a global for its result, since CommandFn is a function pointer and cannot
// carry captured state. The status 7 is none that Dispatch returns by itself, so seeing it proves
// the command was called.
int recordArgs(const Args& a) {
  gotArgs = a;
  return 7;
}
CommandFn findFake(std::string_view word) { return word == "run" || word == "__pty-shell" ? recordArgs : nullptr; }

TEST(Cli, ArgumentsAfterTheWordPassUnchanged) {
  struct Case {
    Args argv, want;
  } cases[] = {
      {{"quorvance", "run", "--", "quorvance", "-h"}, {"--", "quorvance", "-h"}},
      {{"quorvance", "run", "version", "help", "-v"}, {"version", "help", "-v"}},
      {{"quorvance", "run"}, {}},
      {{"quorvance", "run", "", "a b"}, {"", "a b"}},
  };
  for (const auto& c : cases) {
    // The marker makes the row with no arguments meaningful: gotArgs ends up empty only if
    // recordArgs really ran and overwrote it.
    gotArgs = {"sentinel"};
    EXPECT_EQ(Dispatch(c.argv, findFake, false), 7);
    EXPECT_EQ(gotArgs, c.want);
  }
}

TEST(Cli, NoArgumentsOnATerminalStartsTheShell) {
  int master;
  // The child gets the new pseudo-terminal as its standard input, output and error, so the
  // program's terminal check succeeds, which it cannot through the pipes of run().
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(kBinary.c_str(), kBinary.c_str(), nullptr);
    // Reached only when exec fails. _exit ends the child without running the test framework's exit
    // work a second time.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  bool sent_esc = false;
  while (true) {
    // A child that hangs silent is caught by the bounded wait below.
    pollfd p{master, POLLIN, 0};
    // The limit of 60 seconds applies to each wait for output, not to the whole session.
    if (poll(&p, 1, 60'000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
    // Once the prompt is up, Esc on it leaves the shell.
    if (!sent_esc && out.find("esc — quit") != std::string::npos) {
      // Sent once only. The prompt is searched for in all output gathered so far, so it is found
      // even when it arrives split over two reads.
      ASSERT_EQ(write(master, "\x1b", 1), 1);
      sent_esc = true;
    }
  }
  // The child is waited for before the master side is closed, because closing it first would hang
  // up the terminal and could end the child by a signal instead of a normal exit.
  EXPECT_EQ(base::testing::WaitExit(pid), 0) << out;
  close(master);
  EXPECT_EQ(out.find("USAGE:"), std::string::npos) << out;
  EXPECT_NE(out.find("interactive shell"), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvance::cmd
