#include "auth/browser/approver.h"

#include <fcntl.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "auth/browser/page.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "crypto/crypto.h"
#include "net/listen.h"

namespace quorvance::auth::browser {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kAdminTitlePrefix = "quorvance admin:";
// What the approver reads of the page's own members.
constexpr size_t kMaxWordBytes = 256;
constexpr size_t kMaxSecretBytes = 64;

void text(httplib::Response& res, int status, std::string_view msg) {
  res.status = status;
  res.set_content(std::string(msg) + "\n", "text/plain; charset=utf-8");
}

void notFound(httplib::Response& res) { text(res, 404, "404 page not found"); }
// A prompt's address once its prompt is over (answered, timed out or
// withdrawn), or one that never was: the page has nothing left to answer.
void gone(httplib::Response& res) {
  text(res, 404, "this approval prompt is no longer pending: it was answered, it timed out, or it was withdrawn");
}

// A code for the eye to compare, "123-456".
std::string shortCode() {
  std::string b = crypto::RandomBytes(4);
  uint32_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  v %= 1000000;
  return fmt::format("{:03}-{:03}", v / 1000, v % 1000);
}

// A private directory with one page that forwards to url, for the opener:
// the address holds the only credential of its prompt, and a command line
// is readable by every user of the host, a file of mode 0600 in a 0700
// directory by its owner only. The file's path, or "" when none could be
// written.
std::string writeForwarder(const std::string& url) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string parent = runtime && *runtime && base::IsDir(runtime) ? runtime : "/tmp";
  std::string tmpl = parent + "/quorvance-open-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  std::string file = tmpl + "/approve.html";
  std::string u = HTMLEscape(url);
  std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\"><title>Quorvance</title></head>"
                     "<body><p><a href=\"" + u + "\">Open the Quorvance page</a></p></body></html>\n";
  if (!base::WriteFileAtomic(file, html, 0600)) {
    ::rmdir(tmpl.c_str());
    return "";
  }
  return file;
}

void removeForwarder(const std::string& file) {
  if (file.empty()) return;
  ::unlink(file.c_str());
  ::rmdir(file.substr(0, file.rfind('/')).c_str());
}

std::string member(const Json& j, const char* key, size_t max) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  std::string v = it->get<std::string>();
  return v.size() > max ? std::string() : v;
}

}  // namespace

struct Authenticator::Session {
  std::string kind;  // "assert" or "register"
  PromptRequest req;
  std::optional<webauthn::Session> wa;  // set by begin, taken by finish
  bool done = false;                    // a finish completed a ceremony
  bool loaded = false;                  // the page was served once
  std::string page_key;                 // drawn at that load; begin and finish carry it
  std::string code;                     // registration: shown on the page and the terminal
  std::optional<webauthn::Credential> enrolled;  // registration: verified, not yet stored
  base::Time created_at{};
  base::Channel<base::Result<Assertion>> result{1};
};

std::vector<std::string> BuildRPOrigins(const std::string& addr) {
  std::vector<std::string> out{"http://" + addr};
  for (auto [from, to] : {std::pair{"127.0.0.1", "localhost"}, std::pair{"localhost", "127.0.0.1"}}) {
    if (size_t at = addr.find(from); at != std::string::npos) {
      std::string other = addr;
      other.replace(at, std::string_view(from).size(), to);
      out.push_back("http://" + other);
      break;
    }
  }
  return out;
}

Authenticator::Authenticator(Config cfg) : cfg_(std::move(cfg)), log_(cfg_.log.value_or(base::Logger())) {}

base::Result<std::unique_ptr<Authenticator>> Authenticator::New(Config cfg) {
  if (cfg.rp_id.empty()) cfg.rp_id = "localhost";
  std::unique_ptr<Authenticator> a(new Authenticator(std::move(cfg)));
  auto origins = BuildRPOrigins(a->cfg_.addr);
  for (auto& o : origins) a->hosts_.push_back(o.substr(7));
  a->rp_ = std::make_unique<webauthn::RelyingParty>(webauthn::Config{a->cfg_.rp_id, "Quorvance", origins});
  auto store = Store::Open(a->cfg_.store_path);
  if (!store) return std::unexpected(store.error());
  a->store_ = std::move(*store);
  a->log_.Info("browser auth init", {{"store", a->cfg_.store_path}, {"loaded_credentials", a->store_->Count()}});
  a->routes();
  return a;
}

Authenticator::~Authenticator() { Stop(); }

bool Authenticator::Available() { return store_->Count() > 0; }

