#pragma once
// The relay's messages are flat JSON objects of short strings and integers
// around one long body of hex or base64. This reads and writes exactly that
// shape without a general JSON parser; anything else (escapes, nesting,
// other value types) reports "not flat" and the caller uses the full parser.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"

namespace quorvance::transport::passwayrelay::flatjson {

// The index of the first byte at or after i that a flat string cannot hold
// as it is ('"', '\\', a control byte, or any byte of 0x80 and above), or
// s.size(). Bodies are long, so many bytes are tested at a time.
inline size_t PlainUntil(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Sixteen at a time first; a signed compare below 0x20 also catches every
  // byte of 0x80 and above.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    if (_mm_movemask_epi8(special) != 0) break;
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Each term is non-zero exactly when some byte is of its kind: a zero
    // byte of w ^ c is a byte equal to c; w - 0x20.. borrows at bytes below
    // 0x20; the high bits are the bytes of 0x80 and above.
    uint64_t x = w ^ (kOnes * '"'), y = w ^ (kOnes * '\\');
    uint64_t special = ((x - kOnes) & ~x) | ((y - kOnes) & ~y) | ((w - kOnes * 0x20) & ~w) | w;
    if (special & kHighs) break;
  }
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
  }
  return i;
}

struct Field {
  std::string_view key;
  std::string_view value;  // a string's content (no escapes), or an integer's digits
  bool is_string = false;
};

inline std::optional<std::vector<Field>> Scan(std::string_view s) {
  std::vector<Field> out;
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto str = [&](std::string_view& v) {
    if (i >= s.size() || s[i] != '"') return false;
    size_t start = ++i;
    i = PlainUntil(s, i);
    if (i >= s.size() || s[i] != '"') return false;
    v = s.substr(start, i - start);
    ++i;
    return true;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      Field f;
      ws();
      if (!str(f.key)) return std::nullopt;
      ws();
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      ++i;
      ws();
      if (i < s.size() && s[i] == '"') {
        if (!str(f.value)) return std::nullopt;
        f.is_string = true;
      } else {
        size_t start = i;
        if (i < s.size() && s[i] == '-') ++i;
        size_t digits = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == digits || (s[digits] == '0' && i - digits > 1)) return std::nullopt;
        f.value = s.substr(start, i - start);
      }
      out.push_back(f);
      ws();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  ws();
  if (i != s.size()) return std::nullopt;
  return out;
}

inline std::optional<int64_t> Int(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// A JSON string of s: copied whole when nothing needs escaping.
inline void AppendString(std::string& out, std::string_view s) {
  if (PlainUntil(s, 0) != s.size()) return base::AppendJsonString(out, s);
  out += '"';
  out += s;
  out += '"';
}

}  // namespace quorvance::transport::passwayrelay::flatjson
