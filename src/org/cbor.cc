/*
 * Writes and reads CBOR, the binary format of RFC 8949. The writer appends heads and payloads to
 * one string, using the shortest head for each number. The reader moves a single position through
 * its input: each typed read drops tags, decodes a head, checks its type and then takes the
 * payload. Containers call back once per element, and the callback must consume exactly that
 * element from the same reader. Decoding cannot resume after an error, since position and depth
 * stay where the failure left them.
 */
#include "org/cbor.h"

#include <fmt/format.h>

#include <limits>

namespace quorvance::org::cbor {

namespace {

// Indexed by the major type, the top three bits of a head byte, so the order must not change.
constexpr std::string_view kMajorNames[] = {"positive integer", "negative integer", "byte string", "UTF-8 text string",
                                            "array",            "map",              "tag",         "primitives"};

base::Error eof() { return base::Error("cbor: unexpected EOF"); }

}  // namespace

// Puts the major type in the top three bits and picks the smallest size that holds v, high byte
// first. For major 0, 23 is the single byte 0x17, 24 becomes 0x18 0x18, and 500 becomes 0x19 0x01
// 0xf4.
void Writer::head(uint8_t major, uint64_t v) {
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out_.push_back(static_cast<char>(m | v));
  } else if (v <= 0xff) {
    out_.push_back(static_cast<char>(m | 24));
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xffff) {
    out_.push_back(static_cast<char>(m | 25));
    for (int s = 8; s >= 0; s -= 8) out_.push_back(static_cast<char>(v >> s));
  } else if (v <= 0xffffffffULL) {
    out_.push_back(static_cast<char>(m | 26));
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>(v >> s));
  } else {
    out_.push_back(static_cast<char>(m | 27));
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<char>(v >> s));
  }
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    head(0, static_cast<uint64_t>(v));
  } else {
    // CBOR stores a negative number n as -1 - n. Adding 1 before negating keeps the smallest int64
    // from overflowing; -500 is stored as 499.
    head(1, static_cast<uint64_t>(-(v + 1)));
  }
}

void Writer::Bytes(std::string_view b) {
  head(2, b.size());
  out_.append(b);
}

void Writer::Text(std::string_view t) {
  head(3, t.size());
  out_.append(t);
}

// Reserves the head byte of a map whose size is not yet known. It returns an offset, not a
// pointer, because appending fields may move the buffer. EndSmallMap later patches that byte, so 3
// entries turn 0xa0 into 0xa3.
size_t Writer::BeginSmallMap() {
  out_.push_back('\xa0');
  return out_.size() - 1;
}

void Writer::EndSmallMap(size_t at, unsigned entries) {
  // Every record has fewer than 24 fields; the one-byte head always fits.
  out_[at] = static_cast<char>(0xa0 | (entries & 0x1f));
}

// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms and surrogates. An empty string is valid.
bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Reached by a stray continuation byte (0x80 to 0xbf) or a lead byte of 0xf8 and above.
      return false;
    }
    // Must come before the loop below, which reads up to len bytes from i.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Refuses a code point written in more bytes than it needs: 0xc0 0x80 decodes to 0, which fits
    // in one byte.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // Refuses values beyond the Unicode range and the surrogates: 0xed 0xa0 0x80 decodes to
    // 0xd800.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Reads the first byte and any argument bytes after it, but not the payload. For floats, the
// argument is the raw bits.
base::Result<Reader::Head> Reader::readHead() {
  if (pos_ >= data_.size()) return std::unexpected(eof());
  auto b = static_cast<uint8_t>(data_[pos_++]);
  Head h;
  h.major = b >> 5;
  h.info = b & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 mean 1, 2, 4 and 8 argument bytes. They are joined high byte first:
    // 0x01 0xf4 gives 500.
    size_t len = size_t{1} << (h.info - 24);
    if (data_.size() - pos_ < len) return std::unexpected(eof());
    for (size_t k = 0; k < len; ++k) h.arg = (h.arg << 8) | static_cast<uint8_t>(data_[pos_++]);
    // Simple values below 32 are not allowed in the two-byte form, so 0xf8 0x14 is an error and
    // not another spelling of false.
    if (h.major == 7 && h.info == 24 && h.arg < 32) {
      return base::Fail(fmt::format("cbor: invalid simple value {} for type primitives", h.arg));
    }
  } else if (h.info == 31) {
    if (h.major == 0 || h.major == 1 || h.major == 6) {
      return base::Fail(fmt::format("cbor: invalid additional information 31 for type {}", kMajorNames[h.major]));
    }
    // The loops that accept a break test for it before reading a head, so one that arrives here is
    // out of place.
    if (h.major == 7) return base::Fail("cbor: unexpected \"break\" code");
    h.indefinite = true;
  } else {
    return base::Fail(fmt::format("cbor: invalid additional information {} for type {}", h.info,
                                  kMajorNames[h.major]));
  }
  return h;
}

