// The peer link through the organisation relay against the same link over
// direct TCP, on loopback, in one run: bulk throughput of a Noise mux link,
// p50 round trip of a 64-byte mux request, and a reader held to 10 MB/s
// (no stall, the relay's buffering flat). Prints ratios.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "transport/dial/dial.h"
#include "transport/mux/router.h"
#include "transport/noise/noise.h"
#include "transport/passwayrelay/server.h"
#include "transport/relaytransit/transit.h"
#include "paired.h"

namespace {

using namespace quorvance;
using namespace quorvance::transport;
using Clock = std::chrono::steady_clock;

constexpr size_t kPayload = 60'000;
constexpr size_t kBulk = 64u << 20;
constexpr int kBulkBlocks = 8;  // bulk blocks per link, alternating between the links
constexpr int kRoundTrips = 400;
constexpr int kBlock = 25;  // round trips per link before switching to the other

// Reads no faster than rate bytes per second (0: unthrottled).
class Throttled : public noise::RawConn {
 public:
  Throttled(std::unique_ptr<noise::RawConn> c, double rate) : c_(std::move(c)), rate_(rate), start_(Clock::now()) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = c_->Read(buf, std::min<size_t>(n, 16384));
    if (r && rate_ > 0) {
      read_ += *r;
      std::this_thread::sleep_until(start_ + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(read_ / rate_)));
    }
    return r;
  }
  base::Status Write(std::string_view d) override { return c_->Write(d); }
  base::Status Close() override { return c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<noise::RawConn> c_;
  double rate_;
  Clock::time_point start_;
  double read_ = 0;
};

// The accepting end: answers requests, counts pushed bytes.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;  // guarded by mu
  mux::Router* router = nullptr;

  mux::IncomingHandler Handler() {
    return [this](mux::Frame f) {
      if (f.stream_id != 0) {
        (void)router->Reply(f.stream_id, f.op, f.payload);
        return;
      }
      std::lock_guard lock(mu);
      bytes += f.payload.size();
      cv.notify_all();
    };
  }
  bool WaitBytes(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(5), [&] { return bytes >= n; });
  }
};

struct Link {
  std::unique_ptr<mux::Router> client, server;
  Sink sink;
};

void serveOn(Link& l, std::unique_ptr<noise::Conn> c) {
  l.server = std::make_unique<mux::Router>(mux::New(std::move(c)), l.sink.Handler());
  l.sink.router = l.server.get();
}

// Seconds to push total bytes and see them all arrive; -1 on failure.
double bulkSeconds(Link& l, size_t total) {
  std::string payload(kPayload, 'x');
  size_t base;
  {
    std::lock_guard lock(l.sink.mu);
    base = l.sink.bytes;
  }
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += kPayload) {
    if (!l.client->Push(mux::Op::kHealth, payload)) return -1;
  }
  if (!l.sink.WaitBytes(base + (total + kPayload - 1) / kPayload * kPayload)) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double bulk(Link& l, size_t total) {
  double s = bulkSeconds(l, total);
  return s > 0 ? static_cast<double>(total) / s : 0;
}

// Bulk throughput of both links, timed in alternating blocks on the same
// streams and summed per link: host drift during the run then moves both
// alike instead of deciding their ratio. 0 for a link that failed.
std::pair<double, double> bulks(Link& d, Link& r, size_t total, int blocks) {
  size_t each = total / blocks;
  double ds = 0, rs = 0;
  for (int block = 0; block < blocks; ++block) {
    for (auto [l, sum] : {std::pair{&d, &ds}, std::pair{&r, &rs}}) {
      double s = bulkSeconds(*l, each);
      if (s < 0) return {0, 0};
      *sum += s;
    }
  }
  return {static_cast<double>(each) * blocks / ds, static_cast<double>(each) * blocks / rs};
}

// Times one 64-byte request; -1 on failure.
double roundTrip(Link& l, std::string_view payload) {
  auto t0 = Clock::now();
  if (!l.client->Request(base::Context::Background(), mux::Op::kHealth, payload)) return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// p50 round trips of both links, measured in alternating blocks: host
// drift during the run then moves both alike instead of deciding their
// ratio. Blocks rather than single requests, so each link is timed warm,
// as one request after another, not after sitting idle while the other
// link ran.
std::pair<double, double> p50s(Link& d, Link& r) {
  std::string payload(64, 'p');
  std::vector<double> dus, rus;
  for (int block = 0; block < kRoundTrips / kBlock; ++block) {
    for (auto [l, us] : {std::pair{&d, &dus}, std::pair{&r, &rus}}) {
      for (int i = 0; i < kBlock; ++i) {
        double t = roundTrip(*l, payload);
        if (t < 0) return {-1, -1};
        us->push_back(t);
      }
    }
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(dus), median(rus)};
}

long rssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  long kb = 0;
  char line[256];
  while (f && fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  if (f) fclose(f);
  return kb;
}

}  // namespace

