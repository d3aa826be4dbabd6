// The key broker's cost, measured in one run against baselines of the same
// run: a provider-key release through a real relay daemon and the fake
// vault (account at 600,000 iterations) against one PBKDF2-SHA-256 of
// 600,000 iterations with OpenSSL; and the p99 of health echoes on the
// releasing link while four releases are in flight, against the idle p99.
//
// Targets: release / derivation <= 1.3; loaded p99 / idle p99 <= 3.
// Exit status 1 when a target is missed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include "base/jsonlib.h"
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "keybroker/testing.h"
#include "org/roster.h"
#include "org_daemon.h"
#include "vaultclient/testing.h"
#include "vaultclient/vaultclient.h"

namespace {

namespace qv = quorvance;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order, and takes the element at floor(p *
// n), clamped to the last one. With 3000 samples and p = 0.99 that is index 2970, which leaves 29
// slower samples above it. v must not be empty, as there would be no element to return.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// No averaging: five samples give index 2, the true middle, while an even count gives the upper of
// the two middle values.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main() {
  using namespace qv::keybroker::testing;
  qv::base::TempDir dir;
  json cfg = {{"accounts",
               {{{"email", kReadEmail}, {"password", kReadMaster}, {"iterations", 600000}, {"orgs", {"o-read"}}}}},
              {"orgs",
               {{{"id", "o-read"},
                 {"collections", {"provider-keys"}},
                 {"items", json::array({json::array({"pi:openai", kOpenAIKey})})}}}}};
  qv::vaultclient::testing::FakeVault vault(dir, cfg);
  if (!vault.ok()) {
    std::fprintf(stderr, "fake vault did not start\n");
    return 2;
  }
  qv::testing::Console admin, machine;
  qv::org::testing::OrgFixture f;
  qv::org::Roster roster = Roster(f);
  // Leaves box1, made with the key of the console that dials below, as the roster's one machine.
  roster.machines->clear();
  roster.machines->push_back(f.MakeMachine("box1", machine.key(), f.admin));
  // The callback holds references to admin and roster, so both must be declared before d and be
  // complete here.
  qv::testing::OrgDaemon d({.prepare = [&](const std::string& s) {
    qv::testing::Pin(s, admin, "admin");
    (void)qv::org::MergeSave(s + "/org-roster.cbor", roster);
  }});
  if (!admin.Dial(d.Addr(), d.key) || !machine.Dial(d.Addr(), d.key)) {
    std::fprintf(stderr, "cannot reach the daemon\n%s", d.Log().c_str());
    return 2;
  }
  auto ok = qv::testing::Ask(admin, qv::transport::mux::Op::kBrokerConfig,
                             json{{"vaultUrl", vault.url()},
                                  {"readEmail", kReadEmail},
                                  {"readMaster", kReadMaster},
                                  {"caCert", vault.ca_pem()}}
                                 .dump());
  // Compares the whole reply, so an error or an extra field also ends the run.
  if (ok != json({{"ok", true}})) {
    std::fprintf(stderr, "broker.config: %s\n", ok.dump().c_str());
    return 2;
  }
  // Built once, outside the timed section, and only read afterwards, so the four load threads can
  // share it.
  const std::string release = json{{"provider", "openai"},
                                   {"memberKey", qv::base::Base64Encode(qv::org::testing::Transport(1))},
                                   {"admin", false}}
                                  .dump();
  // A reply alone is not enough: the payload must contain the provider key, so a fast refusal is
  // never timed as a release.
  auto releaseOnce = [&] {
    auto r = machine.router().Request(qv::base::testing::Bounded(), qv::transport::mux::Op::kBrokerRelease, release);
    return r && r->payload.find(kOpenAIKey) != std::string::npos;
  };

  constexpr int kRounds = 5;
  std::vector<double> derive, rel;
  // Each round times one derivation and then one release, so a drift in machine speed touches both
  // medians alike.
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    // Same password, email and iteration count as the vault account, so both sides of the ratio
    // carry the same derivation cost.
    auto k = qv::vaultclient::DeriveMasterKey(kReadMaster, kReadEmail, 600000);
    derive.push_back(ms(Clock::now() - t));
    if (k.size() != 32) return 2;
    t = Clock::now();
    if (!releaseOnce()) {
      std::fprintf(stderr, "release failed\n%s", d.Log().c_str());
      return 2;
    }
    rel.push_back(ms(Clock::now() - t));
  }
  double ratio_release = median(rel) / median(derive);

  // Sends the echoes one after another, each timed alone. One failure discards the whole series,
  // and the empty result is what main checks before taking percentiles.
  auto echoes = [&](int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
      auto t = Clock::now();
      auto r = machine.router().Request(qv::base::testing::Bounded(), qv::transport::mux::Op::kHealth, "ping");
      if (!r) return std::vector<double>{};
      out.push_back(ms(Clock::now() - t));
    }
    return out;
  };
  auto idle = echoes(3000);
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::jthread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop) {
        if (releaseOnce()) ++done;
      }
    });
  }
  // Echoes only while all four are surely in flight: after the first
  // derivation time has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto loaded = echoes(3000);
  // Must come before clear(), whose jthread destructors join: the loops watch only this flag, so
  // without it the join would never return. Each thread still finishes its current release.
  stop = true;
  load.clear();
  if (idle.empty() || loaded.empty()) return 2;
  double idle_p99 = percentile(idle, 0.99), loaded_p99 = percentile(loaded, 0.99);
  double ratio_p99 = loaded_p99 / idle_p99;

  std::printf("pbkdf2 600000 (median of %d)      %8.1f ms\n", kRounds, median(derive));
  std::printf("release through the relay (median) %8.1f ms   ratio %.2f (target <= 1.3)\n", median(rel), ratio_release);
  std::printf("health p99 idle                     %8.3f ms\n", idle_p99);
  std::printf("health p99, 4 releases in flight    %8.3f ms   ratio %.2f (target <= 3), %d releases done\n",
              loaded_p99, ratio_p99, done.load());
  // A missed target gives 1, while setup or request failures have already returned 2.
  return ratio_release <= 1.3 && ratio_p99 <= 3 ? 0 : 1;
}
