#include "vaulthost/vaulthost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include "base/jsonlib.h"
#include <regex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "hostdeploy/hostdeploy.h"
#include "transport/mux/frame.h"
#include "transport/peers/peers.h"

namespace quorvance::vaulthost {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using transport::mux::Op;

namespace {

constexpr std::string_view kUnavailable = R"({"error":"vault manager unavailable"})";
constexpr std::string_view kMarshalFailed = R"({"error":"reply marshal failed"})";
constexpr std::string_view kMarkerText = "quorvance installed docker for the org Vault\n";

// Command output may be any bytes: invalid UTF-8 is replaced, not refused.
std::string encode(const OJson& j) {
  try {
    return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(kMarshalFailed);
  }
}

std::string errorReply(std::string_view msg) { return encode(OJson{{"error", msg}}); }

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
size_t utf8Cut(std::string_view s, size_t n) {
  if (s.size() <= n) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string capHead(std::string_view s, size_t n) { return std::string(s.substr(0, utf8Cut(s, n))); }

// At most n bytes of s, its beginning and its end kept around "…": the
// step label leads an error, the cause usually closes a command's output.
std::string capEnds(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  constexpr std::string_view kGap = "…";
  size_t head = utf8Cut(s, (n - kGap.size()) / 2);
  size_t tail = n - kGap.size() - head;
  size_t from = s.size() - tail;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return std::string(s.substr(0, head)) + std::string(kGap) + std::string(s.substr(from));
}

// A host name of letters, digits, "-" and "." (at most 253), or an IP
// literal; IPv6 comes back bracketed as the web server and URLs want it.
// The domain goes into the web server's configuration, where anything else
// could add directives.
std::optional<std::string> checkDomain(std::string_view d) {
  if (d.size() > 253) return std::nullopt;
  std::string_view inner = d;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (inner.find(':') != std::string_view::npos) {
    in6_addr a{};
    std::string text(inner);
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
    return "[" + text + "]";
  }
  for (unsigned char c : d) {
    if (!std::isalnum(c) && c != '-' && c != '.') return std::nullopt;
  }
  return std::string(d);
}

// The admin token goes inside a double-quoted compose value: characters
// that end it, start a new key or escape are refused.
bool checkToken(std::string_view t) {
  if (t.size() > 512) return false;
  for (unsigned char c : t) {
    if (std::isalnum(c)) continue;
    if (std::string_view("._~+/=,$-").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Compose reads "$" as the start of a variable: "$$" is a plain one.
std::string escapeDollars(std::string_view t) {
  std::string out;
  for (char c : t) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::string unescapeDollars(const std::string& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); i++) {
    out += t[i];
    if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '$') i++;
  }
  return out;
}

// Written whole and synced with its folder, mode 0600: a deployment answered
// as done survives a crash with every file it wrote, and a link at the path
// is replaced, never followed.
base::Status writeWhole(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0600);
}

std::optional<std::string> hostPort(const std::string& compose) {
  static const std::regex kPort(R"re("(\d+):443")re");
  std::smatch m;
  if (!std::regex_search(compose, m, kPort)) return std::nullopt;
  return m[1].str();
}

}  // namespace

std::string ComposeFile(int port, std::string_view token) {
  return "services:\n"
         "  vaultwarden:\n"
         "    image: vaultwarden/server:1.32.7\n"
         "    restart: unless-stopped\n"
         "    volumes:\n"
         "      - ./vw-data:/data\n"
         "    environment:\n"
         "      SIGNUPS_ALLOWED: \"false\"\n"
         "      WEB_VAULT_ENABLED: \"true\"\n"
         "      ADMIN_TOKEN: \"" + escapeDollars(token) + "\"\n"
         "    expose:\n"
         "      - \"80\"\n"
         "  caddy:\n"
         "    image: caddy:2.8-alpine\n"
         "    restart: unless-stopped\n"
         "    depends_on: [vaultwarden]\n"
         "    ports:\n"
         "      - \"" + std::to_string(port) + ":443\"\n"
         "    volumes:\n"
         "      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
         "      - ./caddy-data:/data\n"
         "      - ./caddy-config:/config\n";
}

std::string Caddyfile(std::string_view domain) {
  std::string sites = "localhost, 127.0.0.1";
  if (!domain.empty() && domain != "localhost" && domain != "127.0.0.1") sites += ", " + std::string(domain);
  return "{\n\tdefault_sni localhost\n}\n" + sites + " {\n\ttls internal\n\treverse_proxy vaultwarden:80\n}\n";
}

base::Status WriteVaultBundle(const std::string& dir, int port, std::string_view domain, std::string_view token) {
  if (auto st = base::MakeDirs(dir, 0700, true); !st) return st;
  if (auto st = writeWhole(base::JoinPath(dir, "docker-compose.yml"), ComposeFile(port, token)); !st) return st;
  return writeWhole(base::JoinPath(dir, "Caddyfile"), Caddyfile(domain));
}

base::Status WaitVaultAlive(const base::Context& ctx, int port, base::Duration limit, base::Duration pause) {
  const auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (hostdeploy::LocalHTTPSStatus(ctx, port, "/alive") == 200) return {};
    if (ctx.WaitFor(pause)) return base::Fail(ctx.Err());
  }
  return base::Fail("vault did not become healthy within " + base::FormatDurationText(limit));
}

Manager::Manager(base::Context ctx, const base::Logger& logger, Options opts)
    : ctx_(std::move(ctx)), log_(logger.Component("vault")), opts_(std::move(opts)) {}

Manager::~Manager() { Stop(); }

std::string Manager::BundleDir() const { return base::JoinPath(opts_.host_dir, "vault"); }

void Manager::Stop() {
  std::jthread deploy;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cancel_deploy_();
    deploy = std::move(deploy_thread_);
  }
  if (deploy.joinable()) deploy.join();
  // A teardown's commands end with ctx_ (the daemon's stop).
  std::lock_guard threads(teardown_thread_mu_);
  if (teardown_thread_.joinable()) teardown_thread_.join();
}