int main() {
  auto a = *noise::GenerateIdentity();
  auto b = *noise::GenerateIdentity();

  // Direct TCP.
  Link direct;
  auto ln = dial::Listen("tcp", "127.0.0.1:0", b, [] { return noise::AllowedKeys(); });
  if (!ln) return fprintf(stderr, "listen: %s\n", ln.error().message().c_str()), 1;
  std::jthread acc([&] {
    auto r = (*ln)->Accept();
    if (r) serveOn(direct, std::move(r->conn));
  });
  auto dc = dial::Dial(base::Context::Background(), (*ln)->Addr(), a, b.public_key);
  if (!dc) return fprintf(stderr, "dial: %s\n", dc.error().message().c_str()), 1;
  acc.join();
  direct.client = std::make_unique<mux::Router>(mux::New(std::move(*dc)), nullptr);

  // Through the relay: transit -> TLS WebSocket -> relay -> transit.
  auto pair = *passwayrelay::NewSelfSigned();
  auto relay = passwayrelay::Server::Start("127.0.0.1:0", "/v1", *passwayrelay::TLSConfigFromPEM(pair.first, pair.second));
  if (!relay) return fprintf(stderr, "relay: %s\n", relay.error().message().c_str()), 1;
  std::string url = "wss://127.0.0.1:" + std::to_string((*relay)->Port()) + "/v1";
  auto rl = relaytransit::Listener::Listen(base::Context::Background(), url, b.public_key, pair.first);
  if (!rl) return fprintf(stderr, "relay listen: %s\n", rl.error().message().c_str()), 1;

  auto relayed_link = [&](Link& l, double rate) -> bool {
    std::jthread acc([&] {
      auto raw = (*rl)->Accept();
      if (!raw) return;
      auto c = noise::Accept(std::make_unique<Throttled>(std::move(*raw), rate), b, noise::AllowedKeys());
      if (c) serveOn(l, std::move(c->conn));
    });
    auto rc = relaytransit::DialNoise(base::Context::Background(), url, b.public_key, pair.first, a);
    if (!rc) return fprintf(stderr, "relay dial: %s\n", rc.error().message().c_str()), false;
    acc.join();
    l.client = std::make_unique<mux::Router>(mux::New(std::move(*rc)), nullptr);
    return l.server != nullptr;
  };
  Link relayed;
  if (!relayed_link(relayed, 0)) return 1;

  // Warm both up, then measure in alternating blocks.
  bulk(direct, 4u << 20);
  bulk(relayed, 4u << 20);
  auto [d_bps, r_bps] = bulks(direct, relayed, kBulk, kBulkBlocks);
  auto [d_rtt, r_rtt] = p50s(direct, relayed);

  printf("bulk 64 MiB   direct %8.1f MB/s   relayed %8.1f MB/s   relayed/direct %s (target >= 0.2)\n", d_bps / 1e6,
         r_bps / 1e6, quorvance::bench::RatioOf(r_bps, d_bps).c_str());
  printf("rtt p50 64 B  direct %8.1f us     relayed %8.1f us     relayed/direct %s (target <= 8)\n", d_rtt, r_rtt,
         quorvance::bench::RatioOf(r_rtt, d_rtt, 2).c_str());

  // A reader held to 10 MB/s: the transfer completes at that pace and the
  // relay holds back the sender instead of buffering.
  Link slow;
  if (!relayed_link(slow, 10e6)) return 1;
  constexpr size_t kSlow = 32u << 20;
  std::atomic<bool> done{false};
  size_t max_held = 0;
  long rss0 = rssKiB(), rss_max = rss0;
  std::jthread sampler([&] {
    while (!done) {
      auto st = (*relay)->GetStats();
      max_held = std::max(max_held, st.queued_bytes + st.stored_bytes);
      rss_max = std::max(rss_max, rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double s_bps = bulk(slow, kSlow);
  done = true;
  sampler.join();
  printf("throttled 10 MB/s reader, 32 MiB: %.1f MB/s (%s); relay held at most %.2f MiB (%.3f of the transfer); "
         "process RSS grew %.1f MiB\n",
         s_bps / 1e6, s_bps > 0 ? "no stall" : "STALLED", max_held / 1048576.0,
         static_cast<double>(max_held) / kSlow, (rss_max - rss0) / 1024.0);

  direct.client.reset();
  direct.server.reset();
  relayed.client.reset();
  relayed.server.reset();
  slow.client.reset();
  slow.server.reset();
  (*rl)->Close();
  (*relay)->Close();
  return 0;
}
