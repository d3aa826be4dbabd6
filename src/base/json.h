#pragma once
// A JSON writer that emits members in the order given and escapes exactly as
// the byte-exact formats need: `<`, `>`, `&` as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd. Reading JSON goes through
// nlohmann-json in the .cc files that need it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvance::base {

// Whether JSON text nests no deeper than max arrays and objects; one linear
// scan, so a hostile document is refused before it is parsed.
bool JsonNestingWithin(std::string_view s, int max);

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  JsonWriter& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const char* v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, const std::string& v) { return Key(k).String(v); }
  JsonWriter& Member(std::string_view k, int64_t v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, int v) { return Key(k).Int(v); }
  JsonWriter& Member(std::string_view k, uint64_t v) { return Key(k).Uint(v); }
  JsonWriter& Member(std::string_view k, uint32_t v) { return Key(k).Uint(v); }
  JsonWriter& Member(std::string_view k, bool v) { return Key(k).Bool(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace quorvance::base
