/*
 * Turns the bytes a terminal sends into named keys, runs of text and pastes, and merges command
 * records. Feed appends to buf_ and runs decode, which consumes whole sequences and leaves an
 * unfinished one for the next call. Flush runs the same loop with final set, so what was still
 * waiting becomes a key or is dropped. Paste state is kept in in_paste_ and paste_, so a paste may
 * span many calls. A caller has to Flush once input pauses, since a lone escape byte stays
 * undecided until then or until more bytes arrive.
 */
#include "tui/keys.h"

#include <array>
#include <atomic>

#include "base/strings.h"

namespace quorvance::tui {

namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

bool isNamedKey(std::string_view n) {
  // The size must equal the number of names: spare slots would hold empty views, and an empty name
  // would then count as a key.
  static constexpr std::array<std::string_view, 28> kNames = {
      "enter", "tab",  "shift+tab", "esc", "backspace", "delete", "insert", "up",
      "down",  "left", "right",     "home", "end",      "pgup",   "pgdown", "f1",
      "f2",    "f3",   "f4",        "f5",  "f6",        "f7",     "f8",     "f9",
      "f10",   "f11",  "f12",       "paste"};
  for (auto k : kNames)
    if (k == n) return true;
  return n.starts_with("ctrl+") || n.starts_with("shift+");
}

// The name of a C0 control byte or DEL.
std::string controlName(unsigned char c) {
  switch (c) {
    case 0x00: return "ctrl+@";
    case 0x09: return "tab";
    case 0x0d: return "enter";
    case 0x1b: return "esc";
    case 0x1c: return "ctrl+\\";
    case 0x1d: return "ctrl+]";
    case 0x1e: return "ctrl+^";
    case 0x1f: return "ctrl+_";
    case 0x7f: return "backspace";
    // 0x01 gives "ctrl+a" and 0x1a gives "ctrl+z"; a line feed, 0x0a, comes out as "ctrl+j", not
    // as enter.
    default: return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

// Length a UTF-8 lead byte announces, 0 for a byte that cannot lead.
size_t utf8Want(unsigned char c) {
  // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 and up would pass U+10FFFF, so none of
  // them counts as a lead.
  if (c >= 0xc2 && c <= 0xdf) return 2;
  if (c >= 0xe0 && c <= 0xef) return 3;
  if (c >= 0xf0 && c <= 0xf4) return 4;
  return 0;
}

// True when s[i..] is the valid beginning of a UTF-8 character that the
// buffer cuts short.
bool utf8Truncated(std::string_view s, size_t i) {
  size_t want = utf8Want(static_cast<unsigned char>(s[i]));
  // With e2 82 at the end of the buffer, want is 3 but 2 bytes are there, so waiting makes sense;
  // e2 41 fails the continuation check below and is given up at once.
  if (want == 0 || i + want <= s.size()) return false;
  for (size_t k = i + 1; k < s.size(); k++)
    if ((static_cast<unsigned char>(s[k]) & 0xc0) != 0x80) return false;
  return true;
}

bool isControlRune(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

// Pasted text made safe for a text field: valid UTF-8 only, CR LF and CR as
// "\n", tabs kept, every other control character dropped.
std::string cleanPaste(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(in, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    if (cp == '\r') {
      out += '\n';
      // Steps over the line feed of a CR LF pair, so "a\r\nb" becomes "a\nb" with a single break.
      if (i + 1 < in.size() && in[i + 1] == '\n') i++;
    } else if (cp == '\n' || cp == '\t' || !isControlRune(cp)) {
      out.append(in.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The parameter is one more than a bit set of 1 shift, 2 alt and 4 ctrl: 5 leaves 4, "ctrl+", and
// 8 leaves 7, "ctrl+alt+shift+". An absent parameter arrives as 0 and adds nothing.
std::string modPrefix(int mod) {
  if (mod < 2) return "";
  int bits = mod - 1;
  std::string p;
  if (bits & 4) p += "ctrl+";
  if (bits & 2) p += "alt+";
  if (bits & 1) p += "shift+";
  return p;
}

// The key of a complete CSI sequence, or empty for one we do not know.
std::string csiKey(std::string_view params, char final) {
  if (!params.empty() && (params[0] < '0' || params[0] > ';')) return "";  // private: mouse, reports
  std::array<int, 2> p{0, 0};
  size_t k = 0;
  for (char ch : params) {
    if (ch == ';') {
      if (++k >= p.size()) return "";
    } else if (ch >= '0' && ch <= '9') {
      // Tested before the multiplication, so a value can reach 10009 at most and a long run of
      // digits cannot overflow.
      if (p[k] > 1000) return "";
      p[k] = p[k] * 10 + (ch - '0');
    } else {
      return "";
    }
  }
  std::string base;
  switch (final) {
    case 'A': base = "up"; break;
    case 'B': base = "down"; break;
    case 'C': base = "right"; break;
    case 'D': base = "left"; break;
    case 'H': base = "home"; break;
    case 'F': base = "end"; break;
    case 'P': base = "f1"; break;
    case 'Q': base = "f2"; break;
    case 'R': base = "f3"; break;
    case 'S': base = "f4"; break;
    case 'Z': return params.empty() ? "shift+tab" : "";
    case '~':
      switch (p[0]) {
        case 1: case 7: base = "home"; break;
        case 2: base = "insert"; break;
        case 3: base = "delete"; break;
        case 4: case 8: base = "end"; break;
        case 5: base = "pgup"; break;
        case 6: base = "pgdown"; break;
        // The numbering skips 16 and 22, hence three offsets: 15 is f5, 17 is f6, 21 is f10 and 23
        // is f11.
        case 11: case 12: case 13: case 14: case 15: base = "f" + std::to_string(p[0] - 10); break;
        case 17: case 18: case 19: case 20: case 21: base = "f" + std::to_string(p[0] - 11); break;
        case 23: case 24: base = "f" + std::to_string(p[0] - 12); break;
        default: return "";
      }
      break;
    default: return "";
  }
  return modPrefix(p[1]) + base;
}

}  // namespace

// "alt+x" carries the text "x" because the rest is exactly one character and no key name;
// "alt+enter" carries none. A name that is not recognised falls through to plain text.
Key Key::Named(std::string_view name) {
  if (name.starts_with("alt+") && name.size() > 4) {
    std::string_view rest = name.substr(4);
    char32_t cp;
    if (!isNamedKey(rest) && base::DecodeUtf8(rest, 0, &cp) == rest.size())
      return Key{std::string(name), std::string(rest), true, false};
    return Key{std::string(name), "", true, false};
  }
  if (isNamedKey(name)) return Key{std::string(name), "", false, false};
  return Text(name);
}

Key Key::Text(std::string_view text) { return Key{std::string(text), std::string(text), false, false}; }

Key Key::Paste(std::string_view text) { return Key{"paste", std::string(text), false, true}; }

uint64_t NextTimerId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Cmd& Cmd::operator+=(Cmd other) {
  quit = quit || other.quit;
  for (auto& t : other.timers) timers.push_back(t);
  for (auto& c : other.clipboard) clipboard.push_back(std::move(c));
  return *this;
}

Cmd Batch(std::vector<Cmd> cmds) {
  Cmd out;
  for (auto& c : cmds) out += std::move(c);
  return out;
}

// Text is handed out at the end of the call, so one typed run split over two calls gives two text
// keys.
std::vector<Key> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Key> out;
  decode(out, false);
  return out;
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> out;
  decode(out, true);
  if (in_paste_) {
    in_paste_ = false;
    out.push_back(Key::Paste(cleanPaste(paste_)));
    paste_.clear();
  }
  // An unfinished paste can leave a partial end marker here; it must not leak into the next input.
  buf_.clear();
  return out;
}

void KeyDecoder::decode(std::vector<Key>& out, bool final) {
  std::string text;
  // Has to run before another key is pushed, or text typed earlier would come out after it.
  auto emitText = [&] {
    if (!text.empty()) out.push_back(Key::Text(text));
    text.clear();
  };
  auto addPaste = [&](std::string_view s) {
    // Bytes past kMaxPaste are dropped, but the scan goes on, so the end marker is still found and
    // typing resumes after it.
    size_t room = kMaxPaste > paste_.size() ? kMaxPaste - paste_.size() : 0;
    paste_.append(s.substr(0, std::min(room, s.size())));
  };
  std::string_view b = buf_;
  size_t i = 0;
  while (i < b.size()) {
    if (in_paste_) {
      size_t end = b.find(kPasteEnd, i);
      if (end == std::string_view::npos) {
        // Keep a tail that may be the start of the end marker.
        size_t keep = 0;
        // The longest match wins: a buffer ending in "ab\x1b[2" adds "ab" and keeps 3 bytes for
        // the next call.
        for (size_t k = std::min(kPasteEnd.size() - 1, b.size() - i); k > 0; k--) {
          if (kPasteEnd.starts_with(b.substr(b.size() - k))) {
            keep = k;
            break;
          }
        }
        addPaste(b.substr(i, b.size() - i - keep));
        i = b.size() - keep;
        break;
      }
      addPaste(b.substr(i, end - i));
      i = end + kPasteEnd.size();
      in_paste_ = false;
      emitText();
      // Cleaned only once whole, so a character or CR LF pair split between reads is still seen in
      // one piece.
      out.push_back(Key::Paste(cleanPaste(paste_)));
      paste_.clear();
      continue;
    }
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == 0x1b) {
      if (i + 1 >= b.size()) {
        if (!final) break;
        emitText();
        out.push_back(Key::Named("esc"));
        i++;
        continue;
      }
      unsigned char n = static_cast<unsigned char>(b[i + 1]);
      if (n == '[') {
        size_t j = i + 2;
        while (j < b.size() && j - i < 64) {
          unsigned char x = static_cast<unsigned char>(b[j]);
          if (x >= 0x40 && x <= 0x7e) break;
          if (x < 0x20 || x > 0x3f) break;
          j++;
        }
        if (j >= b.size()) {
          if (!final) break;
          i = b.size();  // an unfinished sequence is dropped
          continue;
        }
        unsigned char f = static_cast<unsigned char>(b[j]);
        if (j - i >= 64 || f < 0x40 || f > 0x7e) {
          // Resumes at the offending byte, not after it, so an escape that cuts a sequence short
          // starts its own.
          i = j;  // malformed or overlong: drop what was read of it
          continue;
        }
        std::string_view params = b.substr(i + 2, j - i - 2);
        i = j + 1;
        if (f == '~' && params == "200") {
          emitText();
          in_paste_ = true;
          continue;
        }
        std::string name = csiKey(params, static_cast<char>(f));
        if (!name.empty()) {
          emitText();
          out.push_back(Key::Named(name));
        }
        continue;
      }
      if (n == 'O') {
        if (i + 2 >= b.size()) {
          if (!final) break;
          i = b.size();
          continue;
        }
        std::string name = csiKey("", b[i + 2]);
        if (!name.empty() && name != "shift+tab") {
          emitText();
          out.push_back(Key::Named(name));
        }
        i += 3;
        continue;
      }
      if (n == 0x1b) {
        emitText();
        out.push_back(Key::Named("esc"));
        // Only the first escape is consumed: ESC ESC [ A gives "esc" and then "up".
        i++;
        continue;
      }
      if (n < 0x20 || n == 0x7f) {
        emitText();
        out.push_back(Key::Named("alt+" + controlName(n)));
        i += 2;
        continue;
      }
      char32_t cp;
      size_t len = base::DecodeUtf8(b, i + 1, &cp);
      if (len == 0) {
        if (!final && utf8Truncated(b, i + 1)) break;
        i += 2;
        continue;
      }
      emitText();
      if (!isControlRune(cp)) out.push_back(Key::Named("alt+" + std::string(b.substr(i + 1, len))));
      i += 1 + len;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      emitText();
      out.push_back(Key::Named(controlName(c)));
      i++;
      continue;
    }
    char32_t cp;
    size_t len = base::DecodeUtf8(b, i, &cp);
    if (len == 0) {
      if (!final && utf8Truncated(b, i)) break;
      i++;  // invalid byte: dropped
      continue;
    }
    if (!isControlRune(cp)) text.append(b.substr(i, len));
    i += len;
  }
  emitText();
  // Last, because b views buf_ and erasing moves the bytes under it. What stays is rescanned from
  // its first byte next time.
  buf_.erase(0, i);
}

std::vector<Key> DecodeKeys(std::string_view bytes) {
  KeyDecoder d;
  auto keys = d.Feed(bytes);
  for (auto& k : d.Flush()) keys.push_back(std::move(k));
  return keys;
}

}  // namespace quorvance::tui
