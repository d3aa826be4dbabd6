/*
 * Steps through a ring of frames on Tick messages that carry the spinner's own timer id. Each
 * accepted tick returns the command for the next one, so the animation lasts as long as the caller
 * keeps passing those commands on.
 */
#include "tui/spinner.h"

#include <chrono>
#include <utility>

namespace quorvance::tui {

Spinner::Spinner(std::vector<std::string> frames, Duration interval)
    : frames_(std::move(frames)), interval_(interval), id_(NextTimerId()) {
  // One blank frame keeps the modulo in Update and the index in View valid.
  if (frames_.empty()) frames_.push_back(" ");
}

Spinner Spinner::Dot() {
  return Spinner({"\u28fe ", "\u28fd ", "\u28fb ", "\u28bf ", "\u287f ", "\u28df ", "\u28ef ", "\u28f7 "},
                 std::chrono::milliseconds(100));
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = std::get_if<tui::Tick>(&msg);
  if (t == nullptr || t->id != id_) return {};
  frame_ = (frame_ + 1) % frames_.size();
  return Tick();
}

std::string Spinner::View() const { return style.Render(frames_[frame_]); }

}  // namespace quorvance::tui
