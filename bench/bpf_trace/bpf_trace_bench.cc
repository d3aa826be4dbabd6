// Capture capacity of a live program's trace buffer against a bare
// ring-buffer poll loop over the same program, in paired rounds (the two
// sides one right after the other, in alternating order). A tracepoint
// program reports every system call of the producer threads (named
// "qvload") into its ring buffer; several producers offer more records than
// one consumer takes, and each side's figure is what it took per second.
// A side that took everything offered was not at its capacity: its figure
// is then only a floor, and no capacity ratio (target: trace / bare at
// least 0.5) is claimed from it.
// Needs root: it mounts tracefs in a mount namespace of its own.
// usage: bpf_trace_bench [--producers=N] [--rounds=N]

#include <bpf/libbpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "bpfload/bpfload.h"
#include "bpfsvc/bpfsvc.h"
#include "../paired.h"

namespace {

using namespace quorvance;
using namespace std::chrono_literals;

const char* kSource = R"(#include <linux/bpf.h>
#include <linux/types.h>
#include <bpf/bpf_helpers.h>
char LICENSE[] SEC("license") = "GPL";
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 22);
} out SEC(".maps");
SEC("tp/raw_syscalls/sys_enter")
int busy(void *ctx) {
  char c[16] = {};
  bpf_get_current_comm(c, sizeof c);
  if (c[0] != 'q' || c[1] != 'v' || c[2] != 'l' || c[3] != 'o' || c[4] != 'a' || c[5] != 'd' || c[6] != 0) return 0;
  __u64 *r = bpf_ringbuf_reserve(&out, 16, 0);
  if (!r) return 0;
  r[0] = bpf_ktime_get_ns();
  r[1] = 0x2121656e696c2061;
  bpf_ringbuf_submit(r, 0);
  return 0;
}
)";

constexpr auto kRun = 1s;
// Records a side must leave untaken, as a share of those offered, to count
// as at capacity.
constexpr double kBehind = 0.02;

