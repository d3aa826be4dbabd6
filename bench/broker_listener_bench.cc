// The broker's GET /v0/health while one local user holds 400 slow
// connections open, against an idle broker, side by side in one run: two
// brokers in this process, probed in alternating blocks, each probe on a
// new connection as a command-line client makes it. Prints p50 and p99 of
// both and the ratio of the p99s.
//
// The slow connections come from a child process that, run as root, drops
// to the user nobody; each sends a request head it never finishes and is
// opened again when the broker closes it (its head deadline), so the load
// stays for the whole run. Without root they share the probes' uid, and the
// probes then use one kept connection each, opened before the load.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "broker/http.h"
#include "broker/server.h"

namespace {

using namespace quorvance;
using Clock = std::chrono::steady_clock;

constexpr int kSlow = 400;
constexpr int kRounds = 300;
constexpr int kBlock = 10;  // probes per broker before switching to the other
constexpr uid_t kNobody = 65534;

struct Broker {
  broker::Server s;
  std::unique_ptr<broker::HTTPServer> http;
  std::jthread loop;
  int port = 0;
  Broker() {
    s.log = base::Logger(std::make_shared<base::MemoryLogSink>(), base::Level::kError);
    http = std::make_unique<broker::HTTPServer>(s);
    port = http->Bind("127.0.0.1", 0).value();
    loop = std::jthread([this] { (void)http->Serve(); });
  }
  ~Broker() { http->Stop(); }
};

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET /v0/health: on a new connection (kept < 0), or on *kept, reopened
// when the broker has closed it. Its duration, or a negative one on failure.
double probe(int port, int* kept) {
  static const std::string kClose = "GET /v0/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  static const std::string kKeep = "GET /v0/health HTTP/1.1\r\nHost: x\r\n\r\n";
  auto start = Clock::now();
  int fd = kept ? *kept : dial(port);
  if (fd < 0) return -1;
  const std::string& req = kept ? kKeep : kClose;
  bool ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  std::string got;
  char buf[1024];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (kept && got.find("\r\n\r\n") != std::string::npos) break;  // no body
  }
  auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!kept) close(fd);
  return got.starts_with("HTTP/1.1 200") ? took : -1;
}

// The child holding the slow connections; only async-signal-safe calls
// after the fork. Reports (held, refused) when told to stop.
pid_t holdSlow(int port, bool drop, int* ready_fd, int* stop_fd) {
  int ready[2], stop[2];
  if (pipe(ready) != 0 || pipe(stop) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    close(stop[0]);
    *ready_fd = ready[0];
    *stop_fd = stop[1];
    return pid;
  }
  close(ready[0]);
  close(stop[1]);
  rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
  static const char kHead[] = "GET /v0/health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  static pollfd fds[kSlow + 1];
  auto open_one = [&](int i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    write(fd, kHead, sizeof kHead - 1) <= 0)) {
      close(fd);
      fd = -1;
    }
    fds[i] = {fd, POLLIN, 0};
  };
  for (int i = 0; i < kSlow; ++i) open_one(i);
  fds[kSlow] = {stop[0], POLLIN, 0};
  char go = 1;
  (void)!write(ready[1], &go, 1);
  int refused = 0;
  for (;;) {
    if (poll(fds, kSlow + 1, -1) < 0) continue;
    if (fds[kSlow].revents) break;
    for (int i = 0; i < kSlow; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[64];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      close(fds[i].fd);
      fds[i].fd = -1;
      // Refused at accept: the broker said so. Closed after its head
      // deadline: opened again, as a real client of this kind would.
      if (n >= 12 && memcmp(buf, "HTTP/1.1 429", 12) == 0) {
        ++refused;
      } else {
        open_one(i);
      }
    }
  }
  int counts[2] = {0, refused};
  for (int i = 0; i < kSlow; ++i) counts[0] += fds[i].fd >= 0 ? 1 : 0;
  (void)!write(ready[1], counts, sizeof counts);
  _exit(0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const bool root = geteuid() == 0;
  Broker idle, loaded;
  int idle_kept = -1, loaded_kept = -1;
  if (!root) {
    idle_kept = dial(idle.port);
    loaded_kept = dial(loaded.port);
  }
  int ready = -1, stop = -1;
  pid_t child = holdSlow(loaded.port, root, &ready, &stop);
  char go = 0;
  if (child < 0 || read(ready, &go, 1) != 1) {
    std::fprintf(stderr, "broker_listener_bench: the slow clients did not start\n");
    return 1;
  }
  // Let the broker take (or refuse) the whole burst before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // One block each unrecorded: the brokers' first connections start their
  // worker threads.
  for (int i = 0; i < kBlock; ++i) {
    (void)probe(idle.port, root ? nullptr : &idle_kept);
    (void)probe(loaded.port, root ? nullptr : &loaded_kept);
  }
  std::vector<double> at_idle, at_load;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBlock; ++i) {
      double t = probe(idle.port, root ? nullptr : &idle_kept);
      t < 0 ? ++failed : (at_idle.push_back(t), 0);
    }
    for (int i = 0; i < kBlock; ++i) {
      double t = probe(loaded.port, root ? nullptr : &loaded_kept);
      t < 0 ? ++failed : (at_load.push_back(t), 0);
    }
  }
  close(stop);
  int counts[2] = {0, 0};
  (void)!read(ready, counts, sizeof counts);
  close(ready);
  waitpid(child, nullptr, 0);

  const double p50_idle = percentile(at_idle, 0.50), p99_idle = percentile(at_idle, 0.99);
  const double p50_load = percentile(at_load, 0.50), p99_load = percentile(at_load, 0.99);
  std::printf("GET /v0/health, %d probes per broker in blocks of %d, %s\n", kRounds * kBlock, kBlock,
              root ? "each on a new connection; slow clients run as uid 65534"
                   : "on one kept connection each; slow clients share this uid (not root)");
  std::printf("slow connections: %d, held open at the end %d, refused at accept %d\n", kSlow, counts[0], counts[1]);
  std::printf("%-26s %10s %10s\n", "", "p50 (us)", "p99 (us)");
  std::printf("%-26s %10.0f %10.0f\n", "idle broker", p50_idle, p99_idle);
  std::printf("%-26s %10.0f %10.0f\n", "400 slow connections held", p50_load, p99_load);
  std::printf("p99 ratio (loaded / idle): %.2fx (target: within 2x)\n", p99_idle > 0 ? p99_load / p99_idle : 0.0);
  if (failed) std::printf("failed probes: %d\n", failed);
  return failed ? 1 : 0;
}
