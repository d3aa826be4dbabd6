#include "transport/listener/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "org/roster.h"
#include "transport/listener/dispatch.h"
#include "transport/listener/internal.h"
#include "transport/listener/link_sender.h"
#include "transport/listener/member_rules.h"
#include "transport/mux/router.h"
#include "transport/pair/pair.h"

namespace quorvance::transport::listener {
namespace {

constexpr size_t kKeyBytes = 32;

std::shared_mutex g_self_mu;
std::string g_self_fp;  // guarded by g_self_mu

void setDaemonSelfFP(std::string_view key) {
  std::unique_lock lock(g_self_mu);
  g_self_fp = peers::Fingerprint(key);
}

// The proof of a first frame that is a "pair.claim" request: the bytes of
// its "proof" member ("" when it has none that decodes); nullopt for any
// other frame.
std::optional<std::string> claimProof(const std::optional<std::string>& first) {
  if (!first) return std::nullopt;
  auto f = mux::UnmarshalFrame(*first);
  if (!f || f->op != mux::Op::kPairClaim || f->stream_id == 0) return std::nullopt;
  auto j = detail::DecodeObject(f->payload);
  if (!j) return std::string();
  auto proof = base::Base64Decode(detail::StringMember(*j, "proof"));
  return proof ? *proof : std::string();
}

// Whether a batch of inotify events names the file called name.
bool eventsName(const char* buf, ssize_t len, std::string_view name) {
  for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
    if (ev->len > 0 && std::string_view(ev->name) == name) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  return false;
}

}  // namespace

std::string DaemonSelfFP() {
  std::shared_lock lock(g_self_mu);
  return g_self_fp;
}

base::Result<std::unique_ptr<PeerListener>> PeerListener::Start(const base::Context& ctx, Options o) {
  if (o.addr.empty()) {
    o.log.Info("noise listener disabled (noise_listen empty in config)");
    return std::unique_ptr<PeerListener>();
  }
  if (!o.registry) return base::Fail("peer listener: no pusher registry");
  auto loaded = identity::LoadOrCreate(o.identity_path, o.sealer);
  if (!loaded) return base::Wrap(loaded.error(), fmt::format("load transport identity {}", o.identity_path));
  auto& [id, created] = *loaded;
  if (created) o.log.Info("minted a new transport identity", {{"identity", o.identity_path}});
  if (!o.sealer) {
    o.log.Warn("transport identity is PLAINTEXT — " +
                   (o.seal_advice.empty() ? std::string("register a passkey + restart to enable ConfigKEK sealing")
                                          : o.seal_advice),
               {{"identity_path", o.identity_path}});
  }
  // Tools that cannot unseal the identity (`pair`) read the public half.
  if (auto st = identity::WritePublic(o.identity_path, id); !st) {
    o.log.Warn("could not write the transport public key", {base::ErrAttr(st.error())});
  }
  setDaemonSelfFP(id.public_key);
  auto store = peers::Store::Open(o.peers_path);
  if (!store) return base::Wrap(store.error(), fmt::format("open peer store {}", o.peers_path));

  std::unique_ptr<PeerListener> l(new PeerListener(ctx, std::move(o), id, std::move(*store)));
  // The registry outlives the listener; the resolver keeps its own handle.
  auto roster = l->roster_;
  l->o_.registry->SetApprovalResolver([roster](std::string_view owner) { return ResolveApproval(roster.get(), owner); });

  PeerListener* self = l.get();
  auto allowed = [self]() -> noise::AllowedKeys {
    // Another process (`pair`, the shell) may have pinned or removed a
    // console since the last look.
    self->refreshPeers(false);
    // While the window is open any key completes the handshake; what is
    // admitted then is decided once the connection is up (admit).
    if (self->o_.tofu && self->o_.tofu->AcceptsClaims()) return std::nullopt;
    return self->AllowedKeysWithoutWindow();
  };
  auto ln = dial::Listen("tcp", l->o_.addr, l->id_, allowed);
  if (!ln) return base::Wrap(ln.error(), fmt::format("noise listen {}", l->o_.addr));
  l->ln_ = std::move(*ln);
  l->ln_->handshake_timeout = l->o_.handshake_timeout;
  l->ln_->log = l->o_.log;
  l->ln_->log_interval = l->o_.refusal_log_interval;
  // A replayed first handshake message is not a console: a link exists only
  // once the initiator has shown it holds the keys of the handshake.
  l->ln_->confirm_key = true;
  l->o_.log.Info("noise listener up", {{"addr", l->ln_->Addr()},
                                       {"pinned_bridges", l->store_->AllowedPubkeys(peers::kKindBridge).size()}});
  l->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  l->housekeeper_ = std::jthread([self] { self->housekeeping(); });
  l->accept_ = std::jthread([self] { self->acceptLoop(); });
  return l;
}

PeerListener::PeerListener(const base::Context& ctx, Options o, noise::Identity id, std::unique_ptr<peers::Store> store)
    : o_(std::move(o)),
      id_(std::move(id)),
      store_(std::move(store)),
      roster_(o_.roster ? o_.roster : std::make_shared<org::store::RosterStore>(o_.roster_path)) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

PeerListener::~PeerListener() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::vector<std::string> PeerListener::AllowedKeysWithoutWindow() const {
  std::vector<std::string> keys = store_->AllowedPubkeys(peers::kKindBridge);
  auto v = roster_->Views();
  if (v) {
    const org::RosterViews& r = **v;
    int64_t now = base::UnixSeconds(base::Now());
    auto add = [&](const std::vector<std::string>& more) { keys.insert(keys.end(), more.begin(), more.end()); };
    add(org::AuthorizedTransportKeys(r, id_.public_key, now));
    // The keys of revoked members are not admitted: a revocation must shut
    // the member out, not only narrow what it may do.
    add(org::AllMachineKeys(r));
    if (auto relay = org::OrgRelay(r); relay && relay->key && *relay->key == id_.public_key) {
      add(org::AllMemberTransportKeys(r));
    }
  }
  std::erase_if(keys, [](const std::string& k) { return k.size() != kKeyBytes; });
  return keys;
}

void PeerListener::acceptLoop() {
  for (;;) {
    auto r = ln_->Accept();
    if (!r) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      if (r.error().Is(noise::kErrClosed)) {
        o_.log.Warn("noise listener closed; accept loop exiting", {base::ErrAttr(r.error())});
        return;
      }
      refusedConn("noise accept failed (transient; listener continues)", {base::ErrAttr(r.error())});
      continue;
    }
    reapFinished();
    admit(std::move(*r));
  }
}

