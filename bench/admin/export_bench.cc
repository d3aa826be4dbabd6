// Cost of the audit report export over a generated 100,000-entry log, served
// by the admin router over loopback, against one decoding pass of the audit
// reader (one thread each) in paired rounds: the median of the rounds'
// ratios and their spread; and how much the process's peak memory grows
// while the exports run, from a baseline taken before anything of the log
// was read.

#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "admin/report.h"
#include "admin/server.h"
#include "audit/log.h"
#include "base/fs.h"
#include "base/testing.h"
#include "../paired.h"

namespace {

using namespace quorvance;
using Clock = std::chrono::steady_clock;

double millis(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Written by a child, so the generator's buffer never counts in this
// process's peak.
bool writeLog(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string buf;
    for (int i = 1; i <= 100000; ++i) {
      audit::Entry e;
      e.seq = static_cast<uint64_t>(i);
      e.at = base::FromUnixNanos(int64_t{1765000000} * 1000000000 + int64_t{i} * 1000000);
      e.kind = i % 3 ? "approved.once" : "file.write";
      e.agent_id = "agent-1";
      e.scope = "file.open";
      e.target = "/home/dev/project/src/file" + std::to_string(i % 977) + ".cc";
      e.reason = i % 5 ? "rule: require-auth (tier medium)" : "with, comma \"and quote\"";
      e.pid = static_cast<uint32_t>(1000 + i % 5000);
      e.prev_hash = std::string(64, 'a');
      e.hash = std::string(64, 'b');
      e.sig = std::string(88, 'c');
      buf += audit::EncodeEntry(e);
      buf += '\n';
    }
    _exit(base::WriteFileAtomic(path, buf) ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

int main() {
  base::TempDir dir;
  const std::string path = dir.Join("audit.log");
  if (!writeLog(path)) return 1;
  // Its size from the file system: reading it here would raise the peak
  // before the baseline below.
  struct stat st{};
  ::stat(path.c_str(), &st);
  std::printf("log: 100000 entries, %lld bytes\n", static_cast<long long>(st.st_size));

  const std::string token(64, 'a');
  admin::Server srv(admin::Options{.audit_log_path = path, .token = token});
  httplib::Server http;
  http.Get("/admin/.*", [&](const httplib::Request& q, httplib::Response& r) { srv.Handle(q, r); });
  int port = http.bind_to_any_port("127.0.0.1");
  std::jthread serve([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto download = [&](const char* format) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(300));
    size_t bytes = 0;
    auto r = c.Get(std::string("/admin/api/audit/report?format=") + format,
                   httplib::Headers{{"Authorization", "Bearer " + token}},
                   [&](const char*, size_t n) {
                     bytes += n;
                     return true;
                   });
    if (!r || r->status != 200) std::fprintf(stderr, "export %s failed\n", format);
    return bytes;
  };

  // Memory first: the peak with the server up and nothing exported, then
  // after one export of each format.
  long rss0 = maxRSSKiB();
  size_t csv_bytes = download("csv"), json_bytes = download("json"), html_bytes = download("html");
  long rss1 = maxRSSKiB();

  constexpr int kRounds = 5;
  auto pass = [&] {
    return millis([&] {
      (void)audit::Read(path, std::nullopt, std::nullopt, [](const audit::Entry&) { return false; }, 0);
    });
  };
  auto src = admin::report::Source::Open(path);
  struct Row {
    const char* what;
    std::function<double()> measure;
    const char* target;
  } rows[] = {
      {"CSV export", [&] { return millis([&] { (void)download("csv"); }); }, "<= 1.5"},
      {"JSON export", [&] { return millis([&] { (void)download("json"); }); }, "<= 1.5"},
      // The same JSON written in-process, without the HTTP transfer.
      {"JSON written in-process (no HTTP)",
       [&] {
         return millis([&] {
           admin::report::Write(*src, admin::report::Format::kJSON, {}, 0, [](std::string_view) { return true; });
         });
       },
       "none"},
      {"HTML export (two passes)", [&] { return millis([&] { (void)download("html"); }); }, "none"},
  };
  std::printf("exports: CSV %zu bytes, JSON %zu bytes, HTML %zu bytes; baseline: one decoding pass, same round\n",
              csv_bytes, json_bytes, html_bytes);
  for (const auto& r : rows) {
    auto p = bench::RunPaired(kRounds, r.measure, pass);
    std::printf("%s %s, decoding pass %s; %s\n", r.what, bench::TermText(p.measured, "ms").c_str(),
                bench::TermText(p.baseline, "ms").c_str(), bench::RatioText(p, r.target).c_str());
  }
  std::printf("peak RSS: %ld KiB before the exports, %ld KiB after: grew %ld KiB (target < 16384)\n", rss0, rss1,
              rss1 - rss0);
  http.stop();
  return 0;
}
