// The bridge's overhead on loopback, as ratios against a console that talks
// to the same daemon over its link directly:
//   push -> event-stream line, and resolve -> prompt.resolve at the daemon,
//     p50 and p99 (against a push received, and sent, on the link);
//   GET /admin/api/trust through the bridge against admin.get on the link,
//     with 1 and 100 clients, p50;
//   resident memory growth over 10,000 requests through the bridge;
//   and, as the floor under the bridge's share, a bare HTTP round trip on
//   loopback with the same server library and the same client.
// The daemon end is the project's own transport answering admin.get with a
// fixed trust list.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/events.h"
#include "bridge/http.h"
#include "bridge/manager.h"
#include "bridge/serve.h"
#include "net/bounded_server.h"
#include "transport/dial/dial.h"
#include "transport/mux/router.h"

using namespace quorvance;
using Clock = std::chrono::steady_clock;
using transport::mux::Frame;
using transport::mux::Op;

namespace {

const std::string kTrust = R"({"data":{"total":2,"paths":[{"path":"/usr/bin/git","sources":["config"]},)"
                           R"({"path":"/usr/bin/make","sources":["profile:dev"]}]}})";

// Records when a frame arrives, on the thread that receives it: a latency
// ends there, not when the bench's own thread has woken to look.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  void Hit() {
    auto now = Clock::now();
    std::lock_guard l(mu);
    at.push_back(now);
    cv.notify_all();
  }
  // When the want-th frame arrived.
  Clock::time_point WaitFor(uint64_t want) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return at.size() >= want; });
    return at[want - 1];
  }
};

struct Daemon {
  transport::noise::Identity id = *transport::noise::GenerateIdentity();
  std::unique_ptr<transport::dial::Listener> l;
  std::mutex mu;
  std::vector<std::unique_ptr<transport::mux::Router>> links;
  std::vector<std::string> keys;  // the initiator key of each link
  Seen resolves;
  std::jthread accept;
  Daemon() {
    l = std::move(*transport::dial::Listen("tcp", "127.0.0.1:0", id, [] { return transport::noise::AllowedKeys{}; }));
    accept = std::jthread([this] {
      for (;;) {
        auto a = l->Accept();
        if (!a) return;
        std::string key = a->remote_static;
        auto slot = std::make_shared<transport::mux::Router*>(nullptr);
        auto r = transport::mux::NewRouter(transport::mux::New(std::move(a->conn)), [this, slot](Frame f) {
          if (f.stream_id == 0) {
            if (f.op == Op::kPromptResolve) resolves.Hit();
            return;
          }
          while (!*slot) std::this_thread::yield();
          (void)(*slot)->Reply(f.stream_id, f.op, kTrust);
        });
        *slot = r.get();
        std::lock_guard g(mu);
        links.push_back(std::move(r));
        keys.push_back(key);
      }
    });
  }
  ~Daemon() {
    (void)l->Close();
    accept.join();
  }
  transport::mux::Router* Link(const std::string& key) {
    std::lock_guard g(mu);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return links[i].get();
    }
    return nullptr;
  }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}
double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  return fd;
}
void readUntil(int fd, std::string& buf, const std::string& what) {
  char b[4096];
  while (buf.find(what) == std::string::npos) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return;
    buf.append(b, static_cast<size_t>(n));
  }
}

// One keep-alive HTTP/1.1 connection; each call sends a request and reads
// its whole answer.
class rawClient {
 public:
  rawClient(int port, std::string host) : port_(port), fd_(dial(port)), host_(std::move(host)) {}
  ~rawClient() { ::close(fd_); }
  // Reconnects once when the server ended the kept connection.
  int Do(const std::string& method, const std::string& path, const std::string& body = "") {
    int st = once(method, path, body);
    if (st > 0) return st;
    ::close(fd_);
    fd_ = dial(port_);
    buf_.clear();
    return once(method, path, body);
  }