void PeerListener::admit(noise::Accepted acc) {
  const std::string key = acc.remote_static;
  const std::string remote = acc.conn->RemoteAddr();
  const std::string short_fp = peers::ShortFingerprint(key);
  bool admin = false;
  std::string label;
  // The handshake may have taken seconds: judge by the file as it is now.
  refreshPeers(false);
  if (auto found = store_->FindByPubkey(key)) {
    admin = true;
    label = found->label;
  } else if (auto proof = o_.tofu ? claimProof(acc.first) : std::nullopt) {
    // A new console is pinned only by a first request that proves the
    // secret of the token `pair` printed for this window; one pin per
    // window, even when several keys passed the handshake while it was open.
    auto proven = [&](std::string_view secret) {
      return crypto::ConstantTimeEqual(pair::ClaimProof(secret, id_.public_key, key), *proof);
    };
    auto claimed = o_.tofu->ClaimPair(proven, [&]() -> base::Result<peers::Peer> {
      peers::Peer p{.kind = std::string(peers::kKindBridge), .label = "auto-paired@" + remote, .pubkey = key};
      if (auto s = store_->Add(p); !s) return base::Fail(s.error());
      return store_->FindByPubkey(key).value_or(p);
    });
    if (claimed && *claimed) {
      admin = true;
      label = (*claimed)->label;
      o_.log.Info("TOFU auto-pinned bridge",
                  {{"fingerprint", short_fp}, {"full_fingerprint", peers::Fingerprint(key)}, {"remote", remote}});
    } else if (claimed && claimed->error().Is(kErrBadProof)) {
      // Pins nothing, writes nothing, and leaves the window to the console
      // that holds the token.
      refusedConn("pairing proof refused; connection closed", {{"fingerprint", short_fp}, {"remote", remote}});
      (void)acc.conn->Close();
      return;
    } else if (claimed) {
      o_.log.Warn("TOFU auto-pin failed; bridge will need manual pair",
                  {base::ErrAttr(claimed->error()), {"remote", remote}});
    } else if (auto now_pinned = store_->FindByPubkey(key)) {
      // The same key pinned by a parallel connection of its own.
      admin = true;
      label = now_pinned->label;
    }
  }
  if (!admin) {
    auto allowed = AllowedKeysWithoutWindow();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      // Admitted at the handshake only by the pairing window, without
      // proving its token.
      refusedConn("connection not pinned and not authorised; closed", {{"fingerprint", short_fp}, {"remote", remote}});
      (void)acc.conn->Close();
      return;
    }
  }
  base::Logger clog = o_.log.With({{"peer", label}, {"fingerprint", short_fp}, {"remote", remote}});
  clog.Info("noise connection established");

  std::lock_guard lock(mu_);
  if (stopping_) {
    (void)acc.conn->Close();
    return;
  }
  uint64_t task = ++next_task_;
  tasks_.emplace(task, std::jthread([this, task, conn = std::move(acc.conn), key, admin, clog]() mutable {
                   serve(task, std::move(conn), key, admin, clog);
                 }));
}

