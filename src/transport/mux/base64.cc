#include "transport/mux/base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvance::transport::mux {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Four tables put each character's six bits in place, with a high bit for
// characters outside the alphabet, so a group of four costs four loads.
const std::array<std::array<uint32_t, 256>, 4>& decodeTables() {
  static const auto kTables = [] {
    std::array<std::array<uint32_t, 256>, 4> t;
    for (auto& row : t) row.fill(0x80000000u);
    for (uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(kB64[i]);
      t[0][c] = i << 18;
      t[1][c] = i << 12;
      t[2][c] = i << 6;
      t[3][c] = i;
    }
    return t;
  }();
  return kTables;
}

constexpr uint32_t kBad = 0x80000000u;

// n characters (a multiple of four, no padding) to n / 4 * 3 bytes; the
// result has kBad set when a character is outside the alphabet.
uint32_t decodeGroups(const unsigned char* __restrict s, size_t n, unsigned char* __restrict o) {
  const auto& t = decodeTables();
  const uint32_t* __restrict d0 = t[0].data();
  const uint32_t* __restrict d1 = t[1].data();
  const uint32_t* __restrict d2 = t[2].data();
  const uint32_t* __restrict d3 = t[3].data();
  uint32_t bad = 0;
  for (size_t i = 0; i < n; i += 4, o += 3) {
    uint32_t v = d0[s[i]] | d1[s[i + 1]] | d2[s[i + 2]] | d3[s[i + 3]];
    bad |= v;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  return bad;
}

// The last group when it carries padding ("xx==" or "xxx="): its bytes and
// whether the group is valid (padding bits zero).
bool decodePadded(const unsigned char* s, size_t pad, unsigned char* o) {
  const auto& t = decodeTables();
  uint32_t v = t[0][s[0]] | t[1][s[1]] | (pad == 1 ? t[2][s[2]] : 0);
  if (v & kBad) return false;
  if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return false;
  o[0] = static_cast<unsigned char>(v >> 16);
  if (pad == 1) o[1] = static_cast<unsigned char>(v >> 8);
  return true;
}

// Padding characters at the end of a text whose length is a multiple of
// four.
size_t padOf(std::string_view in) {
  if (in.empty() || in.back() != '=') return 0;
  return in[in.size() - 2] == '=' ? 2 : 1;
}

#if defined(__x86_64__)

// 24 bytes to 32 characters a round: each 128-bit lane takes 12 bytes,
// spreads every three of them over four bytes, pulls the four 6-bit fields
// into place by two multiplies, then maps each field to its character by
// adding an offset chosen by its range.
__attribute__((target("avx2"))) size_t encodeAvx2(char* out, const unsigned char* s, size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
  const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
  const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
  // Offset by range: 0 for 26..51 ('a'), 1..10 for 52..61 ('0'), 11 for
  // 62 ('+'), 12 for 63 ('/'), 13 for 0..25 ('A').
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t i = 0;
  // The second lane's load reads 16 bytes from i + 12.
  for (; i + 28 <= n; i += 24, out += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_ac), shift_ac);
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, mask_bd), shift_bd);
    __m256i idx = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// 32 characters to 24 bytes a round. A character is valid when the class
// bits of its low nibble and of its high nibble share nothing; its value is
// the character plus an offset chosen by the high nibble ('/' moved to a
// slot of its own, as it shares the nibble with '+'). Returns the characters
// consumed, or SIZE_MAX when one was outside the alphabet.
__attribute__((target("avx2"))) size_t decodeAvx2(const unsigned char* s, size_t n, unsigned char* o) {
  // High nibble classes: 2 -> 0x01, 3 -> 0x02, 4 and 6 -> 0x04, 5 and 7 ->
  // 0x08, anything else -> 0x10. Each low nibble lists the classes it is
  // invalid in.
  const __m256i hi_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,  //
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,  //
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lo_invalid = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,  //
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                              0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,  //
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_halves = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  __m256i err = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32, o += 24) {
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
    __m256i lo = _mm256_and_si256(c, nibble);
    err = _mm256_or_si256(err, _mm256_and_si256(_mm256_shuffle_epi8(lo_invalid, lo), _mm256_shuffle_epi8(hi_class, hi)));
    __m256i at = _mm256_add_epi8(hi, _mm256_cmpeq_epi8(c, slash));
    __m256i v = _mm256_add_epi8(c, _mm256_shuffle_epi8(offsets, at));
    v = _mm256_madd_epi16(_mm256_maddubs_epi16(v, merge_pairs), merge_halves);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(v, 1));
  }
  if (!_mm256_testz_si256(err, err)) return SIZE_MAX;
  return i;
}

bool haveAvx2() {
  static const bool kHave = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHave;
}

#endif

}  // namespace

namespace base64_detail {

void EncodeScalar(char* o, std::string_view in) {
  auto b = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = kB64[(v >> 6) & 63];
    *o++ = kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16 | (rest == 2 ? uint32_t(b[i + 1]) << 8 : 0);
    *o++ = kB64[v >> 18];
    *o++ = kB64[(v >> 12) & 63];
    *o++ = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

void EncodeVector(char* out, std::string_view in) {
#if defined(__x86_64__)
  if (haveAvx2()) {
    size_t done = encodeAvx2(out, reinterpret_cast<const unsigned char*>(in.data()), in.size());
    out += done / 3 * 4;
    in.remove_prefix(done);
  }
#endif
  EncodeScalar(out, in);
}

// The scalar and vector decoders differ only in whether the leading run of
// whole groups may go through AVX2.
static bool decodeWith(char* out, std::string_view in, bool vector) {
  if (in.size() % 4 != 0) return false;
  size_t pad = padOf(in);
  size_t full = pad ? in.size() - 4 : in.size();
  auto s = reinterpret_cast<const unsigned char*>(in.data());
  auto o = reinterpret_cast<unsigned char*>(out);
  size_t done = 0;
#if defined(__x86_64__)
  if (vector && haveAvx2()) {
    done = decodeAvx2(s, full, o);
    if (done == SIZE_MAX) return false;
  }
#else
  (void)vector;
#endif
  if (decodeGroups(s + done, full - done, o + done / 4 * 3) & kBad) return false;
  return pad == 0 || decodePadded(s + full, pad, o + full / 4 * 3);
}

bool DecodeScalar(char* out, std::string_view in) { return decodeWith(out, in, false); }

bool DecodeVector(char* out, std::string_view in) { return decodeWith(out, in, true); }

bool HaveVector() {
#if defined(__x86_64__)
  return haveAvx2();
#else
  return false;
#endif
}

}  // namespace base64_detail

void AppendBase64(std::string& out, std::string_view in) {
  size_t at = out.size();
  size_t size = at + Base64Len(in.size());
  // The size is returned as computed here: libstdc++ 12 passes a string
  // that has to grow its new capacity, not the size asked for.
  out.resize_and_overwrite(size, [&](char* buf, size_t) {
    base64_detail::EncodeVector(buf + at, in);
    return size;
  });
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  bool ok = false;
  size_t size = in.size() / 4 * 3 - padOf(in);
  // As above: the size asked for, not the second argument.
  out.resize_and_overwrite(size, [&](char* buf, size_t) {
    ok = base64_detail::DecodeVector(buf, in);
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quorvance::transport::mux
