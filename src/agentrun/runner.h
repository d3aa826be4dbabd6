#pragma once
// The daemon's agent runner: the back end of the admin methods for coding
// agents and local models. The local-model operations are complete here;
// detached agent runs and the agent's own installation come with the
// terminals and answer that they are not built yet.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/core/core.h"
#include "localmodel/bench.h"
#include "localmodel/models.h"

namespace quorvance::agentrun {

struct Options {
  // Makes sure the policy's profiles hold "pi"; may be empty.
  std::function<void()> ensure_floor;
  localmodel::Options models;
};

class Runner : public admin::core::AgentRunner {
 public:
  explicit Runner(Options o);

  base::Result<std::string> AgentInstalled(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> InspectRemoteGGUF(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaBenchStatus(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaHostInfo(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaPullStatus(const base::Context& ctx, std::string_view params) override;
  base::Result<std::string> OllamaShow(const base::Context& ctx, std::string_view params) override;
  base::Status ProvisionAgent(const base::Context& ctx, std::string_view params) override;
  base::Status PullOllamaModel(const base::Context& ctx, std::string_view params) override;
  base::Status RemoveOllamaModel(const base::Context& ctx, std::string_view params) override;
  base::Status RunAgent(const base::Context& ctx, std::string_view params) override;
  base::Status RunOllamaBench(const base::Context& ctx, std::string_view params) override;
  base::Status UninstallOllama(const base::Context& ctx, std::string_view params) override;

  // The admin layer's model list ("Ollama.ListModels").
  base::Result<std::vector<std::string>> ListLocalModels(const base::Context& ctx);

  const std::string& quorvance_bin() const { return quorvance_bin_; }

 private:
  const std::function<void()> ensure_floor_;
  const std::string quorvance_bin_;
  // Shared so that copies of the runner share the pull and bench tables.
  std::shared_ptr<localmodel::Models> models_;
  std::shared_ptr<localmodel::Bench> bench_;
};

}  // namespace quorvance::agentrun