void PeerListener::serve(uint64_t task, std::unique_ptr<noise::Conn> conn, std::string key, bool admin,
                         base::Logger log, bool relayed) {
  auto fc = mux::New(std::move(conn));
  // Ends when the link does, or when the gate drops a peer the roster no
  // longer admits.
  auto [conn_ctx, end_conn] = base::WithCancel(ctx_);
  const std::string short_fp = peers::ShortFingerprint(key);
  auto sender = std::make_shared<LinkSender>(
      fc.get(), [this, key, log, end_conn = end_conn](const std::string& reason, bool audited) {
        if (audited) {
          log.Warn("peer link closed", {{"reason", reason}});
          auditLinkClosed(key, reason);
        }
        end_conn();
      });
  // A member's terminals, as the terminal relay reports them, kept so that
  // a narrowed grant can end them.
  auto terminals = admin ? nullptr : std::make_shared<TerminalBook>();
  PushFn push = [sender](mux::Op op, std::string_view p) { return sender->Send(op, 0, p); };
  Link link{.reply = [sender](uint32_t sid, mux::Op op, std::string_view p) { return sender->Send(op, sid, p); },
            .push = push,
            .done = conn_ctx,
            .close = [end_conn = end_conn] { end_conn(); },
            .id = task,
            .push_paced = [sender](mux::Op op, std::string_view p) { return sender->SendPaced(op, 0, p); }};
  if (terminals) {
    link.terminal_started = [terminals](std::string_view sid, std::string_view open) { terminals->Opened(sid, open); };
    link.terminal_ended = [terminals](std::string_view sid) { terminals->Closed(sid); };
  }
  auto pusher = std::make_shared<PromptPusher>(push, log, o_.registry.get(), key, admin);
  // Duzo rows: an admin console always; a member only those of programs
  // whose category the roster grants it on this machine (no roster, no rows).
  pusher->SetAllowDuzo([admin, roster = roster_, own = id_.public_key, key](std::string_view program) {
    if (admin) return true;
    auto v = roster->Views();
    return v && MemberMayDuzoProgram(**v, own, key, program, base::UnixSeconds(base::Now()));
  });
  // Byte streams for consoles and for the organisation's machines, served
  // by the stream service when there is one; otherwise each is closed.
  std::shared_ptr<mux::StreamHub> hub;
  std::function<void()> end_streams;
  bool org_machine = false;
  if (!admin) {
    if (auto v = roster_->Views()) org_machine = org::IsOrgMachine(**v, key);
  }
  if ((admin || org_machine) && o_.serve_streams) {
    hub = mux::StreamHub::New(push, admin ? "dae" : "infs", mux::StreamHub::Options{.log = log});
    end_streams = o_.serve_streams(StreamLink{.hub = hub, .admin = admin, .peer_key = key, .own_key = id_.public_key,
                                              .log = log});
  } else if (admin || org_machine) {
    hub = mux::StreamHub::New(push, admin ? "dae" : "infs",
                              mux::StreamHub::Options{.on_open = [](std::shared_ptr<mux::Stream> s) { (void)s->Close(); },
                                                      .log = log});
  }
  link.dial_inference = [weak = std::weak_ptr<mux::StreamHub>(hub)](
                            const base::Context&) -> base::Result<std::shared_ptr<mux::Stream>> {
    auto h = weak.lock();
    if (!h) return base::Fail(std::string(kNoInferenceBridge));
    return h->Dial("inference");
  };
  {
    // One key holds a bounded number of links; a console that reconnects
    // past it replaces its oldest one.
    std::function<void()> oldest;
    size_t same = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, l] : live_) {
        if (l.key != key) continue;
        if (same++ == 0) oldest = l.end;
      }
      live_.emplace(task, Live{.key = key,
                               .pinned = admin,
                               .relayed = relayed,
                               .sender = sender,
                               .end = [end_conn = end_conn] { end_conn(); },
                               .log = log});
    }
    if (same >= kMaxLinksPerKey && oldest) {
      log.Warn("links per key at their limit; the oldest closed", {{"limit", kMaxLinksPerKey}});
      oldest();
    }
    // A revocation read between the admission and the registration above
    // found no link to close.
    if (admin && !store_->FindByPubkey(key)) {
      log.Info("pinned peer revoked; connection closed");
      end_conn();
    }
    // The same for a roster change between the handshake and here.
    if (!admin && !admittedByRoster(key)) {
      bool first = true;
      {
        std::lock_guard lock(mu_);
        if (auto it = live_.find(task); it != live_.end()) first = !std::exchange(it->second.cut, true);
      }
      if (first) cutLink(key, relayed, log, end_conn);
    }
  }
  ConnEnv env{.own_key = id_.public_key,
              .owners = o_.owners,
              .admitted = [this](std::string_view k) { return admittedByRoster(k); },
              .hub = hub,
              .terminals = terminals};
  auto disp = std::make_shared<Dispatcher>(link, Dispatcher::Peer{.key = key, .admin = admin}, pusher,
                                           roster_.get(), log, o_.ops, std::move(env));
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(task); it != live_.end()) it->second.dispatcher = disp;
  }
  auto router = mux::NewRouter(std::move(fc), [disp](mux::Frame f) { disp->Handle(std::move(f)); });

  uint64_t reg = o_.registry->Add(pusher);
  o_.log.Info("operator pusher registered", {{"peer", short_fp}, {"conn", reg}, {"connected", o_.registry->Connected()}});

  {
    auto on_end = router->Done().OnDone([end_conn = end_conn] { end_conn(); });
    conn_ctx.Wait();
  }
  (void)router->Close();
  if (end_streams) end_streams();
  if (hub) hub->Close();
  pusher->Close();
  o_.registry->Remove(reg);
  o_.log.Info("operator pusher deregistered",
           {{"peer", short_fp}, {"conn", reg}, {"connected", o_.registry->Connected()}});
  {
    std::lock_guard lock(mu_);
    live_.erase(task);
  }
  // The connection is closed: a write in progress returns.
  sender->Stop();
  router.reset();
  log.Info(relayed ? "relay noise connection closed" : "noise connection closed");

  std::lock_guard lock(mu_);
  finished_.push_back(task);
}

