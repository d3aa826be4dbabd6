/*
 * Checks the token text format from both sides: what Token writes must come back through
 * DecodeToken, and bodies built by hand must fail with the exact error. tokenOfBody and
 * legacyAddresses carry their own base32 code, so a mistake in the encoder or decoder under test
 * is not mirrored by its partner. The QR tests work on the block-character drawing, and one turns
 * it back into an image for the external zbarimg program, which must be installed for it to pass.
 */
#include "transport/pair/pair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"

namespace quorvance::transport::pair {
namespace {

// version stays 0 and secret empty, so Token writes version 2 with two entries. Sha256 serves as a
// source of 32 key bytes.
PairingPayload sample() {
  PairingPayload p;
  p.kind = "daemon";
  p.label = "build box";
  p.pubkey = crypto::Sha256("a key");
  p.addresses = {"10.1.2.3:7424", "host.lan:7424"};
  return p;
}

// The token text of a raw body, for bodies the encoder would never write.
std::string tokenOfBody(std::string body, bool add_tag = true) {
  if (add_tag) body += crypto::Sha256(body).substr(0, 4);
  static const char* a = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : body) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += a[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += a[(acc << (5 - bits)) & 31];
  return "quor1-" + out;
}

// Gives 35 bytes plus the label: everything up to and including the key, which is 32 times K.
// Version 2 callers append the count byte and entries.
std::string header(uint8_t version, uint8_t kind, std::string label) {
  std::string b;
  b += static_cast<char>(version);
  b += static_cast<char>(kind);
  b += static_cast<char>(label.size());
  return b + label + std::string(32, 'K');
}

TEST(Pair, RoundTripAndForgivingInput) {
  PairingPayload p = sample();
  auto tok = p.Token();
  ASSERT_TRUE(tok.has_value());
  EXPECT_TRUE(tok->starts_with("quor1-"));
  std::string messy = "  QUOR1-" + tok->substr(6);
  for (auto& c : messy) c = static_cast<char>(toupper(c));
  // Offset 12 is the end of the first group: two spaces, the 6-character prefix, four letters. The
  // search from 14 finds the inserted dash at 15 and erases it, leaving newline, tab and space
  // before the group's own dash.
  messy.insert(12, "\n\t -");
  messy.erase(messy.find('-', 14), 1);
  for (const std::string& text : {*tok, messy + "\n"}) {
    auto d = DecodeToken(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(d->version, 2);
    EXPECT_EQ(d->kind, "daemon");
    EXPECT_EQ(d->label, "build box");
    EXPECT_EQ(d->pubkey, p.pubkey);
    EXPECT_EQ(d->addresses, p.addresses);
    EXPECT_EQ(d->Fingerprint(), crypto::Sha256Hex(p.pubkey));
    EXPECT_EQ(d->ShortFingerprint(), crypto::Sha256Hex(p.pubkey).substr(0, 16));
  }
  // A 40-byte body (v2, empty label, no addresses) is 85 characters of text.
  PairingPayload small{0, "bridge", "", std::string(32, '\x01'), {}};
  // 40 bytes are 64 base32 characters in 16 groups, hence 15 dashes, and the prefix adds 6: 64 +
  // 15 + 6.
  EXPECT_EQ(small.Token()->size(), 85u);
  PairingPayload v1{1, "bridge", "", std::string(32, '\x01'), {"ignored"}};
  auto d1 = DecodeToken(*v1.Token());
  ASSERT_TRUE(d1.has_value());
  EXPECT_EQ(d1->version, 1);
  EXPECT_TRUE(d1->addresses.empty());
}

// The address list as a decoder that predates the secret reads it.
std::vector<std::string> legacyAddresses(const std::string& token) {
  std::string compact;
  for (char c : token.substr(6)) {
    if (c != '-') compact += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string b;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : compact) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c - '2' + 26;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      b += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Byte 2 is the label length, so this is the offset of the count byte, right after the key.
  size_t off = 35 + static_cast<uint8_t>(b[2]);
  size_t n = static_cast<uint8_t>(b[off++]);
  std::vector<std::string> out;
  for (size_t j = 0; j < n; j++) {
    size_t len = static_cast<uint8_t>(b[off++]);
    out.push_back(b.substr(off, len));
    off += len;
  }
  EXPECT_EQ(b.size() - off, 4u) << "exactly the tag is left";
  EXPECT_EQ(crypto::Sha256(b.substr(0, off)).substr(0, 4), b.substr(off));
  return out;
}

TEST(Pair, TheSecretTravelsAsAnEntryOlderDecodersKeep) {
  std::string secret = crypto::RandomBytes(kSecretBytes);
  PairingPayload p{.kind = "daemon", .label = "box", .pubkey = std::string(32, 'k'),
                   .addresses = {"10.0.0.1:7424", "box.local:7424"}, .secret = secret};
  auto tok = p.Token();
  ASSERT_TRUE(tok) << tok.error().message();
  auto back = DecodeToken(*tok);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->secret, secret);
  EXPECT_EQ(back->addresses, p.addresses);
  // An older decoder accepts the token: one more entry, with no port a
  // dialler could use.
  auto legacy = legacyAddresses(*tok);
  ASSERT_EQ(legacy.size(), 3u);
  EXPECT_EQ(legacy[0], "10.0.0.1:7424");
  EXPECT_TRUE(legacy[2].starts_with("secret=")) << legacy[2];
  // The entry is 33 characters, "secret=" and 26 for the 16 bytes, and the base32 alphabet has no
  // colon.
  EXPECT_EQ(legacy[2].find(':'), std::string::npos);

  // A token without a secret is the same as before.
  p.secret.clear();
  EXPECT_EQ(legacyAddresses(*p.Token()).size(), 2u);
  EXPECT_TRUE(DecodeToken(*p.Token())->secret.empty());
  // Secrets of another size, or in a version-1 token, are refused.
  p.secret = "short";
  EXPECT_TRUE(p.Token().error().Is(kErrSecret));
  p.secret = secret;
  p.version = 1;
  EXPECT_TRUE(p.Token().error().Is(kErrSecret));

  // The proof binds the secret and both keys.
  std::string d(32, 'd'), c(32, 'c');
  std::string proof = ClaimProof(secret, d, c);
  EXPECT_EQ(proof.size(), 32u);
  // Both keys have the same length, so swapping them tests that their order counts in the proof.
  EXPECT_NE(proof, ClaimProof(secret, c, d));
  EXPECT_NE(proof, ClaimProof(crypto::RandomBytes(kSecretBytes), d, c));
}

// Lengths and counts are written in one byte, so 255 is the largest that fits and 256 must fail.
// Each failing case breaks a single rule, because Token stops at the first one it finds broken.
TEST(Pair, EncodeLimits) {
  struct Case {
    PairingPayload p;
    std::string msg;  // empty: encodes
  } cases[] = {
      {{2, "daemon", std::string(255, 'l'), std::string(32, 'k'), {}}, ""},
      {{2, "daemon", std::string(256, 'l'), std::string(32, 'k'), {}}, "pair: label exceeds 255 bytes"},
      {{2, "daemon", "", std::string(32, 'k'), std::vector<std::string>(255, "a:1")}, ""},
      {{2, "daemon", "", std::string(32, 'k'), std::vector<std::string>(256, "a:1")},
       "pair: too many addresses (>255)"},
      {{2, "daemon", "", std::string(32, 'k'), {std::string(256, 'a')}}, "pair: address exceeds 255 bytes"},
      {{2, "console", "", std::string(32, 'k'), {}}, "pair: unknown kind \"console\""},
  };
  for (const auto& c : cases) {
    auto t = c.p.Token();
    if (c.msg.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_EQ(DecodeToken(*t)->label, c.p.label);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), c.msg);
    }
  }
}

