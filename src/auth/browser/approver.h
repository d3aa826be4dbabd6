#pragma once
// The browser passkey approver: a small HTTP server on the approval address
// that serves an approval page for every open prompt at "/auth/{id}" and
// finishes its WebAuthn ceremony, registration included. Kind "hybrid".
//
// Routes:
//   GET  /auth/{id}         the page
//   POST /auth/{id}/begin   options of a new ceremony (replaces an earlier one)
//   POST /auth/{id}/finish  the browser's answer and the verdict word
//   /admin, /admin/...      the admin handler, when one is given
//
// Each page is bound to the load that opened it: the first GET of a prompt's
// page draws a key that the page sends in kPageKeyHeader with begin and
// finish; a later load is refused (409), and a begin or finish without
// that key is refused (403). The page's address reaches the browser opener
// inside a private file, never on a command line; the approver prints it
// only to a terminal. A registration shows a short code on the page and on
// the terminal, and the passkey is stored only after the operator confirms
// there that the two match.
//
// A finish body is capped at kMaxBodyBytes (413 above). A body that does not
// decode answers 400 and leaves the prompt open; a ceremony that does not
// verify answers 400 and ends the prompt with the error. Every challenge is
// single use, also after a failure.

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "auth/browser/store.h"
#include "auth/browser/webauthn/relying_party.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/log.h"
#include "net/bounded_server.h"

namespace quorvance::auth::browser {

inline constexpr size_t kMaxBodyBytes = 64 << 10;
// Connections served at once, each on a worker of its own.
inline constexpr size_t kWorkers = 128;
// Connections one local user may hold open at once: a browser opens a few,
// and the admin page's event streams are capped below this; another user's
// slow clients never take the operator's workers.
inline constexpr size_t kConnectionsPerUID = 48;
// The whole request head, and each read of a body.
inline constexpr int kHeaderTimeoutSec = 10;
// Places of kWorkers kept for root and for the requests that carry a
// secret (the admin token, a pending prompt's id), so other users' clients
// never take the operator's last workers.
inline constexpr size_t kReservedWorkers = 16;

inline constexpr std::string_view kPageKeyHeader = "X-Quorvance-Page";

using AdminHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Before any body of an admin request is read: true when the request may
// go on, else the reply is set.
using AdminAdmit = std::function<bool(const httplib::Request&, httplib::Response&)>;
// Asks the operator whether the registration page showed code; true stores
// the passkey.
using ConfirmCode = std::function<bool(const base::Context& ctx, const std::string& code)>;

struct Config {
  std::string addr;  // host:port
  std::string rp_id;  // empty: "localhost"
  std::string store_path;
  std::optional<base::Logger> log;
  // Opens the page; absent: xdg-open on a private file that forwards to
  // the page, not waited for.
  std::function<base::Status(const std::string& url)> open_browser;
  AdminHandler admin_handler;
  AdminAdmit admin_admit;  // absent: every admin request goes on to its handler
};

// One open prompt, for listings.
struct PendingInfo {
  std::string id, kind, title, detail, url;
  base::Time created_at{};
  std::string session_id, session_label;
};

// Origins a ceremony may come from: "http://" + addr, and the same with
// "localhost" and "127.0.0.1" swapped.
std::vector<std::string> BuildRPOrigins(const std::string& addr);

class Authenticator : public auth::Authenticator {
 public:
  static base::Result<std::unique_ptr<Authenticator>> New(Config cfg);
  ~Authenticator() override;

  bool Available() override;
  // Some registered passkey can give the hmac-secret output (DerivesSecret).
  bool DerivesSecret() const;
  std::string Kind() const override { return std::string(kKindHybrid); }
  base::Result<Assertion> Prompt(const base::Context& ctx, const PromptRequest& req) override;
  // Stores the new passkey only when confirm, asked with the code the page
  // showed, says so; the passkey stored.
  base::Result<webauthn::Credential> RegisterPrompt(const base::Context& ctx, const ConfirmCode& confirm);
  std::vector<PendingInfo> Pending();

  // Binds and serves until ctx ends (or Stop). A bind failure is logged
  // only, as the approver is one of several.
  base::Status Start(const base::Context& ctx);
  void Stop();
  // The port served on, 0 before Start or after a bind failure.
  int Port() const { return port_; }
  // The approval address served (host:port).
  const std::string& Addr() const { return cfg_.addr; }

 private:
  struct Session;
  explicit Authenticator(Config cfg);
  base::Result<Assertion> wait(const base::Context& ctx, std::shared_ptr<Session> s, bool registration);
  void routes();
  void page(const httplib::Request& req, httplib::Response& res);
  void begin(const httplib::Request& req, httplib::Response& res);
  void finish(const httplib::Request& req, httplib::Response& res);
  std::shared_ptr<Session> lookup(const std::string& id);
  bool hostAllowed(const httplib::Request& req) const;
  bool fromPage(const Session& s, const httplib::Request& req);
  // The private forwarding file handed to the opener ("" when none).
  std::string openBrowser(const std::string& url);

  Config cfg_;
  base::Logger log_;
  std::unique_ptr<webauthn::RelyingParty> rp_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> hosts_;  // Host header values the routes accept

  std::mutex mu_;  // guards pending_
  std::map<std::string, std::shared_ptr<Session>> pending_;

  // A body, too, must come whole within the head's time; one that has
  // stalled for a second may be closed to make room.
  net::BoundedServer srv_{net::ServerLimits{.connections = kWorkers,
                                            .connections_per_uid = kConnectionsPerUID,
                                            .head_timeout = std::chrono::seconds(kHeaderTimeoutSec),
                                            .body_timeout = std::chrono::seconds(kHeaderTimeoutSec),
                                            .body_grace = std::chrono::seconds(1),
                                            .reserve = kReservedWorkers}};
  std::atomic<int> port_{0};
  std::atomic<bool> serve_ended_{false};
  std::jthread serve_;
  base::Context::Registration stop_reg_;
};

}  // namespace quorvance::auth::browser
