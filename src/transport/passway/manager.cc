/*
 * Puts the daemon in one of two roles: it hosts a relay server itself, or it listens through the
 * relay named by the roster so that others can reach it there. The host file in the state
 * directory decides: while it holds a valid port, Reconcile leaves listening alone. Requests and
 * ReconcileAsync run one after another on a worker thread, reconcile_mu_ serialises changes of
 * role, and mu_ guards the fields. Where both locks are needed, reconcile_mu_ is taken first, and
 * mu_ is released before an old server or listener is closed.
 */
#include "transport/passway/manager.h"

#include <unistd.h>

#include <fmt/format.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "org/roster.h"
#include "transport/listener/internal.h"

namespace quorvance::transport::passway {
namespace {

std::string errorReply(std::string_view text) {
  // dump throws on text that is not valid UTF-8, which an error message may contain, and the
  // client still needs a reply.
  try {
    return nlohmann::json{{"error", text}}.dump();
  } catch (...) {
    return std::string(kReplyMarshalFailed);
  }
}

}  // namespace

std::string RelayPin(const std::optional<std::string>& cert) {
  if (!cert || cert->empty()) return "";
  if (cert->find("-----BEGIN") != std::string::npos) return *cert;
  return "-----BEGIN CERTIFICATE-----\n" + base::Base64Encode(*cert) + "\n-----END CERTIFICATE-----\n";
}

base::Result<std::unique_ptr<noise::Conn>> DialThroughRelay(const base::Context& ctx, const org::Machine& relay,
                                                           const noise::Identity& local, std::string_view target_key) {
  return relaytransit::DialNoise(ctx, relay.relay_url, target_key, RelayPin(relay.relay_cert), local);
}

Manager::Manager(const base::Context& ctx, Options o) : o_(std::move(o)), roster_(o_.roster_path) {
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  // Recv waits on a background context, so cancelling ctx does not end this thread; closing work_
  // in Stop does.
  worker_ = std::jthread([this] {
    while (auto fn = work_.Recv(base::Context::Background())) (*fn)();
  });
}

Manager::~Manager() { Stop(); }

std::string Manager::file(std::string_view name) const { return base::JoinPath(o_.state_dir, name); }

bool Manager::submit(std::function<void()> fn) { return work_.TrySend(std::move(fn)); }

void Manager::RegisterOps(listener::OpTable& table) {
  auto op = [this](std::function<std::string(const listener::Request&)> run) {
    return [this, run](const listener::Request& req) {
      // Only requests are answered; a push of these ops does nothing.
      if (req.frame.stream_id == 0) return;
      // Request and handler are copied into the job, because it may run on the worker after this
      // call has returned. A refused job is answered at once, so the client is not left waiting.
      if (!submit([run, req] { req.Reply(run(req)); })) req.Reply(errorReply("passway busy"));
    };
  };
  table.Set(mux::Op::kPasswayEnable, op([this](const listener::Request& r) { return HandleEnable(r.frame.payload); }));
  table.Set(mux::Op::kPasswayDisable, op([this](const listener::Request&) { return HandleDisable(); }));
}

std::optional<int> Manager::ReadHostState() const {
  auto data = base::ReadFile(file(kHostFile));
  if (!data) return std::nullopt;
  auto j = listener::detail::DecodeObject(*data);
  if (!j) return std::nullopt;
  auto it = j->find("port");
  if (it == j->end() || !it->is_number_integer()) return std::nullopt;
  int64_t port = it->get<int64_t>();
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

void Manager::Startup(std::string own_key, ServeFn serve) {
  {
    std::lock_guard lock(mu_);
    own_key_ = std::move(own_key);
    serve_ = std::move(serve);
  }
  if (auto port = ReadHostState()) {
    auto cert = base::ReadFile(file(kCertFile));
    auto key = base::ReadFile(file(kKeyFile));
    if (cert && key && !cert->empty() && !key->empty()) {
      std::lock_guard rl(reconcile_mu_);
      if (auto s = startHost(*port, *cert, *key); !s) {
        o_.log.Warn("passway relay re-host after restart failed", {{"port", *port}, base::ErrAttr(s.error())});
      } else {
        o_.log.Info("passway relay re-hosted after restart", {{"port", *port}});
      }
      // Also after a failed start: the host file still marks this daemon as a host, so it must not
      // listen through another relay.
      return;
    }
  }
  ReconcileAsync();
}

base::Result<std::string> Manager::EnableHost(int port, std::string cert_pem, std::string key_pem) {
  if (cert_pem.empty() || key_pem.empty()) {
    auto pair = passwayrelay::NewSelfSigned();
    if (!pair) return base::Fail(pair.error());
    std::tie(cert_pem, key_pem) = std::move(*pair);
  }
  if (auto s = base::WriteFileAtomic(file(kCertFile), cert_pem, 0600); !s) return base::Fail(s.error());
  if (auto s = base::WriteFileAtomic(file(kKeyFile), key_pem, 0600); !s) return base::Fail(s.error());
  // Written last because this file marks the daemon as a host; on a first enable, a failure above
  // leaves no marker. The doubled braces are fmt escapes: port 7443 gives {"port":7443}.
  if (auto s = base::WriteFileAtomic(file(kHostFile), fmt::format(R"({{"port":{}}})", port), 0600); !s) {
    return base::Fail(s.error());
  }
  std::lock_guard rl(reconcile_mu_);
  if (auto s = startHost(port, cert_pem, key_pem); !s) {
    // The files now name a pair that did not start: nothing keeps serving
    // an older one.
    std::unique_ptr<passwayrelay::Server> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(host_);
    }
    if (old) (void)old->Close();
    return base::Fail(s.error());
  }
  return passwayrelay::LeafCertPEM(cert_pem);
}

// Call with reconcile_mu_ held and mu_ free, as it takes mu_ itself. The PEM pair is parsed before
// anything is torn down; then the old server must be closed before Start, since it may hold the
// same port.
base::Status Manager::startHost(int port, const std::string& cert_pem, const std::string& key_pem) {
  auto tls = passwayrelay::TLSConfigFromPEM(cert_pem, key_pem);
  if (!tls) return base::Fail(tls.error());
  // The key is a plain file: the relay must start unattended after a
  // reboot, before anyone could unseal it.
  o_.log.Warn("passway relay key is stored unsealed", {{"path", file(kKeyFile)}});
  closeListener();
  std::unique_ptr<passwayrelay::Server> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(host_);
  }
  if (old) (void)old->Close();
  auto srv = passwayrelay::Server::Start(fmt::format("{}:{}", o_.listen_host, port), std::string(kRelayPath),
                                         std::move(*tls), o_.relay_limits);
  if (!srv) return base::Fail(srv.error());
  std::lock_guard lock(mu_);
  // Start ran without mu_, so Stop may have passed its own close of host_ in the meantime; a
  // server stored now would miss it.
  if (stopped_) {
    (void)(*srv)->Close();
    return base::Fail("passway: stopped");
  }
  host_ = std::move(*srv);
  return {};
}

