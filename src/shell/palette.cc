/*
 * Supplies the rows that the prompt filters and completes, and finds the argument hint for a
 * partly typed line. ArgHintFor strips leading blanks with TrimLeadingBlanks and compares the rest
 * with each row of PaletteCommands. The prompt uses the same trimming to decide whether its menu
 * is open, so both agree on what counts as a slash command.
 */
#include "shell/palette.h"

#include <algorithm>

namespace quorvance::shell {

std::vector<PaletteItem> PaletteCommands() {
  std::vector<PaletteItem> rows = {
      {"serve", "Start the daemon (quorvance serve) in the background", "[--no-seal]"},
      {"bridge serve", "Start the bridge (Noise client + admin UI) in the background", "<peer>@<host:port>"},
      {"fido", "Start the FIDO USB helper (quorvance bridge) in the background", ""},
      {"stop", "Stop a locally-launched process (daemon | bridge | fido)", "<role>"},
      {"logs", "Tail the log of a locally-launched process", "<role>"},
      {"status", "Host posture + noise transport state + local processes", ""},
      {"pair", "Pair this daemon with a bridge (guided)", ""},
      {"bridge pair", "Pair this bridge with a daemon (guided)",
       "<quor1-…>  (paste daemon token from `quorvance pair`)"},
      {"unpair", "Remove a pinned bridge (guided picker)", ""},
      {"bridge unpair", "Remove a pinned daemon (guided picker)", ""},
      {"peers", "Show pinned peers (both daemon and bridge sides)", ""},
      {"seal-init", "Register a YubiKey hmac-secret for identity sealing", ""},
      {"register", "Register a passkey for cooperative auth (browser flow)", ""},
      {"config show", "Resolved launch configs", ""},
      {"policy list", "Effective policy enforced here (network + paths + file rules)",
       "[allow | deny | network | paths | files]"},
      {"history", "Opt-in command history · ↑/↓ recalls (default off)", "[on | off | keep <n> | drop <n>]"},
  };
  // Sorted before "help" and "exit" are appended, which keeps those two at the end instead of
  // among the other names.
  std::sort(rows.begin(), rows.end(), [](const PaletteItem& a, const PaletteItem& b) { return a.name < b.name; });
  rows.push_back({"help", "Show this palette", ""});
  rows.push_back({"exit", "Exit the shell", ""});
  return rows;
}

std::string_view TrimLeadingBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string ArgHintFor(std::string_view input) {
  std::string_view in = TrimLeadingBlanks(input);
  if (!in.starts_with('/')) return "";
  // Built on the first call that gets this far and reused, since the prompt asks for a hint on
  // each redraw.
  static const std::vector<PaletteItem> kRows = PaletteCommands();
  for (const auto& row : kRows) {
    if (row.arg_hint.empty()) continue;
    // The closing blank is part of the match: "/logs " gets its hint, while "/logs" and "/stopx "
    // get none.
    if (in.starts_with("/" + row.name + " ")) return row.arg_hint;
  }
  return "";
}

}  // namespace quorvance::shell
