/*
 * Guards the protobuf boundary in both directions. Outgoing data passes through CheckStruct, which
 * walks a Struct recursively and reports the first bad text or excess depth as an error. Incoming
 * commands pass through DecodeCommand, which reads the wire format field by field, so that a bad
 * string is repaired by ToValidUTF8 and does not make the parse fail. The text functions all rest
 * on utf8SeqLen, and nothing here keeps state between calls.
 */
#include "telemetry/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdio>

namespace quorvance::telemetry {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which take
  // one byte. A bare continuation byte (80 to BF) matches no range and falls through to 0.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 followed by less than 90 would be overlong: F0 8F BF BF spells U+FFFF, which fits in
    // three bytes.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Whole words of ASCII at a time: most texts are nothing else.
    while (i + 8 <= s.size()) {
      uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
      // hit the code below advances by one sequence and the word loop tries again from there.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop may have consumed the text exactly, and utf8SeqLen reads s[i] without a bounds
    // check.
    if (i >= s.size()) break;
    size_t n = utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SeqLen(s, i);
    // Only one byte is skipped per replacement, so a broken sequence can yield several: E2 82 41
    // becomes two U+FFFD and then "A".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Well-formed multi-byte sequences are copied as they are; a byte that starts no valid sequence
// becomes a \x escape, so FF is written as \xff.
std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8SeqLen(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      n = 1;
    } else {
      out.append(s.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
  out += '"';
  return out;
}

namespace {

// Declared ahead because checkStructAt and checkValue call each other; the depth test in each
// bounds the recursion.
base::Status checkValue(const google::protobuf::Value& v, int depth);

// A Struct at depth d: its map entries at d+1, their values at d+2.
base::Status checkStructAt(const google::protobuf::Struct& s, int depth) {
  // Tested before the loop, so an empty Struct is refused too. Each directly nested Struct adds 3:
  // from 2 the depths run 5, 8 and so on to 98, where values sit at exactly 100. The 33rd Struct
  // passes and the 34th, at 101, fails.
  if (depth + 2 > kWireDepthLimit) return base::Fail("nested deeper than the wire allows");
  for (const auto& [k, v] : s.fields()) {
    if (!ValidUTF8(k)) return base::Fail("member name is not valid UTF-8");
    if (auto st = checkValue(v, depth + 2); !st) return st;
  }
  return {};
}

base::Status checkValue(const google::protobuf::Value& v, int depth) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      if (!ValidUTF8(v.string_value())) return base::Fail("text value is not valid UTF-8");
      return {};
    case google::protobuf::Value::kStructValue:
      return checkStructAt(v.struct_value(), depth + 1);
    case google::protobuf::Value::kListValue:
      // The list itself is at depth + 1 and its elements at depth + 2, one level less than a
      // Struct costs.
      if (depth + 2 > kWireDepthLimit) return base::Fail("nested deeper than the wire allows");
      for (const auto& e : v.list_value().values()) {
        if (auto st = checkValue(e, depth + 2); !st) return st;
      }
      return {};
    // Numbers, booleans, nulls and an unset kind hold neither text nor nesting.
    default:
      return {};
  }
}

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Reads one length-delimited field as text.
bool readText(CodedInputStream& in, std::string& out) {
  uint32_t len;
  if (!in.ReadVarint32(&len)) return false;
  return in.ReadString(&out, static_cast<int>(len));
}

// Runs fn(field, stream) over the fields of the length-delimited message at
// the stream's position; other fields are skipped.
template <class F>
bool readMessage(CodedInputStream& in, F fn) {
  uint32_t len;
  if (!in.ReadVarint32(&len)) return false;
  // Within the limit ReadTag returns 0 at the end of this message, so the loop cannot run into the
  // fields of the enclosing one.
  auto limit = in.PushLimit(static_cast<int>(len));
  bool ok = true;
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    int field = WireFormatLite::GetTagFieldNumber(tag);
    // A false from fn means the field was not taken, and it is skipped. A callback that fails
    // midway also returns false, so it must record the failure itself, as DecodeCommand does in
    // ok.
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED && fn(field, in)) continue;
    if (!WireFormatLite::SkipField(&in, tag)) {
      ok = false;
      break;
    }
  }
  // Tag 0 also comes from malformed or truncated input; only this call tells that from a proper
  // end.
  ok = ok && in.ConsumedEntireMessage();
  in.PopLimit(limit);
  return ok;
}

}  // namespace

base::Status CheckStruct(const google::protobuf::Struct& data) {
  // The event is at depth 1, its data at 2.
  return checkStructAt(data, 2);
}

base::Result<Command> DecodeCommand(std::string_view wire) {
  Command c;
  bool ok = true;
  // Clears the shared ok as well as returning false, since readMessage alone would treat the false
  // as an unknown field.
  auto text = [&](CodedInputStream& s, std::string& out) {
    std::string raw;
    if (!readText(s, raw)) return ok = false;
    out = ToValidUTF8(raw);
    return true;
  };
  // The top level is not length-prefixed: its fields are read directly.
  CodedInputStream top(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  for (;;) {
    uint32_t tag = top.ReadTag();
    if (tag == 0) break;
    int field = WireFormatLite::GetTagFieldNumber(tag);
    bool delimited = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    if (delimited && field == 1) {
      // A oneof member replaces the other; a repeated one merges into itself.
      if (c.kind != Command::kSubscribe) c = Command{.kind = Command::kSubscribe};
      if (!readMessage(top, [&](int f, CodedInputStream& s) {
            if (f == 1) return text(s, c.sub_id);
            if (f == 2) return text(s, c.source);
            if (f != 3) return false;
            std::string k, v;
            if (!readMessage(s, [&](int ef, CodedInputStream& es) {
                  if (ef == 1) return text(es, k);
                  if (ef == 2) return text(es, v);
                  return false;
                })) {
              return ok = false;
            }
            // A repeated key keeps its last value, and an entry lacking its key or value is stored
            // with an empty string in that place.
            c.params[k] = std::move(v);
            return true;
          })) {
        ok = false;
      }
    } else if (delimited && field == 2) {
      if (c.kind != Command::kUnsubscribe) c = Command{.kind = Command::kUnsubscribe};
      if (!readMessage(top, [&](int f, CodedInputStream& s) { return f == 1 && text(s, c.sub_id); })) ok = false;
    } else if (!WireFormatLite::SkipField(&top, tag)) {
      ok = false;
    }
    if (!ok) break;
  }
  // Empty input ends cleanly at once and yields a command of kind kNone, not an error.
  if (!ok || !top.ConsumedEntireMessage()) return base::Fail("malformed command");
  return c;
}

}  // namespace quorvance::telemetry