void Manager::DisableHost() {
  // The files go first: Reconcile reads the host file to decide, and a restart would start hosting
  // again from it.
  for (auto name : {kHostFile, kCertFile, kKeyFile}) ::unlink(file(name).c_str());
  std::unique_ptr<passwayrelay::Server> old;
  {
    std::lock_guard rl(reconcile_mu_);
    std::lock_guard lock(mu_);
    old = std::move(host_);
  }
  if (old) (void)old->Close();
  Reconcile();
}

// Runs without mu_ held: acceptLoop takes mu_ when it starts, so joining it under the lock could
// block for good. Close has to come before the join, because it is what makes Accept fail and the
// loop return.
void Manager::closeListener() {
  std::shared_ptr<relaytransit::Listener> ln;
  std::jthread loop;
  {
    std::lock_guard lock(mu_);
    ln = std::move(ln_);
    ln_url_.clear();
    if (ln) {
      if (auto it = loops_.find(ln.get()); it != loops_.end()) {
        loop = std::move(it->second);
        loops_.erase(it);
      }
    }
  }
  if (ln) (void)ln->Close();
  // loop's destructor joins the accept loop, which ends with the listener.
}

void Manager::Reconcile() {
  std::lock_guard rl(reconcile_mu_);
  if (ReadHostState()) return;  // a hosting daemon never listens through a relay
  std::string own;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !serve_) return;
    own = own_key_;
  }
  auto views = roster_.Views();
  if (!views) return;
  auto relay = org::OrgRelay(**views);
  if (!relay || (relay->key && relay->key->size() == 32 && *relay->key == own)) {
    closeListener();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (ln_ && ln_url_ == relay->relay_url) return;
  }
  // The new listener is opened before the old one is closed, so a failed attempt leaves the
  // current one in place.
  auto ln = relaytransit::Listener::Listen(ctx_, relay->relay_url, own, RelayPin(relay->relay_cert));
  if (!ln) {
    o_.log.Warn("passway reach-via-relay listen failed", {{"relay", relay->relay_url}, base::ErrAttr(ln.error())});
    return;
  }
  closeListener();
  std::shared_ptr<relaytransit::Listener> shared(std::move(*ln));
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      (void)shared->Close();
      return;
    }
    ln_ = shared;
    ln_url_ = relay->relay_url;
    // Keyed by the raw pointer so that closeListener can take the thread that belongs to ln_. The
    // thread first waits for mu_, which is held here.
    loops_.emplace(shared.get(), std::jthread([this, shared] { acceptLoop(shared); }));
  }
  o_.log.Info("passway reachable via relay", {{"relay", relay->relay_url}});
}

