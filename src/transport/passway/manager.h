#pragma once
// The daemon's relay role. One of two at a time: host the organisation's
// relay when an operator enabled it here (its state survives restarts in
// three host-state files), or, when the roster names another machine as
// the relay, listen through it and hand every relayed stream to the peer
// listener's admission.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "org/records.h"
#include "org/store/store.h"
#include "transport/listener/dispatch.h"
#include "transport/noise/stream.h"
#include "transport/passwayrelay/server.h"
#include "transport/relaytransit/transit.h"

namespace quorvance::transport::passway {

inline constexpr std::string_view kHostFile = "passway-host.json";
inline constexpr std::string_view kCertFile = "passway-cert.pem";
inline constexpr std::string_view kKeyFile = "passway-key.pem";
inline constexpr std::string_view kRelayPath = "/v1";
inline constexpr std::string_view kReplyMarshalFailed = R"({"error":"reply marshal failed"})";

struct Options {
  std::string state_dir;    // where the three host-state files live
  std::string roster_path;  // the organisation roster
  std::string listen_host = "0.0.0.0";
  passwayrelay::Limits relay_limits;
  base::Logger log;
};

// The pin of the relay certificate a roster carries (PEM, or DER taken as
// one certificate); "" when it carries none.
std::string RelayPin(const std::optional<std::string>& roster_cert);

// Opens a Noise link to target_key through the relay the roster names
// (pinned to its certificate): the organisation-machine dialler's relay road.
base::Result<std::unique_ptr<noise::Conn>> DialThroughRelay(const base::Context& ctx, const org::Machine& relay,
                                                           const noise::Identity& local, std::string_view target_key);

// Takes one relayed stream into the peer listener's admission.
using ServeFn = std::function<void(std::unique_ptr<noise::RawConn>)>;

class Manager {
 public:
  Manager(const base::Context& ctx, Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // passway.enable and passway.disable: requests from admin peers only;
  // the work runs on this manager's task.
  void RegisterOps(listener::OpTable& table);

  // Once the peer listener is up: re-hosts from the host state, or starts
  // listening through the organisation relay.
  void Startup(std::string own_key, ServeFn serve);
  // Closes the hosted relay and the relay listener and joins every task of
  // this manager. Streams already handed to the peer listener are its own.
  void Stop();

  // The host state's port, when the role is enabled here.
  std::optional<int> ReadHostState() const;
  // Writes the three files and hosts; returns the leaf certificate PEM.
  base::Result<std::string> EnableHost(int port, std::string cert_pem, std::string key_pem);
  void DisableHost();
  // Brings the relay listener in line with the roster; after every roster
  // push and on disable.
  void Reconcile();
  // Reconcile on this manager's task (from a peer op's handler).
  void ReconcileAsync();

  // The op replies (JSON).
  std::string HandleEnable(std::string_view payload);
  std::string HandleDisable();

  // Introspection for tests.
  uint16_t HostPort() const;
  std::string ListeningVia() const;

 private:
  base::Status startHost(int port, const std::string& cert_pem, const std::string& key_pem);
  void closeListener();
  void acceptLoop(std::shared_ptr<relaytransit::Listener> ln);
  bool submit(std::function<void()> fn);
  std::string file(std::string_view name) const;

  const Options o_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  org::store::RosterStore roster_;

  std::mutex reconcile_mu_;  // one reconcile or host change at a time

  mutable std::mutex mu_;
  std::unique_ptr<passwayrelay::Server> host_;                            // guarded by mu_
  std::shared_ptr<relaytransit::Listener> ln_;                            // guarded by mu_
  std::string ln_url_;                                                    // guarded by mu_
  std::map<relaytransit::Listener*, std::jthread> loops_;                // guarded by mu_
  std::string own_key_;                                                   // guarded by mu_; set by Startup
  ServeFn serve_;                                                         // guarded by mu_; set by Startup
  bool stopped_ = false;                                                  // guarded by mu_

  base::Channel<std::function<void()>> work_{16};
  std::jthread worker_;
  std::once_flag stop_once_;
};

}  // namespace quorvance::transport::passway
