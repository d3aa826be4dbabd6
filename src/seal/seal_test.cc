#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "seal/envelope.h"
#include "seal/keychain.h"
#include "seal/sealer.h"

namespace quorvance::seal {
namespace {

const std::string kKEK(32, '\x42');

TEST(Envelope, LayoutAndRoundTrip) {
  struct Case {
    std::string plaintext, label;
  } cases[] = {
      {"", ""},
      {"", "quorvance:config.yaml"},
      {"hello world", "q"},
      {std::string(70000, 'x'), std::string(65535, 'L')},
  };
  for (const auto& c : cases) {
    auto env = Seal(kKEK, c.plaintext, c.label);
    ASSERT_TRUE(env) << env.error().message();
    size_t n = c.label.size();
    ASSERT_EQ(env->size(), kEnvelopeOverhead + n + c.plaintext.size());
    EXPECT_EQ(env->substr(0, 4), "QVE1");
    EXPECT_EQ((*env)[4], 1);
    EXPECT_EQ((*env)[5], 0);
    EXPECT_EQ(static_cast<uint8_t>((*env)[6]) | (static_cast<uint8_t>((*env)[7]) << 8), n);
    EXPECT_EQ(env->substr(8, n), c.label);
    // The wrapped DEK opens under the KEK with the label as associated data.
    auto dek = crypto::XChaChaOpen(kKEK, env->substr(8 + n, 24), env->substr(32 + n, 48), c.label);
    ASSERT_TRUE(dek);
    auto plain = crypto::XChaChaOpen(*dek, env->substr(80 + n, 24), env->substr(104 + n), c.label);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, c.plaintext);

    auto opened = Open(kKEK, *env);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->plaintext, c.plaintext);
    EXPECT_EQ(opened->label, c.label);
  }
  // Fresh key and nonces each time.
  EXPECT_NE(*Seal(kKEK, "same", "l"), *Seal(kKEK, "same", "l"));
}

TEST(Envelope, RefusesBadInputsInOrder) {
  const std::string label = "quorvance:test";
  const std::string env = *Seal(kKEK, "secret payload", label);
  const size_t n = label.size();
  auto with = [&](size_t off, char v) {
    std::string e = env;
    e[off] = v;
    return e;
  };
  auto flipped = [&](size_t off) { return with(off, static_cast<char>(env[off] ^ 0x01)); };
  std::string bad_len = env;
  bad_len[6] = '\xff';
  bad_len[7] = '\xff';

  struct Case {
    const char* name;
    std::string kek, env, want;  // want: prefix of the message
  } cases[] = {
      {"kek 16", std::string(16, 'k'), env, "kek must be 32 bytes, got 16"},
      {"kek 33", std::string(33, 'k'), env, "kek must be 32 bytes, got 33"},
      {"short header", kKEK, env.substr(0, 7), "envelope too short for header"},
      {"magic", kKEK, with(0, 'X'), "envelope magic mismatch (not an quorvance v1 envelope)"},
      {"version", kKEK, with(4, 2), "envelope version 2 not supported (want 1)"},
      {"label length", kKEK, bad_len, "envelope ad length out of range"},
      {"truncated", kKEK, env.substr(0, 103 + n), "envelope truncated before payload"},
      {"payload cut", kKEK, env.substr(0, 104 + n), "payload decrypt: "},
      {"wrong kek", std::string(32, '\x43'), env, "dek unwrap: "},
      {"label byte", kKEK, flipped(8), "dek unwrap: "},
      {"wrap nonce", kKEK, flipped(8 + n), "dek unwrap: "},
      {"wrapped dek", kKEK, flipped(32 + n + 47), "dek unwrap: "},
      {"data nonce", kKEK, flipped(80 + n), "payload decrypt: "},
      {"payload", kKEK, flipped(env.size() - 1), "payload decrypt: "},
  };
  for (const auto& c : cases) {
    auto r = Open(c.kek, c.env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
  }
  EXPECT_NE(Open(std::string(32, '\x43'), env).error().message().find("(wrong kek? tampered file?)"),
            std::string::npos);
  EXPECT_NE(Open(kKEK, flipped(env.size() - 1)).error().message().find("(tampered ciphertext?)"),
            std::string::npos);

  // The reserved high byte of the version is not judged.
  EXPECT_TRUE(Open(kKEK, with(5, 7)));

  struct SealCase {
    std::string kek, label, want;
  } seal_cases[] = {
      {std::string(16, 'k'), "", "kek must be 32 bytes, got 16"},
      {std::string(33, 'k'), "", "kek must be 32 bytes, got 33"},
      {kKEK, std::string(65536, 'L'), "associated_data too long"},
  };
  for (const auto& c : seal_cases) {
    auto r = Seal(c.kek, "x", c.label);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Keychain, DerivesStableKeys) {
  std::string secret;
  for (int i = 0; i < 32; ++i) secret.push_back(static_cast<char>(i));
  auto kc = Derive(secret);
  ASSERT_TRUE(kc);
  // Pinned: a change here makes every sealed bundle and audit log unreadable.
  EXPECT_EQ(base::HexEncode(kc->ConfigKEK), "31a554d737178793c330c0f9becf99528d6465fe76a5e1b5962cf0353936cf45");
  EXPECT_EQ(base::HexEncode(kc->ConfigSignPublic()), "141082084860e5d0f30b33da08d9152701eb9268c91e55f8653c25bd8b1fcf7b");
  EXPECT_EQ(base::HexEncode(kc->AuditSignPublic()), "ffc0451be3355bed3cca1db6db7753c3de8d942160de4afd0ebb34d31a3f9a95");

  auto again = Derive(secret);
  EXPECT_EQ(again->ConfigKEK, kc->ConfigKEK);
  EXPECT_EQ(again->ConfigSign, kc->ConfigSign);
  EXPECT_EQ(again->AuditSign, kc->AuditSign);

  std::string other = secret;
  other[31] ^= 1;
  auto kc2 = Derive(other);
  EXPECT_NE(kc2->ConfigKEK, kc->ConfigKEK);
  EXPECT_NE(kc2->ConfigSign, kc->ConfigSign);
  EXPECT_NE(kc2->AuditSign, kc->AuditSign);

  // The public half matches what Ed25519 computes from the seed.
  EXPECT_EQ(crypto::Ed25519FromSeed(kc->ConfigSign.substr(0, 32))->public_key, kc->ConfigSignPublic());
  EXPECT_EQ(kc->ConfigSign.size(), 64u);
  EXPECT_EQ(kc->AuditSign.size(), 64u);
  EXPECT_NE(kc->ConfigSignPublic(), kc->AuditSignPublic());

  for (size_t len : {31u, 33u, 0u}) {
    auto bad = Derive(std::string(len, 's'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "deviceSecret must be 32 bytes");
  }

  kc->Zeroize();
  EXPECT_EQ(kc->ConfigKEK, std::string(32, '\0'));
  EXPECT_EQ(kc->ConfigSign, std::string(64, '\0'));
  EXPECT_EQ(kc->AuditSign, std::string(64, '\0'));
}

TEST(Sealer, EnvelopeSealerRoundTripsWithLabel) {
  EnvelopeSealer s(kKEK);
  auto sealed = s.Seal("quarantine list", "quorvance:quarantine");
  ASSERT_TRUE(sealed);
  auto opened = s.Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, "quarantine list");
  EXPECT_EQ(opened->label, "quorvance:quarantine");
  EXPECT_FALSE(EnvelopeSealer(std::string(32, '\x01')).Open(*sealed));
}

}  // namespace
}  // namespace quorvance::seal