// Threads named "qvload" making cheap system calls until destroyed, each
// counting its own calls on a line of its own.
class Producers {
 public:
  explicit Producers(int n) : counts_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, i] {
        prctl(PR_SET_NAME, "qvload");
        auto& c = counts_[static_cast<size_t>(i)].n;
        while (!stop_.load(std::memory_order_relaxed)) {
          (void)getppid();
          c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Producers() {
    stop_ = true;
    threads_.clear();  // joins
  }
  uint64_t Calls() const {
    uint64_t sum = 0;
    for (const auto& c : counts_) sum += c.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Count {
    std::atomic<uint64_t> n{0};
  };
  std::vector<Count> counts_;
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// Per second over one window: records taken and system calls offered.
struct Window {
  double taken = 0, offered = 0;
  bool AtCapacity() const { return offered > 0 && taken < offered * (1 - kBehind); }
};

int countRecord(void* ctx, void*, size_t) {
  ++*static_cast<uint64_t*>(ctx);
  return 0;
}

Window bare(const std::string& object, int producers) {
  auto p = bpfload::Prepare(object, bpfload::AllowAll());
  if (!p.status) {
    std::fprintf(stderr, "bare load: %s\n", p.status.error().message().c_str());
    return {};
  }
  auto att = p.result->held->Attach();
  auto fds = dynamic_cast<bpfload::RingbufLister*>(p.result->held.get())->Ringbufs();
  uint64_t n = 0;
  ring_buffer* rb = ring_buffer__new(fds.at(0), countRecord, &n, nullptr);
  Producers load(producers);
  (void)ring_buffer__consume(rb);  // what came before the window
  n = 0;
  uint64_t calls0 = load.Calls();
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kRun) ring_buffer__poll(rb, 100);
  uint64_t calls = load.Calls() - calls0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ring_buffer__free(rb);
  if (att) (void)(*att)->Detach();
  return {static_cast<double>(n) / secs, static_cast<double>(calls) / secs};
}

Window traced(bpfsvc::Builder& b, int producers) {
  auto l = b.Load(base::Context::Background(), admin::core::BpfLoadParams{"busy", true});
  if (!l || !l->streaming) {
    std::fprintf(stderr, "traced load: %s\n", l ? l->note.c_str() : l.error().message().c_str());
    return {};
  }
  Window w;
  {
    Producers load(producers);
    auto before = b.TracePoll({}).next["busy"];
    uint64_t calls0 = load.Calls();
    auto start = std::chrono::steady_clock::now();
    base::Context::Background().WaitFor(kRun);
    auto after = b.TracePoll({{"busy", 1ll << 62}}).next["busy"];
    uint64_t calls = load.Calls() - calls0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    w = {static_cast<double>(after - before) / secs, static_cast<double>(calls) / secs};
  }
  (void)b.Detach(base::Context::Background(), {"busy"});
  return w;
}

int flag(int argc, char** argv, const char* name, int fallback) {
  size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0) return std::max(1, std::atoi(argv[i] + len));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int producers = flag(argc, argv, "--producers=", 4);
  const int rounds = flag(argc, argv, "--rounds=", 6);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0) {
    std::perror("bpf_trace: mount tracefs (run as root)");
    return 1;
  }
  base::TempDir dir;
  bpfsvc::Builder b(dir.Join("programs"), bpflines::OpenBpfTrace);
  auto saved = b.Save(base::Context::Background(),
                      admin::core::BpfSaveParams{"busy", {{"busy.c", kSource}}, "", "", ""});
  if (!saved || !saved->saved) {
    std::fprintf(stderr, "bpf_trace: build failed: %s\n",
                 saved ? saved->build.compile_log.c_str() : saved.error().message().c_str());
    return 1;
  }
  std::string object = b.store().ObjectPath("busy");
  std::vector<Window> bare_w, trace_w;
  bench::Paired p = bench::RunPaired(
      rounds,
      [&] {
        trace_w.push_back(traced(b, producers));
        return trace_w.back().taken;
      },
      [&] {
        bare_w.push_back(bare(object, producers));
        return bare_w.back().taken;
      });
  auto offered = [](const std::vector<Window>& w) {
    std::vector<double> v;
    for (const auto& x : w) v.push_back(x.offered);
    return v;
  };
  auto atCapacity = [](const std::vector<Window>& w) {
    size_t n = 0;
    for (const auto& x : w) n += x.AtCapacity();
    return n;
  };
  size_t bare_full = atCapacity(bare_w), trace_full = atCapacity(trace_w);
  std::printf("%d producer threads, %d paired rounds of %.0f s per side (millions of records per second)\n", producers, rounds,
              std::chrono::duration<double>(kRun).count());
  std::printf("bare ring-buffer poll: took %s of %s offered; at capacity in %zu of %d rounds\n",
              bench::TermText(p.baseline, "M/s", 1e-6).c_str(), bench::TermText(offered(bare_w), "M/s", 1e-6).c_str(), bare_full, rounds);
  std::printf("trace buffer:          took %s of %s offered; at capacity in %zu of %d rounds\n",
              bench::TermText(p.measured, "M/s", 1e-6).c_str(), bench::TermText(offered(trace_w), "M/s", 1e-6).c_str(), trace_full,
              rounds);
  const size_t all = static_cast<size_t>(rounds);
  if (trace_full < all) {
    std::printf("no capacity ratio: the trace buffer took all that was offered in %zu rounds, so its capacity was "
                "not reached (raise --producers)\n",
                all - trace_full);
    return 1;
  }
  if (bare_full < all) {
    // The bare loop's capacity lies above what it took: trace / bare is
    // then only an upper bound of the capacity ratio.
    auto r = p.Ratios();
    if (r.empty()) {
      std::printf("no ratio: a term is at or below zero\n");
      return 1;
    }
    bench::Spread s = bench::SpreadOf(r);
    std::printf("the bare loop took all that was offered in %zu rounds: its capacity is higher, so the capacity ratio "
                "is at most %.3f (median; spread %.3f-%.3f)%s\n",
                all - bare_full, s.median, s.min, s.max,
                s.max < 0.5 ? ": below the target of 0.5" : "; not compared with the target of >= 0.5");
    return 1;
  }
  std::printf("capacity: trace / bare %s\n", bench::RatioText(p, ">= 0.5").c_str());
  auto r = p.Ratios();
  return !r.empty() && bench::SpreadOf(r).median >= 0.5 ? 0 : 1;
}
