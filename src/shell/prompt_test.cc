/*
 * Exercises the prompt as an operator would, by sending keys to a simulated terminal and checking
 * the model and the drawn text. One table covers the palette and its hints, a second covers keys,
 * filtering and history, and the remaining tests look at layout, resizing and unusual input.
 * Expected rows are compared by name through names, and drive turns the tables' strings into key
 * presses or typed text. The fixture switches colour off for each test, so plain strings can be
 * compared.
 */
#include "shell/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "tui/sim.h"
#include "tui/style.h"

namespace quorvance::shell {
namespace {

// Reduces rows to their names, which keeps the expected lists short and independent of the
// descriptions.
std::vector<std::string> names(const std::vector<PaletteItem>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.name);
  return out;
}

// Keys as the test cases write them: "enter", "up", "tab"...; anything
// else is typed text.
void drive(tui::Sim& sim, const std::vector<std::string>& keys) {
  // A listed word is always a key press, so a table entry cannot type the text "up" or "tab" in
  // one piece.
  for (const auto& k : keys) {
    if (k == "enter" || k == "esc" || k == "up" || k == "down" || k == "tab" || k == "ctrl+c" ||
        k == "ctrl+p" || k == "ctrl+n" || k == "backspace") {
      sim.Press(k);
    } else {
      sim.Type(k);
    }
  }
}

class Prompt : public testing::Test {
 protected:
  void SetUp() override { tui::SetColorEnabled(false); }
};

TEST_F(Prompt, PaletteOrderAndHints) {
  // Pins the exact order, with "help" and "exit" after the sorted names; the filter tests below
  // take their row order from it.
  EXPECT_EQ(names(PaletteCommands()),
            (std::vector<std::string>{"bridge pair", "bridge serve", "bridge unpair", "config show", "fido", "history",
                                      "logs", "pair", "peers", "policy list", "register", "seal-init", "serve",
                                      "status", "stop", "unpair", "help", "exit"}));
  struct Case {
    std::string input, hint;
  };
  const Case kCases[] = {
      {"/logs", ""},
      {"/logs ", "<role>"},
      {"  /logs daem", "<role>"},
      {"logs ", ""},
      {"/bridge serve x@h:1", "<peer>@<host:port>"},
      {"/bridge pair ", "<quor1-…>  (paste daemon token from `quorvance pair`)"},
      {"/pair ", ""},
      {"/stopx ", ""},
  };
  // The inputs show that the hint needs the slash, the full name and the blank after it, and that
  // leading blanks and further arguments do not matter.
  for (const auto& c : kCases) EXPECT_EQ(ArgHintFor(c.input), c.hint) << c.input;
}

// The prompt's keys and filter, each case from a fresh prompt over three
// recorded entries.
TEST_F(Prompt, KeysAndFilter) {
  struct Case {
    std::string what;
    std::vector<std::string> keys;
    // Not compared after a commit, because the table leaves it empty there.
    std::string value;  // the input afterwards (unless committed)
    std::vector<std::string> filtered;
    size_t cursor = 0;
    bool committing = false;
    std::string result;
    bool quitting = false;
  };
  const std::vector<std::string> all = names(PaletteCommands());
  const Case kCases[] = {
      {"slash opens all rows", {"/"}, "/", all},
      {"p: prefix matches first, then contains",
       {"/p"},
       "/p",
       {"pair", "peers", "policy list", "bridge pair", "bridge unpair", "stop", "unpair", "help"}},
      {"s has eleven matches",
       {"/s"},
       "/s",
       {"seal-init", "serve", "status", "stop", "bridge serve", "config show", "history", "logs", "peers",
        "policy list", "register"}},
      {"query is trimmed and lower-cased", {"  /  PE "}, "  /  PE ", {"peers"}},
      {"arguments match no row and commit as typed", {"/logs daemon", "enter"}, "", {}, 0, true, "logs daemon"},
      {"a trailing blank still matches", {"/logs ", "enter"}, "", {}, 0, true, "logs"},
      {"enter runs the highlighted row, dropping the rest", {"/p", "down", "enter"}, "", {}, 0, true, "peers"},
      {"tab completes with a blank for hinted rows", {"/bridge s", "tab"}, "/bridge serve ", {"bridge serve"}},
      {"tab without hint adds no blank", {"/pe", "tab"}, "/peers", {"peers"}},
      {"the cursor keeps its place while the query narrows", {"/", "down", "down", "p"}, "/p",
       {"pair", "peers", "policy list", "bridge pair", "bridge unpair", "stop", "unpair", "help"}, 2},
      {"the cursor is clamped to the last match", {"/", "down", "down", "down", "down", "pe"}, "/pe", {"peers"}, 0},
      {"up moves the palette cursor, not history", {"/", "down", "down", "up"}, "/", all, 1},
      {"down stops at the last match", {"/peer", "down", "down"}, "/peer", {"peers"}, 0},
      {"a line without slash commits the same", {"status", "enter"}, "", {}, 0, true, "status"},
      {"blank line does nothing", {"   ", "enter"}, "   ", {}},
      {"esc with letters clears and stays", {"/xyz", "esc"}, "", {}},
      {"esc on empty quits", {"esc"}, "", {}, 0, false, "", true},
      {"ctrl+c quits with text", {"/pa", "ctrl+c"}, "/pa", {"pair", "bridge pair", "bridge unpair"}, 0, false, "",
       true},
      {"up shows the newest", {"up"}, "third", {}},
      {"up three times shows the oldest and stays", {"up", "up", "up", "up"}, "first", {}},
      {"down past the newest empties", {"up", "up", "down", "down"}, "", {}},
      {"ctrl+p and ctrl+n browse too", {"ctrl+p", "ctrl+p", "ctrl+n"}, "third", {}},
      {"typing leaves browsing where it was", {"up", "x", "up"}, "second", {}},
      {"a recalled line commits", {"up", "up", "enter"}, "", {}, 0, true, "second"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The entries run from oldest to newest, so the first "up" must show "third".
    ShellModel m({"first", "second", "third"});
    tui::Sim sim(m, 120, 40);
    drive(sim, c.keys);
    EXPECT_EQ(m.committing, c.committing);
    EXPECT_EQ(m.result, c.result);
    EXPECT_EQ(m.quitting, c.quitting);
    // The terminal must be told to quit exactly when one of the two flags is set.
    EXPECT_EQ(sim.Quit(), c.committing || c.quitting);
    if (!c.committing) {
      EXPECT_EQ(m.ti.Value(), c.value);
    }
    // The rows and cursor are compared only while the prompt is still open, since the ending cases
    // do not list them all.
    if (!c.committing && !c.quitting) {
      EXPECT_EQ(names(m.filtered), c.filtered);
      EXPECT_EQ(m.cursor, c.cursor);
    }
  }
}

TEST_F(Prompt, ExitAndQuitAreCommittedForTheLoopToEnd) {
  // "quit" is not in the palette, so "/quit" matches no row and commits as typed, while "/exit"
  // goes through its highlighted row. All four must reach the caller without a slash.
  for (std::string line : {"exit", "/exit", "quit", "/quit"}) {
    ShellModel m;
    tui::Sim sim(m);
    sim.Type(line).Press("enter");
    EXPECT_EQ(m.result, line.starts_with('/') ? line.substr(1) : line);
  }
}

TEST_F(Prompt, DrawsMenuInputAndFooter) {
  ShellModel m;
  // The width of 50 is above the minimum of 40, so the rule is expected to be exactly 50 columns.
  tui::Sim sim(m, 50, 24);
  sim.Type("/");
  std::string rule;
  for (int i = 0; i < 50; i++) rule += "─";
  std::vector<std::string> lines = base::Split(sim.Plain(), "\n");
  // Ten menu rows, the "more" line, a rule, the input, a second rule and the footer make 15.
  ASSERT_EQ(lines.size(), 15u);
  // The highlighted row loses its slash. The model adds one blank on each side of the name and the
  // badge style another, hence four blanks on the left together with the indent of two.
  EXPECT_EQ(lines[0], "    bridge pair    Pair this bridge with a daemon (guided)");
  EXPECT_EQ(lines[1], "  /bridge serve  Start the bridge (Noise client + admin UI) in the background");
  EXPECT_EQ(lines[9], "  /policy list  Effective policy enforced here (network + paths + file rules)");
  // The palette has 18 rows and ten are drawn.
  EXPECT_EQ(lines[10], "  … 8 more");
  EXPECT_EQ(lines[11], rule);
  // The blank after the slash is the cursor's cell.
  EXPECT_EQ(lines[12], "  › / ");
  EXPECT_EQ(lines[13], rule);
  EXPECT_EQ(lines[14], "  esc — quit · ↑↓ — navigate · ↹ — complete · ⏎ — run");

  // With colour: the highlighted row in the badge style, others accent.
  tui::SetColorEnabled(true);
  std::string v = sim.View();
  EXPECT_NE(v.find("\x1b[38;5;0;48;5;39m  bridge pair  \x1b[0m"), std::string::npos);
  EXPECT_NE(v.find("\x1b[1;38;5;44m/bridge serve\x1b[0m"), std::string::npos);
  tui::SetColorEnabled(false);

  // The query s: ten drawn, one more.
  sim.Press("backspace").Type("/s");
  // Eleven names contain an s, one more than the menu draws.
  EXPECT_NE(sim.Plain().find("  … 1 more\n"), std::string::npos);

  // The twelfth row highlighted is not drawn; enter still runs it.
  sim.Press("esc").Type("/");
  // Eleven steps down from index 0 reach index 11, which is "seal-init"; the last drawn row is
  // index 9, "policy list".
  for (int i = 0; i < 11; i++) sim.Press("down");
  EXPECT_EQ(sim.Plain().find("  register  "), std::string::npos);  // no badge drawn
  EXPECT_NE(sim.Plain().find("  /policy list"), std::string::npos);
  sim.Press("enter");
  EXPECT_EQ(m.result, "seal-init");
  // After the commit the menu and rules are gone, and only the chosen command remains on screen.
  EXPECT_EQ(sim.Plain(), "› /seal-init\n");
}

TEST_F(Prompt, EmptyPromptShowsPlaceholderAndHintFollowsArguments) {
  ShellModel m;
  tui::Sim sim(m, 40, 10);
  EXPECT_NE(sim.Plain().find("\n  › type / for commands…\n"), std::string::npos);
  sim.Type("/logs da");
  // Four blanks separate the text from the hint: one for the cursor's cell and three that View
  // adds. No row matches "logs da", so no menu is drawn above.
  EXPECT_NE(sim.Plain().find("\n  › /logs da    <role>\n"), std::string::npos);
  // The first Esc only clears the slash command; the second finds an empty input and quits.
  sim.Press("esc");
  EXPECT_FALSE(sim.Quit());
  sim.Press("esc");
  EXPECT_TRUE(sim.Quit());
  EXPECT_EQ(sim.View(), "");
}

TEST_F(Prompt, ResizesAndHugePasteStayBounded) {
  struct Case {
    int width;
    size_t rule_cols;
    int input_cols;
  };
  // At width 20 the rule keeps its minimum of 40 columns while the input shrinks to 14. At 300 and
  // 80 both follow the terminal, the input being six columns narrower.
  const Case kCases[] = {{20, 40, 14}, {300, 300, 294}, {80, 80, 74}};
  std::string mib(1 << 20, 'a');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    ShellModel m;
    tui::Sim sim(m, c.width, 5);
    // The two sequences are the bracketed paste markers, so the whole text arrives as one paste
    // instead of a million key presses.
    sim.Input("\x1b[200~/" + mib + "\x1b[201~");
    // The added one is the slash; the markers must not end up in the value.
    EXPECT_EQ(m.ti.Value().size(), mib.size() + 1);
    EXPECT_EQ(m.ti.width, c.input_cols);
    std::vector<std::string> lines = base::Split(sim.Plain(), "\n");
    ASSERT_EQ(lines.size(), 4u);  // no row matches: no menu
    EXPECT_EQ(static_cast<size_t>(tui::StringWidth(lines[0])), c.rule_cols);
    // Indent, marker and input width add up to the full line, however long the value behind it is.
    EXPECT_EQ(tui::StringWidth(lines[1]), 2 + 2 + c.input_cols);
  }
}

TEST_F(Prompt, UnknownEscapesAndInvalidUtf8TypeNothingStray) {
  ShellModel m;
  tui::Sim sim(m);
  // Between the letters stand an unknown key sequence, two bytes that are not valid UTF-8, a mouse
  // report and a back-tab. None of them may add text or swallow the letters around it.
  sim.Input("/st\x1b[99;9~\xff\xfe\x1b[<35;1;1Mo\x1b[Z");
  EXPECT_EQ(m.ti.Value(), "/sto");
  // "stop" matches at its start and "history" in its middle, so the order also shows that
  // filtering carried on normally.
  EXPECT_EQ(names(m.filtered), (std::vector<std::string>{"stop", "history"}));
}

}  // namespace
}  // namespace quorvance::shell
