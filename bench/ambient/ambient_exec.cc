// Cost of ambient adoption's exec feed on the programs a host runs: a
// fork/exec loop of /bin/true, and of a 64 MiB executable, without the feed
// and with it subscribed (the 64 MiB case with a "sha256:" entry in the
// agent set, so every exec of it is digested, from the cache after the
// first). The feed runs in a process of its own, as in the daemon: a feed
// thread inside the looping process would share its address space, so every
// fork would pay for the feed's threads (shootdowns, copy-on-write faults)
// and not for the feed. Paired rounds in alternating order; prints the
// median times and the median of the rounds' feed/no-feed ratios with their
// targets, and how many execs the feed saw and adopted. Needs root (the
// process connector).

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ambient/ambient.h"
#include "base/context.h"
#include "base/fs.h"

using namespace quorvance;

namespace {

int g_execs = 300;
int g_rounds = 7;

void execOnce(const std::string& prog) {
  pid_t p = fork();
  if (p == 0) {
    execl(prog.c_str(), prog.c_str(), nullptr);
    _exit(127);
  }
  int st;
  waitpid(p, &st, 0);
}

double execLoop(const std::string& prog) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < g_execs; i++) execOnce(prog);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Counters the feed process shares with the loop.
struct Counts {
  std::atomic<int64_t> seen{0};     // exec events decided (any process on the host)
  std::atomic<int64_t> watched{0};  // adoptions
};

// A feed process: a sweeper on the exec feed until the stop pipe closes.
class Feed {
 public:
  Feed(const std::vector<std::string>& entries, const std::shared_ptr<ambient::DigestCache>& cache, Counts* counts,
       const std::string& prog)
      : counts_(counts) {
    counts_->seen = 0;
    counts_->watched = 0;
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      serve(entries, cache, fds[0]);
      _exit(0);
    }
    ::close(fds[0]);
    stop_ = fds[1];
    // Measure only once the subscription is live: the feed has decided an
    // exec (it may be another process's; any proves the feed is live).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counts_->seen == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "ambient_exec: the feed saw no exec within 30 s\n");
        std::exit(1);
      }
      execOnce(prog);
    }
  }
  ~Feed() {
    ::close(stop_);
    int st;
    waitpid(pid_, &st, 0);
  }
  // Waits (bounded, untimed) until the feed has caught up to n adoptions.
  int64_t Watched(int64_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (counts_->watched < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return counts_->watched;
  }
  void Reset() {
    counts_->seen = 0;
    counts_->watched = 0;
  }

 private:
  void serve(const std::vector<std::string>& entries, const std::shared_ptr<ambient::DigestCache>& cache, int stop) {
    ambient::Sweeper sweeper;
    sweeper.Set = std::make_shared<ambient::AgentSet>(ambient::NewAgentSet(entries));
    Counts* counts = counts_;
    // The daemon's exemption test is a lookup in sets that are empty here.
    sweeper.Exempt = [counts](int64_t) {
      counts->seen++;
      return false;
    };
    sweeper.Watch = [counts](uint32_t) -> base::Status {
      counts->watched++;
      return base::Ok();
    };
    sweeper.Self = getpid();
    sweeper.Cache = cache;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread t([&sweeper, ctx] {
      ambient::ExecFeeder f{&sweeper, std::nullopt};
      if (auto st = f.Run(ctx); !st) std::fprintf(stderr, "feed: %s\n", st.error().message().c_str());
    });
    char c;
    while (::read(stop, &c, 1) != 0) {
      if (errno != EINTR) break;
    }
    cancel();
  }

  Counts* counts_;
  pid_t pid_ = -1;
  int stop_ = -1;
};

void compare(const char* name, const std::string& prog, std::vector<std::string> entries, bool adopts, double target,
             Counts* counts) {
  std::vector<double> off, on, ratio;
  int64_t least_adopted = g_execs;
  (void)execLoop(prog);  // warm the page cache
  // The daemon keeps one cache for its life: it is warm after the first
  // exec of a program.
  auto cache = std::make_shared<ambient::DigestCache>();
  (void)ambient::Sha256OfFile(prog, cache.get());
  for (int r = 0; r < g_rounds; r++) {
    auto withFeed = [&] {
      Feed f(entries, cache, counts, prog);
      f.Reset();
      double t = execLoop(prog);
      if (adopts) least_adopted = std::min(least_adopted, f.Watched(g_execs));
      return t;
    };
    double a, b;
    if (r % 2 == 0) {
      a = execLoop(prog);
      b = withFeed();
    } else {
      b = withFeed();
      a = execLoop(prog);
    }
    off.push_back(a);
    on.push_back(b);
    ratio.push_back(b / a);
  }
  double m = median(ratio);
  std::printf("%-28s no feed %8.1f ms  feed %8.1f ms  ratio %.3f (target <= %.1f) %s\n", name, median(off),
              median(on), m, target, m <= target ? "ok" : "MISSED");
  if (adopts) std::printf("%-28s adopted at least %lld of %d execs per round\n", "", (long long)least_adopted, g_execs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_execs = std::atoi(argv[1]);
  if (argc > 2) g_rounds = std::atoi(argv[2]);
  if (geteuid() != 0) {
    std::fprintf(stderr, "ambient_exec: needs root for the process connector\n");
    return 77;
  }
  base::TempDir dir;
  // A real program padded to 64 MiB: the kernel maps only what it runs.
  // The image is built in a scope of its own: 64 MiB held by the looping
  // process would be copied into every fork's page tables.
  std::string big = dir.Join("big-tool");
  {
    auto img = base::ReadFile("/bin/true");
    if (!img) return 1;
    std::string data = std::move(*img);
    data.resize(64u << 20, '\0');
    if (!base::WriteFileAtomic(big, data, 0755)) return 1;
  }
  std::string digest = ambient::Sha256OfFile(big).value_or("");
  auto* counts = static_cast<Counts*>(
      mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (counts == MAP_FAILED) return 1;
  new (counts) Counts();
  std::printf("ambient exec feed: %d execs per loop, %d paired rounds\n", g_execs, g_rounds);
  compare("/bin/true", "/bin/true", {"/opt/some-agent"}, false, 1.1, counts);
  compare("64 MiB executable, sha256:", big, {"sha256:" + digest}, true, 1.2, counts);
  return 0;
}
