// `quorvance status`: the host's posture block, whether the daemon's broker
// answers and which enforcer it runs, and the pairing state of the peer
// channel from local files.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "auth/browser/store.h"
#include "base/encoding.h"
#include "base/flags.h"
#include "base/fs.h"
#include "base/jsonlib.h"
#include "base/strings.h"
#include "clicfg/addresses.h"
#include "clicfg/clicfg.h"
#include "cmd/quorvance/cmd_host.h"
#include "cmd/quorvance/commands.h"
#include "config/sealed.h"
#include "daemon/unseal.h"
#include "net/http_client.h"
#include "net/listen.h"
#include "paths/paths.h"
#include "posture/posture.h"
#include "proc/sockets.h"
#include "seal/sealcred.h"
#include "supervisor/broker_end.h"

namespace quorvance::cmd {
namespace {

// A daemon on this host answers within milliseconds, a loaded one within
// a good part of a second; a status that gave up sooner would report a
// running daemon's state as missing.
constexpr std::chrono::milliseconds kLocalAsk{2000};
// The waiting daemon's record, asked of a listener known to be its own: an
// answer is certain to come, so the bound is only against a daemon that
// stopped answering at all.
constexpr std::chrono::milliseconds kWaitAsk{15000};

bool canStat(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Counts the pinned keys of one role in a peer-store file. The file is read
// here as the peer store reads it (a missing file is an empty store; a bad
// version, key or YAML makes the store unopenable), but without creating its
// directory: `status` only looks.
std::pair<int, std::string> pinnedCount(const std::string& path, std::string_view role) {
  const std::pair<int, std::string> unknown{0, "peer(s)"};
  int count = 0;
  if (base::FileExists(path)) {
    auto data = base::ReadFile(path);
    if (!data) return unknown;
    try {
      YAML::Node doc = YAML::Load(*data);
      if (doc.IsDefined() && !doc.IsNull()) {
        if (!doc.IsMap()) return unknown;
        int version = doc["version"] ? doc["version"].as<int>() : 0;
        if (version != 0 && version != 1) return unknown;
        if (YAML::Node peers = doc["peers"]; peers && !peers.IsNull()) {
          if (!peers.IsSequence()) return unknown;
          for (const auto& p : peers) {
            if (!p.IsMap()) return unknown;
            auto key = base::Base64Decode(p["pubkey"] ? p["pubkey"].as<std::string>() : "");
            if (!key || key->size() != 32) return unknown;
            if (p["kind"] && p["kind"].as<std::string>() == role) ++count;
          }
        }
      }
    } catch (const YAML::Exception&) {
      return unknown;
    }
  }
  return {count, count == 1 ? std::string(role) : std::string(role) + "s"};
}

// A passkey is registered when `register` stored one, or when a hardware key
// seals the configuration: either can answer the daemon's prompts. Whether
// the configuration is sealed says neither. A store that cannot be read is
// said so rather than taken for an empty one.
// A user's name, "uid N" when it has none.
std::string userName(uid_t uid) {
  std::vector<char> buf(4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return fmt::format("uid {}", uid);
}

bool passkeyRegistered(const StatusFiles& f) {
  if (canStat(f.seal_credential)) return true;
  if (f.credentials.empty()) return false;
  auto store = auth::browser::Store::Open(f.credentials);
  if (!store) {
    std::cerr << "quorvance status: " << store.error().message() << "\n";
    return false;
  }
  return (*store)->Count() > 0;
}

void printNoiseStatus(std::ostream& w, const StatusFiles& f) {
  w << "\n";
  if (f.daemon_uid && *f.daemon_uid != ::geteuid()) {
    // The files under this user's name are not the daemon's.
    w << fmt::format("  noise (daemon):  not visible to this user: the daemon runs as {} and keeps its pairing in "
                     "its own state folder (run `quorvance status` as {})\n",
                     userName(*f.daemon_uid), userName(*f.daemon_uid));
  } else if (!canStat(f.daemon_identity)) {
    w << "  noise (daemon):  not configured (run `quorvance pair`)\n";
  } else {
    auto [n, noun] = pinnedCount(f.daemon_peers, "bridge");
    w << "  noise (daemon):  paired with " << n << " " << noun << "\n";
  }
  if (f.bridge_identity && canStat(*f.bridge_identity) && f.bridge_peers) {
    auto [n, noun] = pinnedCount(*f.bridge_peers, "daemon");
    w << "  noise (bridge):  paired with " << n << " " << noun << "\n";
  } else {
    w << "  noise (bridge):  not configured (run `quorvance bridge pair`)\n";
  }
}

}  // namespace

base::Result<std::string> BridgeStateFile(std::string_view name) {
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return base::Fail("$HOME is empty and os.UserHomeDir failed: $HOME is not defined");
  }
  return base::JoinPath(base::JoinPath(home, ".config/quorvance/bridge"), name);
}

namespace {

// The broker address and whose listener it must be; the owner is set for
// the checks of this process.
clicfg::BrokerTarget brokerTarget() {
  clicfg::ServeConfig sc;
  std::string addr;
  if (clicfg::LoadServe(&sc).status) addr = sc.BrokerAddr;
  if (addr.empty()) addr = "127.0.0.1:7421";
  // The address the running daemon bound, when it recorded one.
  clicfg::BrokerTarget t = clicfg::ClientBroker("", false, addr);
  t.addr = clicfg::DialAddr(t.addr);
  supervisor::ExpectBrokerOwner(t.owner);
  return t;
}

std::string brokerAddr() { return brokerTarget().addr; }

}  // namespace

bool BrokerAnswersHealth() {
  // Another user's listener on the port answers for no daemon.
  auto r = net::Do(net::HttpRequest{.url = "http://" + brokerAddr() + "/v0/health",
                                    .timeout = kLocalAsk,
                                    .before_send = supervisor::CheckBrokerEnd});
  return r && r->status == 200;
}

std::string BrokerAuditDegraded() {
  auto r = net::Do(net::HttpRequest{.url = "http://" + brokerAddr() + "/v0/health",
                                    .timeout = kLocalAsk,
                                    .before_send = supervisor::CheckBrokerEnd});
  if (!r || r->status != 200 || r->body.empty()) return "";
  try {
    auto j = nlohmann::json::parse(r->body);
    const auto& a = j.at("audit");
    if (!a.value("degraded", false)) return "";
    std::string out = fmt::format("{} entries not recorded since {}: {}", a.value("unrecorded", uint64_t{0}),
                                  a.value("since", std::string()), a.value("error", std::string()));
    // Which disk to free.
    if (std::string path = a.value("path", std::string()); !path.empty()) {
      std::string fs = a.value("filesystem", std::string());
      out += fs.empty() ? fmt::format(" (log {})", path) : fmt::format(" (log {}, on the file system at {})", path, fs);
    }
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

namespace {

// The enforcer the daemon's broker reports in its policy view; empty when
// it does not answer.
std::string brokerEnforcer() {
  auto r = net::Do(net::HttpRequest{.url = "http://" + brokerAddr() + "/v0/policy",
                                    .timeout = kLocalAsk,
                                    .before_send = supervisor::CheckBrokerEnd});
  if (!r || r->status != 200) return "";
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) return "";
  std::string kind = j.value("enforcer", std::string());
  return kind == "linux" || kind == "noop" ? kind : "";
}

// The owner of the broker address's listener, and whether it is the one the
// target asks for (as the broker checks of `run` and `policy list` decide).
struct BrokerListener {
  std::string addr;
  std::optional<uid_t> uid;
  bool expected = false;
};
BrokerListener brokerListener() {
  const clicfg::BrokerTarget t = brokerTarget();
  BrokerListener out{.addr = t.addr};
  auto hp = net::SplitHostPort(t.addr);
  if (!hp) return out;
  out.uid = proc::ListenerUID(hp->first, std::atoi(hp->second.c_str()), 300);
  out.expected = out.uid && (t.owner ? *out.uid == *t.owner : (*out.uid == 0 || *out.uid == ::geteuid()));
  return out;
}

}  // namespace

std::string BrokerPortHeldByOther() {
  auto l = brokerListener();
  if (!l.uid || l.expected) return "";
  return fmt::format("its port {} is held by uid {}", l.addr, *l.uid);
}

std::optional<uid_t> DaemonUID() {
  // Another user's listener on the port is not the daemon.
  auto l = brokerListener();
  return l.expected ? l.uid : std::nullopt;
}

std::optional<SeenUnsealWait> FindUnsealWait(base::Time now) {
  std::vector<std::string> records = {StateFile(daemon::kUnsealWaitFile)};
  // A state folder the user names is the one meant; else the system
  // daemon's too, which another user may not be able to read.
  if (const char* env = std::getenv("QUORVANCE_STATE_DIR"); !env || !*env) {
    std::string sys = base::JoinPath(std::string(clicfg::kSystemStateDir), std::string(daemon::kUnsealWaitFile));
    if (sys != records.front()) records.push_back(sys);
  }
  for (const auto& r : records) {
    if (auto w = daemon::ReadUnsealWait(r, now)) return SeenUnsealWait{.url = w->url, .until = w->until, .record = r};
  }
  // No record this user can read (its folder is root's, or the daemon keeps
  // its state elsewhere): the daemon serves it on the launch file's approval
  // address, when root or this user listens there. The listener is known
  // from the kernel's table and the record from the daemon's own answer, so
  // a loaded host is slower to say so, never taken for one without a daemon.
  clicfg::ServeConfig sc;
  if (!clicfg::LoadServe(&sc).status) sc = clicfg::ServeConfig{};
  sc.Defaults();
  auto hp = net::SplitHostPort(sc.AuthAddr);
  if (!hp) return std::nullopt;
  std::string host = hp->first;
  if (host.empty() || host == "localhost" || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  auto uid = proc::ListenerUID(host, std::atoi(hp->second.c_str()), static_cast<int>(kLocalAsk.count()));
  if (!uid || (*uid != 0 && *uid != ::geteuid())) return std::nullopt;
  auto reply = net::Do(net::HttpRequest{
      .url = "http://" + net::JoinHostPort(host, hp->second) + std::string(daemon::kUnsealWaitRoute),
      .timeout = kWaitAsk,
      .max_response_bytes = 4096});
  if (!reply || reply->status != 200) return std::nullopt;  // not waiting, or not the daemon's page (`register`'s)
  auto w = daemon::ParseUnsealWait(reply->body, now);
  if (!w) return std::nullopt;
  return SeenUnsealWait{.url = w->url, .until = w->until, .uid = uid};
}

std::string UnsealWaitText(const SeenUnsealWait& w) {
  return fmt::format("waits for the passkey unseal at {}{}", base::MaskControls(w.url),
                     w.until ? " (until " + base::FormatRFC3339(*w.until) + ")" : "");
}

std::string UnsealWaitText(base::Time now) {
  auto w = FindUnsealWait(now);
  return w ? UnsealWaitText(*w) : "";
}

std::optional<std::string> WaitAdminURL(const SeenUnsealWait& w) {
  constexpr std::string_view kScheme = "http://", kPath = "/admin";
  if (!w.url.starts_with(kScheme) || !w.url.ends_with(kPath) || w.url.size() > 300) return std::nullopt;
  const std::string hostport = w.url.substr(kScheme.size(), w.url.size() - kScheme.size() - kPath.size());
  auto hp = net::SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  std::string ip = base::ToLower(hp->first);
  // A daemon bound to every address is reached, and admits, on loopback.
  const bool wildcard = ip.empty() || ip == "0.0.0.0" || ip == "::";
  if (ip == "localhost" || ip == "0.0.0.0" || ip.empty()) ip = "127.0.0.1";
  if (ip == "::") ip = "::1";
  if (ip != "127.0.0.1" && ip != "::1") return std::nullopt;
  const int port = std::atoi(hp->second.c_str());
  if (port <= 0 || port > 65535 || hp->second != std::to_string(port)) return std::nullopt;
  auto uid = proc::ListenerUID(ip, port, static_cast<int>(kLocalAsk.count()));
  if (!uid || (*uid != 0 && *uid != ::geteuid())) return std::nullopt;
  return wildcard ? "http://localhost:" + hp->second + std::string(kPath) : w.url;
}

bool DaemonHoldsStateLock() {
  int fd = ::open(StateFile("serve.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int StatusBody(const posture::Host& h, const Args& args, const StatusFiles& files, std::ostream& out,
               bool terminal, base::Time now, const std::function<bool()>& daemon_running,
               const std::function<std::string()>& broker_down,
               const std::function<std::string()>& audit_degraded) {
  base::FlagSet fs("quorvance status");
  bool no_color = false;
  fs.Bool(&no_color, "no-color", false, "disable ANSI colors regardless of tty");
  fs.ParseOrExit(args);

  const bool passkey = passkeyRegistered(files);
  posture::Probe p = posture::Detect(h, passkey, now);
  // Each user has a passkey store of their own: another user's status
  // cannot see the daemon's, and `register` run here would fill one the
  // daemon never reads.
  std::string passkey_row;
  if (files.daemon_uid && *files.daemon_uid != ::geteuid()) {
    const std::string me = userName(::geteuid());
    passkey_row = fmt::format("{} in {}'s store ({}); the daemon runs as {} and reads {}'s store, which {} cannot see",
                              passkey ? "registered" : "none", me, files.credentials, userName(*files.daemon_uid),
                              userName(*files.daemon_uid), me);
  }
  // A start held by the unseal ceremony has no broker yet; it is no absent
  // daemon either.
  std::optional<daemon::UnsealWait> waiting;
  if (!files.unseal_wait.empty()) waiting = daemon::ReadUnsealWait(files.unseal_wait, now);
  const bool waits = waiting || !files.unseal_wait_addr.empty();
  const bool running = !waits && daemon_running && daemon_running();
  const bool other_user = files.daemon_uid && *files.daemon_uid != ::geteuid();
  // What the kernel offers says nothing of the enforcer a running daemon
  // fell back to; its own record does, or for a user who cannot read it,
  // its broker's word.
  std::optional<posture::RunningEnforcer> enf;
  if (running && !files.running_enforcer.empty()) enf = posture::ReadRunningEnforcer(files.running_enforcer);
  if (running && !enf && other_user && !files.daemon_enforcer.empty()) {
    enf = posture::RunningEnforcer{.kind = files.daemon_enforcer};
  }
  // This process's capabilities are not the daemon's: in a container, an
  // unprivileged caller would describe itself.
  const posture::Capability container = posture::CapContainerPrivileged | posture::CapContainerUnprivileged;
  const bool container_unseen = other_user && ::geteuid() != 0 && (p.capabilities & container) != 0;
  if (container_unseen) {
    p.capabilities &= ~container;
    std::tie(p.level, p.level_reason) = posture::LevelFromCaps(p.capabilities);
  }
  if (enf) p.ApplyRunningEnforcer(*enf);
  p.FormatStatus(out, kVersion, 0, !no_color && terminal, running, enf ? &*enf : nullptr,
                 waits ? "daemon starting, waiting for passkey unseal" : "", passkey_row);
  if (container_unseen) {
    out << fmt::format("  {:<16} yes — whether the daemon may attach its hooks is not visible to this user (run "
                       "`quorvance status` as {})\n",
                       "Container:", userName(*files.daemon_uid));
  }
  auto printable = [](std::string s) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return s;
  };
  if (waiting) {
    out << fmt::format("  → daemon starting: waiting for passkey unseal at {} (until {}, pid {})\n",
                       printable(waiting->url), base::FormatRFC3339(waiting->until), waiting->pid);
  } else if (waits) {
    out << fmt::format("  → daemon starting: waiting for passkey unseal at {} ({}as its approval page says: its "
                       "record of the wait is not readable by this user)\n",
                       printable(files.unseal_wait_addr),
                       files.unseal_wait_until ? "until " + base::FormatRFC3339(*files.unseal_wait_until) + ", " : "");
  }
  if (waits) {
    // That page needs the admin token, which only the daemon's user reads.
    out << "  → the Unseal prompt is in that page's inbox: open the address `sudo quorvance admin` prints "
           "(it carries the admin token)\n";
  }
  // Whether the policy is sealed says where it is changed; another user's
  // files are not the daemon's.
  if (!files.config.empty() && !other_user) {
    if (config::AnySealedFile(files.config)) {
      out << fmt::format("  {:<16} sealed ({}); config.yaml is not read\n", "config:",
                         printable(config::SealedPath(files.config)));
    } else {
      out << fmt::format("  {:<16} plain ({})\n", "config:", printable(files.config));
    }
  }
  if (std::string why = broker_down ? broker_down() : ""; !why.empty()) {
    out << fmt::format("  {:<16} not listening — {}\n", "broker:", why);
  }
  if (std::string why = running && audit_degraded ? audit_degraded() : ""; !why.empty()) {
    for (char& c : why) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    out << fmt::format("  {:<16} DEGRADED — {}; approvals are refused until it can be written\n", "audit log:", why);
  }
  printNoiseStatus(out, files);
  out.flush();
  return 0;
}

int RunStatus(const Args& args) {
  StatusFiles files{
      .credentials = paths::CredentialsPath(),
      .seal_credential = seal::SealCredPath(),
      .daemon_identity = StateFile("transport-identity"),
      .daemon_peers = StateFile("peers.yaml"),
      .bridge_identity = BridgeStateFile("transport-identity"),
      .bridge_peers = BridgeStateFile("peers.yaml"),
      .running_enforcer = StateFile(posture::kRunningEnforcerFile),
      .unseal_wait = StateFile(daemon::kUnsealWaitFile),
      .config = StateFile("config.yaml"),
      .daemon_uid = DaemonUID(),
  };
  if (auto w = FindUnsealWait(base::Now())) {
    if (!w->record.empty()) {
      files.unseal_wait = w->record;
    } else {
      files.unseal_wait_addr = w->url;
      files.unseal_wait_until = w->until;
      if (!files.daemon_uid) files.daemon_uid = w->uid;
    }
  }
  if (files.daemon_uid && *files.daemon_uid != ::geteuid()) files.daemon_enforcer = brokerEnforcer();
  return StatusBody(
      posture::Host::Real(), args, files, std::cout, StdoutIsTerminal(), base::Now(),
      [] { return BrokerAnswersHealth() || DaemonHoldsStateLock(); }, BrokerPortHeldByOther, BrokerAuditDegraded);
}

}  // namespace quorvance::cmd
