/*
 * Tests the identity file through real files in temporary directories, with a sealer built on
 * random keys. They cover creating and reloading a pair, sealing a plain file on load, the exact
 * errors for corrupt content, and the separate public key file. Permissions are checked as well as
 * bytes, since the private key may lie in the file unsealed.
 */
#include "transport/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "crypto/crypto.h"

namespace quorvance::transport::identity {
namespace {

// Seals with XChaCha20-Poly1305 under a fixed label, like the envelope does.
class TestSealer : public Sealer {
 public:
  // Expects the layout Seal writes: 24 bytes of nonce, then the ciphertext. The length check comes
  // first because substr throws when it starts past the end.
  base::Result<std::string> Open(std::string_view sealed) override {
    if (sealed.size() < 24) return base::Fail("sealed blob too short");
    return crypto::XChaChaOpen(key_, sealed.substr(0, 24), sealed.substr(24), "transport-identity");
  }
  base::Result<std::string> Seal(std::string_view plain) override {
    // A fresh nonce for each call, put in front of the ciphertext so that Open needs nothing but
    // the key and the label.
    std::string nonce = crypto::RandomBytes(24);
    auto ct = crypto::XChaChaSeal(key_, nonce, plain, "transport-identity");
    if (!ct) return base::Fail(ct.error());
    return nonce + *ct;
  }

 private:
  // Random per object, so two sealers in one test cannot open each other's blobs.
  std::string key_ = crypto::RandomBytes(32);
};

// Gives 0 when stat fails, so a missing file fails the comparison with an expected mode instead of
// passing unseen.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Identity, LoadOrCreatePlainAndSealed) {
  for (bool sealed : {false, true}) {
    base::TempDir dir;
    TestSealer sealer;
    Sealer* s = sealed ? &sealer : nullptr;
    // The state directory does not exist yet, which makes Save create it and lets the test check
    // its 0700 mode.
    std::string path = dir.Join("state/transport-identity");
    auto first = LoadOrCreate(path, s);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_TRUE(first->second);
    EXPECT_EQ(modeOf(dir.Join("state")), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    auto bytes = *base::ReadFile(path);
    if (sealed) {
      // Sealing adds a 24-byte nonce and a 16-byte tag to the 64 bytes of keys, so 104 are
      // expected; the test only needs more than 64, the size that marks a plain file.
      EXPECT_GT(bytes.size(), 64u);
    } else {
      EXPECT_EQ(bytes, first->first.private_key + first->first.public_key);
    }
    // The second call must find the first one's file: its flag is false and both keys are the
    // same.
    auto second = LoadOrCreate(path, s);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->second);
    EXPECT_EQ(second->first.private_key, first->first.private_key);
    EXPECT_EQ(second->first.public_key, first->first.public_key);
    // The public half is the private half's own.
    EXPECT_EQ(*crypto::X25519PublicFromPrivate(first->first.private_key), first->first.public_key);
  }
}

TEST(Identity, PlainFileIsResealedWhenASealerAppears) {
  base::TempDir dir;
  std::string path = dir.Join("transport-identity");
  auto made = LoadOrCreate(path, nullptr);
  ASSERT_TRUE(made.has_value());
  TestSealer sealer;
  // The sealer cannot open the plain file, but its 64 bytes are accepted as a key pair and saved
  // again sealed.
  auto loaded = Load(path, &sealer);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key, made->first.public_key);
  auto bytes = *base::ReadFile(path);
  EXPECT_GT(bytes.size(), 64u);  // sealed in place
  // Opening what is now on disk gives private then public, so the part from byte 32 is the public
  // key.
  EXPECT_EQ(sealer.Open(bytes)->substr(32), made->first.public_key);
}

TEST(Identity, CorruptFiles) {
  base::TempDir dir;
  std::string path = dir.Join("transport-identity");
  // Two sealers with different keys: the file is sealed by the first, and the second stands for
  // the wrong key.
  TestSealer sealer, other;
  ASSERT_TRUE(Save(path, &sealer, *noise::GenerateIdentity()).has_value());
  std::string sealed = *base::ReadFile(path);
  // The cases are a sealed file read without a sealer, a plain file one byte short, and a sealed
  // file read with the wrong key. Sizes of sealed data are taken from the blob, so the messages do
  // not depend on the sealer's overhead.
  struct Case {
    std::string content;
    Sealer* sealer;
    std::string msg;
  } cases[] = {
      {sealed, nullptr,
       "identity: on-disk file is corrupt: got " + std::to_string(sealed.size()) + " bytes, want 64"},
      {std::string(63, 'x'), nullptr, "identity: on-disk file is corrupt: got 63 bytes, want 64"},
      {sealed, &other,
       "identity: on-disk file is corrupt: sealed-open failed and bytes are not plaintext-shaped (" +
           std::to_string(sealed.size()) + ")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFileAtomic(path, c.content).has_value());
    auto id = Load(path, c.sealer);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Is(kErrCorrupt));
    EXPECT_EQ(id.error().message(), c.msg);
    // Checked after Load because that is the call that may reseal a file.
    EXPECT_EQ(*base::ReadFile(path), c.content);  // never rewritten
    // LoadOrCreate does not replace a corrupt identity.
    EXPECT_FALSE(LoadOrCreate(path, c.sealer).has_value());
  }
  // A missing file must be told apart from a corrupt one, as LoadOrCreate creates a pair only for
  // the first.
  auto missing = Load(dir.Join("nope"), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(Identity, PublicHalfBesideASealedIdentity) {
  base::TempDir dir;
  std::string path = dir.Join("transport-identity");
  TestSealer sealer;
  auto id = noise::GenerateIdentity();
  ASSERT_TRUE(Save(path, &sealer, *id).has_value());
  ASSERT_TRUE(WritePublic(path, *id).has_value());
  EXPECT_EQ(PublicPath(path), path + ".pub");
  EXPECT_EQ(modeOf(path + ".pub"), 0644u);
  auto pub = ReadPublic(path);
  ASSERT_TRUE(pub.has_value()) << pub.error().message();
  EXPECT_EQ(*pub, id->public_key);

  struct Case {
    std::string content;  // empty: no file
    std::string msg;
  } cases[] = {
      {"", "identity: read public key: "},
      {std::string(31, 'k'), "identity: public key file " + path + ".pub: got 31 bytes, want 32"},
      {std::string(64, 'k'), "identity: public key file " + path + ".pub: got 64 bytes, want 32"},
  };
  for (const auto& c : cases) {
    ::unlink((path + ".pub").c_str());
    // The old file was just removed, so empty content leaves none and tests the read error.
    if (!c.content.empty()) ASSERT_TRUE(base::WriteFileAtomic(path + ".pub", c.content, 0644).has_value());
    auto got = ReadPublic(path);
    ASSERT_FALSE(got.has_value()) << c.content.size();
    // Only the start is compared, since the read error ends with text from the system.
    EXPECT_TRUE(got.error().message().starts_with(c.msg)) << got.error().message();
  }
}

}  // namespace
}  // namespace quorvance::transport::identity