std::string Manager::Probe() {
  std::lock_guard lock(mu_);
  OJson steps = nullptr;
  if (!steps_.empty()) steps = OJson(std::vector<std::string>(steps_.begin(), steps_.end()));
  OJson j{{"dockerInstalled", !base::LookPath("docker").empty()}, {"state", state_}, {"steps", steps}};
  if (!url_.empty()) j["url"] = url_;
  if (!err_.empty()) j["error"] = err_;
  j["memMB"] = hostdeploy::TotalMemMB();
  std::string out = encode(j);
  // Lines are capped, but escapes can still grow them: the reply always
  // fits one frame, the oldest lines giving way.
  while (out.size() > transport::mux::kMaxPayloadBytes && j["steps"].is_array() && !j["steps"].empty()) {
    j["steps"].erase(j["steps"].begin());
    out = encode(j);
  }
  return out;
}

std::string Manager::Enable(std::string_view request) {
  int64_t port = 0;
  std::string domain, token;
  try {
    auto j = nlohmann::json::parse(request);
    if (j.is_object()) {
      auto member = [&j](const char* k, nlohmann::json absent) {
        const nlohmann::json* v = base::FindMemberFold(j, k);
        return v ? *v : absent;
      };
      auto p = member("port", 0);
      auto d = member("domain", "");
      auto t = member("adminToken", "");
      // A member of the wrong type leaves every member zero.
      if (p.is_number_integer() && d.is_string() && t.is_string()) {
        port = p.get<int64_t>();
        domain = d.get<std::string>();
        token = t.get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // A request that does not decode leaves the members zero.
  }
  if (port < 1 || port > 65535) return errorReply("invalid port");
  auto site = checkDomain(base::TrimSpace(domain));
  if (!site) return errorReply("invalid domain");
  if (!checkToken(token)) return errorReply("invalid admin token");

  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return std::string(kUnavailable);
    if (tearing_) return errorReply("vault teardown in progress");
    if (state_ == "deploying") return encode(OJson{{"started", true}});
    if (!deploying_) break;
    // A deploy that has set its outcome may still be writing its last step.
    deploy_ended_.wait(lock);
  }
  state_ = "deploying";
  steps_.clear();
  err_.clear();
  port_ = static_cast<int>(port);
  deploying_ = true;
  auto [dctx, cancel] = base::WithCancel(ctx_);
  cancel_deploy_ = cancel;
  // The previous deploy's task has finished its body (it set deploying_
  // false under mu_ as its last act): the join only waits for its exit.
  if (deploy_thread_.joinable()) deploy_thread_.join();
  deploy_thread_ = std::jthread([this, dctx, p = port_, d = *site, token] {
    deploy(dctx, p, d, token);
    std::lock_guard l(mu_);
    deploying_ = false;
    deploy_ended_.notify_all();
  });
  return encode(OJson{{"started", true}});
}

void Manager::Step(std::string line) {
  line = capHead(line, kMaxStepBytes);
  {
    std::lock_guard lock(mu_);
    steps_.push_back(line);
    while (steps_.size() > kMaxSteps) steps_.pop_front();
  }
  log_.Info("vault deploy", {{"step", line}});
}

void Manager::fail(std::string_view label, const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    state_ = "failed";
    err_ = capEnds(std::string(label) + ": " + err.message(), kMaxErrorBytes);
  }
  log_.Warn("vault deploy failed", {{"msg", label}, base::ErrAttr(err)});
}

