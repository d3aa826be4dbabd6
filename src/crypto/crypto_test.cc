/*
 * Checks the crypto wrappers against fixed known answers, then against themselves: both sides of a
 * key agreement must match, and sealed text must open again. Each group also feeds in altered or
 * wrongly sized input and expects a refusal, which covers the size checks as well as the library
 * calls.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace quorvance::crypto {
namespace {

// Dereferences the result unchecked, so the literals passed in must be valid hex.
std::string unhex(std::string_view h) { return *base::HexDecode(h); }
std::string hex(std::string_view b) { return base::HexEncode(b); }

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  // Split unevenly on purpose, to show that chunk borders don't affect the digest.
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(hex(h.Final()), Sha256Hex("abc"));
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(hex(HmacSha256("key", fox)), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(hex(Blake2s("abc")), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex(HmacBlake2s("key", fox)), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

TEST(Crypto, Ed25519Rfc8032Vector) {
  // RFC 8032 section 7.1, test 1 (empty message).
  auto kp = Ed25519FromSeed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  // ASSERT rather than EXPECT, because the lines below dereference kp.
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(hex(kp->public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = Ed25519Sign(kp->private_key, "");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
            "d25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Ed25519Verify(kp->public_key, "", *sig));
  std::string bad = *sig;
  // One flipped bit is enough to make the signature invalid.
  bad[0] ^= 1;
  EXPECT_FALSE(Ed25519Verify(kp->public_key, "", bad));
  EXPECT_FALSE(Ed25519Verify(kp->public_key, "x", *sig));
  EXPECT_FALSE(Ed25519Verify("short", "", *sig));
  EXPECT_FALSE(Ed25519Sign("short", "").has_value());
}

TEST(Crypto, X25519AgreesAndRefusesLowOrder) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  EXPECT_EQ(*X25519PublicFromPrivate(a.private_key), a.public_key);
  EXPECT_EQ(*X25519(a.private_key, b.public_key), *X25519(b.private_key, a.public_key));
  // An all-zero peer key is a low-order point, so the shared secret would be all zero too.
  EXPECT_FALSE(X25519(a.private_key, std::string(32, '\0')).has_value());
}

TEST(Crypto, AeadRoundTripAndTamper) {
  std::string key = RandomBytes(32);
  // x picks the XChaCha pair, and the nonce length has to agree with it: 24 bytes when true, 12
  // when false.
  struct Case {
    std::string nonce;
    bool x;
  } cases[] = {{RandomBytes(24), true}, {RandomBytes(12), false}};
  for (const auto& c : cases) {
    auto sealfn = c.x ? XChaChaSeal : ChaChaSeal;
    auto openfn = c.x ? XChaChaOpen : ChaChaOpen;
    auto ct = sealfn(key, c.nonce, "secret", "label");
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(ct->size(), 6 + kAeadTagSize);
    EXPECT_EQ(*openfn(key, c.nonce, *ct, "label"), "secret");
    EXPECT_FALSE(openfn(key, c.nonce, *ct, "other label").has_value());
    std::string flipped = *ct;
    // Index 2 falls in the 6 encrypted bytes, ahead of the tag, so this alters the ciphertext
    // itself.
    flipped[2] ^= 0x40;
    EXPECT_FALSE(openfn(key, c.nonce, flipped, "label").has_value());
    // "short" has 5 bytes, fewer than the 16-byte tag, so it is refused before any decryption.
    EXPECT_FALSE(openfn(key, c.nonce, "short", "label").has_value());
    EXPECT_FALSE(sealfn("short key", c.nonce, "x", "").has_value());
  }
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace quorvance::crypto
