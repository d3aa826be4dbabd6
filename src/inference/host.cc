/*
 * Picks a machine that serves a model and builds a multiplexed link to it. OpenInferenceMachine
 * takes the current roster views, lets PickInferenceHost choose, dials the machine by its key and
 * hands the connection to an InferenceClient. The client joins a stream hub, which opens streams,
 * to a router, which moves their frames over the connection.
 */
#include "inference/host.h"

#include <algorithm>

#include "base/strings.h"
#include "fmt/format.h"
#include "inference/serve.h"
#include "org/roster.h"
#include "update/daemon/orgdial.h"

namespace quorvance::inference {
namespace {

// "*" counts only as a whole entry, not as a pattern; other names must match exactly, and an empty
// list serves nothing.
bool serves(const org::Machine& m, std::string_view model) {
  return std::any_of(m.inference_models.begin(), m.inference_models.end(),
                     [&](const std::string& s) { return s == "*" || s == model; });
}

std::optional<org::Machine> firstActiveLabelled(const org::RosterViews& v, std::string_view label) {
  for (auto& m : org::ActiveMachines(v)) {
    if (m.label == label) return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<org::Machine> PickInferenceHost(std::string_view source, std::string_view model,
                                              const org::RosterViews& v, std::string_view own_key) {
  if (source == "auto") {
    auto own = org::MachineByKey(v, own_key);
    // Without an own entry the search ends here, even if some host in the roster would serve the
    // model.
    if (!own) return std::nullopt;
    // The order of the companion labels is the order of preference; a label with no active
    // machine, or one not serving the model, is passed over.
    for (const auto& label : own->companion_inference) {
      if (auto m = firstActiveLabelled(v, label); m && serves(*m, model)) return m;
    }
    for (auto& m : org::InferenceHosts(v)) {
      if (serves(m, model)) return m;
    }
    return std::nullopt;
  }
  auto m = firstActiveLabelled(v, source);
  if (m && serves(*m, model) && !org::IsInfraMachine(v, org::View(m->key))) return m;
  return std::nullopt;
}

InferenceClient::InferenceClient(std::unique_ptr<transport::noise::Conn> conn, std::string host)
    : host_(std::move(host)) {
  // Streams the host might open towards this end are never served: the hub's
  // accept queue is not read, and its bound closes the ninth.
  auto fc = transport::mux::New(std::move(conn));
  // Hub and router need each other, so the hub gets the address of the router's slot and looks
  // there on each send. Until the slot is filled, sends fail as closed. The address stays right
  // because the client cannot be copied or moved.
  auto* router_slot = &router_;
  hub_ = transport::mux::StreamHub::New(
      [router_slot](transport::mux::Op op, std::string_view p) -> base::Status {
        if (!*router_slot) return base::Fail(transport::mux::kErrHubClosed);
        return (*router_slot)->Push(op, p);
      },
      "infc");
  router_ = transport::mux::NewRouter(std::move(fc), [hub = hub_](transport::mux::Frame f) { hub->HandleFrame(f); });
}

InferenceClient::~InferenceClient() { Close(); }

base::Result<std::shared_ptr<transport::mux::Stream>> InferenceClient::Dial(const base::Context& ctx) {
  // The context is looked at only here; opening the stream does not take it.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  return hub_->Dial(kStreamKind);
}

void InferenceClient::Close() {
  if (router_) (void)router_->Close();
  hub_->Close();
}

base::Result<std::unique_ptr<InferenceClient>> OpenInferenceMachine(const base::Context& ctx,
                                                                    org::store::RosterStore* roster,
                                                                    std::string_view source, std::string_view model,
                                                                    const transport::noise::Identity& local) {
  if (!roster) return base::Fail("roster unavailable");
  auto views = roster->Views();
  if (!views) return base::Fail("roster unavailable");
  auto host = PickInferenceHost(source, model, **views, local.public_key);
  if (!host) {
    return base::Fail(
        fmt::format("no inference host found for source {} serving {}", base::Quote(source), base::Quote(model)));
  }
  // Checked before dialling, so a record with an unusable key gives an error of its own.
  if (org::View(host->key).size() != 32) return base::Fail("inference host transport key unknown in roster");
  std::string key(org::View(host->key));
  auto conn = update::daemon::DialOrgMachine(ctx, roster, local, key);
  if (!conn) return base::Wrap(conn.error(), fmt::format("dial inference host {}", base::Quote(host->label)));
  return std::make_unique<InferenceClient>(std::move(*conn), host->label);
}

}  // namespace quorvance::inference
