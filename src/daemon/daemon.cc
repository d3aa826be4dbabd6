#include "daemon/daemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "clicfg/addresses.h"
#include "config/sealed.h"
#include "daemon/open_files.h"
#include "daemon/signals.h"
#include "daemon/state_lock.h"
#include "paths/paths.h"

namespace quorvance::daemon {

using namespace std::chrono_literals;

void ErrLine(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Settings, profiles, logger and legacy state.
bool PublishesAddresses() {
  const char* env = std::getenv("QUORVANCE_STATE_DIR");
  return ::geteuid() == 0 && (!env || !*env) && paths::HostState() == clicfg::kSystemStateDir;
}

Daemon::Exit Daemon::LaunchConfig(const Settings& s) {
  s_ = s;

  // Profiles: configuration entries first, then the flag's.
  cli_trust_ = s_.trust;
  std::vector<std::string> profile_names = s_.launch.Profiles;
  profile_names.insert(profile_names.end(), s_.profiles.begin(), s_.profiles.end());
  const auto& builtin = BuiltinProfiles();
  for (const auto& name : profile_names) {
    auto it = builtin.find(name);
    if (it == builtin.end()) {
      ErrLine("quorvance serve: unknown profile " + base::Quote(name) + "\navailable profiles: [" +
              base::Join(profileNames(), " ") + "]\n");
      return 2;
    }
    cli_trust_.insert(cli_trust_.end(), it->second.begin(), it->second.end());
  }

  // The level the launch configuration names, which `config show` reports.
  auto level = base::ParseLevel(s_.launch.LogLevel);
  if (!level) {
    ErrLine("quorvance serve: log_level: " + level.error().message() + " (want debug, info, warn or error)\n");
    return 2;
  }
  base::SetLogLevel(*level);
  log_ = base::Logger();
  // Logged either way; a daemon left at a low limit still runs.
  (void)RaiseOpenFileLimit(log_);

  if (auto legacy = paths::LegacyDir()) {
    auto m = paths::Migrate(*legacy);
    if (!m.status) {
      log_.Warn("host state migration failed; continuing with whatever's at the host path",
                {base::ErrAttr(m.status.error()), {"from", *legacy}, {"to", paths::HostState()}});
    } else if (!m.copied.empty()) {
      log_.Info("host state migrated from per-user to system layout (v0.22 transition)",
                {{"files", base::Join(m.copied, ",")}, {"from", *legacy}, {"to", paths::HostState()}});
    }
  }
  return std::nullopt;
}

void Daemon::Shutdown() {
  log_.Info("shutdown");
  Stop();
}

// Stops whatever the steps started, in a fixed order; safe after any step.
void Daemon::Stop() {
  // Open requests get their 3 s grace inside Stop; long polls end at once.
  if (http_) http_->Stop();
  if (http_thread_.joinable()) http_thread_.join();
  if (addresses_recorded_) {  // nobody listens there any more
    ::unlink(paths::File(clicfg::kAddressesFile).c_str());
    if (PublishesAddresses()) ::unlink(std::string(clicfg::kPublishedAddresses).c_str());
  }
  // Open event streams end first: the approval server waits for its workers.
  if (admin_http_) admin_http_->Stop();
  if (browser_) browser_->Stop();
  if (ambient_) ambient_->Join();  // its tasks ended with the root context
  // Every connection task has ended when this returns; prompts still
  // waiting on a console end unanswered.
  // The relay role hands streams to the peer listener, so it stops first.
  if (passway_) passway_->Stop();
  if (converge_) converge_->Stop();
  if (lan_advert_) lan_advert_->Stop();  // withdrawn before the listener goes
  if (peer_listener_) peer_listener_->Stop();
  if (duzo_data_) duzo_data_->Close();  // no console is left to push to
  if (terminals_) terminals_->Stop();  // no link is left to open one
  if (saml_) saml_->Stop();
  // Mutations under way end within their limit; pumps ended with their links.
  if (peer_admin_) peer_admin_->Stop();
  // Confirmations, installs and pulls still running end with their tasks.
  if (updates_) updates_->Stop();
  if (vault_) vault_->Stop();  // a deploy or teardown under way ends with the root context
  if (memory_host_) memory_host_->Stop();
  memory_host_ops_.reset();  // teardowns end with the root context, before the audit log closes
  // Releases still waiting on the vault end with their tasks.
  keybroker::RemoveHooks();
  if (key_broker_) key_broker_->Stop();
  if (enf_) {
    if (auto st = enf_->Close(); !st) log_.Warn("enforcer close failed", {base::ErrAttr(st.error())});
  }
  if (drain_) drain_->Join();
  // Nothing appends any more: what the sinks hold goes out (3 s of drain,
  // then one final bounded S3 upload) before the log closes.
  if (sinks_) sinks_->Close();
  if (audit_log_) (void)audit_log_->Close();
  // The wait path in reverse order of set-up: the module forgets the file
  // before its descriptor closes, then the mount goes.
  if (wait_kmod_.loader) (void)wait_kmod_.loader->Close();
  if (wait_kmod_.wait_fd >= 0) ::close(wait_kmod_.wait_fd);
  wait_kmod_.wait_fd = -1;
  if (wait_fuse_) (void)wait_fuse_->Close();
  shutdown_watch_.reset();
}

int Serve(const Settings& s) {
  // A sealed configuration is the operator's policy: a start without it
  // would run on none, and would move the audit log its key signed aside.
  // Refused before anything is written.
  if (const std::string config = paths::File("config.yaml"); s.no_seal && config::AnySealedFile(config)) {
    ErrLine("quorvance serve: the configuration is sealed (" + config::SealedPath(config) +
            ") and --no-seal would start without it. Start without --no-seal (and without no_seal in serve.yaml): "
            "the daemon unseals it with your registered passkey or, with a seal credential, the hardware-key "
            "helper.\n");
    return 1;
  }
  // SIGINT and SIGTERM are blocked before any thread exists, so that every
  // thread inherits the mask and the signals reach only the root context.
  SignalContext signals;
  // On a terminal, log lines are written by a thread of their own: one
  // stopped with Ctrl-S holds up no decision that logs.
  std::shared_ptr<base::TerminalLogSink> term_log;
  if (::isatty(STDERR_FILENO)) {
    term_log = std::make_shared<base::TerminalLogSink>(STDERR_FILENO);
    base::SetLogSink(term_log);
  }
  struct EndTermLog {
    std::shared_ptr<base::TerminalLogSink>& sink;
    ~EndTermLog() {
      if (!sink) return;
      base::SetLogSink(nullptr);
      sink->Stop();
    }
  } end_term_log{term_log};
  // Before anything is written: a second daemon on this directory stops here.
  if (auto st = paths::EnsureHostState(); !st) {
    ErrLine("quorvance serve: " + st.error().message() + "\n");
    return 1;
  }
  auto lock = StateLock::Take(paths::HostState());
  if (!lock) {
    ErrLine("quorvance serve: " + lock.error().message() + "\n");
    return 1;
  }
  Daemon d(signals.ctx());
  if (auto rc = d.LaunchConfig(s)) return *rc;
  using Step = Daemon::Exit (Daemon::*)();
  for (Step step : {&Daemon::StartEnforcer, &Daemon::OpenStore, &Daemon::OpenAudit, &Daemon::InstallTrustAndNetwork,
                    &Daemon::BuildBroker, &Daemon::StartSleepablePath, &Daemon::StartEventDrain,
                    &Daemon::StartHTTPServer, &Daemon::StartLevelAndAmbient, &Daemon::StartHostServices,
                    &Daemon::StartPeerListener, &Daemon::StartRosterConvergence}) {
    if (auto rc = (d.*step)()) {
      // What the earlier steps started ends as at a normal stop, its tasks
      // told to end first.
      signals.Cancel();
      d.Stop();
      return *rc;
    }
  }
  d.Run();
  d.Shutdown();
  signals.Stop();
  return 0;
}

}  // namespace quorvance::daemon
