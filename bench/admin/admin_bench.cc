// Cost of the admin audit reads over a generated 100,000-entry log, as
// ratios against baselines measured in the same run:
//   - "Audit.Read" without parameters against `tail -n 200` on the file;
//   - "Audit.Read" with a rare kind filter against one decoding pass of the
//     audit reader;
//   - trimming 5000 entries against trimming 2500 (linear: about 2);
//   - peak memory before and after the reads.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "admin/core/core.h"
#include "admin/core/internal.h"
#include "audit/log.h"
#include "base/fs.h"

extern char** environ;

namespace {

using namespace quorvance;
using Clock = std::chrono::steady_clock;

double medianMicros(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void runTail(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"tail", "-n", "200", path.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/usr/bin/tail", &fa, nullptr, const_cast<char**>(argv), environ) == 0) {
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// What `tail -n 200` does, without the program start: the last 200 lines,
// read backwards from the end.
size_t lastLines(const std::string& path, int n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  off_t end = lseek(fd, 0, SEEK_END);
  std::string buf;
  int lines = 0;
  while (end > 0 && lines <= n) {
    off_t start = std::max<off_t>(0, end - 65536);
    std::string chunk(static_cast<size_t>(end - start), '\0');
    (void)!pread(fd, chunk.data(), chunk.size(), start);
    lines += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
    buf.insert(0, chunk);
    end = start;
  }
  close(fd);
  return buf.size();
}

}  // namespace

int main() {
  base::TempDir dir;
  const std::string path = dir.Join("audit.log");
  {
    // Entries as the log stores them; chain and signatures do not matter to
    // reading, so they are filled with fixed text.
    std::string buf;
    for (int i = 1; i <= 100000; ++i) {
      audit::Entry e;
      e.seq = static_cast<uint64_t>(i);
      e.at = base::FromUnixNanos(int64_t{1765000000} * 1000000000 + int64_t{i} * 1000000);
      e.kind = i == 7 ? "admin.rare" : (i % 3 ? "exec" : "file.write");
      e.agent_id = "agent-1";
      e.target = "/home/dev/project/src/file" + std::to_string(i % 977) + ".cc";
      e.reason = "rule: require-auth (tier medium)";
      e.pid = static_cast<uint32_t>(1000 + i % 5000);
      e.session_id = "s-" + std::to_string(i % 13);
      e.prev_hash = std::string(64, 'a');
      e.hash = std::string(64, 'b');
      e.sig = std::string(88, 'c');
      buf += audit::EncodeEntry(e);
      buf += '\n';
    }
    if (!base::WriteFileAtomic(path, buf)) return 1;
    std::printf("log: 100000 entries, %zu bytes\n", buf.size());
  }

  admin::core::Service svc;
  svc.audit = std::make_shared<admin::core::Audit>(admin::core::Audit{path});
  const base::Context ctx = base::Context::Background();
  long rss0 = maxRSSKiB();

  double tail = medianMicros(31, [&] { runTail(path); });
  double read = medianMicros(31, [&] { (void)svc.DispatchGet(ctx, R"({"method":"Audit.Read"})"); });
  std::printf("Audit.Read (no params) %.0f us, tail -n 200 %.0f us: ratio %.2f (target <= 2)\n", read, tail,
              read / tail);
  double raw = medianMicros(31, [&] { (void)lastLines(path, 200); });
  std::printf("Audit.Read (no params) %.0f us, last 200 lines read in-process %.0f us: ratio %.2f\n", read, raw,
              read / raw);

  double kind =
      medianMicros(5, [&] { (void)svc.DispatchGet(ctx, R"({"method":"Audit.Read","params":{"kind":"admin.rare"}})"); });

  auto all = svc.audit->Read(ctx, std::nullopt, std::nullopt, "", 5000, "");
  std::vector<audit::Entry> half(all->end() - 2500, all->end());
  double t5000 = medianMicros(11, [&] { (void)admin::core::EncodeAuditRead(*all); });
  double t2500 = medianMicros(11, [&] { (void)admin::core::EncodeAuditRead(half); });
  std::printf("trim 5000 entries %.0f us, 2500 entries %.0f us: ratio %.2f (linear: ~2)\n", t5000, t2500,
              t5000 / t2500);

  long rss1 = maxRSSKiB();
  for (int i = 0; i < 50; ++i) (void)svc.DispatchGet(ctx, R"({"method":"Audit.Read","params":{"limit":5000}})");
  long rss2 = maxRSSKiB();
  std::printf("peak RSS: %ld KiB at start, %ld KiB after the timed reads, %ld KiB after 50 more (flat: equal)\n", rss0,
              rss1, rss2);

  // The baseline keeps every decoded entry, so it runs last.
  double pass = medianMicros(5, [&] {
    (void)audit::Read(
        path, std::nullopt, std::nullopt, [](const audit::Entry&) { return false; }, 0);
  });
  std::printf("Audit.Read (kind filter) %.0f us, one decoding pass %.0f us: ratio %.2f (target <= 1.3)\n", kind, pass,
              kind / pass);
  return 0;
}
