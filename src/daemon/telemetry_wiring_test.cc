/*
 * Checks which sources BuildTelemetryRegistry registers when its inputs are present or null, by
 * comparing the registry's whole name list.
 */
#include "daemon/telemetry_wiring.h"

#include <gtest/gtest.h>

namespace quorvance::daemon {
namespace {

// Its reads fail on purpose: for the registry's contents only a non-null pointer counts.
class NoDuzo : public telemetry::DuzoDataSource {
 public:
  base::Result<std::string> Data() override { return base::Fail("none"); }
  base::Result<std::string> DataFor(const std::string&) override { return base::Fail("none"); }
  base::Status SetWatch(const std::string&, bool) override { return {}; }
};

TEST(TelemetryRegistryWiring, HoldsTheSourcesThatExist) {
  auto duzo = std::make_shared<NoDuzo>();
  auto trace = BpfTraceFrom(bpfsvc::NewBpfBuilder());
  struct Case {
    std::shared_ptr<telemetry::DuzoDataSource> duzo;
    std::shared_ptr<telemetry::BpfTraceSource> trace;
    std::vector<std::string> names;
  };
  // Names are expected in sorted order, not in order of registration: "tick" is registered first
  // but listed last.
  const Case cases[] = {
      {nullptr, nullptr, {"audit.tail", "tick"}},
      {nullptr, trace, {"audit.tail", "bpf.trace", "tick"}},
      {duzo,
       trace,
       {"audit.tail", "bpf.trace", "duzo.dialout", "duzo.dnssnoop", "duzo.morvix", "duzo.sysgraph", "tick"}},
  };
  for (const auto& c : cases) {
    auto reg = BuildTelemetryRegistry(c.duzo, c.trace);
    EXPECT_EQ(reg->Names(), c.names);
  }
  // This source has an adapter class of its own, so its name is also checked through Lookup.
  EXPECT_EQ(BuildTelemetryRegistry(duzo, trace)->Lookup("duzo.dnssnoop")->Name(), "duzo.dnssnoop");
}

}  // namespace
}  // namespace quorvance::daemon
