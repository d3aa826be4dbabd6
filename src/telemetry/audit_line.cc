// Audit lines to records: a small JSON reader that builds the record's
// Struct directly. It keeps text bytes as they are (invalid UTF-8 included,
// which the server then reports as not representable) and bounds nesting.

#include <charconv>
#include <cstring>

#include "base/time.h"
#include "telemetry/sources.h"

namespace quorvance::telemetry {

namespace {

// Recursive descent over borrowed text: p_ moves towards end_ and a reader returns false at the
// first mismatch. A failed read may leave p_ and the output half done, so both must be dropped
// after a failure. The text must outlive the reader.
class JsonToStruct {
 public:
  explicit JsonToStruct(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // The whole text as one object with at least one member.
  bool Object(google::protobuf::Struct& out) {
    ws();
    // The outermost object is level 1, so a text exactly kMaxAuditDepth levels deep still passes
    // and one level more fails.
    if (!object(out, 1)) return false;
    ws();
    return p_ == end_ && out.fields_size() > 0;
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Skips leading blanks even when it returns false; only a matching character is consumed beyond
  // them.
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool object(google::protobuf::Struct& out, int depth) {
    if (depth > kMaxAuditDepth || !eat('{')) return false;
    auto* fields = out.mutable_fields();
    // An empty object can end only here. After a comma the loop demands a key, so {"a":1,} is
    // refused.
    if (eat('}')) return true;
    for (;;) {
      // string() wants the quote at p_ and skips no blanks itself.
      ws();
      std::string key;
      if (!string(key) || !eat(':')) return false;
      google::protobuf::Value v;
      // The value is complete before it goes in the map. A repeated key overwrites the earlier
      // one: {"a":1,"a":2} keeps 2.
      if (!value(v, depth)) return false;
      (*fields)[key] = std::move(v);
      if (eat(',')) continue;
      return eat('}');
    }
  }

  bool list(google::protobuf::ListValue& out, int depth) {
    if (depth > kMaxAuditDepth || !eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      // The element is built in place, so a refused one stays behind in a list that fails as a
      // whole. [1,] fails here, since ']' starts no value.
      if (!value(*out.add_values(), depth)) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool value(google::protobuf::Value& v, int depth) {
    ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(*v.mutable_struct_value(), depth + 1);
      case '[':
        return list(*v.mutable_list_value(), depth + 1);
      case '"':
        return string(*v.mutable_string_value());
      case 't':
        if (!word("true")) return false;
        v.set_bool_value(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        v.set_bool_value(false);
        return true;
      case 'n':
        if (!word("null")) return false;
        v.set_null_value(google::protobuf::NULL_VALUE);
        return true;
      default:
        // Any other first byte lands here, and number() refuses what is not a minus or a digit.
        return number(v);
    }
  }

  bool word(std::string_view w) {
    // The length is compared first, so memcmp stays within the text. What follows the word is left
    // to the caller: in [truex] the x fails the search for a comma or bracket.
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool number(google::protobuf::Value& v) {
    // JSON's grammar, which from_chars is looser than.
    const char* s = p_;
    const char* q = p_;
    if (q < end_ && *q == '-') ++q;
    if (q >= end_) return false;
    // A leading zero stands alone: from 01 only 0 is taken, and the caller then fails on the 1.
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    } else {
      return false;
    }
    if (q < end_ && *q == '.') {
      ++q;
      const char* d = q;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      if (q == d) return false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      const char* d = q;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      if (q == d) return false;
    }
    double d = 0;
    // Converts just the span checked above; p_ moves only once this has succeeded.
    auto r = std::from_chars(s, q, d);
    // Out of range: JSON readers refuse it rather than guess infinity.
    if (r.ec != std::errc() || r.ptr != q) return false;
    v.set_number_value(d);
    p_ = q;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Moves p_ only after four good digits: 00e9 gives 0xE9.
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  // Callers pass no surrogates and nothing above 0x10FFFF. For example 0xE9 becomes the two bytes
  // C3 A9.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool string(std::string& out) {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    for (;;) {
      // Plain bytes are copied a run at a time. The unsigned cast matters: where char is signed,
      // bytes from 0x80 up would otherwise compare as below 0x20 and be refused as control
      // characters.
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      ++p_;  // backslash
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            const char* back = p_;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, hex4(lo)) && lo >= 0xDC00 &&
                lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = back;
              cp = 0xFFFD;  // a lone surrogate
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

// "at" as Unix nanoseconds; 0 when it is not an RFC 3339 time that fits.
int64_t atNanos(const google::protobuf::Struct& s) {
  auto it = s.fields().find("at");
  if (it == s.fields().end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return 0;
  const std::string& t = it->second.string_value();
  // Nanoseconds since 1970 fit a signed 64-bit count from 1678 to 2262.
  int year = 0;
  // Checked before the conversion so that the count cannot overflow. Only whole years inside the
  // range are let through, so a zone offset cannot push a time out of it. The size test keeps
  // from_chars within the text.
  if (t.size() < 4 || std::from_chars(t.data(), t.data() + 4, year).ec != std::errc() || year < 1678 || year > 2261) {
    return 0;
  }
  auto p = base::ParseRFC3339(t);
  return p ? base::UnixNanos(*p) : 0;
}

}  // namespace

// A malformed line or an empty object gives nullopt, but a missing or unusable "at" does not: the
// record is kept with time 0.
std::optional<Record> ParseAuditLine(std::string_view line) {
  Record r{.schema = "audit.entry.v1"};
  if (!JsonToStruct(line).Object(r.data)) return std::nullopt;
  r.ts_unix_nano = atNanos(r.data);
  return r;
}

}  // namespace quorvance::telemetry
