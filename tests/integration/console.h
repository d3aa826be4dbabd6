#pragma once
// A paired console written with the project's own transport code, as the
// tests drive one: dial the daemon, keep every push, answer with pushes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include "base/jsonlib.h"
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "transport/dial/dial.h"
#include "telemetry/pump.h"
#include "transport/mux/router.h"
#include "transport/mux/stream.h"
#include "transport/pair/pair.h"
#include "transport/peers/peers.h"

namespace quorvance::testing {

class Console {
 public:
  using Op = transport::mux::Op;
  using Frame = transport::mux::Frame;

  Console() : id_(*transport::noise::GenerateIdentity()) {}
  // A console of a given key: several links of one peer.
  explicit Console(transport::noise::Identity id) : id_(std::move(id)) {}
  ~Console() {
    std::shared_ptr<transport::mux::StreamHub> hub;
    {
      std::lock_guard lock(mu_);
      hub = hub_;
    }
    if (hub) hub->Close();
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    exposed_.clear();  // joins
    for (int fd : listeners_) ::close(fd);
  }
  // Dials addr, expecting the daemon's static key, and makes its first
  // request (a health echo), as the daemon counts a link only once the
  // console's first message has arrived. False when either fails.
  bool Dial(const std::string& addr, const std::string& daemon_key) {
    if (!connect(addr, daemon_key)) return false;
    auto r = router_->Request(base::testing::Bounded(), Op::kHealth, "hello");
    return r && r->payload == "hello";
  }
  // Pairs through the daemon's open pairing window: dials and, as its first
  // request, proves the secret of the token `pair` printed.
  bool Pair(const std::string& addr, const std::string& daemon_key, const std::string& secret) {
    if (!connect(addr, daemon_key)) return false;
    std::string proof = transport::pair::ClaimProof(secret, daemon_key, id_.public_key);
    auto r = router_->Request(base::testing::Bounded(), Op::kPairClaim,
                              nlohmann::json{{"proof", base::Base64Encode(proof)}}.dump());
    return r && nlohmann::json::parse(r->payload, nullptr, false).value("paired", false);
  }
  std::vector<Frame> Pushes(Op op) {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const auto& f : pushes_) {
      if (f.op == op) out.push_back(f);
    }
    return out;
  }
  // The first push of op, waiting up to 60 s.
  std::optional<Frame> WaitPush(Op op) {
    std::optional<Frame> got;
    base::testing::Eventually([&] {
      auto p = Pushes(op);
      if (!p.empty()) got = p.front();
      return got.has_value();
    });
    return got;
  }
  // Sends a resolution as consoles do (a push), then a health request, so
  // that the daemon has handled the push when this returns.
  void Resolve(const std::string& id, const std::string& policy) {
    ASSERT_TRUE(router_->Push(Op::kPromptResolve, nlohmann::json{{"prompt_id", id}, {"policy", policy}}.dump()));
    ASSERT_TRUE(router_->Request(base::testing::Bounded(), Op::kHealth, "sync"));
  }
  // Opens a byte stream of kind on the link and offers it on a Unix socket
  // at path, as a console hands a stream to a local client: the first
  // connection there is joined to the stream.
  bool ExposeStream(const std::string& kind, const std::string& path) {
    auto st = Streams()->Dial(kind);
    if (!st) return false;
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (l < 0 || path.size() >= sizeof a.sun_path) return false;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0) {
      ::close(l);
      return false;
    }
    listeners_.push_back(l);
    exposed_.emplace_back([l, st = *st] {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        (void)st->Close();
        return;
      }
      telemetry::PumpStream(st, c);
      ::close(c);
    });
    return true;
  }
  // The link's byte streams: from the first call on, streams the daemon
  // opens wait in its accept queue.
  std::shared_ptr<transport::mux::StreamHub> Streams() {
    std::lock_guard lock(mu_);
    if (!hub_) {
      hub_ = transport::mux::StreamHub::New(
          [r = router_.get()](Op op, std::string_view p) { return r->Push(op, p); }, "con");
    }
    return hub_;
  }
  transport::mux::Router& router() { return *router_; }
  const std::string& key() const { return id_.public_key; }
  const transport::noise::Identity& identity() const { return id_; }

 private:
  bool connect(const std::string& addr, const std::string& daemon_key) {
    auto c = transport::dial::Dial(base::testing::Bounded(), addr, id_, daemon_key);
    if (!c) return false;
    router_ = transport::mux::NewRouter(transport::mux::New(std::move(*c)), [this](Frame f) {
      std::shared_ptr<transport::mux::StreamHub> hub;
      {
        std::lock_guard lock(mu_);
        pushes_.push_back(f);
        hub = hub_;
      }
      if (hub) hub->HandleFrame(f);
    });
    return true;
  }

  transport::noise::Identity id_;
  std::unique_ptr<transport::mux::Router> router_;
  std::mutex mu_;
  std::vector<Frame> pushes_;  // guarded by mu_
  std::shared_ptr<transport::mux::StreamHub> hub_;  // guarded by mu_: once a stream is opened
  std::vector<int> listeners_;
  std::vector<std::jthread> exposed_;
};

// The daemon's public key from its plain identity file (private half, then
// public half); "" when the file is not that.
inline std::string DaemonKey(const std::string& state_dir) {
  auto id = base::ReadFile(state_dir + "/transport-identity");
  return id && id->size() == 64 ? id->substr(32) : std::string();
}

// The one-time secret of a printed daemon token; "" when it has none.
inline std::string TokenSecret(const std::string& token) {
  auto p = transport::pair::DecodeToken(token);
  return p ? p->secret : std::string();
}

// Pins c as a bridge in the state directory's peer store.
inline void Pin(const std::string& state_dir, const Console& c, const std::string& label) {
  auto s = transport::peers::Store::Open(state_dir + "/peers.yaml");
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Add(transport::peers::Peer{.kind = "bridge", .label = label, .pubkey = c.key()}));
}

}  // namespace quorvance::testing
