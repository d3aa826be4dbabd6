#pragma once
// The SAML enrolment service of the organisation's relay machine: its
// configuration, the HTTPS listener it runs while this machine leads the
// relay, the outstanding logins, the queue of enrolment requests waiting for
// an administrator, the join status a device polls, and the four peer ops.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "org/records.h"
#include "org/saml/https.h"
#include "org/saml/xml.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"

namespace quorvance::org::saml {

inline constexpr std::string_view kConfigFile = "saml-config.json";
inline constexpr std::string_view kPendingFile = "saml-pending.json";
inline constexpr std::string_view kCertFile = "saml-sp-cert.pem";
inline constexpr std::string_view kKeyFile = "saml-sp-key.pem";
inline constexpr std::string_view kCertCommonName = "quorvance-saml-sp";
inline constexpr std::string_view kDefaultListenAddr = ":8443";
inline constexpr int64_t kOutstandingSeconds = 300;
// Each login sets a cookie named this prefix + its request ID in the browser
// that opened it; the assertion for that login is taken only with it.
inline constexpr std::string_view kLoginCookiePrefix = "qv-saml-login-";
inline constexpr std::string_view kReplyMarshalFailed = R"({"error":"reply marshal failed"})";

struct Config {
  bool enabled = false;
  std::string entity_id;
  std::string acs_base_url;
  std::string listen_addr;
  std::string idp_metadata_xml;
  std::vector<std::string> allowed_domains;
  std::string default_role;

