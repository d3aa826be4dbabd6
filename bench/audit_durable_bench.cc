// Decisions per second as the broker answers them: each decision waits for
// its audit entry to be appended, so the append (durable, with the sync it
// shares with concurrent appends) is what bounds the rate. Measured with 1
// and 32 concurrent clients on the state directory's own file system, and
// against the same appends on tmpfs (where a sync costs nothing) in the same
// run: the difference of the per-decision latencies is the time the sync
// adds.
//
// The directory measured is $QUORVANCE_BENCH_DIR, else $QUORVANCE_STATE_DIR,
// else /var/lib/quorvance when writable, else the current directory; a
// scratch folder is made inside it and removed afterwards.

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audit/log.h"
#include "crypto/crypto.h"
#include "scratch_dir.h"

namespace {

namespace qv = quorvance;
using Clock = std::chrono::steady_clock;

qv::audit::Entry decisionEntry(int client) {
  qv::audit::Entry e;
  e.kind = "approved.once";
  e.scope = "file.write";
  e.target = "/home/dev/project/src/module/handler_test.go";
  e.reason = "policy.auto-allow:project-writes";
  e.auth_kind = "hardware-key";
  e.pid = 40000 + static_cast<uint32_t>(client);
  e.session_id = std::string(32, 's');
  e.session_label = "refactor auth";
  return e;
}

struct Run {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  size_t failed = 0;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// clients threads append for the given time into a fresh log under dir.
Run measure(const std::string& dir, int clients, std::chrono::milliseconds span) {
  const std::string path = dir + "/audit-" + std::to_string(clients) + ".log";
  std::filesystem::remove(path);
  auto log = qv::audit::Log::Open(path, qv::crypto::Ed25519Generate().private_key);
  if (!log) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), log.error().message().c_str());
    std::exit(2);
  }
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<size_t> failed{0};
  const auto start_at = Clock::now() + std::chrono::milliseconds(50);
  const auto end_at = start_at + span;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = lat[static_cast<size_t>(c)];
        mine.reserve(1 << 16);
        while (Clock::now() < start_at) std::this_thread::yield();
        for (;;) {
          auto t0 = Clock::now();
          if (t0 >= end_at) break;
          if (!(*log)->Append(decisionEntry(c))) failed++;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
  }
  (void)(*log)->Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  Run r;
  r.per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(span).count();
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  r.failed = failed;
  return r;
}

std::string fsName(const std::string& dir) {
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) != 0) return "?";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(sf.f_type));
      return buf;
    }
  }
}

}  // namespace

int main() {
  const std::string state = quorvance::bench::Scratch(quorvance::bench::PickDir(), "qv-audit-bench");
  const std::string shm = quorvance::bench::Scratch("/dev/shm", "qv-audit-bench");
  const auto span = std::chrono::milliseconds(3000);
  std::printf("decisions (audited appends) on %s (%s), baseline on /dev/shm (tmpfs), %lld ms per run\n",
              state.c_str(), fsName(state).c_str(), static_cast<long long>(span.count()));
  std::printf("%8s %14s %14s %12s %12s %12s %12s %14s %14s\n", "clients", "state/s", "tmpfs/s", "state p50",
              "state p99", "tmpfs p50", "tmpfs p99", "sync adds p50", "sync adds p99");
  int status = 0;
  for (int clients : {1, 32}) {
    Run base = measure(shm, clients, span);
    Run disk = measure(state, clients, span);
    if (base.failed || disk.failed) status = 1;
    // A difference at or below zero is lost in the noise of the machine's
    // load: printed as such rather than as a figure.
    auto diff = [](double d) {
      char buf[32];
      if (d <= 0) return std::string("~0 (noise)");
      std::snprintf(buf, sizeof buf, "%.1fus", d);
      return std::string(buf);
    };
    std::printf("%8d %14.0f %14.0f %10.1fus %10.1fus %10.1fus %10.1fus %14s %14s\n", clients, disk.per_second,
                base.per_second, disk.p50_us, disk.p99_us, base.p50_us, base.p99_us,
                diff(disk.p50_us - base.p50_us).c_str(), diff(disk.p99_us - base.p99_us).c_str());
  }
  std::filesystem::remove_all(state);
  std::filesystem::remove_all(shm);
  return status;
}
