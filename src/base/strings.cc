/*
 * Decodes, escapes, splits and normalises text, keeping no state between calls. Validation,
 * quoting and terminal escaping walk their input with utf8Len, which gives a sequence's length, or
 * 0 where the bytes are not UTF-8. On 0 the escaping functions write that single byte as \xNN and
 * go on with the next, so they accept any input, while ValidUtf8 stops and CheckYamlText fails.
 */
#include "base/strings.h"

#include <fmt/format.h>

namespace quorvance::base {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i, char32_t* out) {
  // The first byte is read without a check, so i must be below s.size().
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  // The lead byte's top bits give the length. min is the smallest code point that needs that many
  // bytes.
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each further byte adds six bits: e2 82 ac starts at 0x2, becomes 0x82 and ends as 0x20ac.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Refuses overlong forms (c0 80 would give 0, below min 0x80), surrogates and values past the
  // Unicode range.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *out = cp;
  return n;
}

}  // namespace

// Does not check cp: a surrogate would come out as three bytes that ValidUtf8 refuses.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

size_t DecodeUtf8(std::string_view s, size_t i, char32_t* out) { return utf8Len(s, i, out); }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Valid characters past ASCII are kept as they are, C1 controls and bidirectional marks included;
// text for a terminal goes through TerminalText instead.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty s gives one empty piece. With
// an empty sep the text falls into single bytes, not characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string MaskControls(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return s;
}

namespace {

// Characters a terminal acts on or that change what is shown around them
// without being shown themselves.
bool steersTerminal(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x061c || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

// A backslash in the input is kept unescaped, so the result is for display and cannot be turned
// back into the input.
void appendTerminalText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, &cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (!steersTerminal(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
}

// The length of the longest prefix of s no longer than max that ends on a
// character's boundary.
size_t wholeChars(std::string_view s, size_t max) {
  // Also keeps s[n] below within bounds.
  if (max >= s.size()) return s.size();
  // Steps back while the cut would fall inside a character: for 61 c3 a9 and a max of 2, byte 2 is
  // a continuation, so the answer is 1.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return n;
}

}  // namespace

std::string TerminalText(std::string_view s, size_t max_bytes) {
  std::string out;
  out.reserve(s.size());
  appendTerminalText(out, s);
  if (max_bytes == 0 || out.size() <= max_bytes) return out;
  // Both ends stay: a path is told by its start and by its name.
  const std::string mark_probe = fmt::format("…[{} bytes cut]…", out.size());
  // The probe names the full size, which has at least as many digits as the count finally cut, so
  // the real mark fits the space set aside. For 1000 ASCII bytes and a bound of 100 the probe
  // takes 22, leaving 78: 39 at each end, with 922 cut. A bound smaller than the mark leaves the
  // mark alone.
  const size_t room = max_bytes > mark_probe.size() ? max_bytes - mark_probe.size() : 0;
  const size_t head = wholeChars(out, room - room / 2);
  // The tail start moves forward, never back, to a character's boundary, so the tail can only
  // shrink.
  size_t tail_from = out.size() - room / 2;
  while (tail_from < out.size() && (static_cast<unsigned char>(out[tail_from]) & 0xc0) == 0x80) ++tail_from;
  return out.substr(0, head) + fmt::format("…[{} bytes cut]…", tail_from - head) + out.substr(tail_from);
}

// The result is a view into s and is valid only as long as the text behind it.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte: a space becomes %20, and a two-byte character becomes two escapes.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status CheckYamlText(std::string_view in) {
  if (!ValidUtf8(in)) return Fail("yaml: invalid UTF-8 in document");
  // Bytes are enough here: in valid UTF-8 the bytes of longer sequences are all 0x80 or more, so
  // none can pass for a control character.
  for (unsigned char ch : in) {
    if ((ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || ch == 0x7f) {
      return Fail("yaml: control characters are not allowed");
    }
  }
  return {};
}

std::string NormaliseLineBreaks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r') {
      out.push_back(in[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the line feed of a CR LF pair, so the pair gives one break: CR LF CR gives two.
    if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace quorvance::base
