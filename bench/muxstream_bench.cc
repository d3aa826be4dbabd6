// Byte streams over the mux against the raw mux, measured in one run on one
// loopback Noise link:
//   raw     pushes whose payloads have the size of a full stream.data frame
//   stream  one byte stream, written in 1 MiB writes and read at once
// The ratio is stream bytes per second over raw payload bytes per second
// (base64 and the JSON envelope cost about a quarter of each frame), from
// paired rounds.
// Then a sender to a reader that never reads: the receiver's buffered bytes
// stay within the stream's bound and the sender waits for credit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <algorithm>
#include <map>
#include <vector>
#include <mutex>
#include <string>

#include "transport/dial/dial.h"
#include "transport/mux/router.h"
#include "transport/mux/stream.h"

namespace {

namespace noise = quorvance::transport::noise;
namespace dial = quorvance::transport::dial;
namespace mux = quorvance::transport::mux;
namespace base = quorvance::base;
using Clock = std::chrono::steady_clock;


double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A loopback Noise link with a router and a hub on each end; the server end
// counts raw pushes.
struct Link {
  std::shared_ptr<mux::StreamHub> client_hub, server_hub;
  std::unique_ptr<mux::Router> client, server;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t raw_bytes = 0;  // guarded by mu

  Link() {
    auto server_id = *noise::GenerateIdentity();
    auto client_id = *noise::GenerateIdentity();
    auto l = dial::Listen("tcp", "127.0.0.1:0", server_id, [] { return noise::AllowedKeys{}; });
    auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = dial::Dial(base::Context::Background(), (*l)->Addr(), client_id, server_id.public_key);
    auto a = acc.get();
    server_hub = mux::StreamHub::New([this](mux::Op op, std::string_view p) { return server->Push(op, p); }, "s");
    client_hub = mux::StreamHub::New([this](mux::Op op, std::string_view p) { return client->Push(op, p); }, "c");
    server = mux::NewRouter(mux::New(std::move(a->conn)), [this](mux::Frame f) {
      if (f.op == mux::Op::kHealth) {
        (void)server->Reply(f.stream_id, f.op, f.payload);
        return;
      }
      if (f.op == mux::Op::kDuzoPush) {
        std::lock_guard lock(mu);
        raw_bytes += f.payload.size();
        cv.notify_all();
        return;
      }
      server_hub->HandleFrame(f);
    });
    client = mux::NewRouter(mux::New(std::move(*c)), [this](mux::Frame f) { client_hub->HandleFrame(f); });
  }
  ~Link() {
    client_hub->Close();
    server_hub->Close();
    client.reset();
    server.reset();
  }
  void waitRaw(uint64_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return raw_bytes >= n; });
  }
};

Link& link() {
  static Link* l = new Link();
  return *l;
}

// The payload size of a stream.data push carrying a full chunk.
size_t dataFrameBytes() {
  std::string b64 = "\"" + std::string((mux::kStreamChunkBytes + 2) / 3 * 4, 'A') + "\"";
  return std::string(R"({"stream_id":"c-1","data":)").size() + b64.size() + 1;
}

constexpr size_t kWrite = 1 << 20;

// Pushes `bytes` of raw payloads; bytes per second until the receiver has
// counted every push.
double rawRound(uint64_t bytes) {
  Link& l = link();
  static const std::string payload(dataFrameBytes(), 'r');
  uint64_t before;
  {
    std::lock_guard lock(l.mu);
    before = l.raw_bytes;
  }
  uint64_t sent = 0;
  auto start = Clock::now();
  while (sent < bytes) {
    (void)l.client->Push(mux::Op::kDuzoPush, payload);
    sent += payload.size();
  }
  l.waitRaw(before + sent);
  return sent / seconds(start);
}

