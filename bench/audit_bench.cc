// Audit append and verification against the raw cost of their primitives:
// hashing plus signing one line, and signature checks on as many threads as
// the verification uses.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "audit/log.h"
#include "audit/sink/dispatcher.h"
#include "audit/sink/http_sinks.h"
#include "audit/sink/s3.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "crypto/crypto.h"
#include "paired.h"

namespace {

using namespace quorvance;

class NullLogSink : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

// A sink that never answers: every attempt waits until its context ends.
class StuckSink : public audit::sink::Sink {
 public:
  base::Status Close() override { return {}; }
  base::Status Emit(const base::Context& ctx, const audit::sink::Record&) override {
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  std::string Name() const override { return "stuck"; }
};

audit::Entry typicalEntry() {
  audit::Entry e;
  e.kind = "approved.once";
  e.agent_id = "claude-7f3a";
  e.scope = "file.write";
  e.target = "/home/dev/project/src/module/handler_test.go";
  e.reason = "policy.require-auth: approved by operator";
  e.auth_kind = "hardware-key";
  e.actor = "alice:build01";
  e.pid = 48213;
  e.binary_hash = std::string(64, 'b');
  e.session_id = std::string(32, 's');
  e.session_label = "refactor auth";
  return e;
}

const std::string& signKey() {
  static const std::string key = crypto::Ed25519Generate().private_key;
  return key;
}

base::TempDir& tempDir() {
  static base::TempDir dir;
  return dir;
}

base::Logger quietLogger() { return base::Logger(std::make_shared<NullLogSink>(), base::Level::kError); }

void BM_RawHashSign(benchmark::State& state) {
  audit::Entry e = typicalEntry();
  e.seq = 12345;
  e.at = base::Now();
  e.prev_hash = std::string(64, 'a');
  std::string text = audit::EncodeEntry(e);
  for (auto _ : state) {
    std::string h = crypto::Sha256Hex(text);
    auto sig = crypto::Ed25519Sign(signKey(), h);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawHashSign);

// Live local receivers for the three export sinks: one HTTP server that
// answers every PUT and POST at once. Like a collector, it keeps a client's
// connection open; the library's default closes it after five requests,
// which would charge the sinks a reconnect (and the server an accept) that
// a real receiver does not cause.
//
// It runs in a child process of its own session, as a collector runs outside
// the daemon. Inside this process its threads would share the appenders'
// address space, and their memory traffic (request bodies of a megabyte and
// more, mapped and unmapped) would stall the appenders on page-table locks
// and TLB flushes; in this session it would share the appenders' CPU share
// (the scheduler groups a busy host's tasks by session). No real receiver
// imposes either cost.
class LiveReceivers {
 public:
  // Forks the receiver; to be called before this process starts a thread.
  void Start() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      (void)::setsid();
      httplib::Server svr;
      auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
      svr.Put(".*", ok);
      svr.Post(".*", ok);
      svr.set_keep_alive_max_count(size_t{1} << 30);
      int port = svr.bind_to_any_port("127.0.0.1");  // listening: connections queue until it accepts
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      svr.listen_after_bind();
      ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ > 0 && ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~LiveReceivers() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};
LiveReceivers g_live;

// A store that takes connections and never answers: a listening socket
// nobody accepts from.
class DeadStore {
 public:
  DeadStore() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~DeadStore() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

enum class Sinks { kNone, kStuck, kLive, kDeadS3 };

audit::sink::S3Config s3Config(const std::string& endpoint) {
  audit::sink::S3Config c;
  c.endpoint = endpoint;
  c.bucket = "audit";
  c.access_key_id = "bench";
  c.secret_access_key = "bench";
  c.source = "bench";
  return c;
}

std::vector<std::shared_ptr<audit::sink::Sink>> makeSinks(Sinks kind) {
  static DeadStore dead;
  const LiveReceivers& live = g_live;
  switch (kind) {
    case Sinks::kNone: return {};
    case Sinks::kStuck: return {std::make_shared<StuckSink>()};
    case Sinks::kLive:
      return {*audit::sink::WebhookSink::New(live.url() + "/hook", "bench", {}),
              *audit::sink::S3Sink::New(quietLogger(), s3Config(live.url())),
              *audit::sink::OTLPSink::New(live.url(), "bench-token-0123456789", "bench", {}, {}, false)};
    case Sinks::kDeadS3: return {*audit::sink::S3Sink::New(quietLogger(), s3Config(dead.url()))};
  }
  return {};
}

struct AppendTarget {
  std::unique_ptr<audit::Log> log;
  std::unique_ptr<audit::sink::Dispatcher> dispatcher;
};
std::mutex g_targets_mu;
std::map<std::string, std::shared_ptr<AppendTarget>> g_targets;  // guarded by g_targets_mu

// One log per benchmark variant, shared by its threads.
std::shared_ptr<AppendTarget> target(const std::string& name, Sinks sinks) {
  std::lock_guard lock(g_targets_mu);
  auto& t = g_targets[name];
  if (!t) {
    t = std::make_shared<AppendTarget>();
    t->log = std::move(*audit::Log::Open(tempDir().Join(name + ".log"), signKey()));
    t->dispatcher = audit::sink::Dispatcher::New(quietLogger(), makeSinks(sinks));
    if (auto* d = t->dispatcher.get()) {
      t->log->SetSink([d](audit::Entry&& e, const std::string& pub) { d->Commit(std::move(e), pub); });
    }
  }
  return t;
}

void BM_Append(benchmark::State& state, Sinks sinks) {
  std::string name = std::to_string(static_cast<int>(sinks)) + "-" + std::to_string(state.threads());
  auto t = target(name, sinks);
  audit::Entry e = typicalEntry();
  for (auto _ : state) {
    if (!t->log->Append(e)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Append, no_sink, Sinks::kNone)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, stuck_sink, Sinks::kStuck)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, stuck_sink, Sinks::kStuck)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, no_sink, Sinks::kNone)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, three_live_sinks, Sinks::kLive)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Append, dead_s3, Sinks::kDeadS3)->Threads(8)->UseRealTime();

// As many threads as audit::Verify checks signatures on.
int verifyThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

void BM_RawVerify(benchmark::State& state) {
  std::string h = crypto::Sha256Hex("entry");
  std::string sig = *crypto::Ed25519Sign(signKey(), h);
  std::string pub = signKey().substr(32);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::Ed25519Verify(pub, h, sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_RawVerify)->Threads(verifyThreads())->UseRealTime();

constexpr int kVerifyEntries = 100000;

const std::string& verifyLog() {
  static const std::string path = [] {
    std::string p = tempDir().Join("verify.log");
    auto log = std::move(*audit::Log::Open(p, signKey()));
    audit::Entry e = typicalEntry();
    for (int i = 0; i < kVerifyEntries; i++) (void)log->Append(e);
    (void)log->Close();
    return p;
  }();
  return path;
}

void BM_Verify(benchmark::State& state) {
  const std::string& path = verifyLog();
  for (auto _ : state) {
    auto r = audit::Verify(path);
    if (!r.status || r.last_good != kVerifyEntries) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations() * kVerifyEntries);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Seconds for kVerifyEntries signature checks split over `threads` threads,
// as the verification splits its batches.
double rawVerifySeconds(int threads) {
  std::string h = crypto::Sha256Hex("entry");
  std::string sig = *crypto::Ed25519Sign(signKey(), h);
  std::string pub = signKey().substr(32);
  std::atomic<int> bad{0};
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; t++) {
      int n = kVerifyEntries / threads + (t < kVerifyEntries % threads ? 1 : 0);
      workers.emplace_back([&, n] {
        for (int i = 0; i < n; i++) {
          if (!crypto::Ed25519Verify(pub, h, sig)) ++bad;
        }
      });
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return bad == 0 ? s : 0;
}

double verifySeconds() {
  auto start = std::chrono::steady_clock::now();
  auto r = audit::Verify(verifyLog());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r.status && r.last_good == kVerifyEntries ? s : 0;
}

// Appends per second from threads appending to t's log for about d.
double appendRate(AppendTarget& t, int threads, std::chrono::milliseconds d) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; i++) {
    workers.emplace_back([&] {
      audit::Entry e = typicalEntry();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (t.log->Append(e)) n++;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& w : workers) w.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(total) / took.count();
}

struct Spread {
  double median = 0, q1 = 0, q3 = 0;
};

// The rate of `threads` appenders with sinks against the rate without, in short paired
// rounds (their order alternating), so that a change in the machine's load
// weighs on both sides of each ratio alike: the median of the rounds' ratios
// and its quartiles. Each side keeps its own log and sinks across rounds, as
// the benchmarks above do.
Spread pairedRatio(Sinks sinks, int rounds, int threads) {
  auto none = target("paired-none", Sinks::kNone);
  auto with = target("paired-" + std::to_string(static_cast<int>(sinks)), sinks);
  constexpr auto kRound = std::chrono::milliseconds(250);
  (void)appendRate(*with, threads, kRound);  // fills the sinks' queues as a steady stream would
  std::vector<double> ratios;
  for (int i = 0; i < rounds; i++) {
    double a, b;
    if (i % 2 == 0) {
      a = appendRate(*none, threads, kRound);
      b = appendRate(*with, threads, kRound);
    } else {
      b = appendRate(*with, threads, kRound);
      a = appendRate(*none, threads, kRound);
    }
    // A side that appended nothing leaves no ratio for the whole.
    if (!(a > 0) || !(b > 0)) return {};
    ratios.push_back(b / a);
  }
  if (ratios.empty()) return {};
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double q) { return ratios[static_cast<size_t>(q * static_cast<double>(ratios.size() - 1) + 0.5)]; };
  return {at(0.5), at(0.25), at(0.75)};
}

// Keeps each benchmark's item rate so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median stands for the benchmark.
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.run_name.str();
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median) {
        rates[name] = it->second.value;
        medians.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        rates[name] = it->second.value;
      }
    }
  }
  std::map<std::string, double> rates;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  g_live.Start();
  // --paired_rounds=N: rounds of each paired comparison below (0: none).
  int paired_rounds = 20;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--paired_rounds=", 16) != 0) continue;
    paired_rounds = std::atoi(argv[i] + 16);
    for (int j = i; j < argc; j++) argv[j] = argv[j + 1];
    argc--;
    break;
  }
  // Rounds of the benchmarks compared run interleaved rather than minutes
  // apart, so a change in the machine's load over the run weighs on both
  // sides of a ratio alike. An explicit flag still decides.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0;
      })) {
    args.insert(args.begin() + 1, interleave);
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Spread paired_live, paired_dead, paired_stuck;
  bench::Paired paired_verify;
  if (paired_rounds > 0) {
    paired_live = pairedRatio(Sinks::kLive, paired_rounds, 8);
    paired_dead = pairedRatio(Sinks::kDeadS3, paired_rounds, 8);
    paired_stuck = pairedRatio(Sinks::kStuck, paired_rounds, 1);
    // Rates, so the ratio reads like the others: verify / raw. A failed
    // side is 0 and gives no ratio.
    auto rate = [](double s) { return s > 0 ? kVerifyEntries / s : 0.0; };
    paired_verify = bench::RunPaired(
        std::min(paired_rounds, 9), [&] { return rate(verifySeconds()); },
        [&] { return rate(rawVerifySeconds(verifyThreads())); });
  }
  g_targets.clear();  // closes the dispatcher (bounded drain) before exit

  auto rate = [&](const std::string& prefix) {
    for (auto& [name, r] : reporter.rates) {
      if (name.rfind(prefix, 0) == 0) return r;
    }
    return 0.0;
  };
  double raw_sign = rate("BM_RawHashSign");
  double plain = rate("BM_Append/no_sink/real_time/threads:1");
  double plain8 = rate("BM_Append/no_sink/real_time/threads:8");
  double live8 = rate("BM_Append/three_live_sinks/real_time/threads:8");
  double dead8 = rate("BM_Append/dead_s3/real_time/threads:8");
  double stuck1 = rate("BM_Append/stuck_sink/real_time/threads:1");
  double stuck8 = rate("BM_Append/stuck_sink/real_time/threads:8");
  const std::string threads = std::to_string(verifyThreads());
  double raw_verify = rate("BM_RawVerify/real_time/threads:" + threads);
  double verify = rate("BM_Verify");
  // A ratio only of two positive terms: else the figure would read as one.
  auto ratio = [](double a, double b) {
    char buf[64];
    if (!(a > 0) || !(b > 0)) return std::string("no ratio (a term is at or below zero)");
    std::snprintf(buf, sizeof buf, "%.3f", a / b);
    return std::string(buf);
  };
  auto spread = [&](const Spread& s) {
    if (!(s.median > 0)) return std::string("no ratio (a term is at or below zero)");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f (%.3f-%.3f)", s.median, s.q1, s.q3);
    return std::string(buf);
  };
  std::printf("\nratios (target in brackets)\n");
  std::printf("  append 1 thread / raw hash+sign      %s  [>= 0.80]\n", ratio(plain, raw_sign).c_str());
  std::printf("  append with stuck sink / without     %s  [>= 0.95]\n", ratio(stuck1, plain).c_str());
  std::printf("  append 8 threads / 1 thread (stuck)  %s\n", ratio(stuck8, stuck1).c_str());
  std::printf("  8 threads: three live sinks / none    %s  [>= 0.90]\n", ratio(live8, plain8).c_str());
  std::printf("  8 threads: unanswering S3 / none     %s  [>= 0.90]\n", ratio(dead8, plain8).c_str());
  std::printf("  verify / raw signature checks, both on %s threads  %s  [>= 0.80]\n", threads.c_str(),
              ratio(verify, raw_verify).c_str());
  if (paired_rounds > 0) {
    std::printf("  in %d paired rounds: median (quartiles)\n", paired_rounds);
    std::printf("    1 thread: stuck sink / none        %s  [>= 0.95]\n", spread(paired_stuck).c_str());
    std::printf("    8 threads: three live sinks / none %s  [>= 0.90]\n", spread(paired_live).c_str());
    std::printf("    8 threads: unanswering S3 / none   %s  [>= 0.90]\n", spread(paired_dead).c_str());
    std::printf("    verify / raw signature checks, %s threads each: verified %s, raw %s; %s\n", threads.c_str(),
                bench::TermText(paired_verify.measured, "k entries/s", 1e-3).c_str(),
                bench::TermText(paired_verify.baseline, "k checks/s", 1e-3).c_str(),
                bench::RatioText(paired_verify, ">= 0.80").c_str());
  }
  return 0;
}
