#pragma once
// The bridge's local HTTP server: the daemon's admin page and its API, each
// call turned into one admin request over the link of the chosen daemon,
// plus the event stream, prompt resolution and pairing.
//
// Who may call: every request is refused before its body is read unless its
// Host names the listen address or a loopback name with the listen port,
// its Origin (when sent) is "http://" + Host, and the process at the other
// end of the loopback connection belongs to this user or root. A web page
// therefore cannot approve prompts or pair daemons, and neither can another
// local user.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/events.h"
#include "bridge/manager.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quorvance::bridge {

inline constexpr size_t kMaxChangeBody = 1 << 20;
inline constexpr size_t kMaxResolveBody = 4096;
inline constexpr size_t kMaxPairBody = 8192;
inline constexpr int kMaxEventStreams = 32;
inline constexpr int kHTTPWorkers = 64;
inline constexpr auto kReadTimeout = std::chrono::seconds(10);
inline constexpr auto kChangeTimeout = std::chrono::seconds(95);
inline constexpr auto kVerifyTimeout = std::chrono::seconds(90);
inline constexpr auto kPairTimeout = std::chrono::seconds(30);
inline constexpr int kBodyStallSeconds = 30;

// Confirms that the operator has just approved this prompt with the
// hardware key.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual base::Status VerifyApprove(const base::Context& ctx, const std::string& prompt_id) = 0;
};

struct PairResult {
  std::string DaemonLabel, DaemonFingerprint, ConnectedAddress;
  // Set when the pairing holds for this run only (its connect target was
  // not saved); written as "warning" when set.
  std::string Warning;
};

class Pairer {
 public:
  virtual ~Pairer() = default;
  virtual base::Result<PairResult> PairFromToken(const base::Context& ctx, const std::string& token,
                                                 const std::string& address) = 0;
};

// Whether a resolution verdict approves, trusts or quarantines, and so must
// be confirmed with the key. Everything but the three refusals counts: a
// verdict the bridge does not know (such as "grants:...") may well approve.
bool PolicyNeedsVerify(std::string_view policy);

// The status an admin reply's code maps to.
int StatusForCode(std::string_view code);

// A query number: decimal digits only, else 0; 0 as well past 64 bits.
int64_t ParseQueryNumber(std::string_view v);

struct HTTPOptions {
  std::string listen;  // "host:port"
  Manager* mgr = nullptr;
  std::function<std::string()> peer_selector;  // empty: the manager's FirstConnected
  std::shared_ptr<EventBus> events;
  std::shared_ptr<Approver> approver;
  std::shared_ptr<Pairer> pairer;
  std::optional<base::Logger> log;
  // The uid owning the caller's end of a loopback connection (remote then
  // local address and port); empty: looked up in /proc.
  std::function<std::optional<uid_t>(const std::string&, int, const std::string&, int)> caller_uid;
  // How long a request body or an answer may stall, and how long a read
  // waits for the daemon: kBodyStallSeconds and kReadTimeout unless set.
  int body_stall_seconds = kBodyStallSeconds;
  base::Duration read_timeout = kReadTimeout;
};

class HTTPServer {
 public:
  explicit HTTPServer(HTTPOptions o);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds and serves until Shutdown; an error when the address cannot be
  // bound or serving fails.
  base::Status ListenAndServe();
  // Stops accepting and waits for requests in progress until ctx ends; then
  // ends the open event streams and waits for them.
  base::Status Shutdown(const base::Context& ctx);
  // The bound port once listening (0 before).
  int Port() const { return port_.load(); }
  int Streams() const { return streams_.load(); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
  std::atomic<int> streams_{0};
};

}  // namespace quorvance::bridge
