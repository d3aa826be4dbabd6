#include "transport/mux/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace quorvance::transport::mux {
namespace {

namespace detail = base64_detail;

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

std::string encodeWith(void (*encode)(char*, std::string_view), std::string_view in) {
  std::string out(Base64Len(in.size()), '\0');
  encode(out.data(), in);
  return out;
}

// nullopt when the path refuses the text.
std::optional<std::string> decodeWith(bool (*decode)(char*, std::string_view), std::string_view in) {
  if (in.size() % 4 != 0) return decode(nullptr, in) ? std::optional<std::string>("?") : std::nullopt;
  size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
  std::string out(in.size() / 4 * 3 - pad, '\0');
  if (!decode(out.data(), in)) return std::nullopt;
  return out;
}

struct Path {
  const char* name;
  void (*encode)(char*, std::string_view);
  bool (*decode)(char*, std::string_view);
};
const Path kPaths[] = {
    {"scalar", detail::EncodeScalar, detail::DecodeScalar},
    {"vector", detail::EncodeVector, detail::DecodeVector},
};

// Every length around the vector block sizes and a full stream chunk, against
// the general codec: same text, and the text decodes back.
TEST(Base64, RoundTripsAgainstGeneralCodec) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (size_t n : {255, 256, 257, 32766, 32767, 32768}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::string in = pattern(n, static_cast<uint32_t>(n));
    std::string want = base::Base64Encode(in);
    for (const auto& p : kPaths) {
      EXPECT_EQ(encodeWith(p.encode, in), want) << p.name << " encode, length " << n;
      EXPECT_EQ(decodeWith(p.decode, want), in) << p.name << " decode, length " << n;
    }
    std::string appended = "x";
    AppendBase64(appended, in);
    EXPECT_EQ(appended, "x" + want) << n;
    EXPECT_EQ(DecodeBase64(want), in) << n;
  }
}

// Each byte value at each place of the first vector block, of the scalar
// tail and of the padded group: both paths accept exactly the alphabet there,
// and agree on the bytes.
TEST(Base64, EverySubstitutedByteJudgedAlike) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 64 characters of vector blocks, 8 of scalar tail, then "xx==".
  std::string valid = base::Base64Encode(pattern(55, 7));
  ASSERT_EQ(valid.size(), 76u);
  ASSERT_TRUE(valid.ends_with("=="));
  std::vector<size_t> places;
  for (size_t i = 0; i < 32; ++i) places.push_back(i);
  for (size_t i : {33, 63, 64, 67, 71, 72, 73}) places.push_back(i);
  for (size_t at : places) {
    for (int c = 0; c < 256; ++c) {
      std::string text = valid;
      text[at] = static_cast<char>(c);
      bool in_alphabet = alphabet.find(static_cast<char>(c)) != std::string::npos;
      auto scalar = decodeWith(detail::DecodeScalar, text);
      auto vector = decodeWith(detail::DecodeVector, text);
      if (at < 73) {
        EXPECT_EQ(scalar.has_value(), in_alphabet) << "byte " << c << " at " << at;
      }
      EXPECT_EQ(vector, scalar) << "byte " << c << " at " << at;
      if (scalar) {
        EXPECT_EQ(*scalar, *base::Base64Decode(text)) << "byte " << c << " at " << at;
      }
    }
  }
}

TEST(Base64, Padding) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QR==", std::nullopt},  // padding bits set
      {"QUJ=", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"QQ=A", std::nullopt},
      {"=QUJ", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding inside
      {"QUJ", std::nullopt},        // not whole groups
      {"QUJDQ", std::nullopt},
      {std::string(40, 'Q') + "QQ=", std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& p : kPaths) EXPECT_EQ(decodeWith(p.decode, c.text), c.want) << p.name << " " << c.text;
    EXPECT_EQ(DecodeBase64(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quorvance::transport::mux
