/*
 * Turns text into styled terminal output and measures it in columns. Render wraps each line in the
 * codes built by sgr when the process-wide colour switch is on. StringWidth, StripAnsi and
 * TruncateLine all step over escape sequences with escapeLen, and the two that count columns share
 * RuneWidth, so measuring and cutting agree. RoundedBox builds on both halves, measuring its
 * content and styling its border.
 */
#include "tui/style.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/strings.h"

namespace quorvance::tui {

namespace {

// -1 undecided, 0 off, 1 on.
std::atomic<int> g_color{-1};


// Joins the active attributes into one sequence: bold with fg 44 gives "1;38;5;44" between ESC [
// and m. A style with nothing set gives an empty string, which tells Render to leave out the reset
// as well.
std::string sgr(const Style& s) {
  std::string codes;
  auto add = [&](std::string_view c) {
    if (!codes.empty()) codes += ';';
    codes += c;
  };
  if (s.bold) add("1");
  if (s.italic) add("3");
  if (s.reverse) add("7");
  if (s.fg) add("38;5;" + std::to_string(*s.fg));
  if (s.bg) add("48;5;" + std::to_string(*s.bg));
  if (codes.empty()) return "";
  return "\x1b[" + codes + "m";
}

// Length of the escape sequence at s[i] (which is ESC), at least 1.
size_t escapeLen(std::string_view s, size_t i) {
  // A lone ESC at the end still counts one byte, so callers that add this length always advance.
  if (i + 1 >= s.size()) return 1;
  char n = s[i + 1];
  if (n == '[') {
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) j++;
    // j stands on the final byte, or at the end when the sequence is cut off; min keeps the length
    // inside s. For ESC [ 1 m, j stops at 3 and the length is 4.
    return std::min(j + 1, s.size()) - i;
  }
  if (n == ']') {  // OSC, ended by BEL or ST
    for (size_t j = i + 2; j < s.size(); j++) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    return s.size() - i;
  }
  return 2;
}

// Both ends are inclusive. inRanges scans linearly, so the tables need not be sorted.
struct Range {
  char32_t lo, hi;
};

constexpr std::array<Range, 22> kZeroWidth = {{
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
    {0x0900, 0x0903}, {0x093a, 0x094f}, {0x0e31, 0x0e3a}, {0x0e47, 0x0e4e}, {0x1ab0, 0x1aff},
    {0x1dc0, 0x1dff}, {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x2064}, {0x20d0, 0x20ff},
    {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xfeff, 0xfeff}, {0x1f3fb, 0x1f3ff}, {0xe0001, 0xe007f},
    {0xe0100, 0xe01ef}, {0x00ad, 0x00ad},
}};

constexpr std::array<Range, 20> kWide = {{
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},
    {0xa000, 0xa4cf},   {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},
    {0xfe30, 0xfe4f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
    {0x1f680, 0x1f6ff}, {0x1f900, 0x1f9ff}, {0x20000, 0x2fffd}, {0x30000, 0x3fffd},
}};

bool inRanges(char32_t cp, const auto& ranges) {
  for (const auto& r : ranges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

}  // namespace

bool ColorFromEnv(const char* no_color, const char* term, bool stdout_tty) {
  if (no_color != nullptr && *no_color != '\0') return false;
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return false;
  return stdout_tty;
}

bool ColorEnabled() {
  // The first call settles the answer and later changes to the environment go unnoticed. An
  // earlier SetColorEnabled means the environment is never read.
  int v = g_color.load();
  if (v < 0) {
    v = ColorFromEnv(std::getenv("NO_COLOR"), std::getenv("TERM"), ::isatty(STDOUT_FILENO) == 1) ? 1 : 0;
    g_color.store(v);
  }
  return v == 1;
}

void SetColorEnabled(bool on) { g_color.store(on ? 1 : 0); }

std::string Style::Render(std::string_view text) const {
  // Empty text still draws its padding; without padding it yields nothing, not even a pair of
  // codes.
  if (text.empty() && pad_left <= 0 && pad_right <= 0) return "";
  std::string open = ColorEnabled() ? sgr(*this) : "";
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out += open;
    // Negative padding is raised to zero first, as the cast to size_t would otherwise make it
    // enormous.
    out.append(static_cast<size_t>(std::max(pad_left, 0)), ' ');
    out += line;
    out.append(static_cast<size_t>(std::max(pad_right, 0)), ' ');
    if (!open.empty()) out += "\x1b[0m";
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Style BrandStyle() { return Style{.fg = 39, .bold = true}; }
Style AccentStyle() { return Style{.fg = 44, .bold = true}; }
Style MutedStyle() { return Style{.fg = 241}; }
Style BadgeStyle() { return Style{.fg = 0, .bg = 39, .pad_left = 1, .pad_right = 1}; }
Style HintStyle() { return Style{.fg = 240, .italic = true}; }
Style PromptMarkerStyle() { return Style{.fg = 39, .bold = true}; }
Style RuleStyle() { return Style{.fg = 237}; }
Style TokenStyle() { return Style{.fg = 44, .bold = true}; }

int RuneWidth(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  // Answers ASCII and Latin text without scanning the tables.
  if (cp < 0x300) return cp == 0xad ? 0 : 1;
  // Must come before the wide test: the modifiers 0x1f3fb to 0x1f3ff also lie inside the wide
  // range 0x1f300 to 0x1f64f and have to count 0.
  if (inRanges(cp, kZeroWidth)) return 0;
  if (inRanges(cp, kWide)) return 2;
  return 1;
}

int StringWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escapeLen(s, i);
      continue;
    }
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    w += RuneWidth(cp);
    i += n;
  }
  return w;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escapeLen(s, i);
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string TruncateLine(std::string_view line, int width) {
  std::string out;
  int w = 0;
  bool styled = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      size_t n = escapeLen(line, i);
      out.append(line.substr(i, n));
      styled = true;
      i += n;
      continue;
    }
    char32_t cp;
    size_t n = base::DecodeUtf8(line, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    int rw = RuneWidth(cp);
    // A wide character that would straddle the edge is left out whole, so the result can be a
    // column short: three wide characters cut to 5 keep two, 4 columns. Zero-width marks after the
    // last fitting character still pass, staying with their base.
    if (w + rw > width) {
      // The rest of the line, including any reset it held, is dropped here, so the style has to be
      // closed.
      if (styled) out += "\x1b[0m";
      return out;
    }
    w += rw;
    out.append(line.substr(i, n));
    i += n;
  }
  return out;
}

// The widest line sets the inner width and shorter ones are filled with blanks. For "ab" and "c"
// with pad 1, inner is 2, the horizontal edge is 4 long and "c" gets one blank of fill. Widths
// come from StringWidth, so escape codes in the content do not push the right border out.
std::string RoundedBox(std::string_view content, const Style& border, int pad) {
  std::vector<std::string> lines = base::Split(content, "\n");
  int inner = 0;
  for (auto& l : lines) inner = std::max(inner, StringWidth(l));
  pad = std::max(pad, 0);
  std::string horiz;
  for (int k = 0; k < inner + 2 * pad; k++) horiz += "─";
  std::string out = border.Render("╭" + horiz + "╮") + "\n";
  for (auto& l : lines) {
    std::string fill(static_cast<size_t>(inner - StringWidth(l)), ' ');
    std::string padding(static_cast<size_t>(pad), ' ');
    out += border.Render("│") + padding + l + fill + padding + border.Render("│") + "\n";
  }
  out += border.Render("╰" + horiz + "╯");
  return out;
}

// Base64 keeps an ESC or BEL inside the text from ending the sequence early.
std::string Osc52(std::string_view text) { return "\x1b]52;c;" + base::Base64Encode(text) + "\a"; }

}  // namespace quorvance::tui