bool Authenticator::DerivesSecret() const {
  for (const auto& c : store_->All()) {
    if (browser::DerivesSecret(c)) return true;
  }
  return false;
}

base::Status Authenticator::Start(const base::Context& ctx) {
  auto hp = net::SplitHostPort(cfg_.addr);
  int port = -1;
  if (hp) {
    std::string host = hp->first == "localhost" ? "127.0.0.1" : hp->first;
    // Port 0 asks the kernel for one; Port() must then report the one given.
    int want = std::atoi(hp->second.c_str());
    if (want == 0) {
      port = srv_.bind_to_any_port(host);
    } else if (srv_.bind_to_port(host, want)) {
      port = want;
    }
  }
  if (port <= 0) {
    log_.Error("browser auth server failed", {{"err", hp ? "bind " + cfg_.addr + " failed" : hp.error().message()}});
    return {};
  }
  port_ = port;
  serve_ = std::jthread([this] {
    log_.Info("browser auth listening", {{"addr", cfg_.addr}});
    if (!srv_.listen_after_bind()) log_.Error("browser auth server failed", {{"err", "listen ended"}});
    serve_ended_ = true;
  });
  // stop() before the loop runs would be lost, so Start returns only once
  // it runs (the socket already accepts connections meanwhile).
  while (!srv_.is_running() && !serve_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_reg_ = ctx.OnDone([this] { srv_.stop(); });
  return {};
}

void Authenticator::Stop() {
  stop_reg_.Reset();
  srv_.stop();
  if (serve_.joinable()) serve_.join();
}

void Authenticator::routes() {
  srv_.set_payload_max_length(kMaxBodyBytes);
  // Long-lived admin event streams hold a worker each; there are more
  // workers than streams may exist, so pages and routes always get one.
  srv_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // A body that stalls gives up its worker; a head has a deadline of its
  // own, in all (the listener's limits).
  srv_.set_read_timeout(kHeaderTimeoutSec, 0);
  srv_.reserve_peer = [](std::optional<uid_t> uid) { return uid == 0u; };
  // Only the presence of the secret is looked at here; the routes check it.
  srv_.reserve_request = [this](const httplib::Request& req) {
    if (req.path == "/admin" || req.path.starts_with("/admin/")) {
      return req.get_header_value("Authorization").starts_with("Bearer ") || req.has_param("token");
    }
    return req.path.starts_with("/auth/") && req.path.size() >= 38 && lookup(req.path.substr(6, 32)) != nullptr;
  };
  srv_.Get(R"(/auth/([0-9a-f]{32}))", [this](const httplib::Request& q, httplib::Response& r) { page(q, r); });
  srv_.Post(R"(/auth/([0-9a-f]{32})/begin)", [this](const httplib::Request& q, httplib::Response& r) { begin(q, r); });
  srv_.Post(R"(/auth/([0-9a-f]{32})/finish)",
            [this](const httplib::Request& q, httplib::Response& r) { finish(q, r); });
  if (cfg_.admin_handler) {
    auto h = cfg_.admin_handler;
    for (const char* p : {"/admin", R"(/admin/.*)"}) {
      srv_.Get(p, h);
      srv_.Post(p, h);
      srv_.Put(p, h);
      srv_.Delete(p, h);
      srv_.Patch(p, h);
      srv_.Options(p, h);
    }
  }
  // Who may send a body is settled from the head, before any of the body is
  // read: the admin routes' host, origin and token, the prompt routes'
  // host, prompt and page key.
  srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.path == "/admin" || req.path.starts_with("/admin/")) {
      return !cfg_.admin_admit || cfg_.admin_admit(req, res) ? R::Unhandled : R::Handled;
    }
    if (!req.path.starts_with("/auth/") || req.method != "POST") return R::Unhandled;
    const std::string id = req.path.substr(6, 32);
    auto s = hostAllowed(req) && id.size() == 32 ? lookup(id) : nullptr;
    if (!s) {
      gone(res);
    } else if (!fromPage(*s, req)) {
      text(res, 403, "not from the page that opened this prompt");
    } else {
      return R::Unhandled;
    }
    // The body stays unread: the connection carries no further request.
    res.set_header("Connection", "close");
    return R::Handled;
  });
  // Only the server's own refusals get a body here; a handler's stays.
  srv_.set_error_handler([](const httplib::Request&, httplib::Response& r) {
    if (!r.body.empty()) return;
    if (r.status == 404) notFound(r);
    if (r.status == 413) text(r, 413, "request body too large");
  });
}

