/*
 * Turns CBOR bytes into a tree of items by recursive descent. One cursor moves forward through the
 * input, and each nested array or map element is read by the same function one level deeper. The
 * first error ends the whole decode, so callers get a complete tree or none. The prefix form
 * reports how far the cursor went, which lets a caller read items that follow each other without a
 * length field; the exact form is built on it.
 */
#include "auth/browser/webauthn/cbor.h"

#include <fmt/format.h>

namespace quorvance::auth::browser::webauthn::cbor {

namespace {

// State of one decode: the input, the next unread byte, and the running count of array and map
// elements. pos never passes d.size(), which the subtractions below rely on to avoid wrapping.
struct Reader {
  std::string_view d;
  size_t pos = 0;
  size_t items = 0;

  // Reads the argument that follows an item's head byte. Values below 24 are the argument itself;
  // 24 to 27 announce 1, 2, 4 or 8 big-endian bytes. For example, info 25 followed by 01 00 gives
  // 256.
  base::Result<uint64_t> arg(uint8_t info) {
    if (info < 24) return info;
    size_t n = 0;
    switch (info) {
      case 24: n = 1; break;
      case 25: n = 2; break;
      case 26: n = 4; break;
      case 27: n = 8; break;
      case 31: return base::Fail("cbor: indefinite length not allowed");
      default: return base::Fail(fmt::format("cbor: reserved additional information {}", info));
    }
    if (d.size() - pos < n) return base::Fail("cbor: truncated item");
    uint64_t v = 0;
    for (size_t k = 0; k < n; k++) v = (v << 8) | static_cast<uint8_t>(d[pos + k]);
    pos += n;
    return v;
  }

  base::Result<Item> item(int depth) {
    if (depth > kMaxDepth) return base::Fail(fmt::format("cbor: nesting deeper than {}", kMaxDepth));
    if (pos >= d.size()) return base::Fail("cbor: truncated item");
    uint8_t head = static_cast<uint8_t>(d[pos++]);
    // The top three bits are the major type and the low five the info: 0xa2 is major type 5, a
    // map, with 2 entries.
    uint8_t major = head >> 5, info = head & 0x1f;
    // Handled before arg() because info selects a simple value here and is not a length or count.
    if (major == 7) {
      Item it;
      switch (info) {
        case 20: it.type = Item::Type::kBool; it.b = false; return it;
        case 21: it.type = Item::Type::kBool; it.b = true; return it;
        case 22: it.type = Item::Type::kNull; return it;
        default: return base::Fail(fmt::format("cbor: unsupported simple or float value {}", info));
      }
    }
    if (major == 6) return base::Fail("cbor: tags not allowed");
    auto a = arg(info);
    if (!a) return std::unexpected(a.error());
    uint64_t v = *a;
    Item it;
    switch (major) {
      case 0:
        if (v > static_cast<uint64_t>(INT64_MAX)) return base::Fail("cbor: integer out of range");
        it.type = Item::Type::kInt;
        it.i = static_cast<int64_t>(v);
        return it;
      case 1:
        if (v > static_cast<uint64_t>(INT64_MAX)) return base::Fail("cbor: integer out of range");
        it.type = Item::Type::kInt;
        // CBOR stores a negative integer n as -1 - n, so an argument of 6 means -7. The range
        // check above makes INT64_MIN the lowest result, without overflow.
        it.i = -1 - static_cast<int64_t>(v);
        return it;
      case 2:
      case 3:
        if (v > d.size() - pos) return base::Fail("cbor: length past the end");
        it.type = major == 2 ? Item::Type::kBytes : Item::Type::kText;
        it.s.assign(d.substr(pos, v));
        pos += v;
        return it;
      case 4:
      case 5: {
        // Each element takes at least one byte (two for a map entry), so a
        // count beyond what remains is refused before anything is reserved.
        uint64_t per = major == 4 ? 1 : 2;
        if (v > (d.size() - pos) / per) return base::Fail("cbor: length past the end");
        // The sum cannot wrap, since v was just bounded by the remaining bytes. A map entry counts
        // once, not as key and value.
        if ((items += v) > kMaxItems) return base::Fail("cbor: too many items");
        if (major == 4) {
          it.type = Item::Type::kArray;
          for (uint64_t k = 0; k < v; k++) {
            auto e = item(depth + 1);
            if (!e) return e;
            it.arr.push_back(std::move(*e));
          }
          return it;
        }
        it.type = Item::Type::kMap;
        for (uint64_t k = 0; k < v; k++) {
          auto key = item(depth + 1);
          if (!key) return key;
          if (key->type != Item::Type::kInt && key->type != Item::Type::kText) {
            return base::Fail("cbor: map key is neither an integer nor text");
          }
          for (auto& [seen, _] : it.map) {
            // Keys are integers or text by now, so type, i and s together decide equality; the
            // member not in use keeps its default.
            if (seen.type == key->type && seen.i == key->i && seen.s == key->s) {
              return base::Fail("cbor: duplicate map key");
            }
          }
          auto val = item(depth + 1);
          if (!val) return val;
          it.map.emplace_back(std::move(*key), std::move(*val));
        }
        return it;
      }
    }
    return base::Fail("cbor: unknown major type");
  }
};

}  // namespace

// Integer keys match integer keys alone, so the number 1 and the text "1" are different entries.
const Item* Item::Find(int64_t key) const {
  if (type != Type::kMap) return nullptr;
  for (auto& [k, v] : map) {
    if (k.type == Type::kInt && k.i == key) return &v;
  }
  return nullptr;
}

const Item* Item::Find(std::string_view key) const {
  if (type != Type::kMap) return nullptr;
  for (auto& [k, v] : map) {
    if (k.type == Type::kText && k.s == key) return &v;
  }
  return nullptr;
}

base::Result<Item> DecodePrefix(std::string_view data, size_t* used) {
  Reader r{data};
  // The outermost item is at depth 1, so kMaxDepth levels are accepted and the next one is
  // refused. *used is written on success only.
  auto it = r.item(1);
  if (!it) return it;
  *used = r.pos;
  return it;
}

base::Result<Item> Decode(std::string_view data) {
  size_t used = 0;
  auto it = DecodePrefix(data, &used);
  if (!it) return it;
  if (used != data.size()) return base::Fail("cbor: trailing bytes after item");
  return it;
}

}  // namespace quorvance::auth::browser::webauthn::cbor
