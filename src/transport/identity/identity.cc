/*
 * Keeps a key pair in a file, either as 64 plain bytes or as whatever a sealer makes of them.
 * LoadOrCreate tries Load first and generates and saves a new pair only when the file does not
 * exist. Load reads the bytes and hands them to decode, which may call Save to replace a plain
 * file with a sealed one, so loading can write. The public half has a file of its own, which Save
 * does not touch: a caller that wants it must call WritePublic.
 */
#include "transport/identity/identity.h"

#include <fmt/format.h>

#include "base/fs.h"

namespace quorvance::transport::identity {
namespace {

constexpr size_t kPlainSize = 64;

std::unexpected<base::Error> corrupt(const std::string& detail) {
  return base::Fail(base::Error(std::string(kErrCorrupt.text) + ": " + detail, kErrCorrupt));
}

// The size check here matters for what a sealer opened, since decode has already measured unsealed
// data. Bytes 0 to 31 become the private key and 32 to 63 the public one.
base::Result<noise::Identity> decodePlaintext(std::string_view b) {
  if (b.size() != kPlainSize) return corrupt(std::to_string(b.size()) + " bytes");
  return noise::Identity{std::string(b.substr(0, 32)), std::string(b.substr(32, 32))};
}

base::Result<noise::Identity> decode(const std::string& path, Sealer* sealer, const std::string& data) {
  if (!sealer) {
    if (data.size() != kPlainSize) {
      return corrupt("got " + std::to_string(data.size()) + " bytes, want " + std::to_string(kPlainSize));
    }
    return decodePlaintext(data);
  }
  if (auto plain = sealer->Open(data)) return decodePlaintext(*plain);
  if (data.size() != kPlainSize) {
    return corrupt("sealed-open failed and bytes are not plaintext-shaped (" + std::to_string(data.size()) + ")");
  }
  // Written before sealing was available: take it, and seal it now (best effort).
  auto id = decodePlaintext(data);
  // A failed save is ignored because the identity itself is good, and the caller still gets it.
  if (id) (void)Save(path, sealer, *id);
  return id;
}

}  // namespace

bool IsNotExist(const base::Error& err) { return err.Is(base::kNotExist); }

base::Result<noise::Identity> Load(const std::string& path, Sealer* sealer) {
  auto data = base::ReadFile(path);
  // The error goes up as it came, since LoadOrCreate tests it with IsNotExist.
  if (!data) return base::Fail(data.error());
  return decode(path, sealer, *data);
}

base::Status Save(const std::string& path, Sealer* sealer, const noise::Identity& id) {
  std::string dir = base::DirName(path);
  // A directory that is already there keeps its mode; 0700 is for one made here.
  if (!base::IsDir(dir)) {
    if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap(st.error(), "identity: mkdir");
  }
  // The order must stay private then public, as decodePlaintext cuts it.
  std::string bytes = id.private_key + id.public_key;
  if (sealer) {
    auto sealed = sealer->Seal(bytes);
    if (!sealed) return base::Wrap(sealed.error(), "identity: seal");
    bytes = std::move(*sealed);
  }
  if (auto st = base::WriteFileAtomic(path, bytes, 0600); !st) return base::Wrap(st.error(), "identity: write tmp");
  return {};
}

base::Result<std::pair<noise::Identity, bool>> LoadOrCreate(const std::string& path, Sealer* sealer) {
  auto id = Load(path, sealer);
  if (id) return std::pair{*id, false};
  // A corrupt or unreadable file stops here, so an existing identity is not replaced by a new one.
  if (!IsNotExist(id.error())) return base::Fail(id.error());
  auto fresh = noise::GenerateIdentity();
  if (!fresh) return base::Wrap(fresh.error(), "identity: generate");
  if (auto st = Save(path, sealer, *fresh); !st) return base::Fail(st.error());
  return std::pair{*fresh, true};
}

std::string PublicPath(const std::string& path) { return path + ".pub"; }

base::Status WritePublic(const std::string& path, const noise::Identity& id) {
  if (auto st = base::WriteFileAtomic(PublicPath(path), id.public_key, 0644); !st) {
    return base::Wrap(st.error(), "identity: write public key");
  }
  return {};
}

base::Result<std::string> ReadPublic(const std::string& path) {
  std::string pub = PublicPath(path);
  auto data = base::ReadFile(pub);
  if (!data) return base::Wrap(data.error(), "identity: read public key");
  // A full 64-byte identity file put here by mistake is refused by this check too.
  if (data->size() != 32) {
    return base::Fail(fmt::format("identity: public key file {}: got {} bytes, want 32", pub, data->size()));
  }
  return *data;
}

}  // namespace quorvance::transport::identity