// One byte stream kept open across rounds, with a reader that takes what
// arrives at once.
class StreamPair {
 public:
  StreamPair() {
    Link& l = link();
    out_ = *l.client_hub->Dial("bench");
    in_ = *l.server_hub->Accept(base::Context::Background());
    reader_ = std::jthread([this] {
      std::string chunk;
      for (;;) {
        auto n = in_->Read(chunk, 1 << 20);
        if (!n) return;
        got_ += *n;
        std::lock_guard lock(mu_);
        cv_.notify_all();
      }
    });
  }
  ~StreamPair() {
    (void)out_->Close();
    (void)in_->Close();
  }
  // Writes `bytes` in 1 MiB writes; bytes per second until all were read.
  double round(uint64_t bytes) {
    static const std::string data(kWrite, 's');
    uint64_t target = sent_ + bytes;
    auto start = Clock::now();
    while (sent_ < target) {
      (void)out_->Write(data);
      sent_ += data.size();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_.load() >= sent_; });
    return bytes / seconds(start);
  }

 private:
  std::shared_ptr<mux::Stream> out_, in_;
  std::atomic<uint64_t> got_{0};
  uint64_t sent_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::jthread reader_;
};

StreamPair& streamPair() {
  static StreamPair* p = new StreamPair();
  return *p;
}

void BM_RawMux(benchmark::State& state) {
  for (auto _ : state) rawRound(kWrite);
  state.SetBytesProcessed(int64_t(state.iterations() * kWrite));
}
BENCHMARK(BM_RawMux)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State& state) {
  for (auto _ : state) streamPair().round(kWrite);
  state.SetBytesProcessed(int64_t(state.iterations() * kWrite));
}
BENCHMARK(BM_Stream)->UseRealTime()->Unit(benchmark::kMillisecond);

void stalledReader() {
  Link& l = link();
  auto s = *l.client_hub->Dial("stall");
  auto in = *l.server_hub->Accept(base::Context::Background());
  // The writer waits for credit that never comes, up to its deadline.
  s->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
  auto w = s->Write(std::string(64 << 20, 'z'));
  (void)l.client->Request(base::Context::Background(), mux::Op::kHealth, "");
  std::printf("  stalled reader: buffered %zu KiB (bound %zu KiB); a 64 MiB write ended with \"%s\"\n",
              in->Buffered() >> 10, mux::kStreamReceiveLimit >> 10, w ? "ok" : w.error().message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio comes from paired rounds: raw and stream back to back, the
  // order alternating, so a swing in the machine's load hits both sides of
  // a pair alike; the figure is the median of the pairs' ratios.
  constexpr int kRounds = 11;
  constexpr uint64_t kRoundBytes = 32ull << 20;
  std::vector<double> raws, streams, ratios;
  for (int r = 0; r < kRounds; ++r) {
    double raw, stream;
    if (r % 2) {
      stream = streamPair().round(kRoundBytes);
      raw = rawRound(kRoundBytes);
    } else {
      raw = rawRound(kRoundBytes);
      stream = streamPair().round(kRoundBytes);
    }
    raws.push_back(raw);
    streams.push_back(stream);
    ratios.push_back(stream / raw);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto quartiles = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v[v.size() / 4], v[v.size() * 3 / 4]};
  };
  auto [q1, q3] = quartiles(ratios);
  double ratio = median(ratios);
  std::printf("\nbyte streams over the mux (MB/s = 1e6 bytes per second), %d paired rounds of %llu MiB\n", kRounds,
              static_cast<unsigned long long>(kRoundBytes >> 20));
  std::printf("  raw mux   %9.1f MB/s median (payloads of %zu bytes)\n", median(raws) / 1e6, dataFrameBytes());
  std::printf("  stream    %9.1f MB/s median\n", median(streams) / 1e6);
  std::printf("  stream / raw %.2f median of pairs (quartiles %.2f-%.2f) (target >= 0.6)%s\n", ratio, q1, q3,
              ratio >= 0.6 ? "" : "  MISSED");
  stalledReader();
  return 0;
}
