#pragma once
// The slash commands of the shell's palette and their argument hints.

#include <string>
#include <string_view>
#include <vector>

namespace quorvance::shell {

struct PaletteItem {
  std::string name;      // as typed after the slash; may hold one blank
  std::string short_;    // one-line description
  std::string arg_hint;  // shown once the command and a blank are typed
};

// A fresh list on every call: the fixed rows sorted by name, then "help"
// and "exit".
std::vector<PaletteItem> PaletteCommands();

// The argument hint for the input so far, or empty text.
std::string ArgHintFor(std::string_view input);

// The input without its leading U+0020 blanks.
std::string_view TrimLeadingBlanks(std::string_view s);

}  // namespace quorvance::shell
