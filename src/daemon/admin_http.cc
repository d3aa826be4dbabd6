/*
 * Supplies the admin page with its rows and runs its server. Prompts from up to three approvers
 * are merged into one list at each call, with the late-made approvers fetched from mutex-guarded
 * cells, while small adapters turn broker entries into rows of text. AdminHTTP writes the token,
 * builds the server and its event bus, and hands out closures through which the approval server
 * reaches it. Watch starts a polling thread, and Stop shuts the server down before joining it.
 */
#include "daemon/admin_http.h"

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/unseal.h"
#include "paths/paths.h"

namespace quorvance::daemon {

void ApproverCells::SetHardware(std::shared_ptr<auth::hwkey::BridgeApprover> a) {
  std::lock_guard l(mu_);
  hardware_ = std::move(a);
}
// Both pointers change under one lock, since the table is what decides the owned mark on this
// approver's prompts.
void ApproverCells::SetNoise(std::shared_ptr<auth::NoiseBridgeApprover> a,
                             std::shared_ptr<transport::listener::OwnerTable> owners) {
  std::lock_guard l(mu_);
  noise_ = std::move(a);
  owners_ = std::move(owners);
}
// Returns a copy of the pointer, so the caller works without the lock and the approver stays alive
// even if it is replaced meanwhile. Null until it has been set.
std::shared_ptr<auth::hwkey::BridgeApprover> ApproverCells::Hardware() const {
  std::lock_guard l(mu_);
  return hardware_;
}
std::shared_ptr<auth::NoiseBridgeApprover> ApproverCells::Noise() const {
  std::lock_guard l(mu_);
  return noise_;
}
std::shared_ptr<transport::listener::OwnerTable> ApproverCells::Owners() const {
  std::lock_guard l(mu_);
  return owners_;
}

namespace {

std::string localTime(base::Time t) {
  // The page's prompts carry the daemon's zone; whole seconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(secs));
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char off[8];
  std::strftime(off, sizeof off, "%z", &tm);  // +hhmm
  // strftime gives the offset without a colon, which RFC 3339 requires: "+0200" becomes "+02:00",
  // and a zero offset is written as "Z".
  std::string zone = std::string(off);
  if (zone == "+0000") return std::string(buf) + "Z";
  return std::string(buf) + zone.substr(0, 3) + ":" + zone.substr(3);
}

// Row for a prompt answered away from the page, hence the empty url. owned starts false; the
// paired-device loop sets it afterwards.
admin::PendingPrompt remoteRow(const auth::PendingInfo& p) {
  return admin::PendingPrompt{.id = p.id,
                              .kind = p.kind,
                              .title = p.title,
                              .detail = p.detail,
                              .url = "",
                              .created_at = base::FormatRFC3339Nano(p.created_at),
                              .session_id = p.session_id,
                              .session_label = p.session_label,
                              .owned = false,
                              .accepted_methods = p.accepted_methods};
}

}  // namespace

std::vector<admin::PendingPrompt> AggregatePending::Pending() {
  std::vector<admin::PendingPrompt> out;
  if (browser_) {
    for (const auto& p : browser_->Pending()) {
      out.push_back(admin::PendingPrompt{.id = p.id,
                                         .kind = p.kind,
                                         .title = p.title,
                                         .detail = p.detail,
                                         .url = p.url,
                                         .created_at = localTime(p.created_at),
                                         .session_id = p.session_id,
                                         .session_label = p.session_label});
    }
  }
  // Empty until the hardware approver exists, so its prompts join the list from the first call
  // after SetHardware.
  if (auto hw = cells_->Hardware()) {
    for (const auto& p : hw->Pending()) out.push_back(remoteRow(p));
  }
  if (auto noise = cells_->Noise()) {
    auto owners = cells_->Owners();
    for (const auto& p : noise->Pending()) {
      auto row = remoteRow(p);
      // Owned needs all three: a table, a session id on the prompt and a recorded owner for it. A
      // prompt without a session is therefore never marked.
      row.owned = owners && !p.session_id.empty() && owners->Owner(p.session_id).has_value();
      out.push_back(std::move(row));
    }
  }
  return out;
}

// The block list is used without a null check, so the adapter must be built with a real one.
std::vector<admin::BlockRow> BlockAdapter::List() {
  std::vector<admin::BlockRow> out;
  for (const auto& e : b_->List()) {
    out.push_back({e.binary, e.binary_hash, e.pid, base::FormatRFC3339(e.blocked_at)});
  }
  return out;
}

std::vector<admin::QuarantineRow> QuarantineAdapter::List() {
  std::vector<admin::QuarantineRow> out;
  for (const auto& e : q_->List()) {
    out.push_back({e.binary, e.binary_hash, e.pid, base::FormatRFC3339(e.quarantined_at)});
  }
  return out;
}

namespace {
// An unset closing time becomes an empty string, not a date, and a session with no state counts as
// "live".
std::vector<admin::SessionRow> sessionRows(const std::vector<broker::Session>& in) {
  std::vector<admin::SessionRow> out;
  for (const auto& s : in) {
    out.push_back({s.id, s.label, s.root_pid, base::FormatRFC3339(s.started_at),
                   s.closed_at == base::Time{} ? "" : base::FormatRFC3339(s.closed_at),
                   s.state.empty() ? "live" : s.state});
  }
  return out;
}
}  // namespace

// A missing store gives an empty list here and in ListRecent.
std::vector<admin::SessionRow> SessionsAdapter::List() { return s_ ? sessionRows(s_->List()) : std::vector<admin::SessionRow>{}; }
std::vector<admin::SessionRow> SessionsAdapter::ListRecent() {
  return s_ ? sessionRows(s_->ListIncludingRecent()) : std::vector<admin::SessionRow>{};
}

std::string ReadAdminToken() {
  auto text = base::ReadFile(paths::File("admin-token"));
  if (!text) return "";
  std::string t(base::TrimSpace(*text));
  // A token is exactly 64 lowercase hex digits once surrounding space is trimmed. A cut-off file
  // or uppercase digits give "", the same answer as a missing file.
  if (t.size() != 64 || t.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return t;
}

std::unique_ptr<AdminHTTP> AdminHTTP::New(admin::Options o, const std::string& token_path, const base::Logger& log) {
  auto token = admin::WriteAdminToken(token_path);
  if (!token) {
    // Without a token file nobody could get in; the token routes refuse.
    log.Error("admin token not written; the admin API refuses every request", {base::ErrAttr(token.error())});
  } else {
    o.token = *token;
  }
  // Token and logger must be in the options before these are moved into the server below.
  o.log = log;
  auto a = std::unique_ptr<AdminHTTP>(new AdminHTTP());
  a->server_ = std::make_shared<admin::Server>(std::move(o));
  a->bus_ = std::make_shared<admin::events::EventBus>(log);
  a->server_->SetEvents(a->bus_);
  return a;
}

auth::browser::AdminHandler AdminHTTP::Handler(std::string unseal_wait) {
  // Weak: the approval server holds the handler and the server's prompt
  // list holds the approval server.
  return [weak = std::weak_ptr<admin::Server>(server_), unseal_wait](const httplib::Request& q, httplib::Response& r) {
    // A user who cannot read the record's folder asks here; the answer is
    // the record itself, so no guess from what does or does not answer in
    // time. It says no more than `status` says to every user.
    if (!unseal_wait.empty() && q.path == kUnsealWaitRoute && (q.method == "GET" || q.method == "HEAD")) {
      // The answer changes once the wait ends, so a stored copy must not be reused.
      r.set_header("Cache-Control", "no-store");
      if (auto w = ReadUnsealWait(unseal_wait, base::Now())) {
        r.status = 200;
        r.set_content(UnsealWaitJSON(*w), "application/json");
      } else {
        r.status = 404;
        r.set_content("{\"error\":\"not waiting for the unseal\"}\n", "application/json");
      }
      return;
    }
    // The lock keeps the server alive for the length of the request. Once the server is gone,
    // requests get 503.
    if (auto s = weak.lock()) return s->Handle(q, r);
    r.status = 503;
  };
}

// Holds the server weakly for the same reason as Handler. When it is gone the request is refused:
// status 503 and false.
auth::browser::AdminAdmit AdminHTTP::Admit() {
  return [weak = std::weak_ptr<admin::Server>(server_)](const httplib::Request& q, httplib::Response& r) {
    if (auto s = weak.lock()) return s->Admit(q, r);
    r.status = 503;
    return false;
  };
}

void AdminHTTP::Watch(const base::Context& root) {
  // The thread holds its own reference to the server and a copy of root. Its function takes no
  // stop token, so a second Watch would block in the assignment until the first WatchPending
  // returns.
  watcher_ = std::jthread([s = server_, root] { s->WatchPending(root, std::chrono::seconds(1)); });
}

// Shutdown comes first, then the join waits for WatchPending to return. The destructor calls this
// again after an explicit Stop: joinable() is false by then, but Shutdown runs twice and must
// allow it.
void AdminHTTP::Stop() {
  if (server_) server_->Shutdown();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace quorvance::daemon
