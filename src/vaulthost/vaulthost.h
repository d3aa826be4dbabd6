#pragma once
// The organisation's password vault on this host: on an admin peer's
// request, installs the container runtime when missing, writes a bundle of a
// Vaultwarden server behind a Caddy web server, opens the firewall port,
// starts the containers and waits until the vault answers, reporting
// progress as step lines; hands the admin token and address back to an
// admin peer (audited); and tears it all down again.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "audit/entry.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/listener/dispatch.h"

namespace quorvance::vaulthost {

struct Options {
  // The host-state directory: the bundle is its "vault", the marker of an
  // installed runtime its ".vault-installed-docker".
  std::string host_dir = "/var/lib/quorvance";
  base::Duration health_limit = std::chrono::minutes(5);
  base::Duration health_pause = std::chrono::seconds(2);
  // Where handing out the admin token is recorded; without it none is.
  std::shared_ptr<audit::Appender> audit;
};

// The bundle's files for port, domain and admin token, as written: domain
// and token must have passed Manager::Enable's checks.
std::string ComposeFile(int port, std::string_view token);
std::string Caddyfile(std::string_view domain);
// Writes both files in place (mode 0600) into dir (created 0700).
base::Status WriteVaultBundle(const std::string& dir, int port, std::string_view domain, std::string_view token);
// Polls https://localhost:<port>/alive until it answers 200, ctx ends
// (its error) or limit passes ("vault did not become healthy within <limit>").
base::Status WaitVaultAlive(const base::Context& ctx, int port, base::Duration limit,
                            base::Duration pause = std::chrono::seconds(2));

class Manager {
 public:
  static constexpr size_t kMaxSteps = 60;
  static constexpr size_t kMaxStepBytes = 512;
  static constexpr size_t kMaxErrorBytes = 4096;

  // ctx ends running commands, the deploy and a teardown.
  Manager(base::Context ctx, const base::Logger& logger, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The reply bytes of vault.probe, vault.enable and vault.recover; recover
  // names peer_key (the caller's static key) in the audit log.
  std::string Probe();
  std::string Enable(std::string_view request);
  std::string Recover(std::string_view peer_key);
  // vault.teardown: starts the teardown in a task of its own, which first
  // ends a running deploy, and gives its reply to done. Returns a reply at
  // once, without starting anything, when a teardown is already running.
  std::optional<std::string> StartTeardown(std::string_view request, std::function<void(std::string)> done);

  // Adds one progress line (at most kMaxStepBytes), keeping the newest kMaxSteps.
  void Step(std::string line);
  // Ends a running deploy and teardown and waits for both; enable and
  // teardown start nothing afterwards.
  void Stop();

  std::string BundleDir() const;

 private:
  void deploy(const base::Context& ctx, int port, std::string domain, std::string token);
  void fail(std::string_view label, const base::Error& err);
  std::string teardown(bool full);

  const base::Context ctx_;
  const base::Logger log_;
  const Options opts_;

  std::mutex mu_;  // guards the fields below up to teardown_thread_mu_
  std::condition_variable deploy_ended_;
  std::string state_;
  std::deque<std::string> steps_;
  std::string url_;
  int port_ = 0;
  std::string err_;
  bool deploying_ = false;  // a deploy task has not yet finished its body
  bool tearing_ = false;    // a teardown task has not yet finished its body
  bool stopped_ = false;
  base::CancelFunc cancel_deploy_;
  std::jthread deploy_thread_;

  std::mutex teardown_thread_mu_;  // guards teardown_thread_
  std::jthread teardown_thread_;
};

// Sets the handlers of vault.probe, vault.enable, vault.recover and
// vault.teardown; without a manager each answers
// {"error":"vault manager unavailable"}. Requests sent as pushes are not handled.
void RegisterOps(transport::listener::OpTable& t, std::shared_ptr<Manager> m);

}  // namespace quorvance::vaulthost