TEST(Pair, DecodeErrors) {
  std::string v2 = header(2, 1, "ab");
  // Several bodies run out in a chosen field: v2 is 37 bytes, and adding count 2, length 1 and x
  // makes 40, so entry 0 fits and the length of entry 1 is missing. String literals are split
  // where a letter such as a would extend the hex escape before it, and the one with a zero byte
  // inside is given its length.
  struct Case {
    std::string token;
    const base::Sentinel* sentinel;
    std::string msg;
  } cases[] = {
      {"quor2-abcd", &kErrMissingPrefix, "pair: token missing quor1- prefix"},
      {"quor1-ab!d", &kErrBadBase32, "pair: token body is not valid base32: illegal base32 data at input byte 2"},
      {tokenOfBody(std::string(38, '\x01'), false), &kErrTruncated,
       "pair: token payload truncated: got 38 bytes, need at least 39"},
      {tokenOfBody(header(3, 0, "")), &kErrVersion, "pair: unsupported token version: got 3, want 1 or 2"},
      {tokenOfBody(header(1, 7, "")), &kErrKindByte, "pair: unknown kind byte: 7"},
      {tokenOfBody(std::string("\x01\x00\x09", 3) + std::string(36, 'x'), false), &kErrTruncated,
       "pair: token payload truncated: label_len=9 implies 44 bytes for header+pubkey, got 39"},
      {tokenOfBody(header(2, 1, "") + "\x01\x05" + "ab", false), &kErrTruncated,
       "pair: token payload truncated: v2 token missing 5 bytes for address entry 0"},
      {tokenOfBody(v2 + "\x02\x01x", false), &kErrTruncated,
       "pair: token payload truncated: v2 token missing address length for entry 1"},
      {tokenOfBody(v2 + "\x03\x01x\x01y\x09" + "abc", false), &kErrTruncated,
       "pair: token payload truncated: v2 token missing 9 bytes for address entry 2"},
      {tokenOfBody(header(1, 0, "a") + "abc", false), &kErrTruncated,
       "pair: token payload truncated: token missing tag"},
      {tokenOfBody(header(1, 0, "") + crypto::Sha256(header(1, 0, "")).substr(0, 4) + "x", false), &kErrTruncated,
       "pair: token payload truncated: 1 trailing bytes after payload"},
      {tokenOfBody(header(1, 0, "") + "zzzz", false), &kErrTag,
       "pair: tag check failed (likely a typo or wrong token)"},
  };
  for (const auto& c : cases) {
    auto d = DecodeToken(c.token);
    ASSERT_FALSE(d.has_value()) << c.token;
    EXPECT_TRUE(d.error().Is(*c.sentinel)) << c.msg;
    EXPECT_EQ(d.error().message(), c.msg);
  }
  // The smallest valid body.
  EXPECT_TRUE(DecodeToken(tokenOfBody(header(1, 0, ""))).has_value());
}

