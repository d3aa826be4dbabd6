/*
 * Turns key presses into one committed command line. Update is the hub: it edits the text input,
 * moves through either the menu or the history, and calls Refilter when typed text changes so that
 * the matches and the cursor follow the query. Ending the prompt sets committing with result, or
 * quitting, before the quit command is returned. View reads the same state, and its last frame
 * depends on which of the two flags is set.
 */
#include "shell/prompt.h"

#include "base/strings.h"
#include "fmt/format.h"
#include "tui/style.h"

namespace quorvance::shell {

ShellModel::ShellModel(std::vector<std::string> h) : items(PaletteCommands()), hist(std::move(h)) {
  ti.prompt = tui::PromptMarkerStyle().Render("› ");
  ti.placeholder = "type / for commands…";
  ti.width = 60;
  ti.Focus();
  // One past the newest entry means that no history line is shown; the first "up" steps back onto
  // the newest.
  hist_pos = hist.size();
  Refilter();
}

bool ShellModel::MenuOpen() const { return TrimLeadingBlanks(ti.Value()).starts_with('/'); }

void ShellModel::Refilter() {
  if (!MenuOpen()) {
    filtered.clear();
    cursor = 0;
    last_query.clear();
    return;
  }
  std::string value = ti.Value();
  std::string_view q = TrimLeadingBlanks(value);
  // Drops the slash, which MenuOpen has just shown to be there.
  q.remove_prefix(1);
  // "  /  PE " becomes "pe", so blanks around the query and its case make no difference.
  std::string query = base::ToLower(base::TrimSpace(q));
  // An unchanged query keeps its rows. The second test matters when the menu has just opened:
  // last_query is empty then and equals the query of a bare "/", yet no rows have been filled in.
  if (query == last_query && !filtered.empty()) return;
  last_query = query;
  if (query.empty()) {
    filtered = items;
    if (cursor >= filtered.size()) cursor = 0;
    return;
  }
  filtered.clear();
  // Two passes put prefix matches ahead of rows that merely contain the query, each group in
  // palette order. For "p", "pair" comes before "bridge pair".
  for (const auto& row : items)
    if (row.name.starts_with(query)) filtered.push_back(row);
  for (const auto& row : items)
    if (!row.name.starts_with(query) && row.name.find(query) != std::string::npos) filtered.push_back(row);
  // Pulls the cursor onto the last match when the list shrinks: with cursor 4 and one match left
  // it becomes 0.
  if (cursor >= filtered.size()) cursor = filtered.empty() ? 0 : filtered.size() - 1;
}

void ShellModel::showHistory() {
  ti.SetValue(hist[hist_pos]);
  ti.CursorEnd();
}

tui::Cmd ShellModel::Start() { return ti.Blink(); }

tui::Cmd ShellModel::Update(const tui::Msg& msg) {
  if (const auto* ws = std::get_if<tui::WindowSize>(&msg)) {
    width = ws->width;
    // Four of the six columns are the indent and the "› " marker. A width of 20 leaves 14 for
    // text, and narrow terminals still get 1.
    ti.width = std::max(ws->width - 6, 1);
    ti.SetCursor(ti.Position());  // keep the cursor inside the new width
    return {};
  }
  const tui::Key* k = tui::AsKey(msg);
  if (k == nullptr) {
    tui::Cmd c = ti.Update(msg);
    Refilter();
    return c;
  }
  const std::string& n = k->name;
  if (n == "up" || n == "ctrl+p") {
    // Once browsing has begun, "up" stays with the history even if the recalled line starts with a
    // slash. Otherwise an open menu takes the key.
    if (browsing_history || (!MenuOpen() && !hist.empty())) {
      browsing_history = true;
      if (hist_pos > 0) hist_pos--;
      showHistory();
    } else if (MenuOpen() && cursor > 0) {
      cursor--;
    }
    return {};
  }
  if (n == "down" || n == "ctrl+n") {
    if (browsing_history) {
      if (hist_pos + 1 < hist.size()) {
        hist_pos++;
        showHistory();
      } else {
        // Going down past the newest entry ends browsing and empties the input.
        hist_pos = hist.size();
        browsing_history = false;
        ti.Reset();
      }
      Refilter();
    } else if (MenuOpen() && cursor + 1 < filtered.size()) {
      cursor++;
    }
    return {};
  }
  if (n == "tab") {
    if (MenuOpen() && !filtered.empty()) {
      const PaletteItem& row = filtered[cursor];
      // The blank after a command that takes arguments makes ArgHintFor show its hint at once.
      ti.SetValue("/" + row.name + (row.arg_hint.empty() ? "" : " "));
      ti.CursorEnd();
    }
    return {};
  }
  if (n == "enter") {
    std::string value = ti.Value();
    std::string line(base::TrimSpace(value));
    // The highlighted row replaces the whole typed text. A line with arguments such as "/logs
    // daemon" matches no row, so it commits as typed.
    if (MenuOpen() && !filtered.empty()) line = "/" + filtered[cursor].name;
    if (line.empty()) return {};
    result = line.starts_with('/') ? line.substr(1) : line;
    committing = true;
    return tui::Cmd::Quit();
  }
  if (n == "esc") {
    if (MenuOpen()) {
      ti.Reset();
      Refilter();
      return {};
    }
    quitting = true;
    return tui::Cmd::Quit();
  }
  if (n == "ctrl+c") {
    quitting = true;
    return tui::Cmd::Quit();
  }
  // Typing ends browsing but leaves hist_pos alone, so the next "up" continues from the entry last
  // shown.
  browsing_history = false;
  tui::Cmd c = ti.Update(msg);
  Refilter();
  return c;
}

std::string ShellModel::View() const {
  if (committing) return tui::PromptMarkerStyle().Render("› ") + "/" + result + "\n";
  if (quitting) return "";
  std::string rule_text;
  for (int i = 0; i < std::max(width, 40); i++) rule_text += "─";
  std::string rule = tui::RuleStyle().Render(rule_text);

  std::string out;
  if (MenuOpen() && !filtered.empty()) {
    // The cursor may move beyond the ten drawn rows. No row is highlighted then, but Enter still
    // runs the selected one.
    size_t shown = std::min(filtered.size(), kMenuRows);
    for (size_t i = 0; i < shown; i++) {
      const PaletteItem& row = filtered[i];
      if (i == cursor) {
        out += "  " + tui::BadgeStyle().Render(" " + row.name + " ");
      } else {
        out += "  " + tui::AccentStyle().Render("/" + row.name);
      }
      out += "  " + tui::MutedStyle().Render(row.short_) + "\n";
    }
    if (filtered.size() > kMenuRows)
      out += tui::HintStyle().Render(fmt::format("  … {} more", filtered.size() - kMenuRows)) + "\n";
  }
  std::string input = "  " + ti.View();
  std::string hint = ArgHintFor(ti.Value());
  if (!hint.empty()) input += "   " + tui::HintStyle().Render(hint);
  out += rule + "\n" + input + "\n" + rule + "\n";
  out += tui::HintStyle().Render("  esc — quit · ↑↓ — navigate · ↹ — complete · ⏎ — run");
  return out;
}

}  // namespace quorvance::shell
