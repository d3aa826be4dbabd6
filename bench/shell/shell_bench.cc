// The shell's reads of role logs against baselines measured in the same run:
//  1. /logs on a 1 GiB log (its last 50 lines, printed) against
//     `tail -n 50` on the same file (target: within 2x);
//  2. one touch-wait poll from scratch on a 1 GiB log whose latest start
//     banner is near its end, against the same poll on a 1 KiB log
//     (target: within 1.5x).
// The 1 GiB logs are sparse: a hole, then a few MiB of records, so the run
// costs little disk; both readers only ever touch the tail.
// usage: shell_bench [work dir] (default: a directory under /tmp)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/subprocess.h"
#include "fmt/format.h"
#include "shell/roles.h"
#include "shell/touch.h"
#include "shell/touch_log.h"

namespace {

namespace qv = quorvance;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kGiB = 1ull << 30;

std::string record(uint64_t i) {
  return fmt::format(
      "time=2026-12-16T09:00:{:02}.{:03}Z level=INFO msg=\"admin request\" component=admin method=Trust.List "
      "peer=4b9d1c0e6f2a8b3c seq={}\n",
      i % 60, i % 1000, i);
}

// A file of `size` bytes: a hole, then `tail` at its end.
void writeSparse(const std::string& path, uint64_t size, const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size - tail.size())) != 0 ||
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) !=
          static_cast<ssize_t>(tail.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

std::string records(uint64_t bytes) {
  std::string s;
  for (uint64_t i = 1; s.size() < bytes; ++i) s += record(i);
  return s;
}

// Median seconds of n runs.
double median(int n, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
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
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto rt = qv::shell::EnsureShellRuntimeDir();
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().message().c_str());
    return 1;
  }
  const std::string banner = "\n--- daemon started 2026-12-16T09:00:00Z ---\nargv: /usr/bin/quorvance serve\n";

  // 1. /logs against tail -n 50.
  const std::string log = *rt + "/daemon.log";
  writeSparse(log, kGiB, records(4 << 20));
  std::FILE* devnull = std::fopen("/dev/null", "w");
  qv::shell::RoleCommandEnv env;
  env.out = devnull;
  env.err = devnull;
  double logs = median(200, [&] { qv::shell::RunShellTailLogs({"daemon"}, env); });
  double tail = median(200, [&] {
    (void)qv::base::RunProcess(qv::base::RunOptions{.argv = {"tail", "-n", "50", log}});
  });
  std::printf("/logs on a 1 GiB log: %.1f us; tail -n 50 (a process): %.1f us; ratio %.3f (target <= 2.00)\n", logs * 1e6,
              tail * 1e6, logs / tail);

  // 2. One poll from scratch, banner near the end of 1 GiB against 1 KiB.
  const std::string after = record(1) + record(2) + record(3);
  const std::string big = dir + "/big.log", small = dir + "/small.log";
  writeSparse(big, kGiB, records(4 << 20) + banner + after);
  std::string small_text = records(1024 - banner.size() - after.size()) + banner + after;
  small_text = small_text.substr(small_text.size() - 1024);
  if (auto w = qv::base::WriteFileAtomic(small, small_text); !w) return 1;
  const std::regex& up = qv::shell::ListenerUpPattern();
  bool seen = false;
  double poll_big = median(2000, [&] { seen |= qv::shell::LogHasMatchAfterStart(big, "daemon", up); });
  double poll_small = median(2000, [&] { seen |= qv::shell::LogHasMatchAfterStart(small, "daemon", up); });
  std::printf("touch-wait poll, banner at the end of a 1 GiB log: %.1f us; 1 KiB log: %.1f us; ratio %.2f "
              "(target <= 1.50)%s\n",
              poll_big * 1e6, poll_small * 1e6, poll_big / poll_small, seen ? " [unexpected match]" : "");
  std::fclose(devnull);
  ::unlink(log.c_str());
  ::unlink(big.c_str());
  return 0;
}
