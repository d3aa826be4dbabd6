// Cost of the kernel hooks on the hot syscalls, measured inside the test
// guest (bench/enforcer/run [opens] [execs] [names] [rounds] [conns] [sends]
// [lists]): an openat/close loop, a fork/exec loop, a rename loop, a
// link/unlink loop, a loopback TCP connect/close loop and a UDP sendto loop,
// by an unwatched process and by a watched one on the path the enforcer lets
// a watched process take without a decision, with no programs attached and
// with the enforcer's programs on their hooks: the open loop reads a trusted
// file, fork+exec runs a trusted program, connect and sendto reach trusted
// ports, and rename and link+unlink change names in an open folder (trust
// covers reading and running only: a watched rename, link or unlink of any
// other name is a guarded act, decided per call, so a trusted name would
// measure a refusal); and loopback TCP throughput with the programs attached
// against not. The enforcer is loaded once and its programs are taken off
// and put back between the two sides, so that many short rounds fit: each
// round runs one piece of each loop per side back to back; a piece counts
// by its fastest slice. Prints the median times, the median of the rounds'
// attached/unattached ratios with their quartiles and extremes, the ratio of
// the best times (noise only adds time, so the minimum estimates the
// undisturbed cost) and the targets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "enforcer/linux/enforcer.h"
#include "enforcer/open_folders.h"

using quorvance::enforcer::linux::Enforcer;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "/dev/shm/qv-bench";
const std::string kFile = kDir + "/target";
const std::string kBin = kDir + "/tool";
// The first folder the kernel object leaves open to watched processes: the
// only names a watched process may rename, link and unlink without a
// decision of each call.
#define QV_BENCH_FOLDER(dir) dir,
constexpr const char* kOpenFolders[] = {QV_OPEN_FOLDERS(QV_BENCH_FOLDER)};
#undef QV_BENCH_FOLDER
const std::string kOpenFolder = kOpenFolders[0];
const std::string kNameDir = kOpenFolder + "qv-bench";
const std::string kNameA = kNameDir + "/name-a";
const std::string kNameB = kNameDir + "/name-b";
int g_opens = 20000;
int g_execs = 100;
int g_names = 20000;
int g_rounds = 7;
int g_conns = 5000;
int g_sends = 20000;
bool g_lists = false;      // a host-name deny list, which puts the root-cgroup programs on
long g_bytes = 256L << 20;
int g_tcp_port = 0;        // accepts and closes
int g_udp_port = 0;        // a bound socket that never reads
int g_stream_port = 0;     // accepts and reads to the end

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void connectLoop(long n) {
  sockaddr_in a = loopback(g_tcp_port);
  for (long i = 0; i < n; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(100 + (errno & 0x3f));
    close(s);
  }
}

void sendtoLoop(long n) {
  sockaddr_in a = loopback(g_udp_port);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) _exit(1);
  char b[64] = {};
  for (long i = 0; i < n; i++) {
    if (sendto(s, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EAGAIN &&
        errno != ENOBUFS)
      _exit(100 + (errno & 0x3f));
  }
  close(s);
}

void streamLoop(long bytes) {
  sockaddr_in a = loopback(g_stream_port);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  static char buf[1 << 16];
  for (long sent = 0; sent < bytes;) {
    ssize_t n = write(s, buf, sizeof buf);
    if (n <= 0) _exit(1);
    sent += n;
  }
  close(s);
}

