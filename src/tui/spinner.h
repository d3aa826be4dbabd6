#pragma once
// A spinner: a ring of frames advanced by its own timer.
//
//   Spinner sp = Spinner::Dot();
//   sp.style = Style{.fg = 44};
//   Cmd Start() { return sp.Tick(); }
//   Cmd Update(const Msg& m) { return sp.Update(m); }  // its ticks only
//   View: sp.View() + " waiting…"

#include <string>
#include <vector>

#include "tui/model.h"
#include "tui/style.h"

namespace quorvance::tui {

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, Duration interval);
  // Eight braille frames, each followed by one blank, every 100 ms.
  static Spinner Dot();

  Style style;

  // The command that schedules the next frame.
  Cmd Tick() const { return Cmd::After(interval_, id_); }
  // Advances on this spinner's ticks (and schedules the next); ignores
  // every other message.
  Cmd Update(const Msg& msg);
  std::string View() const;
  size_t Frame() const { return frame_; }

 private:
  std::vector<std::string> frames_;
  Duration interval_;
  uint64_t id_;
  size_t frame_ = 0;
};

}  // namespace quorvance::tui
