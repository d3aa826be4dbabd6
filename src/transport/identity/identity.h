#pragma once
// The transport identity file: one long-lived static key pair, kept plain
// (64 bytes: private then public) or sealed by an owner-supplied sealer.

#include <string>
#include <utility>

#include "base/error.h"
#include "transport/noise/noise.h"

namespace quorvance::transport::identity {

inline constexpr base::Sentinel kErrCorrupt{"identity: on-disk file is corrupt"};

// What the owner supplies for sealing at rest; it binds its own label.
class Sealer {
 public:
  virtual ~Sealer() = default;
  virtual base::Result<std::string> Open(std::string_view sealed) = 0;
  virtual base::Result<std::string> Seal(std::string_view plain) = 0;
};

// A missing file gives an error whose message comes from the system
// ("No such file or directory"); see IsNotExist.
base::Result<noise::Identity> Load(const std::string& path, Sealer* sealer);
base::Status Save(const std::string& path, Sealer* sealer, const noise::Identity& id);
// The identity and whether this call created it.
base::Result<std::pair<noise::Identity, bool>> LoadOrCreate(const std::string& path, Sealer* sealer);

bool IsNotExist(const base::Error& err);

// The public half beside the identity ("<path>.pub", 32 bytes, 0644), for
// tools that need only the public key of an identity they cannot unseal.
std::string PublicPath(const std::string& path);
base::Status WritePublic(const std::string& path, const noise::Identity& id);
base::Result<std::string> ReadPublic(const std::string& path);

}  // namespace quorvance::transport::identity
