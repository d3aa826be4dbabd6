// The relay's round trip, idle and with 400 slow connections from one
// source address held open against it, side by side in one run. A slow
// connection completes its WebSocket upgrade, then trickles one byte at a
// time of a message it never finishes. The round trip is a 64-byte chunk
// through a relayed stream and back. Prints p50 and p99 of each phase and
// their ratios (target: loaded within 2x of idle).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/context.h"
#include "transport/passwayrelay/cert.h"
#include "transport/passwayrelay/server.h"
#include "transport/relaytransit/transit.h"

namespace {

using namespace quorvance;
using namespace quorvance::transport;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr int kSlow = 400;
constexpr int kRoundTrips = 500;
constexpr int kRounds = 5;
constexpr const char* kSlowSource = "127.0.0.2";

struct Figures {
  double p50 = 0, p99 = 0;
};

// Appends the round-trip times in microseconds; stops early on a failure.
void roundTrips(relaytransit::Conn& out, relaytransit::Conn& back, int n, std::vector<double>& us) {
  std::string msg(64, 'r');
  char buf[64];
  auto readAll = [&](relaytransit::Conn& c) {
    size_t got = 0;
    while (got < msg.size()) {
      auto r = c.Read(buf + got, sizeof buf - got);
      if (!r) return false;
      got += *r;
    }
    return true;
  };
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!out.Write(msg) || !readAll(back) || !back.Write(std::string_view(buf, sizeof buf)) || !readAll(out)) return;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// One slow client: upgraded, then holding an unfinished message open.
struct Slow {
  using Ws = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  Slow(net::io_context& ioc, net::ssl::context& ssl) : ws(ioc, ssl) {}
  bool Open(uint16_t port) {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(net::ip::make_address(kSlowSource), 0), ec);
    if (!ec) sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) ws.next_layer().handshake(net::ssl::stream_base::client, ec);
    if (!ec) ws.handshake("127.0.0.1", "/v1", ec);
    if (ec) return false;
    // A masked text frame header announcing 65,536 bytes that never all come.
    const unsigned char head[] = {0x81, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4};
    net::write(ws.next_layer(), net::buffer(head, sizeof head), ec);
    return !ec;
  }
  bool Trickle() {
    boost::system::error_code ec;
    char b = 'x';
    net::write(ws.next_layer(), net::buffer(&b, 1), ec);
    return !ec;
  }
  Ws ws;
};

}  // namespace

int main() {
  auto pair = passwayrelay::NewSelfSigned();
  if (!pair) return fprintf(stderr, "cert: %s\n", pair.error().message().c_str()), 1;
  auto tls = passwayrelay::TLSConfigFromPEM(pair->first, pair->second);
  if (!tls) return fprintf(stderr, "tls: %s\n", tls.error().message().c_str()), 1;
  auto relay = passwayrelay::Server::Start("0.0.0.0:0", "/v1", *tls);
  if (!relay) return fprintf(stderr, "relay: %s\n", relay.error().message().c_str()), 1;
  const uint16_t port = (*relay)->Port();
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/v1";
  const std::string key(32, 'k');

  auto ln = relaytransit::Listener::Listen(base::Context::Background(), url, key, pair->first);
  if (!ln) return fprintf(stderr, "listen: %s\n", ln.error().message().c_str()), 1;
  auto out = relaytransit::Dial(base::Context::Background(), url, key, pair->first);
  if (!out) return fprintf(stderr, "dial: %s\n", out.error().message().c_str()), 1;
  auto back = (*ln)->Accept();
  if (!back) return fprintf(stderr, "accept: %s\n", back.error().message().c_str()), 1;

  std::vector<double> warm;
  roundTrips(**out, **back, 200, warm);
  net::io_context ioc;
  net::ssl::context ssl(net::ssl::context::tls_client);
  ssl.set_verify_mode(net::ssl::verify_none);

  // Rounds of idle, then loaded, so drift of a shared machine over the run
  // weighs on both alike.
  std::vector<double> idle_us, loaded_us;
  int opened = 0, trickling = 0;
  size_t held = 0;
  for (int round = 0; round < kRounds; ++round) {
    roundTrips(**out, **back, kRoundTrips, idle_us);
    std::vector<std::unique_ptr<Slow>> slow;
    opened = 0;
    for (int i = 0; i < kSlow; ++i) {
      auto s = std::make_unique<Slow>(ioc, ssl);
      if (s->Open(port)) ++opened;
      slow.push_back(std::move(s));
    }
    held = (*relay)->GetStats().conns;
    // Each held connection sends a byte every 100 ms, a tenth of them every
    // 10 ms.
    std::vector<Slow*> live;
    for (auto& s : slow) {
      if (s->Trickle()) live.push_back(s.get());
    }
    trickling = static_cast<int>(live.size());
    std::atomic<bool> stop{false};
    std::jthread trickler([&] {
      auto next = Clock::now();
      for (size_t i = 0; !stop; ++i) {
        if (!live.empty()) live[i % live.size()]->Trickle();
        if (i % std::max<size_t>(live.size() / 10, 1) == 0) {
          next += std::chrono::milliseconds(10);
          std::this_thread::sleep_until(next);
        }
      }
    });
    roundTrips(**out, **back, kRoundTrips, loaded_us);
    stop = true;
    trickler.join();
    for (auto& s : slow) beast::get_lowest_layer(s->ws).close();
    // The relay lets go of them before the next idle round.
    while ((*relay)->GetStats().conns > 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (idle_us.size() != size_t(kRounds * kRoundTrips) || loaded_us.size() != idle_us.size()) {
    return fprintf(stderr, "round trip failed\n"), 1;
  }
  Figures idle = figures(idle_us), loaded = figures(loaded_us);
  printf("relay round trip, 64 B, %d rounds of %d idle then %d loaded\n", kRounds, kRoundTrips, kRoundTrips);
  printf("  idle            p50 %8.1f us   p99 %8.1f us\n", idle.p50, idle.p99);
  printf("  400 slow held   p50 %8.1f us   p99 %8.1f us   (%d of %d upgraded, %d trickling; relay holds %zu)\n",
         loaded.p50, loaded.p99, opened, kSlow, trickling, held);
  printf("loaded/idle  p50 %.2f   p99 %.2f   (target <= 2)\n", loaded.p50 / idle.p50, loaded.p99 / idle.p99);
  (*out)->Close();
  (*back)->Close();
  (*ln)->Close();
  (void)(*relay)->Close();
  return 0;
}
