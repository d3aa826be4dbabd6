// Roster verification cost against its floor: decode + verify + merge of a
// 500-member, 2,000-grant roster, against the raw Ed25519 verification of the
// same number of signatures in the same run (target: at most 1.5x); and a
// cached snapshot read against a fresh decode of the file (target: at least
// 50x faster); and one gate predicate on the store's cached views against one
// Ed25519 verification (the same predicate on a bare roster, which checks
// every signature it needs again, is printed for scale).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/fs.h"
#include "crypto/crypto.h"
#include "org/codec.h"
#include "org/roster.h"
#include "org/sign.h"
#include "org/store/store.h"
#include "org/testing.h"

namespace {

using namespace quorvance;
using namespace quorvance::org;

// A fixed time for the gate predicates, so their answer does not depend on when the bench runs.
constexpr int64_t kNow = 1'700'000'000;
const std::string kMachineKey = testing::Transport(200);

struct Data {
  std::string wire;
  size_t signatures = 0;
  std::vector<std::tuple<std::string, std::string, std::string>> raw;  // key, message, sig
};

// Built once, on the first call, and shared by the benchmarks. Each one reaches it before its
// timed loop, directly or through File, so key generation and signing never count towards a
// result.
const Data& data() {
  static const Data d = [] {
    testing::OrgFixture f;
    std::vector<std::string> keys;
    for (int i = 0; i < 500; ++i) {
      auto k = testing::KeyFromSeed(1000 + i);
      keys.push_back(k.public_key);
      // 500 members share 250 transport numbers, two to each: m0 and m250 both get Transport(0),
      // the one the gate benchmarks ask about.
      f.roster.members->push_back(f.MakeMember("m" + std::to_string(i), k, testing::Transport(i % 250)));
    }
    for (int i = 0; i < 2000; ++i) {
      // Each member gets four grants. Member m0 gets i = 0, 500, 1000 and 1500, so it holds
      // machine:m0, the machine pushed below, along with pi:openai.
      f.roster.grants->push_back(f.MakeGrant({keys[i % 500]}, {"machine:m" + std::to_string(i), "pi:openai"}));
    }
    f.roster.machines->push_back(f.MakeMachine("m0", kMachineKey, f.admin));
    Data d;
    d.wire = *EncodeRosterGz(f.roster);
    // One signature per record, matching the one tuple per record that goes into raw.
    d.signatures =
        f.roster.members->size() + f.roster.grants->size() + f.roster.admins->size() + f.roster.machines->size();
    // The signed bytes are worked out here, so BM_RawVerify times nothing but the signature
    // checks.
    for (auto& m : *f.roster.members) d.raw.emplace_back(std::string(View(m.updated_by)), SigningBytes(m), m.sig);
    for (auto& g : *f.roster.grants) d.raw.emplace_back(std::string(View(g.issued_by)), SigningBytes(g), g.sig);
    for (auto& m : *f.roster.machines) d.raw.emplace_back(std::string(View(m.updated_by)), SigningBytes(m), m.sig);
    // Admin records carry a list of signatures; only the first is taken.
    for (auto& c : *f.roster.admins) d.raw.emplace_back(std::string(View(c.sigs->at(0).signer)), SigningBytes(c), std::string(View(c.sigs->at(0).sig)));
    return d;
  }();
  return d;
}

void BM_RawVerify(benchmark::State& st) {
  auto& d = data();
  for (auto _ : st) {
    for (auto& [k, m, s] : d.raw) benchmark::DoNotOptimize(crypto::Ed25519Verify(k, m, s));
  }
}

void BM_DecodeVerifyMerge(benchmark::State& st) {
  auto& d = data();
  for (auto _ : st) {
    auto r = DecodeRoster(d.wire);
    Roster empty;
    // Only the org is copied, so every record in the merged result has to come from the decoded
    // side.
    empty.org = r->org;
    auto merged = Reconcile(empty, *r);
    // A merge that lost grants would have done less work than the floor it is compared with, so
    // its time is thrown out.
    if (merged->grants->size() != 2000) st.SkipWithError("grants dropped");
    benchmark::DoNotOptimize(merged);
  }
}

// path is initialised from dir, so dir must stay declared first. The folder lasts as long as the
// File.
struct File {
  base::TempDir dir;
  std::string path = dir.Join("org-roster.cbor");
  File() { (void)SaveRoster(path, *DecodeRoster(data().wire)); }
};

void BM_FreshRead(benchmark::State& st) {
  // Static because the library may call this function several times while settling on an iteration
  // count; the file is written once.
  static File f;
  for (auto _ : st) benchmark::DoNotOptimize(LoadRoster(f.path));
}

void BM_CachedRead(benchmark::State& st) {
  static File f;
  // The read just before the loop takes the first load out of the timing.
  org::store::RosterStore store(f.path);
  (void)store.Snapshot();
  for (auto _ : st) benchmark::DoNotOptimize(store.Snapshot());
}

// Member m0 (transport 0) holds machine:m0 and pi:openai.
void BM_GateQuery(benchmark::State& st) {
  static File f;
  org::store::RosterStore store(f.path);
  (void)store.Views();
  for (auto _ : st) {
    // Fetched inside the loop, so the cost of getting the cached views is part of the figure.
    auto views = store.Views();
    // Member m0's grants cover this query; a refusal would mean a different path was timed.
    if (!MemberMayRunProvider(**views, kMachineKey, testing::Transport(0), "openai", kNow)) {
      st.SkipWithError("gate refused");
    }
  }
}

void BM_GateQueryUncached(benchmark::State& st) {
  static const Roster r = *DecodeRoster(data().wire);
  for (auto _ : st) benchmark::DoNotOptimize(MemberMayRunProvider(r, kMachineKey, testing::Transport(0), "openai", kNow));
}

void BM_OneVerify(benchmark::State& st) {
  auto& [k, m, s] = data().raw.front();
  for (auto _ : st) benchmark::DoNotOptimize(crypto::Ed25519Verify(k, m, s));
}

// RatioReporter looks these up by exact name. Adding arguments or threads appends a suffix to the
// name, and the lookup would then miss.
BENCHMARK(BM_RawVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeVerifyMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GateQueryUncached)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneVerify)->Unit(benchmark::kMicrosecond);

// Prints the two ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Converts to seconds, since the benchmarks report in different units: 2 ms becomes 2 / 1000 =
    // 0.002, and 5 us becomes 5 / 1e6.
    for (auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // operator[] gives 0 for a benchmark that a filter left out; the checks on the divisors below
    // then skip those ratios.
    double raw = times_["BM_RawVerify"], merge = times_["BM_DecodeVerifyMerge"];
    double fresh = times_["BM_FreshRead"], cached = times_["BM_CachedRead"];
    std::printf("signatures per roster: %zu\n", data().signatures);
    if (raw > 0) std::printf("decode+verify+merge / raw verify: %.2fx (target <= 1.5x)\n", merge / raw);
    if (cached > 0) std::printf("fresh decode / cached read: %.0fx (target >= 50x)\n", fresh / cached);
    double gate = times_["BM_GateQuery"], uncached = times_["BM_GateQueryUncached"], one = times_["BM_OneVerify"];
    if (one > 0) {
      std::printf("gate predicate on cached views / one Ed25519 verify: %.2fx\n", gate / one);
      std::printf("gate predicate on a bare roster / one Ed25519 verify: %.0fx\n", uncached / one);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
