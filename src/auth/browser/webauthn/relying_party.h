#pragma once
// Our WebAuthn relying party: options documents for registration and login,
// and the verification of what the browser sends back (client data,
// authenticator data, attestation "none" and "packed", assertion signatures
// and signature counters).
//
// Finishing is split in two: Parse* decodes the body (a failure there is a
// malformed request), Finish* decides it (a failure there is a refusal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonlib.h"

#include "auth/browser/webauthn/cbor.h"
#include "base/error.h"

namespace quorvance::auth::browser::webauthn {

// A registered credential, as the passkey file keeps it.
struct Credential {
  std::string id;          // bytes
  std::string public_key;  // COSE key bytes as the authenticator gave them
  std::string attestation_type;
  std::string attestation_format;
  std::vector<std::string> transport;
  struct Flags {
    bool user_present = false, user_verified = false, backup_eligible = false, backup_state = false;
  } flags;
  struct Authenticator {
    std::string aaguid;  // bytes
    uint32_t sign_count = 0;
    bool clone_warning = false;
    std::string attachment;
  } authenticator;
  struct Attestation {
    std::string client_data_json, client_data_hash, authenticator_data;  // bytes
    int64_t public_key_algorithm = 0;
    std::string object;  // bytes
  } attestation;
  // The browser reported at registration that the key derives secrets
  // (hmac-secret or PRF enabled).
  bool secret_capable = false;
};

nlohmann::ordered_json CredentialToJSON(const Credential& c);
base::Result<Credential> CredentialFromJSON(const nlohmann::json& j);

struct User {
  std::string id;  // user handle bytes
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

struct Config {
  std::string rp_id;
  std::string rp_name;
  std::vector<std::string> origins;  // exact "scheme://host:port" texts
};

// What a begin hands to its finish. The challenge is single use: the caller
// clears it before finishing.
struct Session {
  std::string challenge;  // bytes
  std::string user_id;
  std::vector<std::string> allowed;  // credential ids a login may use
};

struct Begun {
  nlohmann::ordered_json options;  // {"publicKey": {...}}, bytes as unpadded base64url
  Session session;
};

// Parsed authenticator data.
struct AuthData {
  std::string raw;
  std::string rp_id_hash;
  uint8_t flags = 0;
  uint32_t counter = 0;
  std::string aaguid, cred_id, cose_key;  // present with the attested-data flag
  cbor::Item extensions;                  // kNull when absent
};
inline constexpr uint8_t kFlagUP = 0x01, kFlagUV = 0x04, kFlagBE = 0x08, kFlagBS = 0x10, kFlagAT = 0x40,
                         kFlagED = 0x80;
base::Result<AuthData> ParseAuthData(std::string_view raw);

struct ParsedRegistration {
  std::string raw_id;
  std::string client_data_json;
  std::string attestation_object;
  std::string fmt;
  cbor::Item att_stmt;
  AuthData auth;
  std::vector<std::string> transports;
  std::string attachment;
};

struct ParsedAssertion {
  std::string raw_id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::string user_handle;  // empty when absent
  AuthData auth;
};

class RelyingParty {
 public:
  explicit RelyingParty(Config cfg);
  const Config& config() const { return cfg_; }

  // extensions: the "extensions" member of the options (may be empty).
  base::Result<Begun> BeginRegistration(const User& user, const nlohmann::json& extensions) const;
  base::Result<Begun> BeginLogin(const User& user, const nlohmann::json& extensions) const;

  static base::Result<ParsedRegistration> ParseRegistration(const nlohmann::json& body);
  static base::Result<ParsedAssertion> ParseAssertion(const nlohmann::json& body);

  base::Result<Credential> FinishRegistration(const User& user, const Session& s, const ParsedRegistration& p) const;
  // On success returns the credential's updated record. *touched is set to
  // the record to write back whenever one changed, a refusal for a cloned
  // counter included (its cloneWarning set).
  base::Result<Credential> FinishLogin(const User& user, const Session& s, const ParsedAssertion& p,
                                       std::optional<Credential>* touched) const;

 private:
  base::Status checkClientData(std::string_view cdj, std::string_view type, const Session& s) const;
  base::Status checkAuthData(const AuthData& a) const;

  Config cfg_;
};

}  // namespace quorvance::auth::browser::webauthn
