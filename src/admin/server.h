#pragma once
// The admin HTTP server: the local web API behind the admin page. A plain
// request router mounted by the passkey approval page server under "/admin".
// Reads list policy, audit, prompts, blocked and quarantined binaries and
// sessions; changes run only after the operator confirms them with a
// passkey, and both outcomes are audited.
//
// Who may call: every route checks the Host header (loopback names or the
// configured approval host: no DNS rebinding) and refuses a foreign Origin.
// Every /admin/api route but GET /admin/api/trust needs the per-start admin
// token as "Authorization: Bearer <token>"; no cookie carries it, as every
// server on the same host name would receive that. GET /admin?token=<token>
// serves the page, which keeps the token in the tab's session storage.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/core/core.h"
#include "admin/events/bus.h"
#include "audit/entry.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "config/config.h"
#include "config/store.h"

namespace quorvance::admin {

using events::PendingPrompt;

inline constexpr size_t kMaxBodyBytes = 64 << 10;
// Event streams allowed at once; the approval server runs more workers than
// this, so streams never starve the routes or the approval pages.
inline constexpr int kMaxStreams = 32;
inline constexpr int kStreamQueue = 128;
inline constexpr int kUnlockSeconds = 300;
inline constexpr std::string_view kAdminTitlePrefix = "quorvance admin: ";

class PendingProvider {
 public:
  virtual ~PendingProvider() = default;
  virtual std::vector<PendingPrompt> Pending() = 0;
};

struct BlockRow {
  std::string binary, binary_hash;
  uint32_t pid = 0;
  std::string blocked_at;
};
struct QuarantineRow {
  std::string binary, binary_hash;
  uint32_t pid = 0;
  std::string quarantined_at;
};
struct SessionRow {
  std::string id, label;
  uint32_t root_pid = 0;
  std::string started_at, closed_at, state;
};

class BlockManager {
 public:
  virtual ~BlockManager() = default;
  virtual std::vector<BlockRow> List() = 0;
  virtual bool Remove(const std::string& binary) = 0;
};
class QuarantineManager {
 public:
  virtual ~QuarantineManager() = default;
  virtual std::vector<QuarantineRow> List() = 0;
  virtual bool Remove(const std::string& binary) = 0;
};
class SessionLister {
 public:
  virtual ~SessionLister() = default;
  virtual std::vector<SessionRow> List() = 0;
  virtual std::vector<SessionRow> ListRecent() = 0;
};

// Confirms a change: the passkey approval page in the daemon.
class Approver {
 public:
  virtual ~Approver() = default;
  virtual base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) = 0;
};

struct Options {
  std::shared_ptr<config::Store> store;
  std::string audit_log_path;
  config::ProfileTable builtin_profiles;
  config::ProfileTable builtin_quarantine_profiles;
  std::vector<std::string> cli_trust;
  // GET /admin/api/config: {"path","config","resolved"}.
  std::shared_ptr<core::JSONReader> config_json;
  // Opens the stop-protection unlock window; absent when stops are not gated.
  std::function<base::Status(base::Duration)> unlock;
  // The admin token; empty refuses every token-guarded route.
  std::string token;
  // Host names the routes answer besides the loopback ones.
  std::vector<std::string> extra_hosts;
  std::optional<base::Logger> log;
};

// 32 random bytes, hex, written whole to path (0600); the text is returned.
base::Result<std::string> WriteAdminToken(const std::string& path);

class Server {
 public:
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Filled in by later start-up steps while the router may already serve.
  void SetApprover(std::shared_ptr<Approver> a);
  void SetAudit(std::shared_ptr<audit::Appender> a);
  void SetPending(std::shared_ptr<PendingProvider> p);
  void SetEvents(std::shared_ptr<events::EventBus> bus);
  void SetBlock(std::shared_ptr<BlockManager> b);
  void SetQuarantine(std::shared_ptr<QuarantineManager> q);
  void SetSessions(std::shared_ptr<SessionLister> s);
  std::shared_ptr<events::EventBus> Events() const;
  // The page's pending and quarantine lists, for the admin method layer:
  // {"total","prompts"|"entries"} with null for none.
  std::string PendingListJSON() const;
  std::string QuarantineListJSON() const;

  // The router; matches the approval server's handler type.
  void Handle(const httplib::Request& req, httplib::Response& res);
  // The host, origin and token checks of Handle, from the request head
  // alone, for the server to make before it reads a body; false when a
  // refusal was written (the connection then closes).
  bool Admit(const httplib::Request& req, httplib::Response& res);

  // Turns the open prompt list into events until ctx ends; interval <= 0
  // means one second.
  void WatchPending(const base::Context& ctx, base::Duration interval);

  // Ends every open event stream; later streams are refused. Called before
  // the HTTP server stops, which waits for its workers.
  void Shutdown();

  // Streams open now.
  int Streams() const { return streams_.load(); }
  // Tests shorten the heartbeat.
  void SetHeartbeat(base::Duration d) { heartbeat_ns_ = d.count(); }

  struct Deps;

 private:
  struct Route;
  std::shared_ptr<const Deps> deps() const;
  void buildRoutes();
  // Host, Origin and token checks; false when a refusal was written.
  bool admit(const httplib::Request& req, httplib::Response& res, const std::string& path);
  void gated(const Route& r, const Deps& d, const httplib::Request& req, httplib::Response& res);
  void events(const Deps& d, const httplib::Request& req, httplib::Response& res);
  void report(const httplib::Request& req, httplib::Response& res);
  void page(const httplib::Request& req, httplib::Response& res);

  std::vector<Route> routes_;

  Options opt_;
  base::Logger log_;
  mutable std::mutex mu_;  // guards deps_ (replaced whole, read as a snapshot)
  std::shared_ptr<const Deps> deps_;
  std::atomic<int> streams_{0};
  std::atomic<int64_t> heartbeat_ns_;
  base::Context life_;
  base::CancelFunc end_life_;
};

}  // namespace quorvance::admin
