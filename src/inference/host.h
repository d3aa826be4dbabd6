#pragma once
// The requesting side towards an organisation machine that serves a model:
// choosing the machine from the roster, and a link to it whose streams
// carry inference requests.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "org/records.h"
#include "org/store/store.h"
#include "org/views.h"
#include "transport/mux/router.h"
#include "transport/mux/stream.h"
#include "transport/noise/noise.h"

namespace quorvance::inference {

// The machine that serves model for source: "auto" (the own machine's
// companions first, then the roster's inference hosts) or a machine's label.
std::optional<org::Machine> PickInferenceHost(std::string_view source, std::string_view model,
                                              const org::RosterViews& v, std::string_view own_key);

// A link to an inference host: streams of kind "inference" opened on it.
class InferenceClient {
 public:
  InferenceClient(std::unique_ptr<transport::noise::Conn> conn, std::string host);
  ~InferenceClient();
  InferenceClient(const InferenceClient&) = delete;
  InferenceClient& operator=(const InferenceClient&) = delete;

  base::Result<std::shared_ptr<transport::mux::Stream>> Dial(const base::Context& ctx);
  // Shuts the link down; idempotent.
  void Close();
  const std::string& host() const { return host_; }

 private:
  std::shared_ptr<transport::mux::StreamHub> hub_;
  std::unique_ptr<transport::mux::Router> router_;
  const std::string host_;
};

base::Result<std::unique_ptr<InferenceClient>> OpenInferenceMachine(const base::Context& ctx,
                                                                    org::store::RosterStore* roster,
                                                                    std::string_view source, std::string_view model,
                                                                    const transport::noise::Identity& local);

}  // namespace quorvance::inference
