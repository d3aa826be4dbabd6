#pragma once
// A client of the organisation's self-hosted password vault (the vault's
// client protocol): it derives the account's keys from e-mail and master
// password, logs in, unwraps the organisation key and reads or writes
// secure notes of the organisation by their exact decrypted name. The vault
// holds ciphertext only; all of its cryptography is done here.
//
// One client is one login: create, Login, LoadOrg, then a few item calls,
// all from one task. Every failure is returned; nothing is logged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::net {
class Client;
}

namespace quorvance::vaultclient {

inline constexpr std::string_view kDeviceIdentifier = "quorvance-vaultclient";
inline constexpr int kDefaultIterations = 600000;
// A prelogin asking for more would pin the CPU for minutes per login.
inline constexpr int kMaxIterations = 2000000;
// What is read of a reply body; a longer one fails the exchange.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
// What an error text keeps of a reply body.
inline constexpr size_t kMaxErrorBody = 512;

// How requests reach the vault. Certificates are always verified, host
// names included.
struct Transport {
  // Overall limit of one request (the context's deadline, when earlier, wins).
  base::Duration timeout = std::chrono::seconds(20);
  // PEM certificates trusted for this vault instead of the system's roots;
  // empty: the system's.
  std::string ca_pem;
};

struct Keys {
  std::string enc;  // 32 bytes
  std::string mac;  // 32 bytes
};

class Client {
 public:
  // Trailing "/" characters of base_url are dropped.
  explicit Client(std::string_view base_url, Transport t = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Status Login(const base::Context& ctx, std::string_view email, std::string_view master_password);
  // False without an error when the account belongs to no organisation.
  base::Result<bool> LoadOrg(const base::Context& ctx);
  struct Secret {
    std::string value;
    bool found = false;
  };
  // The first organisation item whose name is exactly name.
  base::Result<Secret> GetOrgSecret(const base::Context& ctx, std::string_view name);
  // Updates the organisation's item of that name, or creates it in the collection.
  base::Status PutOrgSecretInCollection(const base::Context& ctx, std::string_view collection_id,
                                        std::string_view name, std::string_view value);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& OrgID() const { return org_id_; }
  const std::string& DefaultCollectionID() const { return default_collection_; }
  bool HasPrivateKey() const { return private_key_ != nullptr; }
  const std::string& PublicKeyDER() const { return public_key_der_; }

 private:
  struct Reply;
  base::Result<std::string> exchange(const base::Context& ctx, std::string_view method, std::string_view path,
                                     std::string_view content_type, std::string_view body, bool bearer);
  base::Result<int> prelogin(const base::Context& ctx, std::string_view email);
  base::Result<std::string> sync(const base::Context& ctx);
  base::Result<std::string> rsaDecrypt(std::string_view wrapped) const;
  base::Result<std::string> findCollection(const base::Context& ctx, std::string_view name);
  base::Result<std::optional<std::string>> findOrgCipher(const base::Context& ctx, std::string_view name,
                                                         std::string* value);
  void clearOrg();

  std::string base_url_;
  Transport transport_;
  // One connection carries the few requests of a login.
  std::unique_ptr<net::Client> http_;
  std::string access_token_;
  Keys user_;
  void* private_key_ = nullptr;  // EVP_PKEY*, owned
  std::string public_key_der_;
  std::string org_id_;
  std::string default_collection_;
  Keys org_;
};

// The vault's published key schedule and encryption strings, exposed for
// tests and the benchmark.
std::string DeriveMasterKey(std::string_view password, std::string_view email, int iterations);
std::string MasterPasswordHash(std::string_view master_key, std::string_view password);
Keys StretchKey(std::string_view master_key);
std::string HkdfExpand(std::string_view prk, std::string_view info, size_t n);
base::Result<std::string> EncString(std::string_view plaintext, const Keys& k);
base::Result<std::string> DecString(std::string_view text, const Keys& k);
base::Result<std::string> Pkcs7Unpad(std::string_view data);

}  // namespace quorvance::vaultclient