void PeerListener::ServeRelayed(std::unique_ptr<noise::RawConn> raw) {
  reapFinished();
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      (void)raw->Close();
      return;
    }
  }
  refreshPeers(false);
  // Relayed handshakes take the listener's own slots, under one source: a
  // relay cannot hold more of them than one host, nor start tasks beyond
  // the cap. The pairing window never admits a relayed peer.
  ln_->Handshake(std::move(raw), "relay", AllowedKeysWithoutWindow(),
                 [this](base::Result<noise::Accepted> acc) { relayedAccepted(std::move(acc)); });
}

void PeerListener::relayedAccepted(base::Result<noise::Accepted> acc) {
  if (!acc) {
    refusedConn("relay noise handshake failed (transient)", {base::ErrAttr(acc.error())});
    return;
  }
  const std::string key = acc->remote_static;
  bool admin = false;
  std::string label;
  if (auto found = store_->FindByPubkey(key)) {
    admin = true;
    label = found->label;
  }
  base::Logger clog = o_.log.With({{"peer", label},
                                   {"fingerprint", peers::Fingerprint(key).substr(0, 16)},
                                   {"transport", "relay"}});
  clog.Info("relay noise connection established");
  std::lock_guard lock(mu_);
  if (stopping_) {
    (void)acc->conn->Close();
    return;
  }
  uint64_t task = ++next_task_;
  tasks_.emplace(task, std::jthread([this, task, conn = std::move(acc->conn), key, admin, clog]() mutable {
                   serve(task, std::move(conn), key, admin, clog, /*relayed=*/true);
                 }));
}

