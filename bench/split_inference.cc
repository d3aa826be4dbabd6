// Split inference against a direct fetch, in one run: a streamed answer of
// 64 MiB from the fake model server (tests/fakes/ollama), read
//   direct  from the server itself, and
//   split   through the inference shim and the daemon's inference client,
//           one mux stream over a loopback Noise link and the serving side
//           of the daemon, whose answers leave through the daemon's own link
//           writer.
// Reports the split path's throughput as a share of the direct one (want at
// least 0.5), and, with the server holding its answer 20 ms, the split
// path's time to first byte over the direct one (want at most 1.2). Each
// round also prints this process's CPU time per fetch: on a loaded machine
// the split path's extra work, not its design, sets the ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "inference/host.h"
#include "inference/shim.h"
#include "inference/streamconn.h"
#include "transport/dial/dial.h"
#include "transport/listener/link_sender.h"
#include "transport/mux/router.h"

namespace {

namespace noise = quorvance::transport::noise;
namespace dial = quorvance::transport::dial;
namespace mux = quorvance::transport::mux;
namespace base = quorvance::base;
namespace inference = quorvance::inference;
namespace listener = quorvance::transport::listener;
using Clock = std::chrono::steady_clock;

constexpr size_t kAnswer = 64u << 20;

// The fake model server of tests/fakes/ollama, answering every chat request
// with a chunked answer of kAnswer bytes, held `hold_ms` before its first byte.
struct Server {
  std::string dir = "/tmp/qv-split-inference-" + std::to_string(getpid());
  pid_t pid = -1;
  int port = 0;
  Server() {
    std::filesystem::create_directories(dir);
    setHold(0);
    std::string fake = std::string(QV_SOURCE_DIR) + "/tests/fakes/ollama";
    std::string port_file = dir + "/port", script = dir + "/script.json";
    pid = fork();
    if (pid == 0) {
      execl(fake.c_str(), fake.c_str(), "--port", "0", "--port-file", port_file.c_str(), "--script", script.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 6000 && port == 0; ++i) {
      std::ifstream f(port_file);
      if (!(f >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Server() {
    if (pid > 0) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  void setHold(int ms) {
    std::string chunk(64 << 10, 'x');
    std::ofstream(dir + "/script.json.tmp")
        << "{\"routes\":{\"POST /v1/chat/completions\":{\"chunks\":[\"" << chunk << "\"],\"repeat\":"
        << kAnswer / chunk.size() << ",\"delay_first_ms\":" << ms << "}}}";
    std::filesystem::rename(dir + "/script.json.tmp", dir + "/script.json");
  }
};

struct Result {
  double seconds = 0, first_byte = 0;
  size_t bytes = 0;
};

Result fetch(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Result r;
  auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return r;
  std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (r.bytes == 0) r.first_byte = std::chrono::duration<double>(Clock::now() - start).count();
    r.bytes += static_cast<size_t>(n);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return r;
}

// A loopback Noise link: the daemon's serving end and the requester's
// inference client.
struct Link {
  std::shared_ptr<mux::StreamHub> server_hub;
  std::unique_ptr<mux::Router> server;
  std::unique_ptr<inference::InferenceClient> client;
  std::shared_ptr<listener::LinkSender> sender;
  std::unique_ptr<inference::StreamConn> conn;
  Link(int server_port) {
    auto server_id = *noise::GenerateIdentity();
    auto client_id = *noise::GenerateIdentity();
    auto l = dial::Listen("tcp", "127.0.0.1:0", server_id, [] { return noise::AllowedKeys{}; });
    auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = dial::Dial(base::Context::Background(), (*l)->Addr(), client_id, server_id.public_key);
    auto a = acc.get();
    // The serving end sends as the daemon's listener does: through the
    // link's writer task and its queue.
    auto server_fc = mux::New(std::move(a->conn));
    sender = std::make_shared<listener::LinkSender>(server_fc.get(), [](const std::string& why, bool) {
      std::fprintf(stderr, "link writer: %s\n", why.c_str());
    });
    server_hub = mux::StreamHub::New([this](mux::Op op, std::string_view p) { return sender->Send(op, 0, p); }, "dae");
    server = mux::NewRouter(std::move(server_fc), [this](mux::Frame f) { server_hub->HandleFrame(f); });
    client = std::make_unique<inference::InferenceClient>(std::move(*c), "bench");
    conn = inference::StreamConn::NewAdmin(server_hub, {.host = "127.0.0.1", .port = server_port}, nullptr);
  }
  ~Link() {
    conn->Close();
    client.reset();
    (void)server->Close();
    sender->Stop();
    server.reset();
  }
};

// CPU time of this process so far (every thread), in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  Server srv;
  Link link(srv.port);
  auto shim = inference::StartInferenceShim(
      [&](const base::Context& ctx) { return link.client->Dial(ctx); },
      {.callers = {geteuid()}});
  if (!shim) {
    std::fprintf(stderr, "shim: %s\n", shim.error().message().c_str());
    return 1;
  }
  std::vector<double> ratio, ttfb;
  for (int round = 0; round < 5; ++round) {
    srv.setHold(0);
    double c0 = cpuSeconds();
    Result d = fetch(srv.port);
    double c1 = cpuSeconds();
    Result s = fetch((*shim)->port());
    double c2 = cpuSeconds();
    if (s.bytes < kAnswer || d.bytes < kAnswer) {
      std::fprintf(stderr, "short answer: direct %zu split %zu\n", d.bytes, s.bytes);
      return 1;
    }
    ratio.push_back((s.bytes / s.seconds) / (d.bytes / d.seconds));
    std::printf("round %d: direct %.0f MB/s, split %.0f MB/s (CPU here %.0f ms, %.0f ms)\n", round,
                d.bytes / d.seconds / 1e6, s.bytes / s.seconds / 1e6, (c1 - c0) * 1e3, (c2 - c1) * 1e3);
    srv.setHold(20);
    Result dh = fetch(srv.port), sh = fetch((*shim)->port());
    ttfb.push_back(sh.first_byte / dh.first_byte);
    std::printf("round %d: first byte direct %.1f ms, split %.1f ms\n", round, dh.first_byte * 1e3, sh.first_byte * 1e3);
  }
  double r = median(ratio), t = median(ttfb);
  std::printf("split_inference: throughput split/direct %.2f (want >= 0.5)\n", r);
  std::printf("split_inference: first byte split/direct with a 20 ms hold %.2f (want <= 1.2)\n", t);
  (*shim)->Close();
  return r >= 0.5 && t <= 1.2 ? 0 : 1;
}