// Counts one more open container; items pairs it with leave() on success. The limit bounds the
// recursion of nested reads and of Skip.
base::Status Reader::enter() {
  if (++depth_ > kMaxDepth) {
    return base::Fail(fmt::format("cbor: exceeded max nested level {}", kMaxDepth));
  }
  return base::Ok();
}

// Tags are dropped, not interpreted, and the value behind them is read as if untagged. The loop
// handles a tag on a tag without using up nesting depth.
base::Status Reader::skipTags() {
  while (pos_ < data_.size() && (static_cast<uint8_t>(data_[pos_]) >> 5) == 6) {
    auto h = readHead();
    if (!h) return std::unexpected(h.error());
  }
  return base::Ok();
}

// Reports the kind of the next value and leaves its head unread, so a typed read can follow. Tags
// in front of it are consumed.
base::Result<Kind> Reader::Peek() {
  if (auto s = skipTags(); !s) return std::unexpected(s.error());
  if (pos_ >= data_.size()) return std::unexpected(eof());
  auto b = static_cast<uint8_t>(data_[pos_]);
  switch (b >> 5) {
    case 0: return Kind::kUint;
    case 1: return Kind::kNegInt;
    case 2: return Kind::kBytes;
    case 3: return Kind::kText;
    case 4: return Kind::kArray;
    case 5: return Kind::kMap;
    default: break;
  }
  switch (b) {
    case 0xf4: return Kind::kFalse;
    case 0xf5: return Kind::kTrue;
    // Null (0xf6) and undefined (0xf7) are reported as the same kind.
    case 0xf6:
    case 0xf7: return Kind::kNull;
    case 0xf9:
    case 0xfa:
    case 0xfb: return Kind::kFloat;
    default: return Kind::kOther;
  }
}

base::Status Reader::typeError(const Head& h, std::string_view want) {
  return base::Fail(fmt::format("cbor: cannot unmarshal {} into {}", kMajorNames[h.major], want));
}

// Expects the head to be read already and the position to be at the payload. An indefinite string
// is joined from its chunks: 0x7f 0x61 'a' 0x61 'b' 0xff gives "ab".
base::Status Reader::readString(uint8_t major, const Head& h, std::string& out) {
  out.clear();
  if (!h.indefinite) {
    // Compares with the bytes left instead of adding to the position, which a huge length could
    // overflow.
    if (h.arg > data_.size() - pos_) return std::unexpected(eof());
    out.assign(data_.substr(pos_, h.arg));
    pos_ += h.arg;
  } else {
    // Chunks of definite strings of the same major type up to the break.
    uint64_t chunks = 0;
    while (true) {
      if (pos_ >= data_.size()) return std::unexpected(eof());
      if (isBreak()) {
        ++pos_;
        break;
      }
      auto c = readHead();
      if (!c) return std::unexpected(c.error());
      // A chunk may not be indefinite itself, so this loop never nests.
      if (c->major != major || c->indefinite) {
        return base::Fail(fmt::format("cbor: wrong element type {} for indefinite-length {}", kMajorNames[c->major],
                                      kMajorNames[major]));
      }
      if (c->arg > data_.size() - pos_) return std::unexpected(eof());
      // An empty chunk still takes a pass, so the number of chunks is capped apart from their
      // total length.
      if (++chunks > kMaxElements) return base::Fail("cbor: too many chunks in indefinite-length string");
      out.append(data_.substr(pos_, c->arg));
      pos_ += c->arg;
    }
  }
  if (major == 3 && !ValidUtf8(out)) return base::Fail("cbor: invalid UTF-8 string");
  return base::Ok();
}

base::Result<Reader::Head> Reader::nextHead() {
  if (auto s = skipTags(); !s) return std::unexpected(s.error());
  return readHead();
}