TEST(Pair, EveryOneCharacterChangeIsRefused) {
  std::string tok = *sample().Token();
  static const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  int refused = 0, tried = 0;
  for (size_t i = 6; i < tok.size(); i++) {
    if (tok[i] == '-') continue;
    std::string changed = tok;
    // Takes the next letter of the alphabet, wrapping from 7 to a, so the text stays valid base32
    // and a failure has to come from the layout or the tag.
    changed[i] = alphabet[(alphabet.find(tok[i]) + 1) % 32];
    tried++;
    auto d = DecodeToken(changed);
    if (!d.has_value()) {
      refused++;
    } else {
      // The last character may carry only padding bits; it must not change the key.
      EXPECT_EQ(d->pubkey, sample().pubkey) << i;
    }
  }
  // The sample's body is 77 bytes, 616 bits, written as 124 characters: the last holds one real
  // bit and four zero padding bits, so stepping it by one changes padding alone and still decodes.
  EXPECT_GE(refused, tried - 1);
}

TEST(Pair, GroupInsertsDashes) {
  EXPECT_EQ(Group("abcd", 4), "abcd");
  EXPECT_EQ(Group("abc", 4), "abc");
  EXPECT_EQ(Group("abcdefghi", 4), "abcd-efgh-i");
  EXPECT_EQ(Group("abcd", 0), "abcd");
}