void Manager::deploy(const base::Context& ctx, int port, std::string domain, std::string token) {
  if (base::LookPath("docker").empty()) {
    Step("installing Docker…");
    if (auto st = hostdeploy::InstallDocker(ctx, [this](std::string l) { Step(std::move(l)); }); !st) {
      return fail("install docker", st.error());
    }
    // Only a runtime this installed may be removed again by a full teardown.
    if (base::MakeDirs(opts_.host_dir, 0700)) {
      (void)base::WriteFileAtomic(base::JoinPath(opts_.host_dir, ".vault-installed-docker"), kMarkerText, 0600);
    }
  }
  Step("Docker ready");
  std::string p = std::to_string(port);
  Step("opening firewall for port " + p + "…");
  Step("$ iptables -I INPUT -p tcp --dport " + p + " -j ACCEPT");
  hostdeploy::OpenFirewallPort(ctx, port, log_);

  Step("writing Vault bundle (Caddy + Vaultwarden)…");
  if (ctx.Done()) return fail("write bundle", ctx.Err());
  if (auto st = WriteVaultBundle(BundleDir(), port, domain, token); !st) return fail("write bundle", st.error());

  Step("pulling images for Vaultwarden + Caddy…");
  Step("$ docker compose up -d");
  std::string compose = base::JoinPath(BundleDir(), "docker-compose.yml");
  if (auto st = hostdeploy::RunCmd(ctx, 360s, {"docker", "compose", "-f", compose, "up", "-d"}); !st) {
    return fail("compose up", st.error());
  }
  // A web server that was already running reads the new configuration.
  (void)hostdeploy::RunCmd(ctx, 30s, {"docker", "compose", "-f", compose, "restart", "caddy"});

  Step("waiting for Vault to be healthy…");
  if (auto st = WaitVaultAlive(ctx, port, opts_.health_limit, opts_.health_pause); !st) {
    return fail("health check", st.error());
  }
  std::string url = "https://" + (domain.empty() ? std::string("localhost") : domain) + ":" + p;
  // The step goes first: a probe that reads the state as healthy finds the
  // step that says so.
  Step("Vault healthy ✓");
  {
    std::lock_guard lock(mu_);
    state_ = "healthy";
    url_ = url;
  }
  log_.Info("vault deployed", {{"url", url}});
}

