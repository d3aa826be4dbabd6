#pragma once
// Turns the bytes read from a terminal in raw mode into key presses.
//
// Understood: C0 control bytes, CSI ("ESC [") and SS3 ("ESC O") cursor and
// function keys with xterm modifiers, alt+key as ESC before the key, UTF-8
// text, and bracketed paste ("ESC [200~" .. "ESC [201~"). Unknown escape
// sequences and invalid UTF-8 are dropped, never typed. A lone ESC is only
// known to be the Escape key once no further byte follows it shortly: the
// caller feeds bytes as they come, and when Pending() stays true for
// kEscWait without new input it calls Flush().

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tui/model.h"

namespace quorvance::tui {

inline constexpr std::chrono::milliseconds kEscWait{50};
// A paste is cut at this many bytes (the rest up to its end marker is
// dropped) so a runaway paste cannot grow memory without bound.
inline constexpr size_t kMaxPaste = 16u << 20;

class KeyDecoder {
 public:
  // Adds bytes and returns the keys they complete. Consecutive plain
  // characters are merged into one text key, so a large unbracketed paste
  // costs a few updates rather than one per character.
  std::vector<Key> Feed(std::string_view bytes);
  // True while the bytes so far end in an incomplete sequence (a lone ESC,
  // a partial CSI or UTF-8 character). Inside a paste the decoder waits for
  // its end marker however long it takes, so this is false there.
  bool Pending() const { return !in_paste_ && !buf_.empty(); }
  // Gives up waiting: a lone ESC becomes "esc", a partial sequence is
  // dropped, an unterminated paste is delivered as it stands.
  std::vector<Key> Flush();

 private:
  // Decodes as much of buf_ as is complete.
  void decode(std::vector<Key>& out, bool final);
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

// Decodes a whole byte string at once, flushing at its end (tests).
std::vector<Key> DecodeKeys(std::string_view bytes);

}  // namespace quorvance::tui
