#pragma once
// The relay's messages are flat JSON objects of short strings and integers
// around one long body of hex or base64. This reads and writes exactly that
// shape without a general JSON parser; anything else (escapes, nesting,
// other value types) reports "not flat" and the caller uses the full parser.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quorvance::transport::passwayrelay::flatjson {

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
    for (; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    if (i >= s.size()) return false;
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
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return base::AppendJsonString(out, s);
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace quorvance::transport::passwayrelay::flatjson
