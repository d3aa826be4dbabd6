/*
 * Edits one line of text held as code points, so cursor moves and deletions work on whole
 * characters, not bytes. Update changes value_ and pos_ and then calls fixOffset, which picks the
 * first character that View draws. Throughout, offset_ <= pos_ <= value_.size() holds, and new
 * editing code must restore it the same way. Since width and masked are plain public fields,
 * changing them moves the window only at the next key, SetValue or SetCursor.
 */
#include "tui/textinput.h"

#include <algorithm>

#include "base/strings.h"

namespace quorvance::tui {

namespace {

// Filters all text that enters the value, and the placeholder too. Invalid bytes and control
// characters vanish, while each line break or tab becomes a blank, so a CR LF pair leaves two.
std::u32string toRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    if (cp == '\n' || cp == '\t' || cp == '\r') cp = ' ';
    if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)) out += cp;
    i += n;
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) { base::AppendUtf8(out, cp); }

bool isBlank(char32_t c) { return c == ' '; }

}  // namespace

TextInput::TextInput() : blink_id_(NextTimerId()) {}

void TextInput::Focus() {
  focused_ = true;
  cursor_on_ = true;
}

void TextInput::Blur() { focused_ = false; }

std::string TextInput::Value() const {
  std::string out;
  out.reserve(value_.size());
  for (char32_t c : value_) appendUtf8(out, c);
  return out;
}

void TextInput::SetValue(std::string_view v) {
  value_ = toRunes(v);
  // The limit counts code points, not UTF-8 bytes.
  if (char_limit > 0 && value_.size() > char_limit) value_.resize(char_limit);
  pos_ = value_.size();
  offset_ = std::min(offset_, pos_);
  fixOffset();
}

void TextInput::SetCursor(size_t pos) {
  pos_ = std::min(pos, value_.size());
  fixOffset();
}

void TextInput::insert(std::u32string_view text) {
  if (char_limit > 0) {
    // The test guards the unsigned subtraction when the limit was lowered below the current
    // length. With a limit of 5 and 3 characters present, a paste of 4 keeps its first 2.
    size_t room = value_.size() < char_limit ? char_limit - value_.size() : 0;
    text = text.substr(0, room);
  }
  value_.insert(pos_, text);
  pos_ += text.size();
}

// Skips blanks first and then the word before them, so from the end of "hello world" it returns 6,
// and from 6 it returns 0.
size_t TextInput::wordLeft() const {
  size_t k = pos_;
  while (k > 0 && isBlank(value_[k - 1])) k--;
  while (k > 0 && !isBlank(value_[k - 1])) k--;
  return k;
}

size_t TextInput::wordRight() const {
  size_t k = pos_;
  while (k < value_.size() && isBlank(value_[k])) k++;
  while (k < value_.size() && !isBlank(value_[k])) k++;
  return k;
}

void TextInput::deleteWordBack() {
  size_t k = wordLeft();
  value_.erase(k, pos_ - k);
  pos_ = k;
}

// Keeps the cursor inside the visible window, walking back at most the
// window's width so that a long value costs no more than a short one.
void TextInput::fixOffset() {
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  // Follows a cursor that moved left of the window; the walk below handles one that moved past its
  // right edge.
  offset_ = std::min(offset_, pos_);
  int cols = 0;
  size_t k = pos_;
  while (k > offset_) {
    int w = masked ? 1 : RuneWidth(value_[k - 1]);
    // One column is kept back for the cursor cell. With width 5 and the cursor after "abc def
    // ghi", the walk takes four columns and stops at index 7, so " ghi" and the cursor are drawn.
    if (cols + w > width - 1) break;
    cols += w;
    k--;
  }
  if (k > offset_) offset_ = k;
}

// Meant to be called once per input: each tick reschedules itself, so a second call would start a
// second chain flipping the same phase.
Cmd TextInput::Blink() {
  cursor_on_ = true;
  return Cmd::After(kBlinkInterval, blink_id_);
}

Cmd TextInput::Update(const Msg& msg) {
  if (const auto* t = std::get_if<Tick>(&msg)) {
    // Ticks are handled before the focus check, so blinking goes on while blurred and Focus needs
    // no new command.
    if (t->id != blink_id_) return {};
    cursor_on_ = !cursor_on_;
    return Cmd::After(kBlinkInterval, blink_id_);
  }
  const Key* k = AsKey(msg);
  if (k == nullptr || !focused_) return {};
  // A key shows the cursor at once, whatever the blink phase.
  cursor_on_ = true;
  const std::string& n = k->name;
  if (k->paste || k->IsRunes()) {
    insert(toRunes(k->runes));
  } else if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) value_.erase(--pos_, 1);
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < value_.size()) value_.erase(pos_, 1);
  } else if (n == "left" || n == "ctrl+b") {
    if (pos_ > 0) pos_--;
  } else if (n == "right" || n == "ctrl+f") {
    if (pos_ < value_.size()) pos_++;
  } else if (n == "home" || n == "ctrl+a") {
    pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    pos_ = value_.size();
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    deleteWordBack();
  } else if (n == "alt+b" || n == "alt+left" || n == "ctrl+left") {
    pos_ = wordLeft();
  } else if (n == "alt+f" || n == "alt+right" || n == "ctrl+right") {
    pos_ = wordRight();
  } else if (n == "ctrl+u") {
    value_.erase(0, pos_);
    pos_ = 0;
  } else if (n == "ctrl+k") {
    value_.erase(pos_);
  }
  fixOffset();
  return {};
}

std::string TextInput::View() const {
  Style cursor_style = text_style;
  cursor_style.reverse = true;
  bool show_cursor = focused_ && cursor_on_;
  std::string out = prompt;
  if (value_.empty()) {
    std::u32string ph = toRunes(placeholder);
    if (ph.empty()) {
      out += show_cursor ? cursor_style.Render(" ") : " ";
      return out;
    }
    std::string first, rest;
    // The cursor sits on the placeholder's first character, so that one is styled apart from the
    // rest.
    appendUtf8(first, ph[0]);
    for (size_t i = 1; i < ph.size(); i++) appendUtf8(rest, ph[i]);
    if (show_cursor) {
      Style pc = placeholder_style;
      pc.reverse = true;
      out += pc.Render(first) + placeholder_style.Render(rest);
    } else {
      out += placeholder_style.Render(first + rest);
    }
    return out;
  }
  std::string before, at, after;
  int cols = 0;
  size_t end = value_.size();
  for (size_t i = offset_; i < value_.size(); i++) {
    int w = masked ? 1 : RuneWidth(value_[i]);
    // Stops before a wide character that would only half fit.
    if (width > 0 && cols + w > width) {
      end = i;
      break;
    }
    cols += w;
    std::string& dst = i < pos_ ? before : (i == pos_ ? at : after);
    if (masked) {
      dst += mask;
    } else {
      appendUtf8(dst, value_[i]);
    }
  }
  (void)end;
  // Past the last character the cursor has nothing to cover, so it gets a blank cell. The blank is
  // drawn in the hidden phase too, which keeps the width steady while blinking.
  if (pos_ >= value_.size()) at = " ";
  out += text_style.Render(before);
  out += show_cursor ? cursor_style.Render(at) : text_style.Render(at);
  if (!after.empty()) out += text_style.Render(after);
  return out;
}

}  // namespace quorvance::tui
