#pragma once
// A real `quorvance serve` for the organisation tests: no-op enforcer, the
// peer listener on a port chosen before the start (so a roster can name
// it), an optional transport identity written beforehand, and readers of
// its log, audit log and roster file.

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include "base/jsonlib.h"
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "console.h"
#include "org/codec.h"
#include "runner.h"
#include "transport/identity/identity.h"

namespace quorvance::testing {

class OrgDaemon {
 public:
  struct Options {
    std::optional<transport::noise::Identity> identity;
    std::function<void(const std::string& state)> prepare;
    std::string extra_config;
    std::string noise_addr;  // "": a free loopback port
    int broker_port;         // 0 (as left out): a free loopback port
    std::function<void()> before_exec;  // in the daemon's process, before its exec
  };

  explicit OrgDaemon(Options o = {}) {
    port = o.broker_port ? o.broker_port : FreePort();
    noise_addr = o.noise_addr.empty() ? "127.0.0.1:" + std::to_string(FreePort()) : o.noise_addr;
    state = dir.Join("state");
    (void)base::MakeDirs(state, 0750);
    if (o.identity) {
      EXPECT_TRUE(transport::identity::Save(state + "/transport-identity", nullptr, *o.identity));
    }
    if (o.prepare) o.prepare(state);
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: noop\nnoise_listen: " + Addr() + "\n" + o.extra_config, 0644);
    pid = Spawn({kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
                {{"QUORVANCE_STATE_DIR", state},
                 {"HOME", dir.Join("home")},
                 {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
                dir.Join("stderr"), {.before_exec = o.before_exec});
    EXPECT_TRUE(WaitLog("noise listener up")) << Log();
    key = DaemonKey(state);
  }
  ~OrgDaemon() { Stop(); }
  int Stop() {
    if (pid <= 0) return status;
    status = Terminate(pid);
    pid = -1;
    return status;
  }

  std::string Addr() const { return noise_addr; }
  std::string Log() const { return base::ReadFile(dir.Join("stderr")).value_or(""); }
  size_t CountLog(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, size_t times = 1, std::chrono::seconds within = std::chrono::seconds(60)) const {
    return Eventually([&] { return CountLog(text) >= times; }, within, std::chrono::milliseconds(20));
  }
  std::vector<nlohmann::json> Audit() const {
    std::vector<nlohmann::json> out;
    for (auto line : base::Split(base::ReadFile(state + "/audit.log").value_or(""), "\n")) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return out;
  }
  // Audit entries of kind (and target, when given).
  size_t CountAudit(const std::string& kind, const std::string& target = "") const {
    size_t n = 0;
    for (auto& e : Audit()) {
      if (e.value("kind", "") == kind && (target.empty() || e.value("target", "") == target)) ++n;
    }
    return n;
  }
  std::string RosterBytes() const { return base::ReadFile(state + "/org-roster.cbor").value_or(""); }
  org::Roster StoredRoster() const { return org::DecodeRoster(RosterBytes()).value_or(org::Roster{}); }

  base::TempDir dir;
  std::string state;
  int port = 0;
  std::string noise_addr;
  pid_t pid = -1;
  int status = -1;
  std::string key;
};


// One request on op with payload; the reply parsed as JSON (discarded on a
// transport error).
inline nlohmann::json Ask(Console& c, transport::mux::Op op, std::string_view payload) {
  auto r = c.router().Request(base::testing::Bounded(), op, payload);
  if (!r) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(r->payload, nullptr, false);
}

}  // namespace quorvance::testing
