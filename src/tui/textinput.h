#pragma once
// A one-line text input: prompt, placeholder, masking, a visible width that
// scrolls with the cursor, and the usual editing keys (left/right, ctrl+b/f,
// home/end, ctrl+a/e, backspace/ctrl+h, delete/ctrl+d, ctrl+w and
// alt+backspace delete a word back, alt+b/alt+f move by words, ctrl+u/ctrl+k
// delete to the start/end). A paste is inserted in one step with line breaks
// and tabs turned into blanks. The cursor is drawn in reverse video and
// blinks while focused (Blink() starts it).

#include <cstdint>
#include <string>
#include <string_view>

#include "tui/model.h"
#include "tui/style.h"

namespace quorvance::tui {

class TextInput {
 public:
  TextInput();

  // Drawn before the text as given (style it beforehand).
  std::string prompt = "> ";
  // Shown in the placeholder style while the value is empty.
  std::string placeholder;
  Style placeholder_style = Style{.fg = 240};
  Style text_style;
  // Columns of text shown; 0 shows all of it.
  int width = 0;
  // Every character shown as `mask` (the value is unchanged).
  bool masked = false;
  std::string mask = "\u2022";
  // Most characters accepted; 0 for no limit.
  size_t char_limit = 0;

  void Focus();
  void Blur();
  bool Focused() const { return focused_; }

  // The value as UTF-8.
  std::string Value() const;
  // Replaces the value (control characters dropped); the cursor goes to the
  // end.
  void SetValue(std::string_view v);
  void Reset() { SetValue(""); }
  // Cursor position in characters.
  size_t Position() const { return pos_; }
  void SetCursor(size_t pos);
  void CursorEnd() { SetCursor(value_.size()); }

  // Handles editing keys and this input's blink ticks; other messages are
  // ignored. Returns the next blink when it rescheduled one.
  Cmd Update(const Msg& msg);
  // The command that starts the cursor blinking.
  Cmd Blink();
  std::string View() const;

 private:
  void insert(std::u32string_view text);
  void fixOffset();
  void deleteWordBack();
  size_t wordLeft() const;
  size_t wordRight() const;

  std::u32string value_;
  size_t pos_ = 0;     // cursor, index into value_
  size_t offset_ = 0;  // first character drawn when width cuts the value
  bool focused_ = false;
  bool cursor_on_ = true;  // blink phase
  uint64_t blink_id_;
};

// Interval of the cursor blink.
inline constexpr std::chrono::milliseconds kBlinkInterval{530};

}  // namespace quorvance::tui
