// The vault's key schedule and its type-2 encryption strings.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <memory>

#include "base/encoding.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "vaultclient/vaultclient.h"

namespace quorvance::vaultclient {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-256-CBC in either direction with padding switched off, so the input must be whole
// 16-byte blocks; for any other length the final step fails. Callers pad before encrypting and
// unpad after decrypting.
base::Result<std::string> aesCBC(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  if (key.size() != 32) return base::Fail(fmt::format("vaultclient: bad AES key size {}", key.size()));
  if (iv.size() != 16) return base::Fail("vaultclient: bad initialisation vector");
  CipherCtx c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return base::Fail("vaultclient: cipher context");
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return base::Fail("vaultclient: cipher init");
  }
  // Padding is the caller's: decryption checks it with its own texts.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    return base::Fail("vaultclient: cipher failed");
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// At most the first four characters, quoted (a %.4q).
std::string quoteHead(std::string_view s) {
  // Counts characters, not bytes, so a multi-byte character is not split; an invalid byte counts
  // as one character.
  size_t i = 0;
  for (int chars = 0; chars < 4 && i < s.size(); ++chars) {
    char32_t r;
    size_t len = base::DecodeUtf8(s, i, &r);
    i += len == 0 ? 1 : len;
  }
  return base::Quote(s.substr(0, i));
}

}  // namespace

// The email is the salt, trimmed and lowercased first, so its capitals and surrounding spaces do
// not change the key. The password goes in exactly as given. Changing either rule, or the
// iteration count, yields a different key for the same account.
std::string DeriveMasterKey(std::string_view password, std::string_view email, int iterations) {
  std::string salt = base::ToLower(base::TrimSpace(email));
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The roles are swapped compared with DeriveMasterKey: the master key is the PBKDF2 password and
// the user's password is the salt, with a single iteration. The raw hash is wiped once its base64
// form exists.
std::string MasterPasswordHash(std::string_view master_key, std::string_view password) {
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(master_key.data(), static_cast<int>(master_key.size()),
                    reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()), 1,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
  std::string b64 = base::Base64Encode(out);
  OPENSSL_cleanse(out.data(), out.size());
  return b64;
}

// The expand step of HKDF with SHA-256: each block is the HMAC of the previous block, the info and
// a counter byte starting at 1. For n = 40 two blocks give 64 bytes, cut to 40. The one-byte
// counter limits n to 255 * 32 = 8160.
std::string HkdfExpand(std::string_view prk, std::string_view info, size_t n) {
  std::string out, t;
  for (unsigned char i = 1; out.size() < n; ++i) {
    std::string msg = t;
    msg.append(info);
    msg.push_back(static_cast<char>(i));
    t = crypto::HmacSha256(prk, msg);
    out += t;
  }
  out.resize(n);
  return out;
}

// The master key serves directly as the pseudorandom key, without HKDF's extract step. The two
// labels make the encryption and MAC keys differ; 32 bytes is the key size aesCBC demands.
Keys StretchKey(std::string_view master_key) {
  return Keys{.enc = HkdfExpand(master_key, "enc", 32), .mac = HkdfExpand(master_key, "mac", 32)};
}

base::Result<std::string> EncString(std::string_view plaintext, const Keys& k) {
  // A fresh IV for each call makes equal plaintexts encrypt to different strings.
  std::string iv(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16) != 1) {
    return base::Fail("vaultclient: no random bytes");
  }
  // The padding is 1 to 16 bytes, each holding the count: 5 bytes of text get eleven bytes of 11,
  // and 16 bytes get a whole extra block, so unpadding is never ambiguous.
  size_t pad = 16 - plaintext.size() % 16;
  std::string padded(plaintext);
  padded.append(pad, static_cast<char>(pad));
  auto ct = aesCBC(true, k.enc, iv, padded);
  // Wiped before the result is checked, so the padded plaintext is cleared on failure as well.
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!ct) return base::Fail(ct.error());
  // The MAC covers the raw IV followed by the raw ciphertext, not their base64 forms; DecString
  // must join them in the same order.
  std::string mac = crypto::HmacSha256(k.mac, iv + *ct);
  return "2." + base::Base64Encode(iv) + "|" + base::Base64Encode(*ct) + "|" + base::Base64Encode(mac);
}

// Undoes the padding of EncString. A block ending in eleven bytes of 11 leaves 5 bytes, and a
// single block of sixteen 16s leaves an empty string. Every padding byte is checked, not just the
// last.
base::Result<std::string> Pkcs7Unpad(std::string_view data) {
  if (data.empty() || data.size() % 16 != 0) return base::Fail("vaultclient: bad padded length");
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > 16 || n > data.size()) return base::Fail("vaultclient: bad padding");
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return base::Fail("vaultclient: bad padding bytes");
  }
  return std::string(data.substr(0, data.size() - n));
}

// Reverses EncString: splits the three base64 fields, checks the MAC, then decrypts and unpads.
// The separator '|' is not in the base64 alphabet, so a well-formed string has exactly three
// parts.
base::Result<std::string> DecString(std::string_view text, const Keys& k) {
  if (!text.starts_with("2.")) {
    return base::Fail("vaultclient: unsupported enc string type: " + quoteHead(text));
  }
  auto parts = base::Split(text.substr(2), "|");
  if (parts.size() != 3) return base::Fail(fmt::format("vaultclient: malformed enc string ({} parts)", parts.size()));
  auto iv = base::Base64Decode(parts[0]);
  if (!iv) return base::Fail(iv.error());
  auto ct = base::Base64Decode(parts[1]);
  if (!ct) return base::Fail(ct.error());
  auto mac = base::Base64Decode(parts[2]);
  if (!mac) return base::Fail(mac.error());
  // Nothing is decrypted before the MAC holds.
  if (!crypto::ConstantTimeEqual(crypto::HmacSha256(k.mac, *iv + *ct), *mac)) {
    return base::Fail("vaultclient: MAC mismatch (wrong key or tampered)");
  }
  if (k.enc.size() != 32) return base::Fail(fmt::format("vaultclient: bad AES key size {}", k.enc.size()));
  // Even an empty plaintext encrypts to one full block, so an empty ciphertext cannot come from
  // EncString.
  if (ct->empty() || ct->size() % 16 != 0) return base::Fail("vaultclient: bad ciphertext length");
  if (iv->size() != 16) return base::Fail("vaultclient: malformed enc string (initialisation vector not 16 bytes)");
  auto padded = aesCBC(false, k.enc, *iv, *ct);
  if (!padded) return base::Fail(padded.error());
  auto plain = Pkcs7Unpad(*padded);
  // The unpadded text is a copy of its own, so wiping the buffer leaves the result intact, and it
  // happens also when the padding was bad.
  OPENSSL_cleanse(padded->data(), padded->size());
  return plain;
}

}  // namespace quorvance::vaultclient
