#pragma once
// Text styles (256-colour SGR), display widths and small drawing helpers.

#include <optional>
#include <string>
#include <string_view>

namespace quorvance::tui {

// Whether styles emit colour and attributes. Detected once from the
// environment: off when NO_COLOR is set and not empty, TERM is "dumb" or
// unset, or standard output is not a terminal. Tests set it explicitly.
bool ColorEnabled();
void SetColorEnabled(bool on);
// The detection rule over its inputs (null for an unset variable).
bool ColorFromEnv(const char* no_color, const char* term, bool stdout_tty);

// A text style. Colours are indices of the 256-colour palette. Padding adds
// blanks inside the style (so a background covers them) on each line.
struct Style {
  std::optional<int> fg;
  std::optional<int> bg;
  bool bold = false;
  bool italic = false;
  bool reverse = false;
  int pad_left = 0;
  int pad_right = 0;

  // The text in this style; each line of a multi-line text is styled on its
  // own so a frame can be cut into lines safely. Without colour, only the
  // padding is applied.
  std::string Render(std::string_view text) const;
  std::string operator()(std::string_view text) const { return Render(text); }
};

// The shell's common styles.
Style BrandStyle();        // 39, bold: "quorvance " heads
Style AccentStyle();       // 44, bold: command, role and section names
Style MutedStyle();        // 241: explanations, pids, paths
Style BadgeStyle();        // 0 on 39, one column of padding each side
Style HintStyle();         // 240, italic: key and argument hints
Style PromptMarkerStyle(); // 39, bold: the "› " before inputs
Style RuleStyle();         // 237: horizontal rules
Style TokenStyle();        // 44, bold: pairing tokens, each line indented by four blanks

// Columns a character takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for wide East Asian characters and emoji, else 1
// (control characters count 0).
int RuneWidth(char32_t cp);
// Columns of a text, ignoring escape sequences and invalid bytes.
int StringWidth(std::string_view s);
// The text without escape sequences (for comparing frames as plain text).
std::string StripAnsi(std::string_view s);
// Cuts one line to at most `width` columns, keeping escape sequences (an
// attribute reset ends a cut line that had any).
std::string TruncateLine(std::string_view line, int width);

// A rounded box around a (multi-line) content: "╭─╮", "│ │", "╰─╯", with
// `pad` blanks between the border and the content on each side; the border
// drawn in `border`.
std::string RoundedBox(std::string_view content, const Style& border, int pad = 1);

// The OSC 52 sequence that asks the terminal to put text on the clipboard.
std::string Osc52(std::string_view text);

}  // namespace quorvance::tui
