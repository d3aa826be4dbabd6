#pragma once
// The passkeys of the browser approver, kept in one JSON file
// ("credentials.json"), and the host's one local WebAuthn user they belong
// to.
//
// The daemon and `quorvance register` both write the file. A save therefore
// takes a lock file, re-reads the file and keeps every passkey on disk that
// this process does not know (by credential id), so neither drops what the
// other added; the file is replaced whole (0600, synced, renamed).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/browser/webauthn/relying_party.h"
#include "base/error.h"

namespace quorvance::auth::browser {

inline constexpr size_t kMaxStoreBytes = 1 << 20;
inline constexpr size_t kMaxPasskeys = 256;
inline constexpr std::string_view kLocalUserID = "quorvance-local";

class Store {
 public:
  // A missing file is an empty store; any other failure is returned.
  static base::Result<std::unique_ptr<Store>> Open(std::string path);

  // Keeps the record even when saving fails, and returns the save error.
  base::Status Add(const webauthn::Credential& c);
  // Replaces the record with the same id; "credential not found" otherwise.
  base::Status Update(const webauthn::Credential& c);
  std::vector<webauthn::Credential> All() const;
  size_t Count() const;
  const std::string& Path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Status saveLocked();

  const std::string path_;
  mutable std::mutex mu_;  // guards creds_ and every save
  std::vector<webauthn::Credential> creds_;
};

// The one user of a host: handle "quorvance-local", the host name, and the
// store's passkeys.
webauthn::User LocalUser(const Store& s);

// Whether the passkey can give the hmac-secret output that seals the
// configuration: its authenticator said so in the data it signed at
// registration, or the browser reported the extension enabled.
bool DerivesSecret(const webauthn::Credential& c);

// Decodes the file's content (a JSON array of records).
base::Result<std::vector<webauthn::Credential>> DecodeCredentials(std::string_view text);

}  // namespace quorvance::auth::browser
