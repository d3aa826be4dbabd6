/*
 * Checks the CBOR reader on hand-built byte strings: arrays and maps in definite, indefinite, null
 * and faulty forms, and text strings against byte strings. For arrays and maps, the helpers
 * assemble an input and boil one read down to a string, so a table row can state its expected
 * values or its error in one place. The string reads are checked directly on Reader.
 */
#include "org/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvance::org::cbor {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A definite head of major type with a four-byte count.
std::string head32(int major, uint32_t n) {
  // Additional info 26 announces a four-byte big-endian count. For major 4 and n = 131073 this
  // gives 0x9a 0x00 0x02 0x00 0x01, a head with no elements behind it.
  return bytes({(major << 5) | 26, int(n >> 24), int((n >> 16) & 0xff), int((n >> 8) & 0xff), int(n & 0xff)});
}

// Reads an array or map of uints; the result lists the values (maps: the
// text keys) or the error.
std::string readAll(bool map, const std::string& in) {
  Reader r(in);
  std::string got;
  bool was_null = false;
  auto s = map ? r.Map(
                     [&](std::string_view k) {
                       got += std::string(k) + ",";
                       // The callback has to consume the value of its key, or the next key would
                       // be read from that value.
                       return r.Skip();
                     },
                     &was_null)
               : r.Array(
                     [&] {
                       int64_t v;
                       auto s = r.Int(v);
                       got += std::to_string(v) + ",";
                       return s;
                     },
                     &was_null);
  if (!s) return "error: " + s.error().message();
  return was_null ? "null" : got;
}

TEST(CborReader, ArraysAndMapsAreBounded) {
  const auto too_many = uint32_t(kMaxElements + 1);
  // One element more than the limit, each a single byte 0x01. No count is declared, so the excess
  // shows only while reading.
  std::string long_indefinite = bytes({0x9f}) + std::string(kMaxElements + 1, '\x01') + bytes({0xff});
  struct Case {
    const char* what;
    bool map;
    std::string in, want;
  } cases[] = {
      {"definite array", false, bytes({0x82, 0x01, 0x02}), "1,2,"},
      {"indefinite array", false, bytes({0x9f, 0x01, 0x02, 0xff}), "1,2,"},
      {"null array", false, bytes({0xf6}), "null"},
      {"array count over the limit", false, head32(4, too_many),
       "error: cbor: exceeded max number of elements 131072 for CBOR array"},
      {"array count over the input", false, bytes({0x83, 0x01, 0x02}), "error: cbor: unexpected EOF"},
      {"indefinite array without its break", false, bytes({0x9f, 0x01}), "error: cbor: unexpected EOF"},
      {"indefinite array over the limit", false, long_indefinite,
       "error: cbor: exceeded max number of elements 131072 for CBOR array"},
      {"map skips keys that are not text", true, bytes({0xa2, 0x61, 'a', 0x01, 0x02, 0x03}), "a,"},
      {"indefinite map", true, bytes({0xbf, 0x61, 'b', 0x01, 0xff}), "b,"},
      {"map count over the limit", true, head32(5, too_many),
       "error: cbor: exceeded max number of key-value pairs 131072 for CBOR map"},
      {"map count over half the input", true, bytes({0xa2, 0x61, 'a', 0x01}), "error: cbor: unexpected EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.map, c.in), c.want) << c.what;
}

TEST(CborReader, TextAndBytesTakeNullAndRefuseEachOther) {
  // The reader keeps a view of its input: the inputs outlive it.
  const std::string null_in = bytes({0xf6}), bytes_in = bytes({0x42, 'h', 'i'}), text_in = bytes({0x62, 'h', 'i'});
  // The old text shows that a null read empties out instead of leaving it. was_null is still true
  // when Bytes runs, so the later check for false proves that a non-null read writes it too.
  std::string out = "stale";
  bool was_null = false;
  Reader nul(null_in);
  ASSERT_TRUE(nul.Text(out, &was_null));
  EXPECT_TRUE(was_null);
  EXPECT_EQ(out, "");
  Reader b(bytes_in);
  ASSERT_TRUE(b.Bytes(out, &was_null));
  EXPECT_FALSE(was_null);
  EXPECT_EQ(out, "hi");
  Reader t(text_in);
  EXPECT_FALSE(t.Bytes(out));
  Reader b2(bytes_in);
  EXPECT_FALSE(b2.Text(out));
}

}  // namespace
}  // namespace quorvance::org::cbor
