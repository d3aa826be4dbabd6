// Cost of the kernel hooks on the hot syscalls, measured inside the test
// guest (bench/enforcer/run): an openat/close loop, a fork/exec loop, a
// rename loop, a link/unlink loop, a loopback TCP connect/close loop and a
// UDP sendto loop, by an unwatched process and by a watched one on trusted
// targets, first with no programs attached and then with the enforcer
// started, in paired rounds; and loopback TCP throughput with the root-cgroup
// programs attached against not. Prints the median times and the median of
// the rounds' attached/unattached ratios with their targets.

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

using quorvance::enforcer::linux::Enforcer;
namespace fs = std::filesystem;

namespace {

const std::string kDir = "/dev/shm/qv-bench";
const std::string kFile = kDir + "/target";
const std::string kBin = kDir + "/tool";
const std::string kNameA = kDir + "/name-a";
const std::string kNameB = kDir + "/name-b";
int g_opens = 20000;
int g_execs = 100;
int g_names = 20000;
int g_rounds = 7;
int g_conns = 5000;
int g_sends = 20000;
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

void connectLoop() {
  sockaddr_in a = loopback(g_tcp_port);
  for (int i = 0; i < g_conns; i++) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(100 + (errno & 0x3f));
    close(s);
  }
}

void sendtoLoop() {
  sockaddr_in a = loopback(g_udp_port);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) _exit(1);
  char b[64] = {};
  for (int i = 0; i < g_sends; i++) {
    if (sendto(s, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EAGAIN &&
        errno != ENOBUFS)
      _exit(100 + (errno & 0x3f));
  }
  close(s);
}

void streamLoop() {
  sockaddr_in a = loopback(g_stream_port);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
  static char buf[1 << 16];
  for (long sent = 0; sent < g_bytes;) {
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

void openLoop() {
  for (int i = 0; i < g_opens; i++) {
    int fd = open(kFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    close(fd);
  }
}

void execLoop() {
  for (int i = 0; i < g_execs; i++) {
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

// Renames one file back and forth between two trusted names.
void renameLoop() {
  for (int i = 0; i < g_names; i++) {
    const std::string& from = i % 2 ? kNameB : kNameA;
    const std::string& to = i % 2 ? kNameA : kNameB;
    if (rename(from.c_str(), to.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
  if (g_names % 2 && rename(kNameB.c_str(), kNameA.c_str()) != 0) _exit(1);
}

// Gives the file a second trusted name and removes it again.
void unlinkLoop() {
  for (int i = 0; i < g_names; i++) {
    if (link(kNameA.c_str(), kNameB.c_str()) != 0 || unlink(kNameB.c_str()) != 0) _exit(100 + (errno & 0x3f));
  }
}

// Runs loop once in a child (watched through watch_with when given) and
// returns its wall time in milliseconds.
double timeLoop(const char* name, void (*loop)(), Enforcer* watch_with) {
  int go[2];
  if (pipe(go) != 0) std::exit(1);
  pid_t c = fork();
  if (c == 0) {
    close(go[1]);
    char b;
    if (read(go[0], &b, 1) != 1) _exit(1);
    auto t0 = std::chrono::steady_clock::now();
    loop();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_opens = std::atoi(argv[1]);
  if (argc > 2) g_execs = std::atoi(argv[2]);
  if (argc > 3) g_names = std::atoi(argv[3]);
  if (argc > 4) g_rounds = std::max(1, std::atoi(argv[4]));
  if (argc > 5) g_conns = std::atoi(argv[5]);
  if (argc > 6) g_sends = std::atoi(argv[6]);

  quorvance::base::SetLogLevel(quorvance::base::Level::kWarn);
  fs::create_directories(kDir);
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

  // Each round times every loop with no programs and with the started
  // enforcer, back to back, and alternates which comes first, so that drift
  // of the host's load hits both sides alike. A round's ratio compares its
  // own two times; each figure is the median over the rounds.
  struct Loop {
    const char* name;
    void (*run)();
    std::vector<double> free, unwatched, watched;
  };
  Loop loops[] = {{"open", openLoop},          {"fork+exec", execLoop},   {"rename", renameLoop},
                  {"link+unlink", unlinkLoop}, {"tcp connect", connectLoop}, {"udp sendto", sendtoLoop}};
  std::vector<double> stream_free, stream_attached;
  auto detached = [&] {
    for (auto& l : loops) l.free.push_back(timeLoop(l.name, l.run, nullptr));
    stream_free.push_back(timeLoop("tcp stream", streamLoop, nullptr));
  };
  auto attached = [&] {
    auto e = Enforcer::New();
    if (!e) fail("enforcer", e.error());
    auto [ctx, cancel] = quorvance::base::WithCancel(quorvance::base::Context::Background());
    if (auto st = (*e)->Start(ctx, nullptr); !st) fail("start", st.error());
    auto port = [](int p) { return "127.0.0.1:" + std::to_string(p); };
    if (auto st = (*e)->Trust({kFile, kBin, kNameA, kNameB, port(g_tcp_port), port(g_udp_port)}); !st) {
      fail("trust", st.error());
    }
    for (auto& l : loops) {
      // Alternate the two attached runs as well.
      if (l.free.size() % 2) {
        l.unwatched.push_back(timeLoop(l.name, l.run, nullptr));
        l.watched.push_back(timeLoop(l.name, l.run, e->get()));
      } else {
        l.watched.push_back(timeLoop(l.name, l.run, e->get()));
        l.unwatched.push_back(timeLoop(l.name, l.run, nullptr));
      }
    }
    stream_attached.push_back(timeLoop("tcp stream", streamLoop, nullptr));
    cancel();
    (void)(*e)->Close();
  };
  for (int r = 0; r < g_rounds; r++) {
    if (r % 2) {
      attached();
      detached();
    } else {
      detached();
      attached();
    }
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  auto ratios = [](const std::vector<double>& with, const std::vector<double>& base) {
    std::vector<double> r;
    for (size_t i = 0; i < with.size(); i++) r.push_back(with[i] / base[i]);
    return r;
  };
  std::printf("# %d openat/close, %d fork/exec, %d renames, %d link+unlink, %d tcp connect/close, %d udp sendto, "
              "%ld MiB tcp stream per run; medians of %d paired rounds\n",
              g_opens, g_execs, g_names, g_names, g_conns, g_sends, g_bytes >> 20, g_rounds);
  std::printf("loop                   unattached_ms  attached_ms  ratio  (min-max)      target\n");
  auto row = [&](const std::string& name, const std::vector<double>& base, const std::vector<double>& with,
                 double target) {
    auto r = ratios(with, base);
    double ratio = median(r);
    std::printf("%-22s %13.1f %12.1f %6.3f  (%.3f-%.3f)  <= %.2f%s\n", name.c_str(), median(base), median(with),
                ratio, *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), target,
                ratio <= target ? "" : "  MISSED");
  };
  for (const auto& l : loops) {
    row(std::string(l.name) + " unwatched", l.free, l.unwatched, 1.05);
    row(std::string(l.name) + " watched", l.free, l.watched, 1.30);
  }
  // Throughput: attached over unattached bytes per second.
  auto tr = ratios(stream_free, stream_attached);
  double t = median(tr);
  std::printf("%-22s %13.1f %12.1f %6.3f  (%.3f-%.3f)  >= %.2f%s\n", "tcp stream throughput", median(stream_free),
              median(stream_attached), t, *std::min_element(tr.begin(), tr.end()),
              *std::max_element(tr.begin(), tr.end()), 0.95, t >= 0.95 ? "" : "  MISSED");
  return 0;
}