 private:
  int once(const std::string& method, const std::string& path, const std::string& body) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
    if (!body.empty()) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    (void)!::write(fd_, r.data(), r.size());
    readUntil(fd_, buf_, "\r\n\r\n");
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return -1;
    size_t len = 0;
    if (auto at = buf_.find("Content-Length: "); at != std::string::npos && at < end) len = std::stoul(buf_.substr(at + 16));
    char b[4096];
    while (buf_.size() < end + 4 + len) {
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return -1;
      buf_.append(b, static_cast<size_t>(n));
    }
    int status = std::stoi(buf_.substr(9, 3));
    buf_.erase(0, end + 4 + len);
    return status;
  }

  int port_;
  int fd_;
  std::string host_, buf_;
};

// A kept-connection round trip to a server answering the trust body at
// once: what any HTTP hop on loopback costs, the bridge's work aside.
template <class Server>
std::vector<double> bareRoundTrips(int rounds) {
  Server s;
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(100);
  s.Get("/admin/api/trust", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kTrust.substr(8, kTrust.size() - 9), "application/json");
  });
  int port = s.bind_to_any_port("127.0.0.1");
  std::jthread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<double> v;
  {
    rawClient c(port, "127.0.0.1:" + std::to_string(port));
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      (void)c.Do("GET", "/admin/api/trust");
      v.push_back(us(Clock::now() - t0));
    }
  }
  s.stop();
  return v;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Daemon d;
  transport::peers::Peer peer{.kind = "daemon", .label = "bench", .pubkey = d.id.public_key};

  // The direct console: one link, pushes counted.
  Seen console_pushes;
  auto console_id = *transport::noise::GenerateIdentity();
  auto direct_conn = transport::dial::Dial(base::Context::Background(), d.l->Addr(), console_id, d.id.public_key);
  auto direct = transport::mux::NewRouter(transport::mux::New(std::move(*direct_conn)),
                                          [&](Frame) { console_pushes.Hit(); });

  // The bridge: manager, bus and HTTP server in this process.
  auto bus = std::make_shared<bridge::EventBus>();
  bridge::Manager mgr(*transport::noise::GenerateIdentity(),
                      bridge::MakeIncomingHandler(bus, std::make_shared<bridge::NoopNotifier>(), base::Logger()),
                      base::Logger());
  if (!mgr.Connect(base::Context::Background(), peer, d.l->Addr())) return 1;
  int port = 0;
  {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  bridge::HTTPServer srv(bridge::HTTPOptions{.listen = listen, .mgr = &mgr, .events = bus, .log = base::Logger()});
  std::jthread serving([&] { (void)srv.ListenAndServe(); });
  while (srv.Port() != port) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  while (!d.Link(console_id.public_key) || !d.Link(mgr.LocalPubkey())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  transport::mux::Router* to_console = d.Link(console_id.public_key);
  transport::mux::Router* to_bridge = d.Link(mgr.LocalPubkey());

  constexpr int kRounds = 2000;
  // Push -> stream line, against push -> console handler.
  int es = dial(port);
  std::string req = "GET /admin/api/events HTTP/1.1\r\nHost: " + listen + "\r\n\r\n";
  (void)!::write(es, req.data(), req.size());
  std::string buf;
  readUntil(es, buf, "\r\n\r\n");
  buf.clear();
  std::vector<double> via_bridge, via_link;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    (void)to_bridge->Push(Op::kEventPush, R"({"type":"pending_added","data":{"id":"x"}})");
    readUntil(es, buf, "}\n\n");
    via_bridge.push_back(us(Clock::now() - t0));
    buf.clear();
    t0 = Clock::now();
    (void)to_console->Push(Op::kEventPush, R"({"type":"pending_added","data":{"id":"x"}})");
    via_link.push_back(us(console_pushes.WaitFor(i + 1) - t0));
  }
  std::printf("push->stream line: p50 %.2fx p99 %.2fx (bridge %.0f/%.0f us, link %.0f/%.0f us)\n",
              pct(via_bridge, .5) / pct(via_link, .5), pct(via_bridge, .99) / pct(via_link, .99),
              pct(via_bridge, .5), pct(via_bridge, .99), pct(via_link, .5), pct(via_link, .99));
  ::close(es);

  // Resolve -> prompt.resolve at the daemon, against a push on the link.
  rawClient cli(port, listen);
  via_bridge.clear();
  via_link.clear();
  const std::string body = R"({"prompt_id":"0123456789abcdef","policy":"deny"})";
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    if (int st = cli.Do("POST", "/admin/api/prompts/resolve", body); st != 204) {
      std::printf("resolve answered %d\n", st);
      return 1;
    }
    // Both end when the daemon holds the prompt.resolve; the 204 on its way
    // back is read first only because the kept connection needs it.
    via_bridge.push_back(us(d.resolves.WaitFor(2 * i + 1) - t0));
    t0 = Clock::now();
    (void)direct->Push(Op::kPromptResolve, body);
    via_link.push_back(us(d.resolves.WaitFor(2 * i + 2) - t0));
  }
  std::printf("resolve->prompt.resolve: p50 %.2fx p99 %.2fx (bridge %.0f/%.0f us, link %.0f/%.0f us)\n",
              pct(via_bridge, .5) / pct(via_link, .5), pct(via_bridge, .99) / pct(via_link, .99),
              pct(via_bridge, .5), pct(via_bridge, .99), pct(via_link, .5), pct(via_link, .99));

  // GET /admin/api/trust against admin.get, 1 and 100 clients.
  for (int clients : {1, 100}) {
    std::mutex mu;
    std::atomic<int> refused{0};
    std::vector<double> http, link;
    auto run = [&](bool through_bridge) {
      std::vector<std::jthread> ts;
      for (int c = 0; c < clients; ++c) {
        ts.emplace_back([&, through_bridge] {
          rawClient hc(port, listen);
          std::vector<double> mine;
          for (int i = 0; i < kRounds / clients + 20; ++i) {
            auto t0 = Clock::now();
            if (through_bridge) {
              // Past its connection cap the bridge refuses at once; such a
              // client tries again shortly, and its request is timed until
              // it is answered, not by the refusal.
              for (int tries = 0; hc.Do("GET", "/admin/api/trust") != 200 && tries < 1000; ++tries) {
                refused.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
            } else {
              (void)direct->Request(base::Context::Background(), Op::kAdminGet, R"({"method":"Trust.List"})");
            }
            mine.push_back(us(Clock::now() - t0));
          }
          std::lock_guard g(mu);
          (through_bridge ? http : link).insert((through_bridge ? http : link).end(), mine.begin(), mine.end());
        });
      }
    };
    run(true);
    run(false);
    std::printf("GET /admin/api/trust, %d client(s): p50 %.2fx (bridge %.0f us, link %.0f us; %d refusals retried)\n",
                clients, pct(http, .5) / pct(link, .5), pct(http, .5), pct(link, .5), refused.load());
  }

  for (auto [name, v] : {std::pair{"httplib", bareRoundTrips<httplib::Server>(kRounds)},
                         {"bounded server", bareRoundTrips<net::BoundedServer>(kRounds)}}) {
    std::printf("floor: bare HTTP round trip (%s): p50 %.0f us p99 %.0f us\n", name, pct(v, .5), pct(v, .99));
  }

  // Resident memory over 10,000 requests.
  for (int i = 0; i < 500; ++i) (void)cli.Do("GET", "/admin/api/trust");
  long before = rssKiB();
  for (int i = 0; i < 10000; ++i) (void)cli.Do("GET", "/admin/api/trust");
  long after = rssKiB();
  std::printf("RSS over 10,000 requests: %+.2f MiB\n", (after - before) / 1024.0);

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  (void)srv.Shutdown(ctx);
  cancel();
  // The links' teardown is not what is measured.
  std::_Exit(0);
}
