// Byte streams over the mux against the raw mux, measured in one run on one
// loopback Noise link:
//   raw     pushes whose payloads have the size of a full stream.data frame
//   stream  one byte stream, written in 1 MiB writes and read at once
// The ratio is stream bytes per second over raw payload bytes per second:
// base64 and the JSON envelope cost about a quarter of each frame.
// Then a sender to a reader that never reads: the receiver's buffered bytes
// stay within the stream's bound and the sender waits for credit.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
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

std::map<std::string, double> g_figures;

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

void BM_RawMux(benchmark::State& state) {
  Link& l = link();
  std::string payload(dataFrameBytes(), 'r');
  uint64_t before;
  {
    std::lock_guard lock(l.mu);
    before = l.raw_bytes;
  }
  uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    for (size_t n = 0; n < kWrite / mux::kStreamChunkBytes; ++n) {
      (void)l.client->Push(mux::Op::kDuzoPush, payload);
      sent += payload.size();
    }
  }
  // Timed until the receiver has counted every push.
  l.waitRaw(before + sent);
  g_figures["raw"] = sent / seconds(start);
  state.SetBytesProcessed(int64_t(sent));
}
BENCHMARK(BM_RawMux)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State& state) {
  Link& l = link();
  auto s = *l.client_hub->Dial("bench");
  auto in = *l.server_hub->Accept(base::Context::Background());
  std::atomic<uint64_t> got{0};
  std::mutex mu;
  std::condition_variable cv;
  std::jthread reader([&] {
    std::string chunk;
    for (;;) {
      auto n = in->Read(chunk, 1 << 20);
      if (!n) return;
      got += *n;
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  });
  std::string data(kWrite, 's');
  uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    (void)s->Write(data);
    sent += data.size();
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.load() >= sent; });
  }
  g_figures["stream"] = sent / seconds(start);
  state.SetBytesProcessed(int64_t(sent));
  (void)s->Close();
  (void)in->Close();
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
  auto fig = [](const char* k) { return g_figures.count(k) ? g_figures[k] : 0.0; };
  double raw = fig("raw"), stream = fig("stream");
  std::printf("\nbyte streams over the mux (MB/s = 1e6 bytes per second)\n");
  std::printf("  raw mux   %9.1f MB/s (payloads of %zu bytes)\n", raw / 1e6, dataFrameBytes());
  std::printf("  stream    %9.1f MB/s\n", stream / 1e6);
  if (raw > 0) std::printf("  stream / raw %.2f (target >= 0.6)\n", stream / raw);
  stalledReader();
  return 0;
}
