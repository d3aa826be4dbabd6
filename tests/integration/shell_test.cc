// The interactive shell as an operator meets it, in a real terminal (tmux,
// 120×40): the banner, the palette and its colours, a committed command's
// echo, leaving with Esc, and history recalled by a later shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "runner.h"
#include "tmux_testing.h"

namespace quorvance::it_shell {
namespace {

using testing::Tmux;

struct ShellHome {
  base::TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.path()},
            {"QUORVANCE_STATE_DIR", dir.path() + "/state"},
            {"TERM", "xterm-256color"},
            {"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }
};

// The screen with each line's trailing blanks removed (erased cells come
// back as blanks).
std::string screenOf(Tmux& term) {
  std::string out;
  for (const auto& l : base::Split(term.Screen(), "\n")) {
    size_t end = l.find_last_not_of(' ');
    out += (end == std::string::npos ? "" : l.substr(0, end + 1)) + "\n";
  }
  return out;
}

bool waitFor(Tmux& term, const std::string& text) {
  return testing::Eventually([&] { return screenOf(term).find(text) != std::string::npos; });
}

constexpr std::string_view kPlaceholder = "  › type / for commands…";

TEST(Shell, PaletteCommandEchoAndEscInARealTerminal) {
  ShellHome home;
  ASSERT_TRUE(base::MakeDirs(home.dir.path() + "/state", 0750));
  Tmux term(home.dir.path());
  ASSERT_TRUE(term.Start(home.env(), {testing::kBinary, "shell"}, 120, 40));
  ASSERT_TRUE(waitFor(term, std::string(kPlaceholder))) << screenOf(term);
  std::string screen = screenOf(term);
  EXPECT_TRUE(screen.starts_with("quorvance v3.13.1 — interactive shell\ntype / for commands · esc to quit\n\n"))
      << screen;

  // "/": ten rows, the first highlighted in the badge colours, and the rest
  // counted.
  term.Send("/");
  ASSERT_TRUE(waitFor(term, "  … 8 more")) << screenOf(term);
  std::vector<std::string> lines = base::Split(screenOf(term), "\n");
  auto more = std::find(lines.begin(), lines.end(), "  … 8 more");
  ASSERT_GE(more - lines.begin(), 13);
  EXPECT_EQ(*(more - 10), "    bridge pair    Pair this bridge with a daemon (guided)");
  EXPECT_EQ(*(more - 1), "  /policy list  Effective policy enforced here (network + paths + file rules)");
  std::string rule;
  for (int i = 0; i < 120; i++) rule += "─";
  EXPECT_EQ(*(more + 1), rule);
  std::string styled = term.StyledScreen();
  EXPECT_NE(styled.find("\x1b[38;5;0m\x1b[48;5;39m  bridge pair  "), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[38;5;44m/bridge serve"), std::string::npos) << styled;

  // "p" narrows to eight rows in the filter's order.
  term.Send("p");
  ASSERT_TRUE(waitFor(term, "  /help  Show this palette")) << screenOf(term);
  lines = base::Split(screenOf(term), "\n");
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    if (l.starts_with("    pair    ")) rows.push_back("pair");
    if (l.starts_with("  /")) rows.push_back(l.substr(3, l.find("  ", 3) - 3));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"pair", "peers", "policy list", "bridge pair", "bridge unpair", "stop",
                                            "unpair", "help"}))
      << screenOf(term);

  // Enter commits the highlighted row: its echo stays in the scrollback.
  term.Keys({"Enter"});
  ASSERT_TRUE(waitFor(term, "› /pair\n")) << screenOf(term);
  // Whatever /pair opens, Esc leaves it and a fresh prompt follows.
  ASSERT_TRUE(testing::Eventually([&] {
    std::string s = screenOf(term);
    return s.find("pair: not built yet") != std::string::npos || s.find("— daemon side") != std::string::npos;
  })) << screenOf(term);
  if (screenOf(term).find("— daemon side") != std::string::npos) term.Keys({"Escape"});
  ASSERT_TRUE(testing::Eventually([&] {
    std::string s = screenOf(term);
    return s.find(kPlaceholder, s.find("› /pair\n")) != std::string::npos;
  })) << screenOf(term);

  // A long pasted line: the input shows its end, no menu matches it, and Esc
  // (palette open) clears it.
  term.Paste("/logs " + std::string(100000, 'x'));
  ASSERT_TRUE(waitFor(term, "  › " + std::string(113, 'x') + "\n")) << screenOf(term);
  term.Keys({"Escape"});
  ASSERT_TRUE(testing::Eventually([&] {
    std::string s = screenOf(term);
    size_t prompt = s.rfind(kPlaceholder);
    return s.find("  › xxx") == std::string::npos && prompt != std::string::npos &&
           s.find("\n" + rule + "\n  esc — quit · ↑↓", prompt) != std::string::npos;
  })) << screenOf(term);

  // Esc on the empty prompt leaves the shell with status 0 and takes the
  // prompt off the screen.
  term.Keys({"Escape"});
  ASSERT_TRUE(waitFor(term, "EXIT=")) << screenOf(term);
  screen = screenOf(term);
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("esc — quit"), std::string::npos) << screen;
}

TEST(Shell, UpRecallsAnEarlierShellsCommandWhenHistoryIsOn) {
  ShellHome home;
  ASSERT_TRUE(base::MakeDirs(home.dir.path() + "/state", 0750));
  {
    Tmux term(home.dir.path());
    ASSERT_TRUE(term.Start(home.env(), {testing::kBinary, "shell"}, 120, 40));
    ASSERT_TRUE(waitFor(term, std::string(kPlaceholder))) << screenOf(term);
    term.Type("history on");
    ASSERT_TRUE(waitFor(term, "  history: on — commands you run are now saved across sessions.")) << screenOf(term);
    term.Type("/help ");
    // Ctrl-C quits only at the prompt: wait for it to be back below the
    // command's output, not for the output alone.
    ASSERT_TRUE(testing::Eventually([&] {
      std::string s = screenOf(term);
      size_t out = s.find("serve / bridge serve are long-running");
      return out != std::string::npos && s.find(kPlaceholder, out) != std::string::npos;
    })) << screenOf(term);
    term.Keys({"C-c"});
    ASSERT_TRUE(waitFor(term, "EXIT=0")) << screenOf(term);
  }
  Tmux term(home.dir.path());
  ASSERT_TRUE(term.Start(home.env(), {testing::kBinary, "shell"}, 120, 40));
  ASSERT_TRUE(waitFor(term, std::string(kPlaceholder))) << screenOf(term);
  term.Keys({"Up"});
  ASSERT_TRUE(waitFor(term, "  › help")) << screenOf(term);
  term.Keys({"Escape"});  // no palette open: leaves
  ASSERT_TRUE(waitFor(term, "EXIT=0")) << screenOf(term);
}

}  // namespace
}  // namespace quorvance::it_shell
