#include "agentrun/runner.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/subprocess.h"
#include "fmt/format.h"

namespace quorvance::agentrun {
namespace {

// The "kind" of a kind request; an undecodable payload counts as no kind.
std::string kindOf(std::string_view params) {
  auto j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("kind");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string findQuorvance() {
  std::string p = base::LookPath("quorvance");
  return p.empty() ? "quorvance" : p;
}

}  // namespace

Runner::Runner(Options o)
    : ensure_floor_(std::move(o.ensure_floor)),
      quorvance_bin_(findQuorvance()),
      models_(std::make_shared<localmodel::Models>(o.models)),
      bench_(std::make_shared<localmodel::Bench>(o.models.server)) {}

base::Result<std::string> Runner::AgentInstalled(const base::Context&, std::string_view params) {
  std::string kind = kindOf(params);
  std::string cmd = kind.empty() || kind == "pi" ? "pi"
                    : kind == "duzo"             ? "duzo"
                    : kind == "ollama"           ? "ollama"
                    : kind == "llamacpp"         ? "llama-server"
                                                 : "";
  if (cmd.empty()) return base::Fail(fmt::format("unsupported agent kind: {}", kind));
  return std::string(base::LookPath(cmd).empty() ? R"({"installed":false})" : R"({"installed":true})");
}

base::Result<std::string> Runner::InspectRemoteGGUF(const base::Context& ctx, std::string_view params) {
  return models_->Inspect(ctx, params);
}

base::Result<std::string> Runner::OllamaBenchStatus(const base::Context&, std::string_view params) {
  return bench_->Status(params);
}

base::Result<std::string> Runner::OllamaHostInfo(const base::Context&, std::string_view) { return models_->HostInfo(); }

base::Result<std::string> Runner::OllamaPullStatus(const base::Context&, std::string_view params) {
  return models_->PullStatus(params);
}

base::Result<std::string> Runner::OllamaShow(const base::Context&, std::string_view params) {
  return models_->Show(params);
}

base::Status Runner::ProvisionAgent(const base::Context& ctx, std::string_view params) {
  std::string kind = kindOf(params);
  if (kind == "ollama") return models_->Provision(ctx);
  if (kind.empty() || kind == "pi" || kind == "duzo") {
    return base::Fail(fmt::format("provisioning {} is not built on this daemon yet", kind.empty() ? "pi" : kind));
  }
  return base::Fail(fmt::format("unsupported agent kind: {}", kind));
}

base::Status Runner::PullOllamaModel(const base::Context&, std::string_view params) { return models_->Pull(params); }

base::Status Runner::RemoveOllamaModel(const base::Context&, std::string_view params) {
  return models_->Remove(params);
}

base::Status Runner::RunAgent(const base::Context&, std::string_view) {
  return base::Fail("detached agent runs are not built on this daemon yet");
}

base::Status Runner::RunOllamaBench(const base::Context&, std::string_view params) { return bench_->Run(params); }

base::Status Runner::UninstallOllama(const base::Context& ctx, std::string_view) { return models_->Uninstall(ctx); }

base::Result<std::vector<std::string>> Runner::ListLocalModels(const base::Context& ctx) { return models_->List(ctx); }

}  // namespace quorvance::agentrun
