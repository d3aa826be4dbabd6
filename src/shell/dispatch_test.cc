/*
 * Checks how one typed line becomes an action, by running DispatchShellCommand against a shell
 * whose hooks record their calls. Each case builds a fresh Recorded, dispatches a line, then
 * compares the call log and the text captured from both streams. Between them the cases pin three
 * outcomes: a hook is called, the words are handed to run_self, or the shell does the work itself,
 * as with help and history.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "shell/shell.h"
#include "tui/style.h"
#include "shell/capture_testing.h"

namespace quorvance::shell {
namespace {

// A shell whose every hook writes what it was called with.
struct Recorded {
  std::vector<std::string> calls;
  Shell sh;
  OutCapture out, err;
  base::TempDir dir;

  // The hooks capture this, so a Recorded must stay where it was built: after a copy or move they
  // would still log into the old object.
  Recorded() {
    auto words = [this](std::string name) {
      return [this, name](const Words& w) { calls.push_back(name + "[" + base::Join(w, "|") + "]"); };
    };
    auto none = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    sh.actions.serve = words("serve");
    sh.actions.bridge_serve = words("bridge_serve");
    sh.actions.stop = words("stop");
    sh.actions.logs = words("logs");
    sh.actions.fido = none("fido");
    sh.actions.status = none("status");
    sh.actions.pair = none("pair");
    sh.actions.peers = none("peers");
    sh.actions.unpair = none("unpair");
    sh.actions.bridge_unpair = none("bridge_unpair");
    sh.actions.bridge_pair = [this](const std::string& t) { calls.push_back("bridge_pair<" + t + ">"); };
    sh.run_self = [this](const Words& w) {
      calls.push_back("self[" + base::Join(w, "|") + "]");
      return base::Ok();
    };
    // History lives in the temporary directory, so `history on` does not touch the file of whoever
    // runs the tests.
    sh.history = ShellHistory(dir.Join("h.json"));
    sh.out = out.f();
    sh.err = err.f();
  }
};

TEST(Dispatch, RoutesEachLine) {
  struct Case {
    std::string line;
    std::string call;  // empty: no hook called
  };
  // Runs of blanks and tabs separate words, so stop gets daemon and x. A bare pair calls its hook,
  // while pair with flags goes to run_self with all its words; fido, peers and status drop extra
  // words. Names are case-sensitive, so Serve falls through to run_self. For bridge serve the bare
  // target gains --connect=, but --flag=a@b passes unchanged.
  const Case kCases[] = {
      {"logs daemon", "logs[daemon]"},
      {"logs", "logs[]"},
      {"pair", "pair"},
      {"pair --window 30", "self[pair|--window|30]"},
      {"stop  daemon\tx", "stop[daemon|x]"},
      {"fido extra", "fido"},
      {"peers x", "peers"},
      {"serve --no-seal --sleepable off", "serve[--no-seal|--sleepable|off]"},
      {"status now", "status"},
      {"unpair x", "unpair"},
      {"bridge serve me@10.0.0.1:7424 --flag=a@b -v", "bridge_serve[bridge|serve|--connect=me@10.0.0.1:7424|--flag=a@b|-v]"},
      {"bridge serve", "bridge_serve[bridge|serve]"},
      {"bridge unpair x", "bridge_unpair"},
      {"bridge pair", "bridge_pair<>"},
      {"bridge pair quor1-aaa  bbb", "bridge_pair<quor1-aaa bbb>"},
      {"bridge", "self[bridge]"},
      {"bridge peers", "self[bridge|peers]"},
      {"config show", "self[config|show]"},
      {"Serve", "self[Serve]"},
      {"exit now", "self[exit|now]"},
      {"   ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Recorded r;
    DispatchShellCommand(r.sh, c.line);
    EXPECT_EQ(r.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    // A dispatched line adds one line break on out; a blank line prints nothing.
    EXPECT_EQ(r.out.Text(), c.call.empty() ? "" : "\n");
    EXPECT_EQ(r.err.Text(), "");
  }
}

TEST(Dispatch, UnsetHooksSayNotBuiltAndSelfFailuresHaveNoLineBreak) {
  struct Case {
    std::string line, err;
  };
  const Case kCases[] = {
      {"serve", "  serve: not built yet\n"},
      {"bridge serve x@y", "  bridge serve: not built yet\n"},
      {"bridge pair tok", "  bridge pair: not built yet\n"},
      {"peers", "  peers: not built yet\n"},
  };
  for (const auto& c : kCases) {
    Recorded r;
    // Clears the hooks but leaves run_self set, so these commands report the gap instead of being
    // handed to it.
    r.sh.actions = {};
    DispatchShellCommand(r.sh, c.line);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.out.Text(), "\n");
  }
  Recorded r;
  r.sh.run_self = [](const Words&) -> base::Status { return base::Fail("no such file"); };
  DispatchShellCommand(r.sh, "config show");
  EXPECT_EQ(r.err.Text(), "  shell: locate self: no such file\n");
  EXPECT_EQ(r.out.Text(), "");
}

TEST(Dispatch, HelpAndHistoryRunInTheShell) {
  tui::SetColorEnabled(false);
  Recorded r;
  DispatchShellCommand(r.sh, "help");
  std::string out = r.out.Text();
  EXPECT_TRUE(out.starts_with("\n  /bridge pair  Pair this bridge with a daemon (guided)\n"));
  EXPECT_TRUE(out.ends_with(
      "  /exit  Exit the shell\n\n  serve / bridge serve are long-running — run those in dedicated terminals.\n\n"));

  // A second recorder, since r.out already holds the help text.
  Recorded h;
  DispatchShellCommand(h.sh, "history on");
  EXPECT_TRUE(h.sh.history.enabled);
  EXPECT_TRUE(h.out.Text().starts_with("\n  history: on — "));
  EXPECT_TRUE(h.calls.empty());
}

TEST(Dispatch, BannerText) {
  tui::SetColorEnabled(false);
  EXPECT_EQ(ShellBanner("v3.13.1"), "quorvance v3.13.1 — interactive shell\ntype / for commands · esc to quit\n\n");
}

}  // namespace
}  // namespace quorvance::shell
