/*
 * Feeds terminal byte strings to KeyDecoder and compares the keys that come out, mostly by name.
 * Whole strings go through DecodeKeys, which flushes at the end. Tests that split a sequence
 * across reads keep one decoder and call Feed, Pending and Flush themselves, because unfinished
 * bytes carry over from one call to the next.
 */
#include "tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvance::tui {
namespace {

std::vector<std::string> names(const std::vector<Key>& keys) {
  std::vector<std::string> out;
  for (auto& k : keys) out.push_back(k.name);
  return out;
}

TEST(KeyDecoder, DecodesKeysByName) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  // One row writes "\x1b" "b" as two literals because a hex escape swallows every hex digit after
  // it: "\x1bb" would be the single value 0x1bb, not ESC and b.
  const Case kCases[] = {
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x03", {"ctrl+c"}},
      {"\x10\x0e", {"ctrl+p", "ctrl+n"}},
      {"\x1b", {"esc"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOH\x1bOP", {"up", "home", "f1"}},
      {"\x1b[1;5A\x1b[1;3D\x1b[1;2C", {"ctrl+up", "alt+left", "shift+right"}},
      {"\x1b[3~\x1b[5~\x1b[6~\x1b[15~\x1b[24~", {"delete", "pgup", "pgdown", "f5", "f12"}},
      {"\x1b[Z", {"shift+tab"}},
      {"\x1b" "b", {"alt+b"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"ab\rc", {"ab", "enter", "c"}},
      {"h\xc3\xa9\xe6\x97\xa5", {"h\xc3\xa9\xe6\x97\xa5"}},
      // Unknown sequences and reports vanish without typing anything.
      {"a\x1b[99~b", {"ab"}},
      {"\x1b[<0;3;4M\x1b[?1;2cz", {"z"}},
      {"\x1b[1;2;3;4Ax", {"x"}},
      // Invalid UTF-8 is dropped, the valid text around it kept.
      {"a\xff\xc3(b\xe2\x82", {"a(b"}},
      {"\xc2\x85x", {"x"}},  // C1 control
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(names(DecodeKeys(c.bytes)), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(KeyDecoder, WaitsForTheRestOfASequenceAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  // ESC [ is still only the start of a sequence. If it were dropped here, the A that follows would
  // be typed as text instead of completing "up".
  EXPECT_EQ(names(d.Feed("[")), std::vector<std::string>{});
  EXPECT_EQ(names(d.Feed("A")), std::vector<std::string>{"up"});
  EXPECT_FALSE(d.Pending());

  EXPECT_TRUE(d.Feed("\xe6\x97").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(names(d.Feed("\xa5")), std::vector<std::string>{"\xe6\x97\xa5"});

  // A lone ESC becomes the Escape key only when the caller stops waiting.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_EQ(names(d.Flush()), std::vector<std::string>{"esc"});
  EXPECT_FALSE(d.Pending());
}

TEST(KeyDecoder, BracketedPasteArrivesAsOneKey) {
  KeyDecoder d;
  auto keys = d.Feed("x\x1b[200~one\r\ntwo\x1b[A\x03");
  ASSERT_EQ(names(keys), std::vector<std::string>{"x"});
  EXPECT_FALSE(d.Pending());  // inside a paste: no Escape timeout
  // The end marker is split after "\x1b[20", so the decoder has to hold those bytes back until the
  // next read shows whether they end the paste or belong to it.
  keys = d.Feed("\xff!\x1b[20");
  EXPECT_TRUE(keys.empty());
  keys = d.Feed("1~\r");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].paste);
  // Line breaks kept as "\n"; control bytes and invalid UTF-8 dropped.
  EXPECT_EQ(keys[0].runes, "one\ntwo[A!");
  EXPECT_EQ(keys[1].name, "enter");
}

TEST(KeyDecoder, LargeInputCostsFewKeys) {
  std::string mib(1 << 20, 'q');
  KeyDecoder d;
  size_t n = 0, total = 0;
  for (size_t off = 0; off < mib.size(); off += 65536) {
    for (auto& k : d.Feed(std::string_view(mib).substr(off, 65536))) {
      n++;
      total += k.runes.size();
    }
  }
  // 1048576 / 65536 gives 16 reads, and each read yields one merged key; text is not joined across
  // Feed calls.
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(total, mib.size());

  auto keys = DecodeKeys("\x1b[200~" + mib + "\x1b[201~");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].runes.size(), mib.size());
}

TEST(KeyDecoder, NamedKeysRoundTrip) {
  EXPECT_EQ(Key::Named("enter"), (Key{"enter", "", false, false}));
  EXPECT_EQ(Key::Named("alt+b"), (Key{"alt+b", "b", true, false}));
  EXPECT_EQ(Key::Named("ctrl+p"), (Key{"ctrl+p", "", false, false}));
  EXPECT_EQ(Key::Named("p"), (Key{"p", "p", false, false}));
  EXPECT_TRUE(Key::Named("é").IsRunes());
}

}  // namespace
}  // namespace quorvance::tui
