#pragma once
// base64 (standard and URL-safe, padded and raw) and lower-case hex.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::base {

enum class Base64 { kStd, kRawStd, kUrl, kRawUrl };

std::string Base64Encode(std::string_view data, Base64 kind = Base64::kStd);
Result<std::string> Base64Decode(std::string_view text, Base64 kind = Base64::kStd);

std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// Big-endian 32-bit integers in wire headers.
inline void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}
inline uint32_t GetBE32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace quorvance::base
