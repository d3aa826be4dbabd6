#pragma once
// A strict, bounded CBOR reader for what authenticators send: attestation
// objects, authenticator data and COSE keys. Definite lengths only, map keys
// integers or text without duplicates, no tags or floats, nesting at most
// kMaxDepth deep, and every length checked against the bytes that remain.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvance::auth::browser::webauthn::cbor {

inline constexpr int kMaxDepth = 16;
// Items of all arrays and maps of one document together.
inline constexpr size_t kMaxItems = 4096;

struct Item {
  enum class Type { kInt, kBytes, kText, kArray, kMap, kBool, kNull };
  Type type = Type::kNull;
  int64_t i = 0;           // kInt (negative integers below INT64_MIN are refused)
  bool b = false;          // kBool
  std::string s;           // kBytes, kText
  std::vector<Item> arr;   // kArray
  std::vector<std::pair<Item, Item>> map;  // kMap, in document order

  // Map lookups; null when absent or not a map.
  const Item* Find(int64_t key) const;
  const Item* Find(std::string_view key) const;
};

// Decodes one item from the front of data; *used gets its encoded length.
base::Result<Item> DecodePrefix(std::string_view data, size_t* used);
// Decodes exactly one item; trailing bytes are an error.
base::Result<Item> Decode(std::string_view data);

}  // namespace quorvance::auth::browser::webauthn::cbor
