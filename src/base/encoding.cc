/*
 * Converts bytes to base64 or hex text and back. Encoding cannot fail; decoding returns a Result
 * and refuses malformed input instead of repairing it. The base64 kind picks the alphabet and,
 * separately, whether '=' padding is written and required, and both directions ask the same two
 * helpers.
 */
#include "base/encoding.h"

#include <array>

namespace quorvance::base {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Base64 k) { return k == Base64::kUrl || k == Base64::kRawUrl; }
bool isPadded(Base64 k) { return k == Base64::kStd || k == Base64::kUrl; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64 kind) {
  const char* a = isUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Three bytes become 24 bits, cut into four 6-bit indexes from the top down. The loop leaves 0,
  // 1 or 2 bytes for the code below.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (isPadded(kind)) out += "==";
  } else if (rest == 2) {
    // Two bytes fill 16 bits, so the third character carries the last 4 and two zero bits: "Ma"
    // gives the indexes 19, 22 and 4, and so "TWE=".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    if (isPadded(kind)) out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64 kind) {
  const char* a = isUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  std::array<int, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; i++) rev[static_cast<unsigned char>(a[i])] = i;
  if (isPadded(kind)) {
    if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // A short last group in raw text has 2 or 3 characters; a single one holds 6 bits, less than a
    // byte.
    return Fail("illegal base64 data: bad length");
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(i));
    // Older bits may shift out of the top of acc, since at most the 12 lowest are still pending.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero so that every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TWF=" fails here: its last index, 5, leaves the bits 01, while the 4 of "TWE=" leaves 00.
    return Fail("illegal base64 data: non-zero padding bits");
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(std::string("encoding/hex: invalid byte: ") + (hi < 0 ? text[i] : text[i + 1]));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quorvance::base
