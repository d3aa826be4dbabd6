#pragma once
// Drives a model without a terminal, for unit tests of screens:
//
//   tui::SetColorEnabled(false);    // plain frames
//   MyModel m;
//   tui::Sim sim(m);                // runs Start()
//   sim.Press("down").Type("abc").Press("enter");
//   EXPECT_TRUE(sim.Quit());
//   EXPECT_EQ(sim.Plain(), "...");
//
// Time is the Sim's own fake clock: Advance() moves it and delivers the
// timers that commands asked for, in order, as Tick messages carrying the
// fake time. Models that read the time themselves should take a Clock-like
// function and be given sim.Now in tests. Messages sent after the model quit
// are ignored, as in a real run.

#include <string>
#include <string_view>
#include <vector>

#include "tui/model.h"

namespace quorvance::tui {

class Sim {
 public:
  explicit Sim(Model& model, int width = 80, int height = 24);

  // One message through Update.
  Sim& Send(Msg msg);
  // A key by its name ("enter", "ctrl+c", "up", "alt+b"; other text is typed).
  Sim& Press(std::string_view name);
  // Each character as its own key press.
  Sim& Type(std::string_view text);
  Sim& Paste(std::string_view text);
  // Raw terminal bytes through the key decoder (flushed at the end, so a
  // trailing ESC is the Escape key).
  Sim& Input(std::string_view bytes);
  Sim& Resize(int width, int height);
  // Moves the fake clock and fires every timer due by then.
  Sim& Advance(Duration d);

  TimePoint Now() const { return now_; }
  bool Quit() const { return quit_; }
  // Texts the model put on the clipboard.
  const std::vector<std::string>& Clipboard() const { return clipboard_; }
  // Timers still waiting.
  size_t PendingTimers() const { return timers_.size(); }

  std::string View() const;
  // View() without escape sequences.
  std::string Plain() const;

 private:
  void apply(Cmd cmd);
  struct Pending {
    uint64_t id;
    TimePoint due;
  };
  Model& model_;
  TimePoint now_;
  bool quit_ = false;
  std::vector<Pending> timers_;
  std::vector<std::string> clipboard_;
};

}  // namespace quorvance::tui
