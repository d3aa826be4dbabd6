// Telemetry's audit tail against baselines measured in the same run:
//  1. "from" "start" over a 1,000,000-line audit log to a gRPC client on a
//     socket pair, records per second, against one plain pass that parses
//     each line as JSON (target: at least 0.3 of it);
//  2. the default replay of a 1 GB log (its last 40 entries, to the client)
//     against `tail -n 40` on the same file (target: within 2x);
//  3. the process's resident memory while a client reads slowly (target:
//     flat once the queues are full).
// usage: telemetry_bench [work dir] (default: a directory under /tmp)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include "base/jsonlib.h"
#include <string>
#include <thread>

#include "base/fs.h"
#include "fmt/format.h"
#include "telemetry/sources.h"
#include "telemetry/testing.h"

namespace {

namespace qv = quorvance;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A line shaped like the audit log's canonical entries.
std::string auditLine(uint64_t seq) {
  return fmt::format(
      R"({{"seq":{},"at":"2026-12-14T13:00:{:02}.{:09}Z","kind":"exec","agent_id":"claude-code","scope":"session","target":"/usr/bin/git","reason":"rule allow-git","auth_kind":"hardware-key","actor":"alice:laptop","pid":{},"binary_hash":"9f2c4e1a7b3d5f60","session_id":"s-4711","session_label":"refactor","prev_hash":"4b9d1c0e6f2a8b3c5d7e9f1a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f4a6b8c","hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90","sig":"kUIPj648a6+FY1/QT7IFS0y3wboOY8yesfsGRAGXnKqsuXVmjzabkw0oJDQK0rTM3rKqzwBBG00PqG88VgAaAg=="}})",
      seq, seq % 60, seq % 1000000000, 1000 + seq % 30000);
}

void writeLog(const std::string& path, uint64_t lines, uint64_t min_bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  uint64_t bytes = 0;
  for (uint64_t i = 1; i <= lines || bytes < min_bytes; ++i) {
    std::string l = auditLine(i);
    bytes += l.size() + 1;
    buf += l;
    buf += '\n';
    if (buf.size() > (1 << 20)) {
      f << buf;
      buf.clear();
    }
  }
  f << buf;
}

long rssKiB() {
  std::ifstream s("/proc/self/status");
  std::string k;
  long v = 0;
  while (s >> k) {
    if (k == "VmRSS:") {
      s >> v;
      return v;
    }
  }
  return 0;
}

std::shared_ptr<qv::telemetry::Registry> registryFor(const std::string& path) {
  auto r = std::make_shared<qv::telemetry::Registry>();
  r->Register(std::make_shared<qv::telemetry::AuditTailAdapter>(path));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<qv::base::TempDir> tmp;
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    tmp = std::make_unique<qv::base::TempDir>();
    dir = tmp->path();
  }
  constexpr uint64_t kLines = 1000000;
  std::string small = dir + "/audit-1m.log";
  writeLog(small, kLines, 0);

  // 1. Baseline: one pass parsing each line as JSON.
  double base_rate;
  {
    auto t = Clock::now();
    std::ifstream f(small);
    uint64_t n = 0;
    for (std::string l; std::getline(f, l);) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      n += j.is_object();
    }
    base_rate = static_cast<double>(n) / secondsSince(t);
  }
  double tel_rate;
  {
    qv::telemetry::testing::Direct d(registryFor(small));
    auto call = d.Open();
    auto t = Clock::now();
    call->Subscribe("a", "audit.tail", {{"from", "start"}});
    uint64_t n = 0;
    while (n < kLines) {
      auto e = call->Read();
      if (!e) break;
      n += e->level() == ::telemetry::DATA;
    }
    tel_rate = static_cast<double>(n) / secondsSince(t);
    call->context().TryCancel();
  }
  std::printf("audit.tail from start, 1,000,000 lines: %.0f records/s; plain JSON pass: %.0f lines/s; ratio %.2f "
              "(target >= 0.30)\n",
              tel_rate, base_rate, tel_rate / base_rate);

  // 2. The default replay of a 1 GB log against tail -n 40.
  std::string big = dir + "/audit-1g.log";
  writeLog(big, 0, 1ULL << 30);
  double tail_s;
  {
    auto t = Clock::now();
    int rc = std::system(fmt::format("tail -n 40 '{}' > /dev/null", big).c_str());
    tail_s = secondsSince(t);
    if (rc != 0) std::fprintf(stderr, "tail failed\n");
  }
  double replay_s;
  {
    qv::telemetry::testing::Direct d(registryFor(big));
    auto call = d.Open();
    // The call itself is set up before the clock starts: what is compared is
    // the replay.
    call->Subscribe("warm", "nope");
    (void)call->Read();
    auto t = Clock::now();
    call->Subscribe("a", "audit.tail");
    int n = 0;
    while (n < 40) {
      auto e = call->Read();
      if (!e) break;
      n += e->level() == ::telemetry::DATA;
    }
    replay_s = secondsSince(t);
    call->context().TryCancel();
  }
  std::printf("default replay of a 1 GB log: %.2f ms; tail -n 40: %.2f ms; ratio %.2f (target <= 2)\n",
              replay_s * 1e3, tail_s * 1e3, replay_s / tail_s);

  // 3. Resident memory while a client takes one event a millisecond.
  {
    qv::telemetry::testing::Direct d(registryFor(small));
    auto call = d.Open();
    call->Subscribe("a", "audit.tail", {{"from", "start"}});
    long first = 0, peak = 0;
    for (int i = 1; i <= 5000; ++i) {
      if (!call->Read()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i == 500) first = rssKiB();
      if (i > 500) peak = std::max(peak, rssKiB());
    }
    call->context().TryCancel();
    std::printf("slow reader (5,000 events at 1 ms each): RSS %ld KiB after 500 events, peak %ld KiB after "
                "(growth %ld KiB)\n",
                first, peak, peak - first);
  }
  ::unlink(small.c_str());
  ::unlink(big.c_str());
  return 0;
}
