/*
 * Turns a peer's enable request into two containers on this host and answers questions about them
 * in JSON. The request is checked and the state set to deploying in the calling thread; the slow
 * work then runs on one background thread, which moves the state to healthy or failed. Both sides
 * share the state, steps, address and error under one mutex, while the thread handle has its own,
 * so waiting for the thread never blocks its progress lines. Recovery uses none of that memory: it
 * searches the written files, so the text builders and the patterns that read them must change
 * together.
 */
#include "otelhost/otelhost.h"


#include "base/jsonlib.h"
#include <regex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "hostdeploy/hostdeploy.h"

namespace quorvance::otelhost {

using namespace std::chrono_literals;
using json = nlohmann::json;
using hostdeploy::RunCmd;

namespace {

constexpr std::string_view kUnavailable = R"({"error":"otel manager unavailable"})";
constexpr std::string_view kMarshalFailed = R"({"error":"reply marshal failed"})";

// nlohmann's object keeps its members in byte order of their names.
std::string reply(const json& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    // dump throws on text that is not valid UTF-8, which a command's error output can bring in;
    // the peer then still gets well-formed JSON.
    return std::string(kMarshalFailed);
  }
}

std::string errorReply(std::string_view msg) { return reply(json{{"error", msg}}); }

// A host name of letters, digits, "-" and "." only: the domain is written
// into the proxy's configuration, where anything else could add directives.
bool validDomain(std::string_view d) {
  // The empty name passes and later means localhost only. A name of 253 characters is accepted,
  // one of 254 refused.
  if (d.size() > 253) return false;
  // The unsigned type matters: isalnum is undefined for the negative values a plain char can hold.
  for (unsigned char c : d) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// URL-safe characters only: the token is written inside a quoted YAML value.
bool validToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 256) return false;
  for (unsigned char c : t) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
  }
  return true;
}

// The relative mounts resolve against the directory of the compose file, so the other two files
// must lie beside it. Port 4318 is only exposed to the containers' own network; the host publishes
// the proxy's 443 alone. For port 8443 the entry reads "8443:443", quotes included, which is the
// form Recover searches for.
std::string composeFile(int port) {
  return "services:\n"
         "  otelcol:\n"
         "    image: otel/opentelemetry-collector-contrib:0.115.1\n"
         "    restart: unless-stopped\n"
         "    command: [\"--config\", \"/etc/otelcol-contrib/config.yaml\"]\n"
         "    volumes:\n"
         "      - ./otelcol.yaml:/etc/otelcol-contrib/config.yaml:ro\n"
         "    expose:\n"
         "      - \"4318\"\n"
         "  caddy:\n"
         "    image: caddy:2.8-alpine\n"
         "    restart: unless-stopped\n"
         "    depends_on:\n"
         "      - otelcol\n"
         "    ports:\n"
         "      - \"" + std::to_string(port) + ":443\"\n"
         "    volumes:\n"
         "      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
         "      - ./caddy-data:/data\n"
         "      - ./caddy-config:/config\n";
}

// The token goes in unescaped, which holds only because validToken admits no quote, backslash or
// line break. The receiver listens on all of its container's interfaces, since the proxy reaches
// it from another container. Received logs go to the debug exporter, that is, to the collector's
// own output.
std::string collectorConfig(const std::string& token) {
  return "extensions:\n"
         "  bearertokenauth:\n"
         "    token: \"" + token + "\"\n"
         "receivers:\n"
         "  otlp:\n"
         "    protocols:\n"
         "      http:\n"
         "        endpoint: 0.0.0.0:4318\n"
         "        auth:\n"
         "          authenticator: bearertokenauth\n"
         "exporters:\n"
         "  debug:\n"
         "    verbosity: normal\n"
         "service:\n"
         "  extensions: [bearertokenauth]\n"
         "  pipelines:\n"
         "    logs:\n"
         "      receivers: [otlp]\n"
         "      exporters: [debug]\n";
}

std::string caddyfile(const std::string& domain) {
  std::string sites = "localhost, 127.0.0.1";
  if (!domain.empty() && domain != "localhost" && domain != "127.0.0.1") sites += ", " + domain;
  return "{\n\tdefault_sni localhost\n}\n\n" + sites + " {\n\ttls internal\n\treverse_proxy otelcol:4318\n}\n";
}

}  // namespace

Manager::Manager(base::Context ctx, const base::Logger& logger, Options opts)
    : ctx_(std::move(ctx)), log_(logger.Component("otel-host")), opts_(std::move(opts)) {}

