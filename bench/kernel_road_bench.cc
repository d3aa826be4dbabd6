// Kernel-road decisions per second: agents' guarded acts arrive as kernel
// events, the daemon's drain has each decided by a rule (auto-allow) and
// waits for its audit entry to be on disk before the verdict. With 1 and 8
// agents, each waiting for its decision before its next act, against a
// real audit log: on the state directory's own file system, and on tmpfs
// with every sync made to take QUORVANCE_BENCH_SYNC_MS (default 10 ms), as a
// slow disk would. The 8 / 1 ratio shows whether concurrent agents share
// syncs (near 8) or wait for one each (near 1).
//
// The directory measured is $QUORVANCE_BENCH_DIR, else $QUORVANCE_STATE_DIR,
// else /var/lib/quorvance when writable, else the current directory.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit/log.h"
#include "broker/server.h"
#include "crypto/crypto.h"
#include "daemon/daemon_events.h"
#include "enforcer/noop/noop.h"
#include "policy/engine.h"
#include "scratch_dir.h"

namespace {
std::atomic<int> g_sync_delay_ms{0};
}  // namespace

// A slow disk, where asked for: every sync of this program takes the delay.
extern "C" int fdatasync(int fd) {
  if (int ms = g_sync_delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

namespace qv = quorvance;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kPid = 3998001;  // far above any live process: no session, no binary

// Each agent's decisions counted as their audit entries reach the disk.
struct Committed {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, uint64_t> by_pid;  // guarded by mu
};

double measure(const std::string& dir, int agents, std::chrono::milliseconds span) {
  const std::string path = dir + "/audit-" + std::to_string(agents) + ".log";
  auto log = qv::audit::Log::Open(path, qv::crypto::Ed25519Generate().private_key);
  if (!log) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), log.error().message().c_str());
    std::exit(2);
  }
  std::shared_ptr<qv::audit::Log> audit = std::move(*log);
  Committed committed;
  audit->SetSink([&](qv::audit::Entry&& e, const std::string&) {
    {
      std::lock_guard lock(committed.mu);
      ++committed.by_pid[e.pid];
    }
    committed.cv.notify_all();
  });

  qv::broker::Server s;
  s.policy = qv::policy::NewEngine({
      {"tmp-auto-allow", qv::enforcer::EventKind::kFileOpen, "/tmp/**", qv::policy::Action::kAutoAllow, "low"},
  });
  const qv::base::Logger quiet(std::make_shared<qv::base::MemoryLogSink>(), qv::base::Level::kError);
  s.enforcer = std::make_shared<qv::enforcer::noop::Enforcer>(quiet);
  s.log = quiet;
  s.audit = audit;
  s.default_ttl = 60s;
  auto events = std::make_shared<qv::enforcer::EventChannel>(256);
  auto [ctx, cancel] = qv::base::WithCancel(qv::base::Context::Background());
  qv::daemon::EventDrain drain(quiet, events, qv::daemon::BrokerDecide(s));
  drain.Start(ctx);

  std::atomic<uint64_t> decided{0};
  const auto start_at = Clock::now() + 50ms;
  const auto end_at = start_at + span;
  {
    std::vector<std::jthread> threads;
    for (int a = 0; a < agents; ++a) {
      threads.emplace_back([&, a] {
        const int64_t pid = kPid + a;
        uint64_t mine = 0;
        while (Clock::now() < start_at) std::this_thread::yield();
        while (Clock::now() < end_at) {
          auto ev = std::make_shared<qv::enforcer::Event>();
          ev->kind = qv::enforcer::EventKind::kFileOpen;
          ev->pid = pid;
          ev->target = "/tmp/work/file-" + std::to_string(mine);
          if (!events->Send(ctx, std::move(ev))) return;
          std::unique_lock lock(committed.mu);
          if (!committed.cv.wait_until(lock, end_at + 5s, [&] { return committed.by_pid[pid] > mine; })) return;
          ++mine;
          if (Clock::now() <= end_at) decided.fetch_add(1);
        }
      });
    }
  }
  cancel();
  drain.Join();
  audit->SetSink(nullptr);
  (void)audit->Close();
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".pub");
  std::filesystem::remove(path + ".seq");
  return static_cast<double>(decided.load()) / std::chrono::duration<double>(span).count();
}

}  // namespace

int main() {
  int delay = 10;
  if (const char* v = std::getenv("QUORVANCE_BENCH_SYNC_MS"); v && *v) delay = std::atoi(v);
  const auto span = std::chrono::milliseconds(3000);
  const std::string state = quorvance::bench::Scratch(quorvance::bench::PickDir(), "qv-kernel-road-bench");
  const std::string shm = quorvance::bench::Scratch("/dev/shm", "qv-kernel-road-bench");
  std::printf("kernel-road decisions (rule-decided, audited) per second, %lld ms per run\n",
              static_cast<long long>(span.count()));
  std::printf("%-34s %12s %12s %10s\n", "audit log", "1 agent/s", "8 agents/s", "8 / 1");
  struct Road {
    std::string name, dir;
    int delay_ms;
  } roads[] = {
      {"state dir, real syncs", state, 0},
      {"tmpfs, each sync " + std::to_string(delay) + " ms", shm, delay},
  };
  for (const auto& r : roads) {
    g_sync_delay_ms = r.delay_ms;
    double one = measure(r.dir, 1, span);
    double eight = measure(r.dir, 8, span);
    std::printf("%-34s %12.0f %12.0f %9.1fx\n", r.name.c_str(), one, eight, one > 0 ? eight / one : 0.0);
  }
  g_sync_delay_ms = 0;
  std::filesystem::remove_all(state);
  std::filesystem::remove_all(shm);
  return 0;
}
