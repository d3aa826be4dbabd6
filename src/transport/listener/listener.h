#pragma once
// The daemon's end of the encrypted peer link: accepts Noise connections
// from pinned consoles, from keys the organisation roster authorises and,
// while the pairing window is open, from one new console, which it pins;
// then serves each connection with its own router and op dispatcher.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/entry.h"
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

// A link whose peer may open byte streams (an operator's console or an
// organisation machine), as the stream service sees it.
struct StreamLink {
  std::shared_ptr<mux::StreamHub> hub;  // inbound streams wait in its accept queue
  bool admin = false;
  std::string peer_key;
  std::string own_key;
  base::Logger log;
};

struct Options {
  std::string addr;  // "" disables the listener
  std::string identity_path;
  std::string peers_path;
  std::string roster_path;
  // The daemon's one writing roster holder, shared with the roster ops and
  // the convergence loop; null: the listener reads roster_path on its own.
  std::shared_ptr<org::store::RosterStore> roster;
  identity::Sealer* sealer = nullptr;  // may be null: the identity stays plain
  // What would seal the identity, said when it stays plain; "": the default.
  std::string seal_advice;
  std::shared_ptr<PusherRegistry> registry;  // required
  std::shared_ptr<TofuController> tofu;      // may be null: no pairing window
  std::shared_ptr<const OpTable> ops;        // may be null: only the built-in ops
  std::shared_ptr<const OwnerTable> owners;  // may be null: members own no session
  base::Duration handshake_timeout{0};       // 0: the dialler's default (5 s)
  // How often the refusals of unauthenticated connections (failed
  // handshakes, unproven or unauthorised keys) are logged, each kind once
  // with a count of those since. 0: kDefaultRefusalLogInterval.
  base::Duration refusal_log_interval{0};
  // How long one frame may take to leave; a link past it, or past its
  // send queue, is closed and audited. 0: kDefaultWriteDeadline.
  base::Duration write_deadline{0};
  std::shared_ptr<audit::Appender> audit;    // may be null: closures are only logged
  // Serves a link's inbound streams; returns what ends that service (and
  // closes the hub) when the link ends. Unset: each inbound stream is closed.
  std::function<std::function<void()>(const StreamLink&)> serve_streams;
  // Ends, on each roster change and grant expiry, the terminals a member's
  // grants no longer permit, judged by the terminal relay's own record of
  // what runs; gives (peer key, stream id) of each ended. May be unset.
  std::function<std::vector<std::pair<std::string, std::string>>()> rejudge_terminals;
  base::Logger log;
};

inline constexpr base::Duration kDefaultWriteDeadline = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultRefusalLogInterval = std::chrono::seconds(60);
// What one link may have waiting to be sent.
inline constexpr size_t kSendQueueBytes = 4u << 20;
inline constexpr size_t kSendQueueFrames = 1024;
// Links one peer key may hold at once; a new one beyond it ends the oldest.
inline constexpr size_t kMaxLinksPerKey = 8;

class LinkSender;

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
  // The outcome of a relayed handshake, on the dial listener's task.
  void relayedAccepted(base::Result<noise::Accepted> acc);
  // Reloads the pinned peers when their file changes and closes the links
  // of revoked keys; closes links whose writes are past the deadline.
  void housekeeping();
  // Reads the pinned peers again when the file changed (always when force)
  // and closes the links of keys no longer pinned.
  void refreshPeers(bool force);
  void closeStalled();
  // Judges every live link that is not a pinned console by the roster as it
  // stands: one no longer admitted is closed with all it holds (terminals,
  // streams, sessions), and a member's terminals its grants no longer cover
  // are ended. Audited.
  void followRoster();
  bool admittedByRoster(std::string_view key) const;
  void cutLink(const std::string& key, bool relayed, const base::Logger& log, const std::function<void()>& end);
  void auditLinkClosed(const std::string& key, const std::string& reason);
  void auditStreamClosed(const std::string& key, const std::string& stream_id);
  // Logs a refused unauthenticated connection: the first of its kind (msg)
  // at once, then at most one line per interval counting those since.
  void refusedConn(const std::string& msg, std::vector<base::Attr> attrs);

  // A served link, as revocation and the write deadline see it.
  struct Live {
    std::string key;
    bool pinned = false;   // admitted as a pinned console
    bool relayed = false;  // came through the organisation relay
    std::shared_ptr<LinkSender> sender;
    std::function<void()> end;  // takes the link down
    base::Logger log;
    std::weak_ptr<Dispatcher> dispatcher;  // set once the link is served
    bool cut = false;                      // closed for the roster already
  };

  const Options o_;
  const noise::Identity id_;
  const std::unique_ptr<peers::Store> store_;
  std::shared_ptr<org::store::RosterStore> roster_;  // shared with the registry's resolver
  std::unique_ptr<dial::Listener> ln_;

  base::Context ctx_;  // the caller's, also cancelled by Stop
  base::CancelFunc cancel_;
  std::jthread accept_;
  std::jthread housekeeper_;
  int wake_fd_ = -1;  // an eventfd that Stop writes to end the housekeeper
  std::once_flag stop_once_;

  std::mutex mu_;
  bool stopping_ = false;                  // guarded by mu_
  uint64_t next_task_ = 0;                 // guarded by mu_
  std::map<uint64_t, std::jthread> tasks_;  // guarded by mu_
  std::vector<uint64_t> finished_;         // guarded by mu_
  std::map<uint64_t, Live> live_;          // by task; guarded by mu_

  // Refusals of unauthenticated connections, by message.
  struct Refusals {
    std::chrono::steady_clock::time_point logged{};  // when last logged
    uint64_t since = 0;                              // not logged since
    uint64_t total = 0;
  };
  std::mutex refusals_mu_;
  std::map<std::string, Refusals> refusals_;  // guarded by refusals_mu_
};

}  // namespace quorvance::transport::listener