// A loopback listener served by one owned thread until the holder goes.
class Listener {
 public:
  Listener(int type, bool drain) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd_, 4096) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)) {
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    if (type != SOCK_STREAM) return;
    thread_ = std::jthread([this, drain] {
      static char buf[1 << 16];
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        if (drain) {
          while (read(c, buf, sizeof buf) > 0) {
          }
        }
        close(c);
      }
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

void openLoop(long n) {
  for (long i = 0; i < n; i++) {
    // Read-only: trust lets a watched process read the file, never write it.
    int fd = open(kFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    close(fd);
  }
}

void execLoop(long n) {
  for (long i = 0; i < n; i++) {
    pid_t p = fork();
    if (p == 0) {
      char* argv[] = {const_cast<char*>(kBin.c_str()), nullptr};
      execv(kBin.c_str(), argv);
      _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(1);
  }
}

// Renames one file back and forth between two names in the open folder.
void renameLoop(long n) {
  for (long i = 0; i < n; i++) {
    const std::string& from = i % 2 ? kNameB : kNameA;
    const std::string& to = i % 2 ? kNameA : kNameB;
    if (rename(from.c_str(), to.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
  if (n % 2 && rename(kNameB.c_str(), kNameA.c_str()) != 0) _exit(1);
}

// Gives the file a second name in the open folder and removes it again.
void unlinkLoop(long n) {
  for (long i = 0; i < n; i++) {
    if (link(kNameA.c_str(), kNameB.c_str()) != 0 || unlink(kNameB.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
}

// Slices a piece is timed in. Host load only ever adds time, and it comes
// in bursts shorter than a piece: the fastest slice is the piece's cost with
// the least of it.
constexpr long kSlices = 6;

// Runs loop(n) in a child (watched through watch_with when given), in
// kSlices slices, and returns the piece's time in milliseconds as its
// fastest slice scaled to n.
double timeLoop(const char* name, void (*loop)(long), long n, Enforcer* watch_with) {
  int go[2];
  if (pipe(go) != 0) std::exit(1);
  pid_t c = fork();
  if (c == 0) {
    close(go[1]);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    long slice = std::max(1L, n / kSlices);
    double best = 0;
    for (long done = 0; done < n; done += slice) {
      long k = std::min(slice, n - done);
      auto t0 = std::chrono::steady_clock::now();
      loop(k);
      double per = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / k;
      if (done == 0 || per < best) best = per;
    }
    double ms = best * static_cast<double>(n);
    _exit(pwrite(3, &ms, sizeof(ms), 0) == sizeof(ms) ? 0 : 1);
  }
  close(go[0]);
  if (watch_with && !watch_with->Watch(static_cast<uint32_t>(c))) std::exit(1);
  (void)!write(go[1], "x", 1);
  close(go[1]);
  int st = 0;
  waitpid(c, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "bench loop %s (%s) failed (status %d)\n", name, watch_with ? "watched" : "unwatched", st);
    std::exit(1);
  }
  double ms = 0;
  if (pread(4, &ms, sizeof(ms), 0) != sizeof(ms)) std::exit(1);
  return ms;
}

void fail(const char* step, const quorvance::base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", step, err.message().c_str());
  std::exit(1);
}


struct Loop {
  const char* name;
  void (*run)(long);
  long piece;
  std::vector<double> free, unwatched, watched;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile of v, interpolated between neighbours.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(pos);
  size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// One printed row: num[i] / den[i] per round, against target (at most when
// upper, at least otherwise).
void row(const std::string& name, const std::vector<double>& base, const std::vector<double>& with,
         const std::vector<double>& num, const std::vector<double>& den, double target, bool upper) {
  std::vector<double> r;
  for (size_t i = 0; i < num.size(); i++) r.push_back(num[i] / den[i]);
  double ratio = median(r);
  double best = *std::min_element(num.begin(), num.end()) / *std::min_element(den.begin(), den.end());
  bool met = upper ? ratio <= target : ratio >= target;
  std::printf("%-22s %9.2f %9.2f %6.3f  (%.3f-%.3f)  (%.3f-%.3f)  %6.3f  %s %.2f%s\n", name.c_str(), median(base),
              median(with), ratio, quantile(r, 0.25), quantile(r, 0.75), *std::min_element(r.begin(), r.end()),
              *std::max_element(r.begin(), r.end()), best, upper ? "<=" : ">=", target, met ? "" : "  MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_opens = std::atoi(argv[1]);
  if (argc > 2) g_execs = std::atoi(argv[2]);
  if (argc > 3) g_names = std::atoi(argv[3]);
  if (argc > 4) g_rounds = std::max(1, std::atoi(argv[4]));
  if (argc > 5) g_conns = std::atoi(argv[5]);
  if (argc > 6) g_sends = std::atoi(argv[6]);
  if (argc > 7) g_lists = std::atoi(argv[7]) != 0;

  quorvance::base::SetLogLevel(quorvance::base::Level::kWarn);
  fs::create_directories(kDir);
  fs::create_directories(kNameDir);
  for (const auto& f : {kFile, kNameA}) {
    int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
  }
  fs::remove(kNameB);
  fs::copy_file("/bin/true", kBin, fs::copy_options::overwrite_existing);
  fs::permissions(kBin, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Children report their time through a shared scratch file on fds 3 and 4.
  std::string scratch = kDir + "/time";
  int wfd = open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (wfd < 0 || dup2(wfd, 3) < 0 || dup2(wfd, 4) < 0) return 1;
  // After the scratch descriptors, which take fds 3 and 4.
  Listener tcp(SOCK_STREAM, false), udp(SOCK_DGRAM, false), stream(SOCK_STREAM, true);
  g_tcp_port = tcp.port();
  g_udp_port = udp.port();
  g_stream_port = stream.port();

  auto e = Enforcer::New();
  if (!e) fail("enforcer", e.error());
  Enforcer* enf = e->get();
  auto [ctx, cancel] = quorvance::base::WithCancel(quorvance::base::Context::Background());
  if (auto st = enf->Start(ctx, nullptr); !st) fail("start", st.error());
  auto port = [](int p) { return "127.0.0.1:" + std::to_string(p); };
  if (auto st = enf->Trust({kFile, kBin, port(g_tcp_port), port(g_udp_port)}); !st) {
    fail("trust", st.error());
  }
  // Without a name list the DNS observer and the server-name gate stay off
  // the root cgroup; a deny list of one name that nothing here uses puts them
  // on for every packet.
  if (g_lists) enf->UpdateNetworkDeny({"denied.invalid"});
  bool on = true;
  auto set_attached = [&](bool want) {
    if (want == on) return;
    auto st = want ? enf->ResumeHooks() : enf->SuspendHooks();
    if (!st) fail(want ? "attach" : "detach", st.error());
    on = want;
  };

  // Each argument-sized run is cut into kSplit pieces, and each round runs
  // one piece of every loop on both sides, so the pieces a ratio compares
  // run seconds apart rather than minutes, and host load that drifts hits
  // both sides alike. Taking the programs off their hooks takes seconds, so
  // a round switches once: it runs every loop on the side it finds, switches,
  // and runs them again in the mirrored order, which puts each loop's two
  // sides about as close as the block allows; the side that comes first
  // alternates from round to round, the loop order rotates, and the two
  // attached pieces of a loop swap their order every round. A first round
  // warms caches and is not counted.
  constexpr int kSplit = 8;
  auto piece = [](long n) { return std::max(1L, n / kSplit); };
  Loop loops[] = {{"open", openLoop, piece(g_opens)},
                  {"fork+exec", execLoop, piece(g_execs)},
                  {"rename", renameLoop, piece(g_names)},
                  {"link+unlink", unlinkLoop, piece(g_names)},
                  {"tcp connect", connectLoop, piece(g_conns)},
                  {"udp sendto", sendtoLoop, piece(g_sends)},
                  {"tcp stream", streamLoop, std::max(1L << 20, g_bytes / kSplit)}};
  constexpr int kLoops = sizeof(loops) / sizeof(loops[0]);
  constexpr int kStream = kLoops - 1;
  int rounds = g_rounds * kSplit;
  for (int r = 0; r <= rounds; r++) {
    bool keep = r > 0;
    std::vector<Loop*> order;
    for (int i = 0; i < kLoops; i++) order.push_back(&loops[(i + r) % kLoops]);
    auto block = [&](bool attached) {
      for (Loop* l : order) {
        if (!attached) {
          double f = timeLoop(l->name, l->run, l->piece, nullptr);
          if (keep) l->free.push_back(f);
          continue;
        }
        // The stream is measured unwatched only.
        bool watched_first = r % 2 && l != &loops[kStream];
        double w = watched_first ? timeLoop(l->name, l->run, l->piece, enf) : 0;
        double u = timeLoop(l->name, l->run, l->piece, nullptr);
        if (!watched_first && l != &loops[kStream]) w = timeLoop(l->name, l->run, l->piece, enf);
        if (keep) {
          l->unwatched.push_back(u);
          l->watched.push_back(w);
        }
      }
    };
    bool first = on;
    block(first);
    set_attached(!first);
    std::reverse(order.begin(), order.end());
    block(!first);
  }
  set_attached(true);
  cancel();
  (void)enf->Close();

  std::printf("# %d rounds of %ld openat/close, %ld fork/exec, %ld renames, %ld link+unlink, %ld tcp connect/close, "
              "%ld udp sendto, %ld MiB tcp stream per side (after one warm-up round)\n",
              rounds, loops[0].piece, loops[1].piece, loops[2].piece, loops[3].piece, loops[4].piece, loops[5].piece,
              loops[kStream].piece >> 20);
  std::printf("# host-name lists: %s\n", g_lists ? "deny [denied.invalid]: DNS observer and server-name gate attached"
                                                 : "none: DNS observer and server-name gate not attached");
  std::printf("# watched targets: open reads a trusted file, fork+exec runs a trusted program, tcp connect and udp "
              "sendto reach trusted ports; rename and link+unlink act in the open folder %s: trust covers reading and "
              "running only, so a watched rename, link or unlink of any other name is a guarded act, decided per "
              "call\n",
              kOpenFolder.c_str());
  std::printf("# times: medians per piece, each from its fastest of %ld slices; ratio: median of the rounds' "
              "ratios (quartiles) (extremes); best: ratio of the best times\n",
              kSlices);
  std::printf("loop                   unatt_ms  att_ms   ratio  (q1-q3)        (min-max)      best    target\n");
  for (int i = 0; i < kStream; i++) {
    const Loop& l = loops[i];
    row(std::string(l.name) + " unwatched", l.free, l.unwatched, l.unwatched, l.free, 1.05, true);
    row(std::string(l.name) + " watched", l.free, l.watched, l.watched, l.free, 1.30, true);
  }
  // Throughput: attached over unattached bytes per second.
  const Loop& s = loops[kStream];
  row("tcp stream throughput", s.free, s.unwatched, s.free, s.unwatched, 0.95, false);
  return 0;
}
