#include "transport/listener/listener.h"

#include <algorithm>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/time.h"
#include "org/roster.h"
#include "transport/listener/dispatch.h"
#include "transport/mux/router.h"

namespace quorvance::transport::listener {
namespace {

constexpr size_t kKeyBytes = 32;

std::shared_mutex g_self_mu;
std::string g_self_fp;  // guarded by g_self_mu

void setDaemonSelfFP(std::string_view key) {
  std::unique_lock lock(g_self_mu);
  g_self_fp = peers::Fingerprint(key);
}

// Sends on one connection until the connection is taken down; a pusher that
// a broadcast still holds after that gets an error instead of a freed
// connection.
class Sender {
 public:
  explicit Sender(mux::FramedConn* fc) : fc_(fc) {}
  base::Status Send(mux::Op op, uint32_t stream_id, std::string_view payload) {
    std::shared_lock lock(mu_);
    if (!fc_) return base::Fail(mux::kErrRouterClosed);
    return fc_->Send(op, stream_id, payload);
  }
  void Detach() {
    std::unique_lock lock(mu_);
    fc_ = nullptr;
  }

 private:
  std::shared_mutex mu_;
  mux::FramedConn* fc_;  // guarded by mu_; null once detached
};

// Lets the handshake own the stream while a deadline can still close it.
class SharedRaw : public noise::RawConn {
 public:
  explicit SharedRaw(std::shared_ptr<noise::RawConn> r) : r_(std::move(r)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return r_->Write(data); }
  base::Status Close() override { return r_->Close(); }
  std::string RemoteAddr() const override { return r_->RemoteAddr(); }

