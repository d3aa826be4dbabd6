// Cost of ambient adoption's exec feed on the programs a host runs: a
// fork/exec loop of /bin/true, and of a 64 MiB executable, without the feed
// and with it subscribed (the 64 MiB case with a "sha256:" entry in the
// agent set, so every exec of it is digested, from the cache after the
// first). Paired rounds; prints the median times and the median of the
// rounds' feed/no-feed ratios with their targets. Needs root (the process
// connector).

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

double execLoop(const std::string& prog) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < g_execs; i++) {
    pid_t p = fork();
    if (p == 0) {
      execl(prog.c_str(), prog.c_str(), nullptr);
      _exit(127);
    }
    int st;
    waitpid(p, &st, 0);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Feed {
  ambient::Sweeper sweeper;
  std::atomic<int> watched{0};
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread thread;

  Feed(std::vector<std::string> entries, std::shared_ptr<ambient::DigestCache> cache) {
    sweeper.Set = std::make_shared<ambient::AgentSet>(ambient::NewAgentSet(entries));
    sweeper.Watch = [this](uint32_t) -> base::Status {
      watched++;
      return base::Ok();
    };
    sweeper.Self = getpid();
    sweeper.Cache = std::move(cache);
    auto [c, k] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = k;
    thread = std::jthread([this] {
      ambient::ExecFeeder f{&sweeper, std::nullopt};
      if (auto st = f.Run(ctx); !st) std::fprintf(stderr, "feed: %s\n", st.error().message().c_str());
    });
    // Let the subscription land before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Feed() {
    cancel();
  }
};

void compare(const char* name, const std::string& prog, std::vector<std::string> entries, double target) {
  std::vector<double> off, on, ratio;
  (void)execLoop(prog);  // warm the page cache
  // The daemon keeps one cache for its life: it is warm after the first
  // exec of a program.
  auto cache = std::make_shared<ambient::DigestCache>();
  (void)ambient::Sha256OfFile(prog, cache.get());
  for (int r = 0; r < g_rounds; r++) {
    double a = execLoop(prog);
    double b;
    {
      Feed f(entries, cache);
      b = execLoop(prog);
    }
    off.push_back(a);
    on.push_back(b);
    ratio.push_back(b / a);
  }
  double m = median(ratio);
  std::printf("%-28s no feed %8.1f ms  feed %8.1f ms  ratio %.3f (target <= %.1f) %s\n", name, median(off),
              median(on), m, target, m <= target ? "ok" : "MISSED");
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
  std::string big = dir.Join("big-tool");
  auto img = base::ReadFile("/bin/true");
  if (!img) return 1;
  std::string data = *img;
  data.resize(64u << 20, '\0');
  if (!base::WriteFileAtomic(big, data, 0755)) return 1;
  std::string digest = ambient::Sha256OfFile(big).value_or("");
  std::printf("ambient exec feed: %d execs per loop, %d paired rounds\n", g_execs, g_rounds);
  compare("/bin/true", "/bin/true", {"/opt/some-agent"}, 1.1);
  compare("64 MiB executable, sha256:", big, {"sha256:" + digest}, 1.2);
  return 0;
}