void PeerListener::housekeeping() {
  // Watches the directory: the file is replaced by a rename, and a watch on
  // it would follow the old one. The stamp is also compared on every turn,
  // so a missed event costs at most one turn.
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0 && inotify_add_watch(in, base::DirName(store_->path()).c_str(),
                                   IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
    o_.log.Warn("cannot watch the pinned peers file; it is checked every half second", {{"path", store_->path()}});
  }
  const std::string name = base::BaseName(store_->path());
  // The roster as the live links were last judged by, and when that
  // judgement next runs out (a grant or an admin expiring).
  std::shared_ptr<const org::RosterViews> judged;
  std::optional<int64_t> next_expiry;
  while (!ctx_.Done()) {
    if (auto v = roster_->Views()) {
      int64_t now = base::UnixSeconds(base::Now());
      if (*v != judged || (next_expiry && now >= *next_expiry)) {
        followRoster();
        judged = *v;
        next_expiry = judged->NextExpiry(now);
      }
    }
    int wait_ms = 500;
    if (next_expiry) {
      // Woken at the expiry itself, not up to a turn after it.
      auto until = std::chrono::system_clock::time_point(std::chrono::seconds(*next_expiry));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::system_clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, wait_ms));
    }
    pollfd p[2] = {{wake_fd_, POLLIN, 0}, {in, POLLIN, 0}};
    int n = poll(p, in >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && p[0].revents) break;
    // An event naming the file forces a read, which catches the one change
    // its stat stamp cannot show (same size and reused inode within one
    // clock tick); otherwise the stamp decides.
    bool named = false;
    if (in >= 0 && n > 0 && p[1].revents) {
      alignas(inotify_event) char buf[4096];
      for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;) named = named || eventsName(buf, got, name);
    }
    refreshPeers(named);
    closeStalled();
  }
  if (in >= 0) close(in);
}

void PeerListener::refreshPeers(bool force) {
  auto changed = force ? store_->Reload() : store_->ReloadIfChanged();
  if (!changed) {
    o_.log.Warn("pinned peers file unreadable; keeping the peers read before",
                {base::ErrAttr(changed.error()), {"path", store_->path()}});
    return;
  }
  if (!*changed) return;
  o_.log.Info("pinned peers reloaded", {{"pinned", store_->List().size()}});
  std::vector<std::pair<std::string, std::function<void()>>> ends;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : live_) {
      if (l.pinned && !store_->FindByPubkey(l.key)) ends.emplace_back(l.key, l.end);
    }
  }
  for (const auto& [key, end] : ends) {
    o_.log.Info("pinned peer revoked; connection closed", {{"fingerprint", peers::ShortFingerprint(key)}});
    end();
  }
}

bool PeerListener::admittedByRoster(std::string_view key) const {
  auto allowed = AllowedKeysWithoutWindow();
  return std::find(allowed.begin(), allowed.end(), key) != allowed.end();
}

void PeerListener::cutLink(const std::string& key, bool relayed, const base::Logger& log,
                           const std::function<void()>& end) {
  log.Warn("peer no longer admitted by the roster; connection closed", {{"relayed", relayed}});
  auditLinkClosed(key, relayed ? "relayed link no longer admitted by the roster" : "no longer admitted by the roster");
  end();
}

