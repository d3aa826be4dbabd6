#pragma once
// The daemon's end of the encrypted peer link: accepts Noise connections
// from pinned consoles, from keys the organisation roster authorises and,
// while the pairing window is open, from one new console, which it pins;
// then serves each connection with its own router and op dispatcher.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "org/store/store.h"
#include "transport/dial/dial.h"
#include "transport/identity/identity.h"
#include "transport/listener/dispatch.h"
#include "transport/listener/pusher.h"
#include "transport/listener/tofu.h"
#include "transport/peers/peers.h"

namespace quorvance::transport::listener {

// The daemon's own transport fingerprint (64 hex characters), "" until the
// listener has loaded its identity.
std::string DaemonSelfFP();

struct Options {
  std::string addr;  // "" disables the listener
  std::string identity_path;
  std::string peers_path;
  std::string roster_path;
  // The daemon's one writing roster holder, shared with the roster ops and
  // the convergence loop; null: the listener reads roster_path on its own.
  std::shared_ptr<org::store::RosterStore> roster;
  identity::Sealer* sealer = nullptr;  // may be null: the identity stays plain
  std::shared_ptr<PusherRegistry> registry;  // required
  std::shared_ptr<TofuController> tofu;      // may be null: no pairing window
  std::shared_ptr<const OpTable> ops;        // may be null: only the built-in ops
  std::shared_ptr<const OwnerTable> owners;  // may be null: members own no session
  base::Duration handshake_timeout{0};       // 0: the dialler's default (5 s)
  base::Logger log;
};

class PeerListener {
 public:
  // Starts listening and serving; ctx bounds every connection. An empty
  // address gives null (and logs that the listener is disabled).
  static base::Result<std::unique_ptr<PeerListener>> Start(const base::Context& ctx, Options o);
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  // Closes the listener, ends every connection and returns once every
  // connection task has ended. Idempotent.
  void Stop();
  std::string Addr() const { return ln_->Addr(); }
  const noise::Identity& identity() const { return id_; }

  // The keys admitted at the handshake without the pairing window: pinned
  // bridges and the keys the roster authorises for this machine.
  std::vector<std::string> AllowedKeysWithoutWindow() const;

  // Serves a stream that arrived through the organisation relay like a
  // direct connection, except that only AllowedKeysWithoutWindow pass the
  // handshake (the pairing window never admits a relayed peer) and nothing
  // is pinned. Returns at once; the stream runs on a task of this listener.
  void ServeRelayed(std::unique_ptr<noise::RawConn> raw);

 private:
  PeerListener(const base::Context& ctx, Options o, noise::Identity id, std::unique_ptr<peers::Store> store);
  void acceptLoop();
  void admit(noise::Accepted acc);
  // relayed: the link came through the organisation relay (its close is logged as such).
  void serve(uint64_t task, std::unique_ptr<noise::Conn> conn, std::string key, bool admin, base::Logger log,
             bool relayed = false);
  void reapFinished();
  void serveRelayed(uint64_t task, std::shared_ptr<noise::RawConn> raw);

  const Options o_;
  const noise::Identity id_;
  const std::unique_ptr<peers::Store> store_;
  std::shared_ptr<org::store::RosterStore> roster_;  // shared with the registry's resolver
  std::unique_ptr<dial::Listener> ln_;

  base::Context ctx_;  // the caller's, also cancelled by Stop
  base::CancelFunc cancel_;
  std::jthread accept_;
  std::once_flag stop_once_;

  std::mutex mu_;
  bool stopping_ = false;                  // guarded by mu_
  uint64_t next_task_ = 0;                 // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;  // guarded by mu_
  std::vector<uint64_t> finished_;         // guarded by mu_
};

}  // namespace quorvance::transport::listener
