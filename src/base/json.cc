/*
 * Writes JSON text straight into a string, with no document tree in between. JsonWriter places
 * commas and colons by itself from two pieces of state: a stack with one flag per open container,
 * and a mark that a key was just written. Values and containers pass through beforeValue first,
 * and strings and keys share one escaping routine. A separate scan measures nesting depth without
 * parsing.
 */
#include "base/json.h"

#include "base/strings.h"

namespace quorvance::base {
namespace {
constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xf];
  out += kHex[(v >> 8) & 0xf];
  out += kHex[(v >> 4) & 0xf];
  out += kHex[v & 0xf];
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Ordinary characters only move i forward; the run from start to i is copied in one piece when
  // something must be escaped.
  size_t start = 0;  // beginning of the pending run copied verbatim
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        // Takes the remaining control characters as well as '<', '>' and '&'.
        default: appendU(out, c);
      }
      i++;
      start = i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    // Both are legal in JSON but end a line in older JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      appendU(out, cp);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // Flushes the last run, which nothing in the loop has copied yet.
  out.append(s.substr(start));
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Decides on the comma. In [1,2] the first value finds its flag true, writes nothing and clears
// it; the second finds it false and writes ','. A value right after a key takes no comma, because
// Key already wrote the separator. At top level the stack is empty and nothing is added.
void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // Pushed after beforeValue, which has to update the enclosing container's flag, not this one's.
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Each End call must match an open Begin, since pop_back on an empty vector is undefined.
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  beforeValue();
  AppendJsonString(out_, k);
  out_.push_back(':');
  // Stays set until the next value, so a key must be followed by one value before another key or
  // an End.
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendJsonString(out_, v);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

// Judges depth only, not validity: "[[1]]" with max 1 fails at the second bracket, and closing
// brackets are not matched by kind.
bool JsonNestingWithin(std::string_view s, int max) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      // The character after a backslash is skipped, so \" does not end the string and brackets
      // inside strings are not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace quorvance::base