void Manager::ReconcileAsync() {
  if (!submit([this] { Reconcile(); })) o_.log.Warn("passway reconcile skipped: busy");
}

void Manager::acceptLoop(std::shared_ptr<relaytransit::Listener> ln) {
  ServeFn serve;
  {
    std::lock_guard lock(mu_);
    serve = serve_;
  }
  for (;;) {
    auto c = ln->Accept();
    if (!c) return;
    serve(std::move(*c));
  }
}

std::string Manager::HandleEnable(std::string_view payload) {
  int64_t port = 0;
  std::string cert, key;
  bool decoded = false;
  if (auto j = listener::detail::DecodeObject(payload)) {
    decoded = true;
    const auto* it = base::FindMemberFold(*j, "port");
    if (it && !it->is_null()) {
      if (it->is_number_integer()) {
        port = it->get<int64_t>();
      } else {
        decoded = false;
      }
    }
    for (auto [k, out] : {std::pair{"cert", &cert}, std::pair{"key", &key}}) {
      const auto* f = base::FindMemberFold(*j, k);
      if (!f || f->is_null()) continue;
      auto bytes = f->is_string() ? base::Base64Decode(f->get<std::string>()) : base::Result<std::string>();
      if (!f->is_string() || !bytes) {
        decoded = false;
        continue;
      }
      *out = std::move(*bytes);
    }
  }
  // A field of the wrong type or bad base64 shares the port's error: {"port":7443,"cert":5} is
  // answered with invalid port. A missing cert or key is allowed and stays empty, which makes
  // EnableHost create a pair.
  if (!decoded) port = 0;
  if (port < 1 || port > 65535) return R"({"error":"invalid port"})";
  auto leaf = EnableHost(static_cast<int>(port), std::move(cert), std::move(key));
  if (!leaf) {
    o_.log.Warn("passway relay enable failed", {{"port", port}, base::ErrAttr(leaf.error())});
    return errorReply(leaf.error().message());
  }
  o_.log.Info("passway relay hosted", {{"port", port}, {"path", kRelayPath}});
  try {
    return nlohmann::json{{"path", kRelayPath}, {"cert", base::Base64Encode(*leaf)}}.dump();
  } catch (...) {
    return std::string(kReplyMarshalFailed);
  }
}

std::string Manager::HandleDisable() {
  DisableHost();
  o_.log.Info("passway relay stopped");
  return "{}";
}

uint16_t Manager::HostPort() const {
  std::lock_guard lock(mu_);
  return host_ ? host_->Port() : 0;
}

std::string Manager::ListeningVia() const {
  std::lock_guard lock(mu_);
  return ln_url_;
}

void Manager::Stop() {
  std::call_once(stop_once_, [this] {
    // The order matters: closing the queue lets the worker loop end, cancelling ctx_ signals the
    // calls that were given it, and after the join no job can install a server or listener.
    // stopped_ then turns away later direct calls.
    work_.Close();
    cancel_();
    if (worker_.joinable()) worker_.join();
    std::unique_ptr<passwayrelay::Server> host;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      host = std::move(host_);
    }
    if (host) (void)host->Close();
    closeListener();
    std::map<relaytransit::Listener*, std::jthread> loops;
    {
      std::lock_guard lock(mu_);
      loops.swap(loops_);
    }
    loops.clear();
  });
}

}  // namespace quorvance::transport::passway