base::Status Reader::Int(int64_t& out) {
  auto h = nextHead();
  if (!h) return std::unexpected(h.error());
  if (isNull(*h)) {
    out = 0;
    return base::Ok();
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (h->major == 0) {
    // CBOR integers have 64 bits plus a sign, so half of each range does not fit in int64 and is
    // refused instead of wrapped.
    if (h->arg > kMax) return base::Fail(fmt::format("cbor: cannot unmarshal positive integer into a 64-bit integer (overflows)"));
    out = static_cast<int64_t>(h->arg);
    return base::Ok();
  }
  if (h->major == 1) {
    if (h->arg > kMax) return base::Fail(fmt::format("cbor: cannot unmarshal negative integer into a 64-bit integer (overflows)"));
    // The inverse of Writer::Int: 499 gives -500, and the largest accepted argument gives the
    // smallest int64 without overflow.
    out = -1 - static_cast<int64_t>(h->arg);
    return base::Ok();
  }
  return typeError(*h, "int64");
}

base::Status Reader::Bool(bool& out) {
  auto h = nextHead();
  if (!h) return std::unexpected(h.error());
  if (h->major == 7 && (h->info == 20 || h->info == 21)) {
    // Info 20 is false and 21 is true; integers are not accepted as booleans.
    out = h->info == 21;
    return base::Ok();
  }
  if (isNull(*h)) {
    out = false;
    return base::Ok();
  }
  return typeError(*h, "bool");
}

base::Status Reader::Text(std::string& out, bool* was_null) { return stringOrNull(3, "string", out, was_null); }

base::Status Reader::Bytes(std::string& out, bool* was_null) { return stringOrNull(2, "[]uint8", out, was_null); }

// Null clears out just as an empty string does; was_null is how a caller tells them apart. It is
// written only once a head has been read.
base::Status Reader::stringOrNull(uint8_t major, std::string_view want, std::string& out, bool* was_null) {
  auto h = nextHead();
  if (!h) return std::unexpected(h.error());
  if (was_null) *was_null = false;
  if (isNull(*h)) {
    out.clear();
    if (was_null) *was_null = true;
    return base::Ok();
  }
  if (h->major != major) return typeError(*h, want);
  return readString(major, *h, out);
}

// Null counts as an array without elements: fn is not called, and was_null, if given, is set.
base::Status Reader::Array(const std::function<base::Status()>& fn, bool* was_null) {
  auto h = nextHead();
  if (!h) return std::unexpected(h.error());
  if (was_null) *was_null = false;
  if (isNull(*h)) {
    if (was_null) *was_null = true;
    return base::Ok();
  }
  if (h->major != 4) return typeError(*h, "slice");
  // Every element takes at least one byte: a longer count cannot be honest.
  return items(*h, 1, fmt::format("cbor: exceeded max number of elements {} for CBOR array", kMaxElements), fn);
}

// Calls fn with each text key, and fn must consume the value. Repeated keys are passed on each
// time, so handling duplicates is up to fn.
base::Status Reader::Map(const std::function<base::Status(std::string_view key)>& fn, bool* was_null) {
  auto h = nextHead();
  if (!h) return std::unexpected(h.error());
  if (was_null) *was_null = false;
  if (isNull(*h)) {
    if (was_null) *was_null = true;
    return base::Ok();
  }
  if (h->major != 5) return typeError(*h, "map/struct");
  // One buffer serves all pairs, so the view given to fn is good only until the next key is read.
  std::string key;
  return items(*h, 2, fmt::format("cbor: exceeded max number of key-value pairs {} for CBOR map", kMaxElements),
               [&]() -> base::Status {
                 auto k = Peek();
                 if (!k) return std::unexpected(k.error());
                 // A pair whose key is not text is passed over, key first and then value, without
                 // telling fn.
                 if (*k != Kind::kText) {
                   if (auto s = Skip(); !s) return s;
                   return Skip();
                 }
                 if (auto s = Text(key); !s) return s;
                 return fn(key);
               });
}

// Shared loop of Array and Map. It ends at the declared count, or at the break byte for an
// indefinite container.
base::Status Reader::items(const Head& h, uint64_t min_bytes, const std::string& too_many,
                           const std::function<base::Status()>& each) {
  if (!h.indefinite && h.arg > kMaxElements) return base::Fail(too_many);
  // Fails early on a count the input cannot hold: with 5 bytes left, a map can have at most 2
  // pairs. Dividing avoids the overflow that multiplying the count could cause.
  if (!h.indefinite && h.arg > (data_.size() - pos_) / min_bytes) return std::unexpected(eof());
  if (auto s = enter(); !s) return s;
  for (uint64_t n = 0;; ++n) {
    if (h.indefinite) {
      if (pos_ >= data_.size()) return std::unexpected(eof());
      if (isBreak()) {
        ++pos_;
        break;
      }
      // An indefinite container declares no count, so the limit is applied as elements arrive. The
      // break is tested first, which allows exactly kMaxElements.
      if (n >= kMaxElements) return base::Fail(too_many);
    } else if (n == h.arg) {
      break;
    }
    if (auto s = each(); !s) return s;
  }
  leave();
  return base::Ok();
}

// Consumes one whole value of any type. It still validates what it passes over, so bad UTF-8 or a
// truncated item fails here too.
base::Status Reader::Skip() {
  if (auto s = skipTags(); !s) return s;
  if (pos_ >= data_.size()) return std::unexpected(eof());
  auto b = static_cast<uint8_t>(data_[pos_]);
  switch (b >> 5) {
    case 0:
    case 1: {
      auto h = readHead();
      return h ? base::Ok() : base::Status(std::unexpected(h.error()));
    }
    case 2:
    case 3: {
      auto h = readHead();
      if (!h) return std::unexpected(h.error());
      std::string tmp;
      return readString(h->major, *h, tmp);
    }
    // Each nested container goes back through items, so kMaxDepth limits this recursion.
    case 4: return Array([this] { return Skip(); });
    case 5:
      return Map([this](std::string_view) { return Skip(); });
    // Only major type 7 gets here, as tags are already gone. Its head includes the bytes of a
    // float, so nothing is left to skip.
    default: {
      auto h = readHead();
      return h ? base::Ok() : base::Status(std::unexpected(h.error()));
    }
  }
}

}  // namespace quorvance::org::cbor
