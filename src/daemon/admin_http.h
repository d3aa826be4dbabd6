#pragma once
// The daemon's side of the admin page: the admin HTTP server record, its
// adapters over the broker and the approvers, its event bus and the
// pending-prompt watcher task.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/events/bus.h"
#include "admin/server.h"
#include "auth/browser/approver.h"
#include "auth/hwkey/hwkey.h"
#include "auth/noise_bridge.h"
#include "broker/block.h"
#include "broker/quarantine.h"
#include "broker/sessions.h"
#include "transport/listener/owners.h"

namespace quorvance::daemon {

// Approvers and tables that exist only after the admin server: the prompt
// listing reads them at each call.
class ApproverCells {
 public:
  void SetHardware(std::shared_ptr<auth::hwkey::BridgeApprover> a);
  void SetNoise(std::shared_ptr<auth::NoiseBridgeApprover> a, std::shared_ptr<transport::listener::OwnerTable> owners);
  std::shared_ptr<auth::hwkey::BridgeApprover> Hardware() const;
  std::shared_ptr<auth::NoiseBridgeApprover> Noise() const;
  std::shared_ptr<transport::listener::OwnerTable> Owners() const;

 private:
  mutable std::mutex mu_;  // guards the three pointers
  std::shared_ptr<auth::hwkey::BridgeApprover> hardware_;
  std::shared_ptr<auth::NoiseBridgeApprover> noise_;
  std::shared_ptr<transport::listener::OwnerTable> owners_;
};

// The passkey page's prompts, then the hardware key's, then the paired
// devices' (marked owned when their session has a recorded owner).
class AggregatePending : public admin::PendingProvider {
 public:
  AggregatePending(std::shared_ptr<auth::browser::Authenticator> browser, std::shared_ptr<ApproverCells> cells)
      : browser_(std::move(browser)), cells_(std::move(cells)) {}
  std::vector<admin::PendingPrompt> Pending() override;

 private:
  std::shared_ptr<auth::browser::Authenticator> browser_;
  std::shared_ptr<ApproverCells> cells_;
};

class BrowserGate : public admin::Approver {
 public:
  explicit BrowserGate(std::shared_ptr<auth::browser::Authenticator> a) : a_(std::move(a)) {}
  base::Result<auth::Assertion> Prompt(const base::Context& ctx, const auth::PromptRequest& req) override {
    return a_->Prompt(ctx, req);
  }

 private:
  std::shared_ptr<auth::browser::Authenticator> a_;
};

class BlockAdapter : public admin::BlockManager {
 public:
  explicit BlockAdapter(std::shared_ptr<broker::Block> b) : b_(std::move(b)) {}
  std::vector<admin::BlockRow> List() override;
  bool Remove(const std::string& binary) override { return b_->Remove(binary); }

 private:
  std::shared_ptr<broker::Block> b_;
};

class QuarantineAdapter : public admin::QuarantineManager {
 public:
  explicit QuarantineAdapter(std::shared_ptr<broker::Quarantine> q) : q_(std::move(q)) {}
  std::vector<admin::QuarantineRow> List() override;
  bool Remove(const std::string& binary) override { return q_->Remove(binary); }

 private:
  std::shared_ptr<broker::Quarantine> q_;
};

class SessionsAdapter : public admin::SessionLister {
 public:
  explicit SessionsAdapter(std::shared_ptr<broker::SessionStore> s) : s_(std::move(s)) {}
  std::vector<admin::SessionRow> List() override;
  std::vector<admin::SessionRow> ListRecent() override;

 private:
  std::shared_ptr<broker::SessionStore> s_;
};

// The token the running daemon wrote to the host-state directory, or "" when
// it cannot be read (not root, no daemon) or is not a token.
std::string ReadAdminToken();

// The admin server with its token written and its bus made; the watcher
// starts with Watch, and Stop ends the streams and the watcher.
class AdminHTTP {
 public:
  // token_path: where the per-start admin token goes (0600).
  static std::unique_ptr<AdminHTTP> New(admin::Options o, const std::string& token_path, const base::Logger& log);
  ~AdminHTTP() { Stop(); }

  admin::Server& server() { return *server_; }
  std::shared_ptr<admin::events::EventBus> bus() const { return bus_; }
  // unseal_wait: the record of the unseal wait (daemon/unseal.h), served
  // at its route to any local caller while the daemon waits.
  auth::browser::AdminHandler Handler(std::string unseal_wait = "");
  auth::browser::AdminAdmit Admit();
  // The prompt watcher on its own task, once a second, until root ends.
  void Watch(const base::Context& root);
  void Stop();

 private:
  std::shared_ptr<admin::Server> server_;
  std::shared_ptr<admin::events::EventBus> bus_;
  std::jthread watcher_;
};

}  // namespace quorvance::daemon
