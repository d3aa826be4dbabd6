#include "seal/envelope.h"

#include <fmt/format.h>
#include <string.h>

#include <cstdint>

#include "crypto/crypto.h"

namespace quorvance::seal {
namespace {

constexpr std::string_view kMagic = "QVE1";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 8;
constexpr size_t kNonceSize = crypto::kXChaChaNonceSize;
constexpr size_t kWrappedSize = 32 + crypto::kAeadTagSize;

// Overwrites a key when it goes out of scope, whatever path returns.
struct Wiper {
  std::string& s;
  ~Wiper() { explicit_bzero(s.data(), s.size()); }
};

base::Status checkKEK(std::string_view kek) {
  if (kek.size() != kKEKSize) return base::Fail(fmt::format("kek must be {} bytes, got {}", kKEKSize, kek.size()));
  return {};
}

void putU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

base::Result<std::string> Seal(std::string_view kek, std::string_view plaintext, std::string_view label) {
  if (auto s = checkKEK(kek); !s) return base::Fail(s.error());
  if (label.size() > 0xffff) return base::Fail("associated_data too long");
  std::string dek = crypto::RandomBytes(crypto::kAeadKeySize);
  Wiper wipe{dek};
  std::string wrap_nonce = crypto::RandomBytes(kNonceSize);
  std::string data_nonce = crypto::RandomBytes(kNonceSize);
  auto wrapped = crypto::XChaChaSeal(kek, wrap_nonce, dek, label);
  if (!wrapped) return base::Wrap(wrapped.error(), "dek wrap");
  auto payload = crypto::XChaChaSeal(dek, data_nonce, plaintext, label);
  if (!payload) return base::Wrap(payload.error(), "payload seal");

  std::string out;
  out.reserve(kEnvelopeOverhead + label.size() + plaintext.size());
  out.append(kMagic);
  putU16(out, kVersion);
  putU16(out, label.size());
  out.append(label);
  out.append(wrap_nonce);
  out.append(*wrapped);
  out.append(data_nonce);
  out.append(*payload);
  return out;
}

base::Result<Opened> Open(std::string_view kek, std::string_view env) {
  if (auto s = checkKEK(kek); !s) return base::Fail(s.error());
  if (env.size() < kHeaderSize) return base::Fail("envelope too short for header");
  if (env.substr(0, 4) != kMagic) return base::Fail("envelope magic mismatch (not an quorvance v1 envelope)");
  // Only the low byte of the version is judged; the high byte is reserved.
  auto version = static_cast<uint8_t>(env[4]);
  if (version != kVersion) {
    return base::Fail(fmt::format("envelope version {} not supported (want {})", version, kVersion));
  }
  size_t n = static_cast<uint8_t>(env[6]) | (static_cast<size_t>(static_cast<uint8_t>(env[7])) << 8);
  if (env.size() < kHeaderSize + n) return base::Fail("envelope ad length out of range");
  if (env.size() < kHeaderSize + n + kNonceSize + kWrappedSize + kNonceSize) {
    return base::Fail("envelope truncated before payload");
  }
  std::string_view label = env.substr(kHeaderSize, n);
  size_t off = kHeaderSize + n;
  std::string_view wrap_nonce = env.substr(off, kNonceSize);
  std::string_view wrapped = env.substr(off + kNonceSize, kWrappedSize);
  std::string_view data_nonce = env.substr(off + kNonceSize + kWrappedSize, kNonceSize);
  std::string_view payload = env.substr(off + kNonceSize + kWrappedSize + kNonceSize);

  auto dek = crypto::XChaChaOpen(kek, wrap_nonce, wrapped, label);
  if (!dek) return base::Fail(fmt::format("dek unwrap: {} (wrong kek? tampered file?)", dek.error().message()));
  Wiper wipe{*dek};
  auto plain = crypto::XChaChaOpen(*dek, data_nonce, payload, label);
  if (!plain) return base::Fail(fmt::format("payload decrypt: {} (tampered ciphertext?)", plain.error().message()));
  return Opened{std::move(*plain), std::string(label)};
}

}  // namespace quorvance::seal