// A page or ceremony reached under another host name (DNS rebinding) is
// refused before it can see a session.
bool Authenticator::hostAllowed(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  for (auto& h : hosts_) {
    if (host == h) return true;
  }
  return false;
}

std::shared_ptr<Authenticator::Session> Authenticator::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

void Authenticator::page(const httplib::Request& req, httplib::Response& res) {
  auto s = hostAllowed(req) ? lookup(req.matches[1]) : nullptr;
  if (!s) return gone(res);
  // A HEAD or a prefetch must not use up the one load.
  if (req.method != "GET") return text(res, 405, "Method Not Allowed");
  std::string key = base::HexEncode(crypto::RandomBytes(16));
  {
    std::lock_guard lock(mu_);
    if (s->loaded) {
      log_.Warn("approval page opened a second time; refused", {{"kind", s->kind}});
      return text(res, 409, "this page was opened already: each prompt's page opens once, in the tab that opened it first");
    }
    s->loaded = true;
    s->page_key = key;
  }
  // Only the start-up unseal asks for an hmac-secret output.
  const char* mode = s->req.title.starts_with(kAdminTitlePrefix) ? "admin"
                     : !s->req.hmac_secret_salt.empty()          ? "unseal"
                                                                 : "exec";
  PageInputs in{req.matches[1], s->kind, mode,
                s->req.title, s->req.detail, base::HexEncode(crypto::RandomBytes(16)), key, s->code};
  res.set_header("Content-Security-Policy", PagePolicy(in.nonce));
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(RenderPage(in), "text/html; charset=utf-8");
}

// Whether the request comes from the page's one load.
bool Authenticator::fromPage(const Session& s, const httplib::Request& req) {
  std::string given = req.get_header_value(std::string(kPageKeyHeader));
  std::lock_guard lock(mu_);
  return s.loaded && !given.empty() && crypto::ConstantTimeEqual(given, s.page_key);
}

void Authenticator::begin(const httplib::Request& req, httplib::Response& res) {
  auto s = hostAllowed(req) ? lookup(req.matches[1]) : nullptr;
  if (!s) return gone(res);
  if (!fromPage(*s, req)) return text(res, 403, "not from the page that opened this prompt");
  webauthn::User user = LocalUser(*store_);
  base::Result<webauthn::Begun> begun = base::Fail("unknown kind");
  if (s->kind == "assert") {
    Json ext = Json::object();
    if (!s->req.hmac_secret_salt.empty()) {
      std::string salt = base::Base64Encode(s->req.hmac_secret_salt, base::Base64::kRawUrl);
      ext["hmacGetSecret"] = {{"salt1", salt}};
      // Browsers that do not pass hmac-secret through answer the same
      // request as a PRF evaluation.
      ext["prf"] = {{"eval", {{"first", salt}}}};
    }
    begun = rp_->BeginLogin(user, ext);
  } else if (s->kind == "register") {
    begun = rp_->BeginRegistration(user, Json{{"hmacCreateSecret", true}, {"prf", Json::object()}});
  }
  if (!begun) return text(res, 500, begun.error().message());
  {
    std::lock_guard lock(mu_);
    if (s->done) return gone(res);
    s->wa = std::move(begun->session);
  }
  res.set_content(begun->options.dump(), "application/json");
}

