/*
 * Compares widgets and drawing helpers with exact expected strings, escape bytes included. The
 * text input runs inside InputModel, driven by a Sim's keys and fake clock, while the style,
 * width, spinner and renderer checks make their calls directly. The colour switch is shared by the
 * whole process, so tests whose result depends on it set it themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "tui/render.h"
#include "tui/sim.h"
#include "tui/spinner.h"
#include "tui/style.h"
#include "tui/textinput.h"

namespace quorvance::tui {
namespace {

// SetUp runs before each test of the fixture, which undoes a switch to colour left behind by an
// earlier one.
class ColorOff : public testing::Test {
 protected:
  void SetUp() override { SetColorEnabled(false); }
};

// A model around one text input, as a screen would hold it.
class InputModel : public Model {
 public:
  InputModel() {
    ti.prompt = "› ";
    ti.placeholder = "type here";
    // Without focus the input would ignore every key the tests send.
    ti.Focus();
  }
  Cmd Start() override { return ti.Blink(); }
  Cmd Update(const Msg& m) override {
    // Enter is taken before the input sees it; everything else, blink ticks included, goes
    // through.
    if (const Key* k = AsKey(m); k && k->name == "enter") return Cmd::Quit();
    return ti.Update(m);
  }
  std::string View() const override { return ti.View(); }
  TextInput ti;
};

TEST_F(ColorOff, StylesRenderOnlyWithColour) {
  EXPECT_EQ(BadgeStyle().Render("x"), " x ");
  EXPECT_EQ(BrandStyle().Render("a\nb"), "a\nb");
  SetColorEnabled(true);
  // The padding blanks lie between the codes, so the background covers them.
  EXPECT_EQ(BadgeStyle().Render("x"), "\x1b[38;5;0;48;5;39m x \x1b[0m");
  EXPECT_EQ(HintStyle().Render("h"), "\x1b[3;38;5;240mh\x1b[0m");
  EXPECT_EQ(BrandStyle().Render("a\nb"), "\x1b[1;38;5;39ma\x1b[0m\n\x1b[1;38;5;39mb\x1b[0m");
  EXPECT_EQ(MutedStyle().Render(""), "");
}

TEST(Color, FollowsNoColorTermAndTheTerminal) {
  struct Case {
    const char* no_color;
    const char* term;
    bool tty;
    bool want;
  };
  // An empty NO_COLOR counts as unset, while an empty TERM switches colour off just like a missing
  // one.
  const Case kCases[] = {
      {nullptr, "xterm-256color", true, true}, {"", "xterm-256color", true, true},
      {"1", "xterm-256color", true, false},    {nullptr, "dumb", true, false},
      {nullptr, nullptr, true, false},         {nullptr, "", true, false},
      {nullptr, "xterm-256color", false, false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(ColorFromEnv(c.no_color, c.term, c.tty), c.want)
        << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-") << " " << c.tty;
}

TEST(Width, CountsColumns) {
  struct Case {
    std::string text;
    int width;
  };
  const Case kCases[] = {
      {"abc", 3},
      {"\x1b[1;38;5;39mab\x1b[0m", 2},
      {"日本", 4},
      {"e\u0301", 1},  // combining accent
      {"─›…", 3},
      {"\U0001F600", 2},
      {"a\xffz", 2},
  };
  for (const auto& c : kCases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
  // Two characters fill 4 columns and a third would need 6, so the cut falls one short of 5.
  EXPECT_EQ(TruncateLine("日本語", 5), "日本");
  // The cut comes before the input's own reset is reached; the one expected here is added by
  // TruncateLine.
  EXPECT_EQ(TruncateLine("\x1b[1mabcdef\x1b[0m", 3), "\x1b[1mabc\x1b[0m");
  EXPECT_EQ(StripAnsi("\x1b[1ma\x1b]52;c;eA==\ab"), "ab");
}

TEST_F(ColorOff, TextInputEditsAndScrolls) {
  InputModel m;
  Sim sim(m);
  EXPECT_EQ(sim.Plain(), "› type here");
  // ctrl+w removes "world" but keeps the blank before it, so "there" needs none of its own.
  sim.Type("hello world").Press("ctrl+w").Type("there");
  EXPECT_EQ(m.ti.Value(), "hello there");
  sim.Press("home").Press("delete").Type("J").Press("end").Press("backspace");
  EXPECT_EQ(m.ti.Value(), "Jello ther");
  // alt+b lands at index 6, before "ther", and ctrl+k removes everything from there on.
  sim.Press("alt+b").Press("ctrl+k");
  EXPECT_EQ(m.ti.Value(), "Jello ");
  sim.Press("ctrl+u");
  EXPECT_EQ(m.ti.Value(), "");

  // A narrow input shows the part around the cursor, never more columns.
  m.ti.width = 5;
  sim.Paste("abc\ndef\tghi");
  EXPECT_EQ(m.ti.Value(), "abc def ghi");
  EXPECT_EQ(sim.Plain(), "›  ghi ");  // four columns before the cursor cell
  // The cursor now covers the "a", so no extra blank cell is needed and five characters fit.
  sim.Press("home");
  EXPECT_EQ(sim.Plain(), "› abc d");
  EXPECT_EQ(StringWidth(sim.Plain()), 2 + 5);
}

TEST_F(ColorOff, MaskedInputNeverShowsTheText) {
  InputModel m;
  m.ti.masked = true;
  Sim sim(m);
  // The third character takes two bytes in UTF-8 but gets one bullet; the trailing blank expected
  // below is the cursor cell.
  sim.Type("12é4");
  EXPECT_EQ(sim.Plain(), "› ••••\u0020");
  EXPECT_EQ(sim.Plain().find('1'), std::string::npos);
  EXPECT_EQ(m.ti.Value(), "12é4");
}

TEST_F(ColorOff, HugePasteIsOneUpdateAndADrawOfTheWindowOnly) {
  InputModel m;
  m.ti.width = 60;
  Sim sim(m);
  std::string mib(1 << 20, 'x');
  // The bracketed paste markers make the decoder deliver the whole mebibyte as pasted text rather
  // than as single keys.
  sim.Input("\x1b[200~" + mib + "\x1b[201~");
  EXPECT_EQ(m.ti.Value().size(), mib.size());
  // Two columns of prompt, 59 of text and the cursor cell.
  EXPECT_EQ(StringWidth(sim.Plain()), 2 + 60);
  sim.Press("enter");
  EXPECT_TRUE(sim.Quit());
}

TEST_F(ColorOff, BlinkAndSpinnerFollowTheFakeClock) {
  InputModel m;
  Sim sim(m);
  // The cursor shows only through reverse video codes, so without colour both blink phases would
  // look alike.
  SetColorEnabled(true);
  std::string on = sim.View();
  sim.Advance(kBlinkInterval);
  EXPECT_NE(sim.View(), on);  // cursor hidden
  sim.Advance(kBlinkInterval);
  EXPECT_EQ(sim.View(), on);
  // Each tick queues exactly one successor, so the chain neither dies out nor multiplies.
  EXPECT_EQ(sim.PendingTimers(), 1u);

  Spinner sp = Spinner::Dot();
  Cmd c = sp.Tick();
  ASSERT_EQ(c.timers.size(), 1u);
  EXPECT_EQ(c.timers[0].after, std::chrono::milliseconds(100));
  std::string first = sp.View();
  // Eight ticks go once round the eight frames and end on the first.
  for (int i = 0; i < 8; i++) sp.Update(Tick{c.timers[0].id, {}});
  EXPECT_EQ(sp.View(), first);
  // A tick with a foreign id must leave the frame alone.
  sp.Update(Tick{c.timers[0].id + 999, {}});
  EXPECT_EQ(sp.Frame(), 0u);
}

TEST(Renderer, RewritesTheLastFrameInPlace) {
  // One renderer serves all the steps, and the bytes expected from each depend on the frame before
  // it, so their order matters.
  Renderer r;
  EXPECT_EQ(r.Frame("a\nb", 80, 24), "\ra\x1b[K\r\nb\x1b[K");
  EXPECT_EQ(r.Frame("a\nb", 80, 24), "");  // unchanged: nothing written
  // Back up one row, draw, and clear the rows the shorter frame left.
  EXPECT_EQ(r.Frame("c", 80, 24), "\r\x1b[1Ac\x1b[K\x1b[J");
  // Lines cut to the width; only the bottom rows of a tall frame.
  EXPECT_EQ(r.Frame("1\n2\n345678", 4, 2), "\r2\x1b[K\r\n3456\x1b[K");
  // The final frame stays and the cursor moves below it.
  EXPECT_EQ(r.Final("> /pair\n", 80, 24), "\r\x1b[1A> /pair\x1b[K\r\n\x1b[K");
  // After a final frame the renderer starts afresh, with no move up over earlier rows.
  EXPECT_EQ(r.Frame("x", 80, 24), "\rx\x1b[K");
  // An empty final frame erases everything.
  EXPECT_EQ(r.Final("", 80, 24), "\r\x1b[K\x1b[J");
}

TEST(Clipboard, Osc52CarriesBase64) {
  // The ESC in the text appears only in encoded form: "aGkb" stands for the bytes 68 69 1b.
  EXPECT_EQ(Osc52("hi\x1b"), "\x1b]52;c;aGkb\a");
  SetColorEnabled(false);
  // The shorter line gets one blank of fill, so both right borders line up.
  EXPECT_EQ(RoundedBox("ab\nc", Style{}), "╭────╮\n│ ab │\n│ c  │\n╰────╯");
}

}  // namespace
}  // namespace quorvance::tui
