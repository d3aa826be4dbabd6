#pragma once
// The bridge's test fixtures: daemons that pin a given bridge key, the
// bridge's home with its identity made beforehand, a running `bridge serve`
// and `curl -N` on its event stream.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "console.h"
#include "runner.h"
#include "transport/identity/identity.h"
#include "transport/noise/noise.h"
#include "transport/peers/peers.h"

namespace quorvance::testing {

inline size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Where a process of a test runs: a command before the binary (nsenter into
// another network namespace) and environment added to the test's own.
struct Placement {
  std::vector<std::string> prefix;
  std::map<std::string, std::string> env;
};

// A `quorvance serve` that pins the given console key as a bridge, and can be
// stopped and started again on the same ports and state. Its peer listener is
// on noise_host; placed elsewhere (another network namespace) its broker is
// out of the test's reach, so its log alone says it is up.
class PinnedDaemon {
 public:
  explicit PinnedDaemon(const std::string& bridge_key,
                        const std::function<void(const std::string& state)>& prepare = {},
                        Placement where = {}, std::string noise_host = "127.0.0.1")
      : place(std::move(where)), host(std::move(noise_host)) {
    port = FreePort();
    noise_port = FreePort();
    (void)base::MakeDirs(dir.Join("state"), 0750);
    if (prepare) prepare(dir.Join("state"));
    auto s = transport::peers::Store::Open(dir.Join("state/peers.yaml"));
    EXPECT_TRUE(s);
    EXPECT_TRUE((*s)->Add(transport::peers::Peer{.kind = "bridge", .label = "test-bridge", .pubkey = bridge_key}));
    (void)base::WriteFileAtomic(dir.Join("serve.yaml"),
                                "enforcer: noop\nnoise_listen: " + Addr() + "\n", 0644);
    Start();
    key = DaemonKey(dir.Join("state"));
  }
  ~PinnedDaemon() { Stop(); }
  void Start() {
    std::vector<std::string> argv = place.prefix;
    argv.insert(argv.end(), {kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"});
    auto env = place.env;
    env["QUORVANCE_STATE_DIR"] = dir.Join("state");
    env["HOME"] = dir.Join("home");
    env["QUORVANCE_SERVE_CONFIG"] = dir.Join("serve.yaml");
    pid = Spawn(argv, env, dir.Join("stderr-" + std::to_string(++starts)));
    EXPECT_TRUE(Eventually([&] { return Log().find("noise listener up") != std::string::npos; })) << Log();
    if (place.prefix.empty()) {
      EXPECT_TRUE(Eventually([&] { return Call(port, Request("GET", "/v0/health")).status == 200; }));
    }
  }
  int Stop() {
    if (pid <= 0) return -1;
    int st = Terminate(pid);
    pid = -1;
    return st;
  }
  std::string Log() const { return base::ReadFile(dir.Join("stderr-" + std::to_string(starts))).value_or(""); }
  std::string Addr() const { return host + ":" + std::to_string(noise_port); }
  std::string Fingerprint() const { return transport::peers::Fingerprint(key); }

  base::TempDir dir;
  Placement place;
  std::string host;
  int port = 0, noise_port = 0, starts = 0;
  pid_t pid = -1;
  std::string key;
};

// The bridge's home: its identity made beforehand so daemons can pin it.
class BridgeHome {
 public:
  explicit BridgeHome(bool make_identity = true) : id(*transport::noise::GenerateIdentity()) {
    if (!make_identity) return;
    EXPECT_TRUE(base::MakeDirs(State(""), 0700));
    EXPECT_TRUE(transport::identity::Save(State("transport-identity"), nullptr, id));
  }
  std::string State(const std::string& name) const { return dir.Join("home/.config/quorvance/bridge/" + name); }
  void PinDaemon(const std::string& label, const std::string& key) {
    auto s = transport::peers::Store::Open(State("peers.yaml"));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "daemon", .label = label, .pubkey = key}));
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir.Join("home")}, {"XDG_CONFIG_HOME", dir.Join("home/.config")}};
  }

  base::TempDir dir;
  transport::noise::Identity id;
};

class Bridge {
 public:
  Bridge(const BridgeHome& home, std::vector<std::string> flags, int admin_port = 0, const Placement& where = {})
      : port(admin_port ? admin_port : FreePort()), log_(home.dir.Join("bridge-" + std::to_string(port))) {
    std::vector<std::string> argv = where.prefix;
    argv.insert(argv.end(), {kBinary, "bridge", "serve", "--admin-listen", "127.0.0.1:" + std::to_string(port),
                             "--discover-timeout", "1s"});
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto env = where.env;
    for (const auto& [k, v] : home.Env()) env[k] = v;
    pid = Spawn(argv, env, log_);
  }
  ~Bridge() { Stop(); }
  int Stop() {
    if (pid <= 0) return status;
    status = Terminate(pid);
    pid = -1;
    return status;
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  bool WaitLog(const std::string& text, size_t times = 1) const {
    return Eventually([&] { return countOf(Log(), text) >= times; });
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  // One request with this bridge's Host and any extra header lines.
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extra = "") const {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: close\r\n" + extra;
    if (method != "GET") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return Call(port, r + "\r\n" + body);
  }

  int port;
  pid_t pid = -1;
  int status = -1;

 private:
  std::string log_;
};

// `curl -N` on the event stream, its bytes written to a file as they come.
class StreamReader {
 public:
  StreamReader(const base::TempDir& dir, const Bridge& b) : out_(dir.Join("stream-" + std::to_string(b.port))) {
    pid_ = Spawn({"curl", "-N", "-s", "-D", out_ + ".head", "-o", out_, "http://" + b.Host() + "/admin/api/events"},
                          {}, out_ + ".err");
  }
  // The stream answered 200 and is open.
  bool Open() const {
    return Eventually([&] { return base::ReadFile(out_ + ".head").value_or("").starts_with("HTTP/1.1 200"); });
  }
  ~StreamReader() { Kill(pid_); }
  std::string Bytes() const { return base::ReadFile(out_).value_or(""); }

 private:
  std::string out_;
  pid_t pid_;
};


}  // namespace quorvance::testing
