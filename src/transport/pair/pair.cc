/*
 * Turns a PairingPayload into a short text token and back, and draws texts as QR codes. The binary
 * body is version, kind, label length, label, 32-byte key, in version 2 a counted list of
 * length-prefixed entries, and last the first 4 bytes of the SHA-256 of what precedes. Token
 * writes that body as lower-case base32 in dashed groups of four after the prefix; DecodeToken
 * undoes the text form, parses with a bounds check before each field, and compares the tag once
 * the layout fits. ClaimProof is computed separately, from the secret such a token carried.
 */
#include "transport/pair/pair.h"

#include <qrencode.h>

#include <memory>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "transport/peers/peers.h"

namespace quorvance::transport::pair {
namespace {

constexpr std::string_view kPrefix = "quor1-";
constexpr std::string_view kSecretEntry = "secret=";
constexpr std::string_view kClaimContext = "quorvance pair.claim v1";
// 3 header bytes, the 32-byte key and the 4-byte tag: a version 1 body with an empty label.
constexpr size_t kMinBody = 39;
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// acc keeps older bits above the live ones; masking with 31 drops them. The byte 0xff gives 11111
// and then 111 filled up to 11100, so 31 and 28, or "74", with no = padding.
std::string base32Encode(std::string_view data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return base::Fail("illegal base32 data at input byte " + std::to_string(i));
    }
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Unpadded lengths that no byte count produces are not base32.
  size_t rem = text.size() % 8;
  // Full groups of 8 characters hold 5 bytes; 1, 2, 3 and 4 spare bytes take 2, 4, 5 and 7
  // characters, so a remainder of 1, 3 or 6 means characters were lost or added.
  if (rem == 1 || rem == 3 || rem == 6) {
    return base::Fail("illegal base32 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

std::string tag(std::string_view body) { return crypto::Sha256(body).substr(0, 4); }

base::Result<std::string> byteToKind(uint8_t b) {
  if (b == 0) return std::string(peers::kKindBridge);
  if (b == 1) return std::string(peers::kKindDaemon);
  return base::Fail(base::Error(std::string(kErrKindByte.text) + ": " + std::to_string(b), kErrKindByte));
}

// The sentinel goes along as the second argument, so callers can test with Is while the message
// adds the detail.
std::unexpected<base::Error> detail(const base::Sentinel& s, const std::string& d) {
  return base::Fail(base::Error(std::string(s.text) + ": " + d, s));
}

}  // namespace

std::string Group(std::string_view s, int n) {
  if (n < 1 || static_cast<size_t>(n) >= s.size()) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (i > 0 && i % static_cast<size_t>(n) == 0) out += '-';
    out += s[i];
  }
  return out;
}

base::Result<std::string> PairingPayload::Token() const {
  if (label.size() >= 256) return base::Fail("pair: label exceeds 255 bytes");
  if (addresses.size() >= 256) return base::Fail("pair: too many addresses (>255)");
  for (const auto& a : addresses) {
    if (a.size() > 255) return base::Fail("pair: address exceeds 255 bytes");
  }
  uint8_t kind_byte;
  if (kind == peers::kKindBridge) {
    kind_byte = 0;
  } else if (kind == peers::kKindDaemon) {
    kind_byte = 1;
  } else {
    return base::Fail("pair: unknown kind " + base::Quote(kind));
  }
  if (pubkey.size() != 32) return base::Fail("pair: pubkey must be 32 bytes");
  uint8_t v = version == 0 ? 2 : version;
  std::vector<std::string> entries = addresses;
  if (!secret.empty()) {
    if (secret.size() != kSecretBytes || v < 2) return base::Fail(kErrSecret);
    entries.push_back(std::string(kSecretEntry) + base::ToLower(base32Encode(secret)));
    // The secret uses up one of the 255 slots the count byte can express, so 255 addresses plus a
    // secret must be refused.
    if (entries.size() >= 256) return base::Fail("pair: too many addresses (>255)");
  }
  std::string body;
  body += static_cast<char>(v);
  body += static_cast<char>(kind_byte);
  body += static_cast<char>(label.size());
  body += label;
  body += pubkey;
  // Version 1 has no list: the tag follows the key directly, and addresses in the payload are left
  // out without an error.
  if (v > 1) {
    body += static_cast<char>(entries.size());
    for (const auto& a : entries) {
      body += static_cast<char>(a.size());
      body += a;
    }
  }
  body += tag(body);
  return std::string(kPrefix) + Group(base::ToLower(base32Encode(body)), 4);
}

std::string PairingPayload::Fingerprint() const { return peers::Fingerprint(pubkey); }
std::string PairingPayload::ShortFingerprint() const { return peers::ShortFingerprint(pubkey); }

base::Result<PairingPayload> DecodeToken(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (!t.starts_with(kPrefix)) return base::Fail(kErrMissingPrefix);
  std::string compact;
  for (char c : std::string_view(t).substr(kPrefix.size())) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\t') continue;
    // Lower-casing made the prefix test ignore case; the base32 table is upper case, so letters
    // are raised again.
    compact += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  auto decoded = base32Decode(compact);
  if (!decoded) return detail(kErrBadBase32, decoded.error().message());
  const std::string& b = *decoded;
  auto at = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  if (b.size() < kMinBody) {
    return detail(kErrTruncated, "got " + std::to_string(b.size()) + " bytes, need at least 39");
  }
  PairingPayload p;
  p.version = at(0);
  if (p.version != 1 && p.version != 2) {
    return detail(kErrVersion, "got " + std::to_string(p.version) + ", want 1 or 2");
  }
  auto kind = byteToKind(at(1));
  if (!kind) return base::Fail(kind.error());
  p.kind = *kind;
  size_t L = at(2);
  // 35 is the 3 header bytes plus the key. The tag is not counted here; its 4 bytes are checked
  // once the end of the payload is known.
  if (b.size() < L + 35) {
    return detail(kErrTruncated, "label_len=" + std::to_string(L) + " implies " + std::to_string(L + 35) +
                                     " bytes for header+pubkey, got " + std::to_string(b.size()));
  }
  p.label = b.substr(3, L);
  p.pubkey = b.substr(3 + L, 32);
  size_t off = 35 + L;
  std::vector<std::string> secret_entries;
  if (p.version == 2) {
    if (b.size() < L + 36) return detail(kErrTruncated, "v2 token missing address-count byte");
    size_t n = at(off++);
    for (size_t j = 0; j < n; j++) {
      if (off >= b.size()) {
        return detail(kErrTruncated, "v2 token missing address length for entry " + std::to_string(j));
      }
      size_t len = at(off++);
      if (off + len > b.size()) {
        return detail(kErrTruncated, "v2 token missing " + std::to_string(len) + " bytes for address entry " +
                                         std::to_string(j));
      }
      std::string entry = b.substr(off, len);
      off += len;
      if (entry.starts_with(kSecretEntry)) {
        secret_entries.push_back(entry.substr(kSecretEntry.size()));
        continue;
      }
      p.addresses.push_back(std::move(entry));
    }
  }
  // off cannot exceed b.size(), since each advance was checked first, so the subtraction does not
  // wrap. The entry checks count the tag's bytes as available, which is why fewer than 4 can be
  // left.
  size_t left = b.size() - off;
  if (left < 4) return detail(kErrTruncated, "token missing tag");
  if (left > 4) return detail(kErrTruncated, std::to_string(left - 4) + " trailing bytes after payload");
  if (!crypto::ConstantTimeEqual(tag(std::string_view(b).substr(0, off)), std::string_view(b).substr(off))) {
    return base::Fail(kErrTag);
  }
  // Looked at after the tag, so a typo inside the secret is reported as kErrTag, and kErrSecret
  // means an intact token whose secret is repeated, undecodable or not 16 bytes.
  if (!secret_entries.empty()) {
    std::string text = secret_entries.front();
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    auto secret = base32Decode(text);
    if (secret_entries.size() > 1 || !secret || secret->size() != kSecretBytes) return base::Fail(kErrSecret);
    p.secret = std::move(*secret);
  }
  return p;
}

std::string ClaimProof(std::string_view secret, std::string_view daemon_key, std::string_view console_key) {
  std::string msg(kClaimContext);
  // Appended as a char: the literal "\0" would add nothing, being an empty C string.
  msg += '\0';
  msg += daemon_key;
  msg += console_key;
  return crypto::HmacSha256(secret, msg);
}

std::string TerminalQR(std::string_view text) {
  std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1),
                                                QRcode_free);
  if (!qr) return "";
  const int n = qr->width;
  // A code has an odd number of rows, so the last pair has no lower row; r < n makes it light
  // instead of reading past the data.
  auto dark = [&](int r, int c) { return r < n && (qr->data[r * n + c] & 1) != 0; };
  std::string border(static_cast<size_t>(n + 4), ' ');
  std::string out = border + "\n";
  for (int r = 0; r < n; r += 2) {
    out += "  ";
    for (int c = 0; c < n; c++) {
      bool top = dark(r, c), bottom = dark(r + 1, c);
      out += top && bottom ? "█" : top ? "▀" : bottom ? "▄" : " ";
    }
    out += "  \n";
  }
  out += border + "\n";
  return out;
}

}  // namespace quorvance::transport::pair