void PeerListener::followRoster() {
  struct Cut {
    std::string key;
    bool relayed;
    base::Logger log;
    std::function<void()> end;
  };
  std::vector<Cut> cuts;
  std::vector<std::pair<std::string, std::shared_ptr<Dispatcher>>> narrowed;
  {
    auto allowed = AllowedKeysWithoutWindow();
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) {
      // Pinned consoles follow the pinned peers file (refreshPeers).
      if (l.pinned || l.cut) continue;
      if (std::find(allowed.begin(), allowed.end(), l.key) == allowed.end()) {
        l.cut = true;
        cuts.push_back({l.key, l.relayed, l.log, l.end});
      } else if (auto d = l.dispatcher.lock()) {
        narrowed.emplace_back(l.key, std::move(d));
      }
    }
  }
  for (const auto& c : cuts) cutLink(c.key, c.relayed, c.log, c.end);
  for (const auto& [key, d] : narrowed) {
    for (const auto& sid : d->EndUncovered()) auditStreamClosed(key, sid);
  }
  // The relay judges what it runs itself: a terminal the links' own
  // records missed still ends.
  if (o_.rejudge_terminals) {
    for (const auto& [key, sid] : o_.rejudge_terminals()) auditStreamClosed(key, sid);
  }
}

void PeerListener::refusedConn(const std::string& msg, std::vector<base::Attr> attrs) {
  const base::Duration every =
      o_.refusal_log_interval.count() > 0 ? o_.refusal_log_interval : kDefaultRefusalLogInterval;
  const auto now = std::chrono::steady_clock::now();
  uint64_t count = 0, total = 0;
  {
    std::lock_guard lock(refusals_mu_);
    Refusals& r = refusals_[msg];
    r.since++;
    r.total++;
    // Anyone can open connections: one line per connection would let them
    // fill the log.
    if (r.total > 1 && now - r.logged < every) return;
    count = std::exchange(r.since, 0);
    total = r.total;
    r.logged = now;
  }
  attrs.emplace_back("count", count);
  attrs.emplace_back("total", total);
  attrs.emplace_back("interval", every);
  o_.log.Log(base::Level::kWarn, msg, attrs);
}

void PeerListener::auditStreamClosed(const std::string& key, const std::string& stream_id) {
  if (!o_.audit) return;
  audit::Entry e;
  e.kind = "peer.terminal.closed";
  e.scope = "peer";
  e.target = peers::ShortFingerprint(key);
  e.reason = "terminal " + stream_id + " no longer permitted by the member's grants";
  if (auto st = o_.audit->Append(std::move(e)); !st) {
    o_.log.Warn("audit append (peer terminal closed) failed", {base::ErrAttr(st.error())});
  }
}

void PeerListener::closeStalled() {
  const base::Duration limit = o_.write_deadline.count() > 0 ? o_.write_deadline : kDefaultWriteDeadline;
  const auto now = LinkSender::Clock::now();
  std::vector<std::shared_ptr<LinkSender>> stalled;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : live_) {
      if (auto since = l.sender->WritingSince(); since && now - *since > limit) stalled.push_back(l.sender);
    }
  }
  for (const auto& s : stalled) {
    s->Fail(fmt::format("write deadline of {} passed", base::FormatDurationText(limit)), true);
  }
}

void PeerListener::auditLinkClosed(const std::string& key, const std::string& reason) {
  if (!o_.audit) return;
  audit::Entry e;
  e.kind = "peer.link.closed";
  e.scope = "peer";
  e.target = peers::ShortFingerprint(key);
  e.reason = reason;
  if (auto st = o_.audit->Append(std::move(e)); !st) {
    o_.log.Warn("audit append (peer link closed) failed", {base::ErrAttr(st.error())});
  }
}

void PeerListener::reapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      if (it == tasks_.end()) continue;
      done.push_back(std::move(it->second));
      tasks_.erase(it);
    }
    finished_.clear();
  }
  // The destructors join tasks that have already returned.
}

void PeerListener::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cancel_();
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
    if (housekeeper_.joinable()) housekeeper_.join();
    if (ln_) (void)ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::map<uint64_t, std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
      finished_.clear();
    }
    tasks.clear();  // joins every connection task
  });
}

}  // namespace quorvance::transport::listener
