#pragma once
// Hex of the stream's chunks: every relayed byte is encoded by the sender
// and decoded by the receiver, so both take sixteen bytes at a time where
// the CPU has SSE2 and fall back to a table for the rest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvance::transport::relaytransit::hex {

// Lower-case hex of b into out[0, 2 * b.size()), high nibble first.
inline void EncodeInto(std::string_view b, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i low4 = _mm_set1_epi8(0x0f), nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'),
                letters = _mm_set1_epi8('a' - '0' - 10);
  // A nibble n becomes '0' + n, plus the gap up to 'a' when n > 9.
  auto digits = [&](__m128i n) { return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), letters)); };
  for (; i + 16 <= b.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low4)), lo = digits(_mm_and_si128(v, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#endif
  static const auto pairs = [] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t;
    for (int k = 0; k < 256; ++k) t[k] = {kDigits[k >> 4], kDigits[k & 15]};
    return t;
  }();
  for (; i < b.size(); ++i) std::memcpy(out + 2 * i, pairs[static_cast<unsigned char>(b[i])].data(), 2);
}

// Decodes hex h (even length, either case) into out[0, h.size() / 2);
// false when a character is not a hex digit (out then holds garbage).
inline bool DecodeInto(std::string_view h, char* out) {
  size_t i = 0;  // index into h
#if defined(__SSE2__)
  // Signed compares: every byte of 0x80 and above is below '0' and fails.
  const __m128i below0 = _mm_set1_epi8('0' - 1), above9 = _mm_set1_epi8('9' + 1), fold = _mm_set1_epi8(0x20),
                belowa = _mm_set1_epi8('a' - 1), abovef = _mm_set1_epi8('f' + 1), c0 = _mm_set1_epi8('0'),
                ca = _mm_set1_epi8('a' - 10);
  // Each character's nibble, and an all-ones byte where it is no hex digit.
  auto nibbles = [&](__m128i c, __m128i& bad) {
    __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below0), _mm_cmplt_epi8(c, above9));
    __m128i l = _mm_or_si128(c, fold);  // 'A'-'F' fold onto 'a'-'f'; no other byte lands there
    __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, belowa), _mm_cmplt_epi8(l, abovef));
    bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_or_si128(digit, letter), _mm_set1_epi8(-1)));
    return _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(c, c0)), _mm_and_si128(letter, _mm_sub_epi8(l, ca)));
  };
  // A 16-bit lane holds a pair: the high nibble in its low byte.
  auto pack = [&](__m128i n) {
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(n, 4), _mm_set1_epi16(0x00f0)), _mm_srli_epi16(n, 8));
  };
  __m128i bad = _mm_setzero_si128();
  for (; i + 32 <= h.size(); i += 32) {
    __m128i a = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + i)), bad);
    __m128i b = nibbles(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.data() + i + 16)), bad);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i / 2),
                     _mm_packus_epi16(pack(a), pack(b)));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int k = 0; k < 10; ++k) t['0' + k] = static_cast<int8_t>(k);
    for (int k = 0; k < 6; ++k) t['a' + k] = t['A' + k] = static_cast<int8_t>(10 + k);
    return t;
  }();
  int worst = 0;
  for (; i + 1 < h.size(); i += 2) {
    int hi = table[static_cast<unsigned char>(h[i])], lo = table[static_cast<unsigned char>(h[i + 1])];
    worst |= hi | lo;
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return worst >= 0;
}

}  // namespace quorvance::transport::relaytransit::hex
