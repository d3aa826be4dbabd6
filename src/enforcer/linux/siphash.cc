/*
 * Computes a 64-bit keyed hash of a byte string. The key seeds four state words, the input is
 * mixed in as little-endian eight-byte words with two rounds each, and four more rounds run before
 * the state is folded into one word. Nothing is kept between calls, and the result does not depend
 * on the host's byte order.
 */
#include "enforcer/linux/siphash.h"

#include <bit>
#include <cstring>

namespace quorvance::enforcer::linux {
namespace {

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline uint64_t load64le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t blocks = n / 8;
  for (size_t i = 0; i < blocks; i++) {
    uint64_t m = load64le(p + i * 8);
    v3 ^= m;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(n) << 56;
  // The leftover bytes, at most seven, fill the low end below the length's low byte: "abc" gives
  // 0x0300000000636261.
  for (size_t j = 0; j < (n & 7); j++) b |= static_cast<uint64_t>(p[blocks * 8 + j]) << (8 * j);
  v3 ^= b;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; i++) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace quorvance::enforcer::linux
