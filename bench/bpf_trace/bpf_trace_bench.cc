// Lines taken into a live program's trace buffer per second, against a bare
// ring-buffer poll loop over the same program and load in the same run.
// A tracepoint program reports every system call of one busy thread into its
// ring buffer; the ratio (trace lines / bare records) should be at least 0.5.
// Needs root: it mounts tracefs in a mount namespace of its own.

#include <bpf/libbpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "bpfload/bpfload.h"
#include "bpfsvc/bpfsvc.h"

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

constexpr auto kRun = 3s;

// A thread named "qvload" making cheap system calls until told to stop.
struct Load {
  std::atomic<bool> stop = false;
  std::jthread t{[this] {
    prctl(PR_SET_NAME, "qvload");
    while (!stop) (void)getppid();
  }};
  ~Load() { stop = true; }
};

int countRecord(void* ctx, void*, size_t) {
  ++*static_cast<uint64_t*>(ctx);
  return 0;
}

double bare(const std::string& object) {
  auto p = bpfload::Prepare(object, bpfload::AllowAll());
  if (!p.status) {
    std::fprintf(stderr, "bare load: %s\n", p.status.error().message().c_str());
    return 0;
  }
  auto att = p.result->held->Attach();
  auto fds = dynamic_cast<bpfload::RingbufLister*>(p.result->held.get())->Ringbufs();
  uint64_t n = 0;
  ring_buffer* rb = ring_buffer__new(fds.at(0), countRecord, &n, nullptr);
  Load load;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kRun) ring_buffer__poll(rb, 100);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ring_buffer__free(rb);
  if (att) (void)(*att)->Detach();
  return static_cast<double>(n) / secs;
}

double traced(bpfsvc::Builder& b) {
  auto l = b.Load(base::Context::Background(), admin::core::BpfLoadParams{"busy", true});
  if (!l || !l->streaming) {
    std::fprintf(stderr, "traced load: %s\n", l ? l->note.c_str() : l.error().message().c_str());
    return 0;
  }
  Load load;
  auto before = b.TracePoll({}).next["busy"];
  auto start = std::chrono::steady_clock::now();
  base::Context::Background().WaitFor(kRun);
  auto after = b.TracePoll({{"busy", 1ll << 62}}).next["busy"];
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)b.Detach(base::Context::Background(), {"busy"});
  return static_cast<double>(after - before) / secs;
}

}  // namespace

int main() {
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
  double base_rate = bare(object);
  double trace_rate = traced(b);
  std::printf("bare ring-buffer poll: %.0f records/s\ntrace buffer:          %.0f lines/s\nratio: %.2f (want >= 0.5)\n",
              base_rate, trace_rate, base_rate > 0 ? trace_rate / base_rate : 0);
  return base_rate > 0 && trace_rate / base_rate >= 0.5 ? 0 : 1;
}