void Authenticator::finish(const httplib::Request& req, httplib::Response& res) {
  auto s = hostAllowed(req) ? lookup(req.matches[1]) : nullptr;
  if (!s) return gone(res);
  if (!fromPage(*s, req)) return text(res, 403, "not from the page that opened this prompt");
  std::optional<webauthn::Session> wa;
  {
    // The challenge is taken whatever comes next: single use.
    std::lock_guard lock(mu_);
    if (s->done || !s->wa) return gone(res);
    wa = std::move(s->wa);
    s->wa.reset();
  }
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return text(res, 400, "malformed body: not a JSON object");

  // Ends the prompt with err; a second result is never waited for.
  auto refuse = [&](const base::Error& err, int status) {
    {
      std::lock_guard lock(mu_);
      s->done = true;
    }
    (void)s->result.TrySend(std::unexpected(err));
    text(res, status, err.message());
  };
  webauthn::User user = LocalUser(*store_);

  if (s->kind == "register") {
    auto parsed = webauthn::RelyingParty::ParseRegistration(body);
    if (!parsed) return text(res, 400, "malformed body: " + parsed.error().message());
    auto cred = rp_->FinishRegistration(user, *wa, *parsed);
    if (!cred) return refuse(cred.error(), 400);
    // Kept for the start-up unseal, which is skipped when no passkey can
    // seal and nothing is sealed.
    if (auto ext = body.find("clientExtensionResults"); ext != body.end() && ext->is_object()) {
      auto on = [&](const Json& j) { return j.is_boolean() && j.get<bool>(); };
      if (auto h = ext->find("hmacCreateSecret"); h != ext->end() && on(*h)) cred->secret_capable = true;
      if (auto prf = ext->find("prf"); prf != ext->end() && prf->is_object()) {
        if (auto en = prf->find("enabled"); en != prf->end() && on(*en)) cred->secret_capable = true;
      }
    }
    // Stored only once the operator has compared the codes (RegisterPrompt).
    {
      std::lock_guard lock(mu_);
      s->done = true;
      s->enrolled = std::move(*cred);
    }
    (void)s->result.TrySend(Assertion{});
    res.set_content(R"({"ok":true})", "application/json");
    return;
  }

  auto parsed = webauthn::RelyingParty::ParseAssertion(body);
  if (!parsed) return text(res, 400, "malformed body: " + parsed.error().message());
  std::optional<webauthn::Credential> touched;
  auto cred = rp_->FinishLogin(user, *wa, *parsed, &touched);
  if (touched) {
    if (auto st = store_->Update(*touched); !st) log_.Warn("passkey record update failed", {base::ErrAttr(st.error())});
  }
  if (!cred) {
    log_.Warn("passkey ceremony refused", {base::ErrAttr(cred.error())});
    return refuse(cred.error(), 400);
  }

  std::string secret;
  if (auto d = base::Base64Decode(member(body, "hmac_secret", 2 * kMaxSecretBytes), base::Base64::kRawUrl);
      d && d->size() <= kMaxSecretBytes) {
    secret = std::move(*d);
  }
  if (!s->req.hmac_secret_salt.empty() && secret.empty()) {
    log_.Warn("hmac-secret requested but not returned by authenticator",
              {{"clientExtensionResults_keys", member(body, "hmac_debug", kMaxWordBytes)},
               {"credential_id_b64", base::Base64Encode(cred->id, base::Base64::kRawUrl)},
               {"hint",
                "Likely causes: (a) browser doesn't support hmac-secret (Safari historically); try Chrome. (b) "
                "Operator picked a pre-v0.13 credential. (c) Phone-as-passkey via QR hybrid (doesn't support the "
                "extension)."}});
  } else if (!secret.empty()) {
    log_.Info("hmac-secret returned", {{"hmac_source", member(body, "hmac_source", kMaxWordBytes)}});
  }

  // A word the page should never send refuses rather than approves: the
  // default it is coerced to is "deny".
  std::string word;
  auto pit = body.find("policy");
  if (pit != body.end() && pit->is_string()) word = pit->get<std::string>();
  if (!word.empty() && !ValidPolicy(word)) {
    log_.Warn("unknown policy value from browser; coercing to default",
              {{"received", word.size() > kMaxWordBytes ? word.substr(0, kMaxWordBytes) : word}});
    word = "deny";
  } else if (pit != body.end() && !pit->is_string() && !pit->is_null()) {
    log_.Warn("unknown policy value from browser; coercing to default", {{"received", pit->dump().substr(0, kMaxWordBytes)}});
    word = "deny";
  }
  {
    std::lock_guard lock(mu_);
    s->done = true;
  }
  (void)s->result.TrySend(Assertion{.authenticator_kind = std::string(kKindHybrid),
                                    .credential_id = cred->id,
                                    .at = base::Now(),
                                    .policy = word,
                                    .hmac_secret = secret});
  res.set_content(R"({"ok":true})", "application/json");
}

std::string Authenticator::openBrowser(const std::string& url) {
  if (cfg_.open_browser) {
    if (auto st = cfg_.open_browser(url); !st) log_.Warn("openBrowserFn failed", {base::ErrAttr(st.error())});
    return "";
  }
  std::string prog = base::LookPath("xdg-open");
  if (prog.empty()) {
    log_.Warn("could not open browser", {{"err", "xdg-open not found"}});
    return "";
  }
  std::string file = writeForwarder(url);
  if (file.empty()) {
    log_.Warn("could not open browser", {{"err", "no private file for the page's address"}});
    return "";
  }
  // Started and not waited for: the middle child exits at once, so the
  // opener is reaped by init and never left a zombie here.
  pid_t mid = ::fork();
  if (mid == 0) {
    if (::fork() == 0) {
      ::setsid();
      // Only async-signal-safe calls between fork and exec: the daemon has
      // other threads, and an allocation here (fopen's) can wait forever on
      // a lock one of them held at the fork.
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      // The opener and the browser it may start keep nothing of ours: not
      // the approval server's listening socket, nor any other descriptor.
      ::close_range(3, ~0U, 0);
      const char* argv[] = {prog.c_str(), file.c_str(), nullptr};
      ::execv(prog.c_str(), const_cast<char* const*>(argv));
    }
    ::_exit(0);
  }
  if (mid < 0) {
    log_.Warn("could not open browser", {{"err", "fork failed"}});
    return file;
  }
  ::waitpid(mid, nullptr, 0);
  return file;
}