// Turns the block-character rendering back into a PGM image for a decoder.
std::string toPgm(const std::string& qr) {
  std::vector<std::string> rows;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < qr.size()) {
    size_t nl = qr.find('\n', start);
    lines.push_back(qr.substr(start, nl - start));
    start = nl + 1;
  }
  std::vector<std::vector<bool>> m;
  // The first and last lines are the blank border, and each line between them holds two module
  // rows.
  for (size_t li = 1; li + 1 < lines.size(); li++) {
    std::vector<bool> top, bottom;
    const std::string& l = lines[li];
    for (size_t i = 2; i + 2 < l.size();) {
      if (l[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i++;
      } else {
        // Block characters take 3 bytes in UTF-8, a space 1, so the index moves by the width of
        // what was read.
        std::string ch = l.substr(i, 3);
        top.push_back(ch == "█" || ch == "▀");
        bottom.push_back(ch == "█" || ch == "▄");
        i += 3;
      }
    }
    m.push_back(top);
    m.push_back(bottom);
  }
  // The QR standard asks for 4 light modules around a code; the drawn border is smaller and was
  // cut off above.
  const int quiet = 4, scale = 6;
  int n = static_cast<int>(m[0].size());
  int side = (n + 2 * quiet) * scale;
  std::string img = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int y = 0; y < side; y++) {
    for (int x = 0; x < side; x++) {
      int r = y / scale - quiet, c = x / scale - quiet;
      // The code has an odd side, so m holds one row more than n, the empty half of the last line;
      // r < n leaves it out.
      bool dark = r >= 0 && r < n && c >= 0 && c < n && m[r][c];
      img += static_cast<char>(dark ? 0 : 255);
    }
  }
  return img;
}

TEST(Pair, TerminalQRDecodesBackToTheToken) {
  std::string tok = *sample().Token();
  std::string qr = TerminalQR(tok);
  ASSERT_FALSE(qr.empty());
  size_t lines = std::count(qr.begin(), qr.end(), '\n');
  std::string first = qr.substr(0, qr.find('\n'));
  // The first line is spaces only, so its byte count is its column count; less the two margins of
  // 2 it gives the modules per side.
  size_t side = first.size() - 4;
  EXPECT_EQ(lines, (side + 1) / 2 + 2);

  base::TempDir dir;
  std::string path = dir.Join("qr.pgm");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << toPgm(qr);
  auto r = base::RunProcess(base::RunOptions{.argv = {"zbarimg", "--raw", "-q", path}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(base::TrimSpace(r->out), tok) << r->err;
}

TEST(Pair, SmallestCodeLayout) {
  // A one-character text yields a 21-module code: 13 lines of 25 columns.
  std::string qr = TerminalQR("a");
  std::vector<std::string> lines;
  for (size_t s = 0, nl; (nl = qr.find('\n', s)) != std::string::npos; s = nl + 1) lines.push_back(qr.substr(s, nl - s));
  ASSERT_EQ(lines.size(), 13u);
  auto columns = [](const std::string& l) {
    size_t n = 0;
    for (unsigned char c : l) n += (c & 0xc0) != 0x80;
    return n;
  };
  for (const auto& l : lines) EXPECT_EQ(columns(l), 25u);
  EXPECT_EQ(lines[11].find("▄"), std::string::npos);
  EXPECT_EQ(lines[11].find("█"), std::string::npos);
}

}  // namespace
}  // namespace quorvance::transport::pair
