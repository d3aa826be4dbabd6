#pragma once
// The CBOR needed by the roster: a writer that the record encoders drive in
// the canonical key order (so its output is the core deterministic form), and
// a bounded, permissive reader that the record decoders pull values from.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::org::cbor {

// Limits of the reader: nesting depth and the element count of one array or
// the pair count of one map.
inline constexpr int kMaxDepth = 32;
inline constexpr uint64_t kMaxElements = 131072;

class Writer {
 public:
  void Uint(uint64_t v) { head(0, v); }
  void Int(int64_t v);
  void Bytes(std::string_view b);
  void Text(std::string_view t);
  void Bool(bool v) { out_.push_back(v ? '\xf5' : '\xf4'); }
  void Null() { out_.push_back('\xf6'); }
  void ArrayHead(uint64_t n) { head(4, n); }
  void MapHead(uint64_t n) { head(5, n); }

  // A map whose entry count is known only after its entries: records have
  // fewer than 24 fields, so the head is one byte patched at the end.
  size_t BeginSmallMap();
  void EndSmallMap(size_t at, unsigned entries);

  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void head(uint8_t major, uint64_t v);
  std::string out_;
};

// What a value starts with, once its tags are skipped.
enum class Kind { kUint, kNegInt, kBytes, kText, kArray, kMap, kFalse, kTrue, kNull, kFloat, kOther };

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // The kind of the next value (after any tags); fails at end of input.
  base::Result<Kind> Peek();
  // Typed reads. A null (or undefined) reads as the empty value and sets
  // *was_null when given.
  base::Status Int(int64_t& out);
  base::Status Bool(bool& out);
  base::Status Text(std::string& out, bool* was_null = nullptr);
  base::Status Bytes(std::string& out, bool* was_null = nullptr);
  // Arrays and maps, definite or indefinite. fn is called once per element
  // (with the reader positioned at it); a null reads as absent (*was_null).
  base::Status Array(const std::function<base::Status()>& fn, bool* was_null = nullptr);
  // fn gets each text key and must consume its value; entries with keys of
  // another type are skipped.
  base::Status Map(const std::function<base::Status(std::string_view key)>& fn, bool* was_null = nullptr);
  // Consumes one well-formed value of any kind.
  base::Status Skip();

  bool AtEnd() const { return pos_ == data_.size(); }
  size_t Pos() const { return pos_; }

 private:
  struct Head {
    uint8_t major = 0;
    uint8_t info = 0;
    uint64_t arg = 0;
    bool indefinite = false;
  };
  base::Result<Head> readHead();
  base::Status skipTags();
  // The next item's head, past any tags.
  base::Result<Head> nextHead();
  // CBOR null and undefined, which decode as the zero value.
  static bool isNull(const Head& h) { return h.major == 7 && (h.info == 22 || h.info == 23); }
  base::Status readString(uint8_t major, const Head& h, std::string& out);
  // A text (major 3) or byte (major 2) string, or null.
  base::Status stringOrNull(uint8_t major, std::string_view want, std::string& out, bool* was_null);
  // The items of an array or map whose head is h, each read by each; an
  // item takes at least min_bytes, so a longer declared count is a short
  // input.
  base::Status items(const Head& h, uint64_t min_bytes, const std::string& too_many,
                     const std::function<base::Status()>& each);
  base::Status enter();
  void leave() { --depth_; }
  bool isBreak() const { return pos_ < data_.size() && static_cast<uint8_t>(data_[pos_]) == 0xff; }
  base::Status typeError(const Head& h, std::string_view want);

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// True when s is well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace quorvance::org::cbor