base::Result<Assertion> Authenticator::wait(const base::Context& ctx, std::shared_ptr<Session> s, bool registration) {
  std::string id = base::HexEncode(crypto::RandomBytes(16));
  {
    std::lock_guard lock(mu_);
    pending_[id] = s;
  }
  std::string url = fmt::format("http://{}/auth/{}", cfg_.addr, id);
  struct Remove {
    Authenticator* a;
    std::string id;
    std::string forwarder;
    ~Remove() {
      {
        std::lock_guard lock(a->mu_);
        a->pending_.erase(id);
      }
      removeForwarder(forwarder);
    }
  } remove{this, id, ""};
  remove.forwarder = openBrowser(url);
  // The address is the prompt's credential until its page is opened: it is
  // printed only where the operator who asked reads it. `register` answers
  // on its own standard output; the daemon's standard error may be a log
  // other users read, so there it is printed only to a terminal, and the
  // admin page's inbox lists the prompt.
  std::string line;
  std::FILE* out = registration ? stdout : stderr;
  if (registration) {
    line = fmt::format("→ Register at: {}\n  The page shows the code {}; compare it with this one.\n", url, s->code);
  } else if (::isatty(fileno(stderr))) {
    line = fmt::format("→ Approve at: {}\n", url);
  } else {
    line = fmt::format("→ Approve at: http://{}/admin (the prompt is in the admin page's inbox)\n", cfg_.addr);
  }
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  const auto asked = base::Clock::now();
  auto got = s->result.Recv(ctx);
  // The terminal that was told of the prompt is told how it ended.
  if (!registration) {
    std::string end = !got    ? PromptEnd(ctx, asked)
                      : *got  ? AnsweredEnd((*got)->policy)
                              : "REFUSED: " + got->error().message();
    // A failure's text may carry what a page client sent: no control
    // characters reach the terminal, and only so much of it.
    if (end.size() > 300) end = end.substr(0, 300) + "…";
    end = "  → " + base::MaskControls(std::move(end)) + "\n";
    std::fwrite(end.data(), 1, end.size(), out);
    std::fflush(out);
  }
  if (!got) return base::Fail(ctx.Err());
  return std::move(*got);
}

base::Result<Assertion> Authenticator::Prompt(const base::Context& ctx, const PromptRequest& req) {
  if (!Available()) return base::Fail("no registered passkeys — stop the daemon, run `quorvance register`, then restart");
  auto s = std::make_shared<Session>();
  s->kind = "assert";
  s->req = req;
  s->created_at = base::Now();
  return wait(ctx, std::move(s), false);
}

base::Result<webauthn::Credential> Authenticator::RegisterPrompt(const base::Context& ctx, const ConfirmCode& confirm) {
  auto s = std::make_shared<Session>();
  s->kind = "register";
  s->req.title = "Register a passkey with Quorvance";
  s->req.detail =
      "Create a passkey for this daemon (a security key, or one kept by this browser or your phone). You'll use it "
      "again whenever the daemon asks for approval.";
  s->created_at = base::Now();
  s->code = shortCode();
  auto r = wait(ctx, s, true);
  if (!r) return std::unexpected(r.error());
  std::optional<webauthn::Credential> cred;
  {
    std::lock_guard lock(mu_);
    cred = std::move(s->enrolled);
  }
  if (!cred) return base::Fail("registration ended without a passkey");
  if (!confirm || !confirm(ctx, s->code)) return base::Fail("passkey not stored: the code was not confirmed on the terminal");
  if (auto st = store_->Add(*cred); !st) return std::unexpected(st.error());
  return std::move(*cred);
}

std::vector<PendingInfo> Authenticator::Pending() {
  std::lock_guard lock(mu_);
  std::vector<PendingInfo> out;
  for (auto& [id, s] : pending_) {
    out.push_back({id, s->kind, s->req.title, s->req.detail, fmt::format("http://{}/auth/{}", cfg_.addr, id),
                   s->created_at, s->req.session_id, s->req.session_label});
  }
  return out;
}

}  // namespace quorvance::auth::browser
