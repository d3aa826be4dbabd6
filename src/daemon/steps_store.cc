// Start-up steps of the stores: the policy configuration, the admin page
// that edits it, the unseal ceremony and the audit log.

#include "daemon/daemon.h"

#include <cstdint>

#include "audit/sink/http_send.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

// The policy configuration store, the browser passkey approver, and the
// unseal ceremony that attaches the keychain (the admin server is not built
// yet).
Daemon::Exit Daemon::OpenStore() {
  if (auto st = paths::EnsureHostState(); !st) {
    log_.Warn("host state directory unavailable", {base::ErrAttr(st.error())});
  }
  auto store_r = config::Store::New(paths::File("config.yaml"), BuiltinProfiles(), BuiltinQuarantineProfiles());
  if (!store_r) {
    log_.Error("admin config store init failed", {base::ErrAttr(store_r.error())});
    return 1;
  }
  store_ = std::move(*store_r);
  // Sealing never deletes what the operator may have written by hand.
  store_->OnSetAside({nullptr, [log = log_](const config::Store::SetAside& a) {
                        if (a.sealed) {
                          log.Warn("plain config.yaml set aside: it holds what the sealed configuration holds, and a "
                                   "sealed configuration is changed on the admin page or from a paired console, not "
                                   "in config.yaml",
                                   {{"path", a.to}});
                          return;
                        }
                        log.Warn("plain config.yaml set aside: the configuration is sealed, and a sealed configuration "
                                 "is changed on the admin page or from a paired console, not in config.yaml; what the "
                                 "set-aside file says is not in force",
                                 {{"path", a.to}});
                      }});
  store_->OnDisplaced([log = log_](const std::string& to) {
    log.Warn("config.yaml was saved by another writer while an admin edit was being written: the admin edit is in "
             "force, and that save is kept beside it, not in force; merge it into config.yaml and reload",
             {{"path", to}});
  });
  if (auto rc = StartAdminPage()) return rc;
  UnsealInputs in{s_.no_seal, s_.bridge, seal::SealCredPath(), store_.get(), browser_.get(), log_, s_.read_pin, ErrLine};
  in.passkey_seals = [b = browser_] { return b->DerivesSecret(); };
  in.approval_url = "http://" + browser_->Addr() + "/admin";
  in.wait_file = paths::File(kUnsealWaitFile);
  UnsealOutcome u = Unseal(root_, in);
  if (u.exit) return u.exit;
  hardware_ = std::move(u.hardware);
  approver_cells_->SetHardware(hardware_);
  return std::nullopt;
}

// The admin server and the approval page that serves it, its prompt list
// and event bus, and the watcher that turns prompts into events.
Daemon::Exit Daemon::StartAdminPage() {
  admin::Options o;
  o.store = store_;
  o.audit_log_path = paths::File("audit.log");
  o.builtin_profiles = BuiltinProfiles();
  o.builtin_quarantine_profiles = BuiltinQuarantineProfiles();
  o.cli_trust = cli_trust_;
  o.config_json = std::make_shared<ConfigJSON>(store_);
  if (s_.stop_protect) o.unlock = [enf = enf_](base::Duration d) { return enf->Unlock(d); };
  if (auto hp = net::SplitHostPort(s_.auth_addr)) o.extra_hosts.push_back(hp->first);
  admin_http_ = AdminHTTP::New(std::move(o), paths::File("admin-token"), log_.Component("admin"));
  // One bus: the page's stream and the peer link's event pump read the same events.
  admin_events_ = admin_http_->bus();
  auto browser = StartBrowserApprover(root_, s_.auth_addr, log_, admin_http_->Handler(paths::File(kUnsealWaitFile)), admin_http_->Admit());
  if (!browser) {
    log_.Error("browser auth init failed", {base::ErrAttr(browser.error())});
    return 1;
  }
  browser_ = std::move(*browser);
  admin_http_->server().SetApprover(std::make_shared<BrowserGate>(browser_));
  admin_http_->server().SetPending(std::make_shared<AggregatePending>(browser_, approver_cells_));
  admin_http_->Watch(root_);
  // Where the approval listener stands is known to the commands from now on,
  // also through a wait for the unseal, when it may have moved.
  RecordAddresses("");
  log_.Info("admin UI available", {{"url", "http://" + browser_->Addr() + "/admin"}});
  return std::nullopt;
}

// The audit log and its export sinks. Without the log the daemon would
// decide unaudited, so it does not start.
Daemon::Exit Daemon::OpenAudit() {
  std::string audit_path = paths::File("audit.log");
  auto kc = store_->Keychain();
  auto key = PickAuditSignKey(kc ? std::string_view(kc->AuditSign) : std::string_view(), audit_path, log_);
  if (!key.hardware_rooted) {
    log_.Warn("audit log signs with this host's own key — pass a passkey ceremony at startup to enable "
              "hardware-rooted audit signing.");
  }
  // The system log keeps a copy of what went unrecorded under the run
  // folder too, which holds when the state disk has gone read-only.
  const std::string gap_copy = audit_path == "/var/lib/quorvance/audit.log" ? "/run/quorvance/audit-gap" : "";
  auto opened = OpenAuditSealed(log_, key, audit_path, gap_copy);
  if (!opened) {
    log_.Error("audit log unavailable; refusing to decide unaudited", {{"path", audit_path}, base::ErrAttr(opened.error())});
    return 1;
  }
  audit_log_ = std::move(*opened);
  admin_http_->server().SetAudit(audit_log_);
  // A sink's receiver on loopback is refused when an agent holds its port.
  audit::sink::SetWatchedTest([enf = enf_](int64_t pid) {
    return enf && pid > 0 && pid <= UINT32_MAX && enf->IsWatched(static_cast<uint32_t>(pid));
  });
  sinks_ = std::make_unique<SinkManager>(log_, audit_log_, store_);
  sinks_->Rebuild();
  return std::nullopt;
}

}  // namespace quorvance::daemon
