#pragma once
// The shell's prompt: one run of it reads one command line, with a palette
// of slash commands that narrows as the operator types and the recorded
// history behind up/down.

#include <cstddef>
#include <string>
#include <vector>

#include "shell/palette.h"
#include "tui/model.h"
#include "tui/textinput.h"

namespace quorvance::shell {

class ShellModel : public tui::Model {
 public:
  // Fresh prompt over a copy of the history entries (oldest first).
  explicit ShellModel(std::vector<std::string> hist = {});

  tui::TextInput ti;
  std::vector<PaletteItem> items;
  std::vector<PaletteItem> filtered;  // matches of the current query; empty while closed
  size_t cursor = 0;                  // index into filtered
  std::string last_query;
  int width = 80;
  bool committing = false;
  std::string result;  // the committed line without its leading slash
  bool quitting = false;
  std::vector<std::string> hist;
  size_t hist_pos = 0;
  bool browsing_history = false;

  // The input, without leading blanks, begins with "/".
  bool MenuOpen() const;
  // Recomputes `filtered` for the input and clamps `cursor`.
  void Refilter();

  tui::Cmd Start() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

 private:
  void showHistory();
};

inline constexpr size_t kMenuRows = 10;

}  // namespace quorvance::shell