 private:
  std::shared_ptr<noise::RawConn> r_;
};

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
    o.log.Warn("transport identity is PLAINTEXT — register a passkey + restart to enable ConfigKEK sealing",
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
    // While the window is open any key completes the handshake; what is
    // admitted then is decided once the connection is up (admit).
    if (self->o_.tofu && self->o_.tofu->IsTOFU()) return std::nullopt;
    return self->AllowedKeysWithoutWindow();
  };
  auto ln = dial::Listen("tcp", l->o_.addr, l->id_, allowed);
  if (!ln) return base::Wrap(ln.error(), fmt::format("noise listen {}", l->o_.addr));
  l->ln_ = std::move(*ln);
  l->ln_->handshake_timeout = l->o_.handshake_timeout;
  l->ln_->log = l->o_.log;
  l->o_.log.Info("noise listener up", {{"addr", l->ln_->Addr()},
                                       {"pinned_bridges", l->store_->AllowedPubkeys(peers::kKindBridge).size()}});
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

PeerListener::~PeerListener() { Stop(); }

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
      o_.log.Warn("noise accept failed (transient; listener continues)", {base::ErrAttr(r.error())});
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
  if (auto found = store_->FindByPubkey(key)) {
    admin = true;
    label = found->label;
  } else if (o_.tofu) {
    // One pin per window, even when several keys passed the handshake while
    // it was open.
    auto claimed = o_.tofu->ClaimPair([&]() -> base::Result<peers::Peer> {
      peers::Peer p{.kind = std::string(peers::kKindBridge), .label = "auto-paired@" + remote, .pubkey = key};
      if (auto s = store_->Add(p); !s) return base::Fail(s.error());
      return store_->FindByPubkey(key).value_or(p);
    });
    if (claimed && *claimed) {
      admin = true;
      label = (*claimed)->label;
      o_.log.Info("TOFU auto-pinned bridge",
                  {{"fingerprint", short_fp}, {"full_fingerprint", peers::Fingerprint(key)}, {"remote", remote}});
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
      // Admitted at the handshake only by a window that another console
      // took, or that has since closed.
      o_.log.Warn("connection not pinned and not authorised; closed",
                  {{"fingerprint", short_fp}, {"remote", remote}});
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
  auto sender = std::make_shared<Sender>(fc.get());
  // Ends when the link does, or when the gate drops a peer the roster no
  // longer admits.
  auto [conn_ctx, end_conn] = base::WithCancel(ctx_);
  PushFn push = [sender](mux::Op op, std::string_view p) { return sender->Send(op, 0, p); };
  Link link{.reply = [sender](uint32_t sid, mux::Op op, std::string_view p) { return sender->Send(op, sid, p); },
            .push = push,
            .done = conn_ctx,
            .close = [end_conn = end_conn] { end_conn(); }};
  auto pusher = std::make_shared<PromptPusher>(push, log, o_.registry.get(), key, admin);
  // Byte streams for consoles and for the organisation's machines. No
  // service on this daemon takes inbound streams: each is closed.
  std::shared_ptr<mux::StreamHub> hub;
  bool org_machine = false;
  if (!admin) {
    if (auto v = roster_->Views()) org_machine = org::IsOrgMachine(**v, key);
  }
  if (admin || org_machine) {
    hub = mux::StreamHub::New(push, admin ? "dae" : "infs",
                              mux::StreamHub::Options{.on_open = [](std::shared_ptr<mux::Stream> s) { (void)s->Close(); },
                                                      .log = log});
  }
  ConnEnv env{.own_key = id_.public_key,
              .owners = o_.owners,
              .admitted =
                  [this](std::string_view k) {
                    auto allowed = AllowedKeysWithoutWindow();
                    return std::find(allowed.begin(), allowed.end(), k) != allowed.end();
                  },
              .hub = hub};
  auto disp = std::make_shared<Dispatcher>(link, Dispatcher::Peer{.key = key, .admin = admin}, pusher,
                                           roster_.get(), log, o_.ops, std::move(env));
  auto router = mux::NewRouter(std::move(fc), [disp](mux::Frame f) { disp->Handle(std::move(f)); });

  uint64_t reg = o_.registry->Add(pusher);
  const std::string short_fp = peers::ShortFingerprint(key);
  o_.log.Info("operator pusher registered", {{"peer", short_fp}, {"conn", reg}, {"connected", o_.registry->Connected()}});

  {
    auto on_end = router->Done().OnDone([end_conn = end_conn] { end_conn(); });
    conn_ctx.Wait();
  }
  (void)router->Close();
  if (hub) hub->Close();
  pusher->Close();
  o_.registry->Remove(reg);
  o_.log.Info("operator pusher deregistered",
           {{"peer", short_fp}, {"conn", reg}, {"connected", o_.registry->Connected()}});
  sender->Detach();
  router.reset();
  log.Info(relayed ? "relay noise connection closed" : "noise connection closed");

  std::lock_guard lock(mu_);
  finished_.push_back(task);
}

void PeerListener::ServeRelayed(std::unique_ptr<noise::RawConn> raw) {
  reapFinished();
  std::lock_guard lock(mu_);
  if (stopping_) {
    (void)raw->Close();
    return;
  }
  uint64_t task = ++next_task_;
  tasks_.emplace(task, std::jthread([this, task, shared = std::shared_ptr<noise::RawConn>(std::move(raw))]() mutable {
                   serveRelayed(task, std::move(shared));
                 }));
}

void PeerListener::serveRelayed(uint64_t task, std::shared_ptr<noise::RawConn> raw) {
  auto finished = [this, task] {
    std::lock_guard lock(mu_);
    finished_.push_back(task);
  };
  base::Duration limit = o_.handshake_timeout.count() == 0 ? dial::kDefaultHandshakeTimeout : o_.handshake_timeout;
  base::Result<noise::Accepted> acc = base::Fail("unset");
  {
    // A relayed peer that stops half-way must not hold its task for ever.
    auto [hctx, cancel] = base::WithTimeout(ctx_, limit);
    auto watchdog = hctx.OnDone([raw] { (void)raw->Close(); });
    acc = noise::Accept(std::make_unique<SharedRaw>(raw), id_, AllowedKeysWithoutWindow());
    watchdog.Reset();
    if (!acc && hctx.Err().Is(base::kDeadlineExceeded)) {
      acc = base::Wrap(acc.error(), fmt::format("handshake not done within {}", base::FormatDurationText(limit)));
    }
    cancel();
  }
  if (!acc) {
    o_.log.Warn("relay noise handshake failed (transient)", {base::ErrAttr(acc.error())});
    (void)raw->Close();
    return finished();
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
  serve(task, std::move(acc->conn), key, admin, clog, /*relayed=*/true);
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