  std::string Base() const;  // acs_base_url without trailing "/"
  std::string ACSURL() const { return Base() + "/saml/acs"; }
  std::string MetadataURL() const { return Base() + "/saml/metadata"; }
};

base::Result<Config> DecodeConfig(std::string_view json);
std::string EncodeConfig(const Config& c);  // indented by two spaces

struct Pending {
  std::string email;
  std::string name;
  std::string name_id;
  int64_t at = 0;
  bool keyed = false;
  std::string token;
  std::string sign_key;   // raw bytes
  std::string xport_key;  // raw bytes
};

struct Outstanding {
  std::string request_id;
  std::string token;
  std::string sign_key;
  std::string xport_key;
  int64_t expires = 0;
  std::string client;  // ClientKey of the browser that opened the login
  std::string cookie;  // the login cookie's value in that browser
  uint64_t seq = 0;    // order of creation
};

// The short fingerprint of a device's signing key, as the assertion page
// shows it to the person and the queue shows it to the administrator.
std::string KeyFingerprint(std::string_view sign_key);

struct Identity {
  std::string name_id;
  std::string email;
  std::string name;
};

// (name ID, e-mail, display name) of an assertion.
Identity AssertionIdentity(const Assertion& a);
// The first non-empty in-response-to of the subject confirmations.
std::string AssertionInResponseTo(const Assertion& a);
// A fresh RSA-2048 key (PKCS #1 PEM) and its self-signed certificate PEM.
base::Result<std::pair<std::string, std::string>> NewSPKeypair();
// The enrolment bundle of member (JSON text).
base::Result<std::string> AssembleEnrollBundle(const RosterViews& v, const Member& m);

struct JoinStatus {
  std::string status;
  std::string email;
  std::string name;
  std::string bundle;  // JSON text, for "approved"
};

struct ManagerOptions {
  std::string state_dir;
  std::shared_ptr<store::RosterStore> roster;
  // The relay-host port when this machine hosts the relay.
  std::function<std::optional<int>()> host_port;
  base::Logger log;
  std::function<int64_t()> now;  // Unix seconds; null: the system clock
  HttpsLimits limits;
  // Open logins, overall, per client address and per signing key; a new
  // login makes room by dropping the oldest open one of the fullest bound.
  size_t max_outstanding = 10'000;
  size_t max_outstanding_per_client = 32;
  size_t max_outstanding_per_key = 8;
  // Requests queued for one e-mail, each with another device key.
  size_t max_pending_per_email = 8;
  size_t max_consumed = 100'000;  // assertion IDs remembered against replay
};

class Manager {
 public:
  Manager(const base::Context& ctx, ManagerOptions o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // This daemon's transport public key, once the peer listener has it.
  void SetIdentity(std::string public_key);
  // Loads the queue, then the configuration.
  void LoadConfig();
  bool IsRelayLeader();
  // Starts, keeps or stops the listener to match configuration and
  // leadership.
  void Reconcile();
  // Reconcile on this manager's task.
  void ReconcileAsync();
  // Stops the listener and joins this manager's task.
  void Stop();

  // saml.config.push, saml.get, saml.pending and saml.resolve: requests only.
  void RegisterOps(transport::listener::OpTable& table);
  std::string HandleConfigPush(std::string_view payload);
  std::string HandleGet();
  std::string HandlePending();
  std::string HandleResolve(std::string_view payload);

  // The listener's routes.
  HttpResponse Serve(const HttpRequest& r);

  bool EmailAllowed(std::string_view email);
  // Replaces the request for the same e-mail that holds the same device key
  // or none; a request holding another key is kept beside it. Fails when the
  // e-mail already has max_pending_per_email requests.
  base::Status AddPending(Pending p);
  std::vector<Pending> PendingList();
  void ResolvePending(std::string_view email);
  JoinStatus GetJoinStatus(std::string_view token, std::string_view sign_key);

  bool Running();
  uint16_t Port();  // the running listener's port; 0 when none

 private:
  HttpResponse metadataRoute();
  HttpResponse loginRoute(const HttpRequest& r);
  HttpResponse acsRoute(const HttpRequest& r);
  HttpResponse joinStatusRoute(const HttpRequest& r);

  void loadPending();
  void savePendingLocked();
  base::Status startLocked(const Config& c);
  // Forgets the listener (mu_ held) and hands it to retire, which shuts it
  // down with mu_ released: its requests may be waiting for mu_.
  std::unique_ptr<HttpsServer> stopLocked();
  static void retire(std::unique_ptr<HttpsServer> srv);
  struct SP {
    SPInfo info;
    IDPMetadata idp;
  };
  base::Result<SP> buildSP(const Config& c);
  base::Result<std::pair<std::string, std::string>> loadOrCreateKeypair();
  // Fails when the token belongs to another device's login or request.
  base::Status addOutstanding(Outstanding rec);
  std::optional<Outstanding> consumeOutstanding(std::string_view request_id);
  void gcOutstandingLocked();
  void dropOutstandingLocked(std::shared_ptr<Outstanding> rec);
  std::string signKeyForToken(std::string_view token);
  std::string activeMemberKeyForSig(std::string_view token, std::string_view sig);
  // false: the assertion was seen before (or the record is full).
  base::Status consumeAssertion(const Assertion& a);
  std::string file(std::string_view name) const;
  int64_t now() const;

  const ManagerOptions o_;
  base::Context ctx_;

  std::mutex mu_;
  std::string own_key_;                                     // guarded by mu_
  std::optional<Config> cfg_;                               // guarded by mu_
  std::unique_ptr<HttpsServer> srv_;                        // guarded by mu_
  std::string addr_;                                        // guarded by mu_
  std::shared_ptr<const SP> sp_;                            // guarded by mu_; what srv_ was started with
  std::vector<Pending> pending_;                            // guarded by mu_
  std::map<std::string, std::shared_ptr<Outstanding>, std::less<>> out_by_req_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Outstanding>, std::less<>> out_by_tok_;  // guarded by mu_
  // guarded by mu_; every open login by (expiry, seq), oldest first
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Outstanding>> out_by_age_;
  // guarded by mu_; open logins by client and by signing key, oldest first
  std::map<std::string, std::vector<std::shared_ptr<Outstanding>>, std::less<>> out_by_client_;
  std::map<std::string, std::vector<std::shared_ptr<Outstanding>>, std::less<>> out_by_key_;
  uint64_t out_seq_ = 0;  // guarded by mu_
  std::map<std::string, int64_t, std::less<>> consumed_;   // guarded by mu_; assertion ID -> its expiry

  std::mutex reconcile_mu_;  // one reconcile at a time
  base::Channel<std::function<void()>> work_{16};
  std::jthread worker_;
  std::once_flag stop_once_;
};

}  // namespace quorvance::org::saml
