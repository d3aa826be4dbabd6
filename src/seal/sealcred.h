#pragma once
// "seal-cred.json": the hardware-key credential that seals this host's
// configuration, kept per user.

#include <string>

#include "base/error.h"

namespace quorvance::seal {

struct SealCred {
  std::string credential_id;  // unpadded base64url
  std::string rp_id;
  std::string user_name;
  std::string created_at;  // RFC 3339, local offset

  // The credential id as bytes.
  base::Result<std::string> DecodedCredentialID() const;
};

// <user config dir>/quorvance/seal-cred.json (paths::UserFile): never relative.
std::string SealCredPath();
base::Result<SealCred> LoadSealCred(const std::string& path);
// Written whole (".tmp" 0600, rename); fills a missing created_at.
base::Status SaveSealCred(const std::string& path, SealCred c);
bool SealCredExists(const std::string& path);

}  // namespace quorvance::seal
