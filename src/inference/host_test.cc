/*
 * Tests the choice of an inference host on a signed roster built in memory, and the errors that
 * come before any connection is made. HostRoster adds machines and returns the chosen label, which
 * lets the cases be written as a table over one fixed roster.
 */
#include "inference/host.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "org/sign.h"
#include "org/testing.h"

namespace quorvance::inference {
namespace {

using org::testing::OrgFixture;
using org::testing::Transport;

struct HostRoster {
  OrgFixture f;
  // The number n determines the machine's key, and pick takes the same number to say which machine
  // is asking.
  org::Machine add(int n, std::string label, std::vector<std::string> models, std::vector<std::string> companions = {},
                   std::string relay = "", std::string vault = "", bool pending = false) {
    org::Machine m;
    m.label = std::move(label);
    m.key = Transport(n);
    m.addr = "127.0.0.1:1";
    m.inference_models = std::move(models);
    m.companion_inference = std::move(companions);
    m.relay_url = std::move(relay);
    m.vault_url = std::move(vault);
    m.pending = pending;
    m.updated_at = 100 * org::testing::kSec;
    // The admin signs after the other fields are set, so the signature is made over the finished
    // record.
    m.updated_by = f.admin.public_key;
    (void)org::Sign(m, f.admin.private_key);
    f.roster.machines->push_back(m);
    return m;
  }
  // Views are built anew from the roster on every call; an empty result means no machine was
  // chosen.
  std::string pick(std::string_view source, std::string_view model, int own) {
    org::RosterViews v(f.roster);
    auto m = PickInferenceHost(source, model, v, Transport(own));
    return m ? m->label : "";
  }
};

TEST(PickInferenceHost, AutoAndExplicitSources) {
  HostRoster r;
  // The companion order matters: "gpu" also serves llama3, but "comp" stands before it and wins.
  // For machine 7, which has no companions, "gpu" comes first for qwen, while mistral falls
  // through to the "*" of "comp".
  r.add(1, "self", {}, {"empty", "comp", "gpu"});
  r.add(2, "gpu", {"llama3", "qwen"});
  r.add(3, "comp", {"*"});
  r.add(4, "empty", {});
  r.add(5, "relay", {"*"}, {}, "https://relay.example:443");
  r.add(6, "vault", {"*"}, {}, "", "https://vault.example");
  r.add(7, "plain", {}, {});
  r.add(8, "llama", {"llama3"});
  struct Case {
    const char* source;
    const char* model;
    int own;
    std::string want;
  } cases[] = {
      // The companion that lists "*" comes before the roster-wide list; one
      // serving nothing is skipped.
      {"auto", "llama3", 1, "comp"},
      // Without companions the roster-wide list: relay and vault are not in it.
      {"auto", "qwen", 7, "gpu"},
      {"auto", "mistral", 7, "comp"},
      // The own machine missing from the roster: no host at all.
      {"auto", "llama3", 99, ""},
      // Explicit labels: infrastructure machines never, no fallback.
      {"relay", "llama3", 1, ""},
      {"vault", "llama3", 1, ""},
      {"gpu", "mistral", 1, ""},
      {"gpu", "qwen", 1, "gpu"},
      {"nosuch", "qwen", 1, ""},
      // Exact names: llama3 does not serve llama3:8b; case counts.
      {"llama", "llama3:8b", 1, ""},
      {"llama", "LLAMA3", 1, ""},
      {"llama", "llama3", 1, "llama"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.pick(c.source, c.model, c.own), c.want) << c.source << " " << c.model;
}

TEST(OpenInferenceMachine, RefusalsBeforeDialling) {
  base::TempDir dir;
  HostRoster r;
  r.add(1, "self", {});
  // No file exists at this path, yet the store still yields views. The second call therefore gets
  // as far as choosing a host and fails there, unlike the null store.
  org::store::RosterStore none(dir.Join("absent.cbor"));
  transport::noise::Identity id{.private_key = std::string(32, 'p'), .public_key = Transport(1)};
  auto ctx = base::Context::Background();
  EXPECT_EQ(OpenInferenceMachine(ctx, nullptr, "auto", "m", id).error().message(), "roster unavailable");
  EXPECT_EQ(OpenInferenceMachine(ctx, &none, "auto", "m", id).error().message(),
            "no inference host found for source \"auto\" serving \"m\"");
}

}  // namespace
}  // namespace quorvance::inference