// deploy never takes thread_mu_, so holding it during the join cannot stall the thread. The join
// comes before the members that the thread uses are destroyed.
Manager::~Manager() {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

std::string Manager::Probe() {
  std::lock_guard lock(mu_);
  // Without steps the field is null, not an empty array.
  json steps = nullptr;
  if (!steps_.empty()) steps = json(std::vector<std::string>(steps_.begin(), steps_.end()));
  return reply(json{{"dockerInstalled", !base::LookPath("docker").empty()},
                    {"state", state_},
                    {"steps", steps},
                    {"url", url_},
                    {"error", err_},
                    {"memMB", hostdeploy::TotalMemMB()}});
}

std::string Manager::Enable(std::string_view request) {
  int64_t port = 0;
  std::string domain, token;
  try {
    auto j = json::parse(request);
    if (j.is_object()) {
      auto member = [&j](const char* k, json absent) {
        const json* v = base::FindMemberFold(j, k);
        return v ? *v : absent;
      };
      auto p = member("port", 0);
      auto d = member("domain", "");
      auto t = member("authToken", "");
      // One value of the wrong type leaves all three unset, so "port":"8443" is answered with
      // "invalid port" even beside a good token.
      if (p.is_number_integer() && d.is_string() && t.is_string()) {
        port = p.get<int64_t>();
        domain = d.get<std::string>();
        token = t.get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // A request that does not decode leaves the values zero.
  }
  // The range is tested on the 64-bit value, before the casts to int: 4294975739 would otherwise
  // narrow to 8443.
  if (port < 1 || port > 65535) return errorReply("invalid port");
  if (token.empty()) return errorReply("auth token required");
  if (!validToken(token)) return errorReply("invalid auth token");
  // Trimming comes before the check, so a domain of one space counts as empty instead of being
  // refused.
  domain = std::string(base::TrimSpace(domain));
  if (!validDomain(domain)) return errorReply("invalid domain");
  {
    std::lock_guard lock(mu_);
    // The test and the change to deploying share one lock, so of two simultaneous requests only
    // one starts a deploy. The other gets the same reply, and its port, domain and token are
    // dropped.
    if (state_ == "deploying") return reply(json{{"started", true}});
    state_ = "deploying";
    steps_.clear();
    err_.clear();
    port_ = static_cast<int>(port);
  }
  // mu_ is already released here: the thread being joined may still need it to add a step, and
  // holding it would deadlock.
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) thread_.join();  // the previous deploy has finished
  // The strings are captured by copy because the thread outlives this call; the captured this
  // stays valid because the destructor joins.
  thread_ = std::jthread([this, p = static_cast<int>(port), domain, token] { deploy(p, domain, token); });
  return reply(json{{"started", true}});
}

// Takes mu_, which is not recursive, so callers must not hold it.
void Manager::Step(std::string line) {
  {
    std::lock_guard lock(mu_);
    steps_.push_back(line);
    while (steps_.size() > kMaxSteps) steps_.pop_front();
  }
  log_.Info("otel deploy", {{"step", line}});
}

// State and message change under one lock, so a probe never sees "failed" with the message still
// missing. A failed state does not block the next Enable.
void Manager::fail(std::string_view what, const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    state_ = "failed";
    err_ = std::string(what) + ": " + err.message();
  }
  log_.Warn("otel deploy failed", {{"msg", what}, base::ErrAttr(err)});
}

// Runs on the background thread, and its steps build on each other: Docker must exist before
// compose, and the three files before the containers that mount them. The first failure that is
// checked ends the run through fail.
void Manager::deploy(int port, std::string domain, std::string token) {
  if (base::LookPath("docker").empty()) {
    Step("installing Docker…");
    if (auto st = hostdeploy::InstallDocker(ctx_, [this](std::string l) { Step(std::move(l)); }); !st) {
      return fail("install docker", st.error());
    }
  }
  Step("Docker ready");
  Step("opening firewall for port " + std::to_string(port) + "…");
  hostdeploy::OpenFirewallPort(ctx_, port, log_);

  Step("writing collector bundle (Caddy + otel-collector)…");
  const std::string& dir = opts_.deploy_dir;
  std::string compose = base::JoinPath(dir, "docker-compose.yml");
  base::Status st = base::MakeDirs(dir, 0700, true);
  if (st) st = base::WriteFileAtomic(compose, composeFile(port), 0600);
  // Bind mounts keep the host's file modes, and the collector's container runs as an unprivileged
  // user, so 0600 here would keep it from reading its configuration.
  if (st) st = base::WriteFileAtomic(base::JoinPath(dir, "otelcol.yaml"), collectorConfig(token), 0644);
  if (st) st = base::WriteFileAtomic(base::JoinPath(dir, "Caddyfile"), caddyfile(domain), 0600);
  // Each write runs only if the one before it succeeded, so st holds the first error.
  if (!st) return fail("write bundle", st.error());

  Step("pulling images for otel-collector + Caddy…");
  Step("$ docker compose up -d");
  // The limit covers the image pull too, as up fetches missing images. It also leaves a running
  // container alone when its definition is unchanged, and new Caddyfile contents do not count as a
  // change; the restart that follows makes the proxy read them.
  if (auto up = RunCmd(ctx_, 360s, {"docker", "compose", "-f", compose, "up", "-d"}); !up) {
    return fail("compose up", up.error());
  }
  (void)RunCmd(ctx_, 30s, {"docker", "compose", "-f", compose, "restart", "caddy"});

  Step("waiting for the collector to answer…");
  auto end = std::chrono::steady_clock::now() + opts_.health_limit;
  bool ok = false;
  // The clock is tested before the first request, so a limit of zero fails without asking at all.
  while (std::chrono::steady_clock::now() < end) {
    if (ctx_.Done()) return fail("health check", ctx_.Err());
    // Any HTTP reply means the collector answers.
    if (hostdeploy::LocalHTTPSStatus(ctx_, port, "/v1/logs") > 0) {
      ok = true;
      break;
    }
    if (ctx_.WaitFor(opts_.health_pause)) return fail("health check", ctx_.Err());
  }
  if (!ok) return fail("health check", base::Error("collector not answering on :" + std::to_string(port)));

  std::string url = "https://" + (domain.empty() ? std::string("localhost") : domain) + ":" + std::to_string(port);
  {
    std::lock_guard lock(mu_);
    state_ = "healthy";
    url_ = url;
  }
  Step("Collector healthy ✓");
  log_.Info("otel collector deployed", {{"url", url}});
}

// Works from the files alone, so it also answers after a restart of this process or a failed
// deploy. A missing token is an error; a missing port only leaves the address empty.
std::string Manager::Recover() const {
  auto conf = base::ReadFile(base::JoinPath(opts_.deploy_dir, "otelcol.yaml"));
  if (!conf) return errorReply("this machine hosts no collector (no deploy bundle)");
  std::smatch m;
  static const std::regex kToken(R"re(token:\s*"([^"]+)")re");
  if (!std::regex_search(*conf, m, kToken)) return errorReply("deploy bundle has no auth token");
  std::string token = m[1];

  std::string url;
  auto compose = base::ReadFile(base::JoinPath(opts_.deploy_dir, "docker-compose.yml"));
  static const std::regex kPort(R"re("(\d+):443")re");
  std::smatch pm;
  if (compose && std::regex_search(*compose, pm, kPort)) {
    std::string host = "localhost";
    // Matches an unindented line of names that ends in an opening brace. The global block's bare
    // brace has no name before it, and the indented directives start with a tab, so neither
    // matches.
    static const std::regex kSite(R"re(^([^\s{}]+(?:,\s*[^\s{}]+)*)\s*\{)re");
    if (auto caddy = base::ReadFile(base::JoinPath(opts_.deploy_dir, "Caddyfile"))) {
      for (const auto& line : base::Split(*caddy, "\n")) {
        std::smatch sm;
        if (!std::regex_search(line, sm, kSite)) continue;
        for (const auto& piece : base::Split(sm[1].str(), ",")) {
          std::string p(base::TrimSpace(piece));
          // Skips the two names that are always present; what remains is the requested domain, or
          // localhost if there was none.
          if (!p.empty() && p != "localhost" && p != "127.0.0.1") host = p;
        }
      }
    }
    url = "https://" + host + ":" + pm[1].str();
  }
  return reply(json{{"authToken", token}, {"url", url}});
}

std::string HandleProbe(Manager* m) { return m ? m->Probe() : std::string(kUnavailable); }
std::string HandleEnable(Manager* m, std::string_view request) {
  return m ? m->Enable(request) : std::string(kUnavailable);
}
std::string HandleRecover(const Manager* m) { return m ? m->Recover() : std::string(kUnavailable); }

void RegisterOps(transport::listener::OpTable& t, std::shared_ptr<Manager> m) {
  using transport::listener::Request;
  using transport::mux::Op;
  // The handlers hold the shared pointer by value, which keeps the manager alive as long as the
  // table keeps them.
  t.Set(Op::kOtelProbe, [m](const Request& r) {
    if (r.frame.stream_id != 0) r.Reply(HandleProbe(m.get()));
  });
  t.Set(Op::kOtelEnable, [m](const Request& r) {
    // The stream test comes before the call, so a push does not even start a deploy.
    if (r.frame.stream_id != 0) r.Reply(HandleEnable(m.get(), r.frame.payload));
  });
  t.Set(Op::kOtelRecover, [m](const Request& r) {
    if (r.frame.stream_id != 0) r.Reply(HandleRecover(m.get()));
  });
}

}  // namespace quorvance::otelhost
