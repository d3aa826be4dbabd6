#pragma once
// The daemon's agent runner: the back end of the admin methods that start a
// detached coding-agent run, install the coding agent and the duzo tool,
// tell whether a tool is installed, and manage local models.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/core/core.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "localmodel/bench.h"
#include "localmodel/models.h"
#include "localmodel/prompt_file.h"

namespace quorvance::agentrun {

// Where secrets for a transient unit wait until systemd has loaded them:
// root's own, never listed by systemd to other users.
inline constexpr const char* kCredentialDir = "/run/quorvance";

// What the installers download and the digest each must have; an empty
// digest never matches, so an unset one fails the installation closed.
struct InstallSettings {
  std::string node_deb_setup_url;
  std::string node_deb_setup_sha256;
  std::string node_rpm_setup_url;
  std::string node_rpm_setup_sha256;
  std::string pi_package = "@earendil-works/pi-coding-agent";
  std::string pi_version;  // the pinned release
  std::string duzo_install_url;
  std::string duzo_install_sha256;
};

// The build's settings.
InstallSettings DefaultInstallSettings();
// The shell scripts the installation units run.
std::string PiInstallScript(const InstallSettings& s);
std::string DuzoInstallScript(const InstallSettings& s);

// A durable-agent run's session: the catalog entry (label "pi") and its
// owner, the requester's key.
struct RunSession {
  std::string id;
  std::string provider;  // as requested
  std::string owner;     // the requester's key in hex, or empty
  std::string agent_id;
  std::string requester_key;
};

struct Options {
  // Makes sure the policy's profiles hold "pi"; may be empty.
  std::function<void()> ensure_floor;
  localmodel::Options models;
  InstallSettings install = DefaultInstallSettings();
  // Records a durable run's session in the catalog and its owner; may be
  // empty.
  std::function<void(const RunSession&)> record_session;
  // The duzo data programs' validity and provisioning, for the pre-warm
  // after a duzo installation; without both there is no pre-warm.
  std::function<bool(const std::string& program)> duzo_valid;
  std::function<base::Status(const base::Context&, const std::string& program)> duzo_provision;
  base::Duration prewarm_wait = std::chrono::seconds(30);
  // The daemon's broker as the run's `run` dials it (host:port), also given
  // to the memory command as QUORVANCE_BROKER; empty: the default of `run`.
  std::string broker_addr;
  // Set when the daemon's broker does not listen: why. No agent is then run.
  std::string broker_down;
  // Where a run's first prompt waits for its agent (an absolute path): a
  // 0600 file that the unit removes when it stops.
  std::string prompt_dir = std::string(localmodel::kPromptDir);
  base::Logger log;
};

class Runner : public admin::core::AgentRunner {
 public:
  explicit Runner(Options o);
  ~Runner() override;

  base::Result<std::string> AgentInstalled(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> InspectRemoteGGUF(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaBenchStatus(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaHostInfo(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaPullStatus(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaShow(const base::Context& ctx, std::string_view params) override;
  base::Status ProvisionAgent(const base::Context& ctx, std::string_view params) override;
  base::Status PullOllamaModel(const base::Context& ctx, std::string_view params) override;
  base::Status RemoveOllamaModel(const base::Context& ctx, std::string_view params) override;
  // The requester is the mutation's (admin::core::CurrentRequester).
  base::Status RunAgent(const base::Context& ctx, std::string_view params) override;
  base::Status RunOllamaBench(const base::Context& ctx, std::string_view params) override;
  base::Status UninstallOllama(const base::Context& ctx, std::string_view params) override;

  // The admin layer's model list ("Ollama.ListModels").
  base::Result<std::vector<std::string>> ListLocalModels(const base::Context& ctx);

  const std::string& quorvance_bin() const { return quorvance_bin_; }

 private:
  struct Prewarm;
  base::Status installPi();
  base::Status provisionDuzo();
  void prewarmDuzoObjects();

  const Options o_;
  const std::string quorvance_bin_;
  // Shared so that copies of the runner share the pull and bench tables.
  std::shared_ptr<localmodel::Models> models_;
  std::shared_ptr<localmodel::Bench> bench_;
  std::shared_ptr<Prewarm> prewarm_;
};

}  // namespace quorvance::agentrun