std::string Manager::Recover(std::string_view peer_key) {
  auto compose = base::ReadFile(base::JoinPath(BundleDir(), "docker-compose.yml"));
  if (!compose) return errorReply("this machine hosts no vault (no deploy bundle)");
  static const std::regex kToken(R"re(ADMIN_TOKEN:\s*"([^"]+)")re");
  std::smatch m;
  if (!std::regex_search(*compose, m, kToken)) return errorReply("deploy bundle has no admin token");
  std::string token = unescapeDollars(m[1].str());

  std::string url;
  if (auto port = hostPort(*compose)) {
    std::string host = "localhost";
    static const std::regex kSite(R"re(^([^\s{}]+(?:,\s*[^\s{}]+)*)\s*\{)re");
    if (auto caddy = base::ReadFile(base::JoinPath(BundleDir(), "Caddyfile"))) {
      for (const auto& line : base::Split(*caddy, "\n")) {
        std::smatch sm;
        if (!std::regex_search(line, sm, kSite)) continue;
        for (const auto& piece : base::Split(sm[1].str(), ",")) {
          std::string e(base::TrimSpace(piece));
          if (!e.empty() && e != "localhost" && e != "127.0.0.1" && e != "{") host = e;
        }
      }
    }
    url = "https://" + host + ":" + *port;
  }

  // Whoever holds the admin token runs the vault: who asked for it is on
  // record before it leaves, and without a record it does not leave.
  std::string who = "console:" + transport::peers::ShortFingerprint(peer_key);
  if (!opts_.audit) return errorReply("vault recover: no audit log");
  audit::Entry e;
  e.kind = "vault.recover";
  e.scope = "vault";
  e.target = url.empty() ? "vault" : url;
  e.reason = "admin token handed to " + who;
  e.auth_kind = "admin";
  e.actor = who;
  if (auto st = opts_.audit->Append(std::move(e)); !st) {
    log_.Warn("audit append (vault recover) failed", {base::ErrAttr(st.error())});
    return errorReply("vault recover: audit failed");
  }
  log_.Info("vault admin token recovered", {{"peer", who}});
  return encode(OJson{{"adminToken", token}, {"url", url}});
}

std::optional<std::string> Manager::StartTeardown(std::string_view request, std::function<void(std::string)> done) {
  bool full = false;
  try {
    auto j = nlohmann::json::parse(request);
    const nlohmann::json* f = base::FindMemberFold(j, "full");
    if (f && f->is_boolean()) full = f->get<bool>();
  } catch (const std::exception&) {
    // Undecodable: not full.
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::string(kUnavailable);
    if (tearing_) return errorReply("vault teardown already running");
    tearing_ = true;
  }
  // The previous teardown has finished, but for handing over its reply.
  std::lock_guard threads(teardown_thread_mu_);
  if (teardown_thread_.joinable()) teardown_thread_.join();
  teardown_thread_ = std::jthread([this, full, done = std::move(done)] {
    std::string reply = teardown(full);
    {
      std::lock_guard l(mu_);
      tearing_ = false;
    }
    if (done) done(std::move(reply));
  });
  return std::nullopt;
}

std::string Manager::teardown(bool full) {
  {
    // A deploy still running would go on writing, starting and reporting
    // "healthy" for what is being removed: it ends first.
    std::unique_lock lock(mu_);
    cancel_deploy_();
    deploy_ended_.wait(lock, [&] { return !deploying_; });
  }
  std::vector<std::string> failures;
  auto failed = [&](std::string step, const std::string& cause) {
    failures.push_back(step + ": " + cause);
  };
  const std::string dir = BundleDir();
  const std::string compose = base::JoinPath(dir, "docker-compose.yml");
  if (auto text = base::ReadFile(compose)) {
    if (auto st = hostdeploy::RunCmd(ctx_, 240s,
                                     {"docker", "compose", "-f", compose, "down", "-v", "--rmi", "all",
                                      "--remove-orphans"});
        !st) {
      log_.Warn("vault teardown: compose down --rmi", {base::ErrAttr(st.error())});
      if (auto st2 = hostdeploy::RunCmd(ctx_, 180s, {"docker", "compose", "-f", compose, "down", "-v",
                                                      "--remove-orphans"});
          !st2) {
        failed("compose down", st2.error().message());
      }
    }
    if (auto port = hostPort(*text)) {
      int n = 0;
      auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
      if (ec == std::errc() && end == port->data() + port->size() && n >= 1 && n <= 65535) {
        hostdeploy::CloseFirewallPort(ctx_, n, log_);
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    log_.Warn("vault teardown: remove bundle", {{"err", ec.message()}});
    failed("remove bundle", ec.message());
  }

  bool docker_removed = false;
  const std::string marker = base::JoinPath(opts_.host_dir, ".vault-installed-docker");
  if (full && base::FileExists(marker)) {
    // The runtime goes with its state directories, so every container of
    // the host: it stays while any other than the vault's is there.
    std::string others;
    if (!base::LookPath("docker").empty()) {
      auto ps = base::RunProcess(ctx_, base::RunOptions{.argv = {"docker", "ps", "-a", "-q"},
                                                         .timeout = 60s,
                                                         .merge_output = true,
                                                         .max_output = hostdeploy::kMaxCmdOutput});
      if (!ps) {
        others = "cannot list containers: " + ps.error().message();
      } else if (!ps->ok()) {
        others = "cannot list containers: exit status " + std::to_string(ps->exit_code) + ": " +
                 std::string(base::TrimSpace(ps->out));
      } else {
        size_t n = 0;
        for (const auto& l : base::Split(ps->out, "\n")) n += !base::TrimSpace(l).empty();
        if (n > 0) others = std::to_string(n) + " other containers on this host";
      }
    }
    if (!others.empty()) {
      log_.Warn("vault teardown: keeping Docker", {{"reason", others}});
      failed("remove docker", others + "; runtime kept");
    } else {
      hostdeploy::UninstallDocker(ctx_, log_);
      docker_removed = true;
      if (::unlink(marker.c_str()) != 0 && errno != ENOENT) failed("remove marker", std::strerror(errno));
    }
  }
  {
    std::lock_guard lock(mu_);
    state_.clear();
    steps_.clear();
    url_.clear();
    err_.clear();
  }
  log_.Info("vault torn down", {{"full", full}, {"dockerRemoved", docker_removed}});
  if (failures.empty()) return encode(OJson{{"ok", true}});
  return errorReply(capEnds("vault teardown incomplete: " + base::Join(failures, "; "), kMaxErrorBytes));
}

void RegisterOps(transport::listener::OpTable& t, std::shared_ptr<Manager> m) {
  using transport::listener::Request;
  // Requests only: one sent as a push is not handled at all.
  t.Set(Op::kVaultProbe, [m](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(m ? m->Probe() : std::string(kUnavailable));
  });
  t.Set(Op::kVaultEnable, [m](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(m ? m->Enable(r.frame.payload) : std::string(kUnavailable));
  });
  t.Set(Op::kVaultRecover, [m](const Request& r) {
    if (r.frame.stream_id == 0) return;
    r.Reply(m ? m->Recover(r.peer.key) : std::string(kUnavailable));
  });
  t.Set(Op::kVaultTeardown, [m](const Request& r) {
    if (r.frame.stream_id == 0) return;
    if (!m) return r.Reply(kUnavailable);
    // The teardown runs commands for minutes: off the connection's read loop.
    if (auto now = m->StartTeardown(r.frame.payload, [r](std::string reply) { r.Reply(reply); })) r.Reply(*now);
  });
}

}  // namespace quorvance::vaulthost
