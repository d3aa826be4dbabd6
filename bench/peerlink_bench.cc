// Peer link costs against their raw baselines, measured in one run:
//   seal       ChaCha20-Poly1305 sealing of full-size messages
//   tcp        plain loopback TCP carrying frames of the same size
//   channel    the Noise channel over loopback
//   handshake  both sides of the IK handshake in memory, on one core
//   mux rtt    a small mux request and its reply over a loopback link
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "transport/dial/dial.h"
#include "transport/mux/router.h"
#include "transport/noise/noise.h"

namespace {

namespace noise = quorvance::transport::noise;
namespace dial = quorvance::transport::dial;
namespace mux = quorvance::transport::mux;
namespace base = quorvance::base;
using Clock = std::chrono::steady_clock;

// The throughput figures all count these payload bytes alone, without length prefix or tag, so
// that they can be divided by one another.
constexpr size_t kMsg = noise::kMaxPayloadBytes;  // 65000: the largest channel message

// The library may call a benchmark several times with growing iteration counts, and each call
// overwrites its entry. Only the benchmark bodies write here, not their sender threads, so there
// is no lock.
std::map<std::string, double> g_figures;  // last (longest) run of each benchmark

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void BM_Seal(benchmark::State& state) {
  // The output has 16 bytes beyond the plaintext for the Poly1305 tag.
  std::string key(32, 'k'), pt(kMsg, 'p'), out(kMsg + 16, '\0');
  unsigned char nonce[12] = {0};
  uint64_t n = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // The first 4 nonce bytes stay zero and the message counter fills the other 8, so no nonce
    // repeats within one call of this function.
    std::memcpy(nonce + 4, &n, 8);
    ++n;
    unsigned long long clen;
    crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &clen,
                                              reinterpret_cast<const unsigned char*>(pt.data()), pt.size(), nullptr,
                                              0, nullptr, nonce, reinterpret_cast<const unsigned char*>(key.data()));
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes per second: 10,000 iterations of 65,000 bytes in 0.5 s give 1.3e9, printed as 1300 MB/s.
  g_figures["seal"] = state.iterations() * double(kMsg) / seconds(start);
  state.SetBytesProcessed(state.iterations() * int64_t(kMsg));
}
BENCHMARK(BM_Seal)->UseRealTime();

// Two ends of a loopback TCP connection.
std::pair<int, int> tcpPair() {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in sa is still 0, so the kernel picks a free one; getsockname then writes it back
  // into sa, where connect needs it.
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both ends, because the kernel completes the connection through the listen
  // backlog before accept is called.
  connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int s = accept(lfd, nullptr, nullptr);
  close(lfd);
  int one = 1;
  // Without TCP_NODELAY, Nagle's algorithm could hold back the short last segment of a frame until
  // earlier data is acknowledged.
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

void BM_TcpFrames(benchmark::State& state) {
  auto [c, s] = tcpPair();
  noise::FdConn tx(c, "tcp"), rx(s, "tcp");
  // 4 + 65000 + 16 = 65020 bytes.
  const size_t frame = 4 + kMsg + 16;  // what the channel puts on the wire per message
  std::atomic<bool> stop{false};
  // Keeps the socket full so that the timed loop measures a steady flow. The jthread is declared
  // after stop and both connections, so it is joined before any of them is destroyed.
  std::jthread sender([&] {
    std::string buf(frame, 'x');
    while (!stop.load() && tx.Write(buf)) {
    }
  });
  std::string in(frame, '\0');
  auto start = Clock::now();
  for (auto _ : state) {
    if (!noise::ReadFull(rx, in.data(), frame)) state.SkipWithError("read failed");
  }
  g_figures["tcp"] = state.iterations() * double(kMsg) / seconds(start);
  state.SetBytesProcessed(state.iterations() * int64_t(kMsg));
  // The flag alone cannot wake a sender blocked in Write on a full socket buffer, so both ends are
  // closed as well before the jthread joins at scope exit.
  stop = true;
  (void)rx.Close();
  (void)tx.Close();
}
// Wall time is used because half of the work is done on the sender thread, which the CPU time of
// the benchmark thread would leave out.
BENCHMARK(BM_TcpFrames)->UseRealTime();

struct Link {
  std::unique_ptr<noise::Conn> client, server;
};

Link noiseLink() {
  auto sid = *noise::GenerateIdentity();
  auto cid = *noise::GenerateIdentity();
  auto l = dial::Listen("tcp", "127.0.0.1:0", sid, [] { return noise::AllowedKeys{}; });
  // Accept runs on its own thread because the handshake needs messages from both sides; calling
  // Accept and Dial in turn on one thread would leave one waiting for the other.
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = dial::Dial(base::Context::Background(), (*l)->Addr(), cid, sid.public_key);
  auto a = acc.get();
  return Link{std::move(*c), std::move(a->conn)};
}

// Same shape as BM_TcpFrames, with sealing on the sender thread and opening on this one added to
// the loopback transfer.
void BM_NoiseChannel(benchmark::State& state) {
  Link link = noiseLink();
  std::atomic<bool> stop{false};
  std::jthread sender([&] {
    std::string msg(kMsg, 'x');
    while (!stop.load() && link.client->Send(msg)) {
    }
  });
  auto start = Clock::now();
  for (auto _ : state) {
    auto m = link.server->Recv();
    // The size check makes sure each counted iteration really stands for kMsg bytes.
    if (!m || m->size() != kMsg) state.SkipWithError("recv failed");
  }
  g_figures["channel"] = state.iterations() * double(kMsg) / seconds(start);
  state.SetBytesProcessed(state.iterations() * int64_t(kMsg));
  stop = true;
  (void)link.server->Close();
  (void)link.client->Close();
}
BENCHMARK(BM_NoiseChannel)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  auto sid = *noise::GenerateIdentity();
  auto cid = *noise::GenerateIdentity();
  // The long-term keys are made once, outside the timed loop; each iteration pays only for a new
  // handshake with them.
  noise::KeyPair s{sid.private_key, sid.public_key}, c{cid.private_key, cid.public_key};
  auto start = Clock::now();
  for (auto _ : state) {
    // In the IK pattern the initiator knows the responder's static key beforehand, while the
    // responder learns the initiator's from the first message.
    auto ini = noise::Handshake::Initiator(noise::kPrologue, c, s.public_key);
    auto resp = noise::Handshake::Responder(noise::kPrologue, s);
    // The order is fixed: the responder must read message 1 before it can write message 2, and
    // both sides can split into transport keys only after message 2.
    auto m1 = ini->WriteMessage({});
    (void)resp->ReadMessage(*m1);
    auto m2 = resp->WriteMessage({});
    if (!ini->ReadMessage(*m2)) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(ini->Split());
    benchmark::DoNotOptimize(resp->Split());
  }
  g_figures["handshake"] = state.iterations() / seconds(start);
}
BENCHMARK(BM_Handshake)->UseRealTime();

void BM_MuxRoundTrip(benchmark::State& state) {
  Link link = noiseLink();
  // Declared before it is assigned because the handler captures it by reference to reply. The
  // handler has nothing to answer until the client below sends its first request, and by then the
  // pointer is set.
  std::unique_ptr<mux::Router> server;
  server = mux::NewRouter(mux::New(std::move(link.server)),
                          [&server](mux::Frame f) { (void)server->Reply(f.stream_id, f.op, f.payload); });
  auto client = mux::NewRouter(mux::New(std::move(link.client)), nullptr);
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client->Request(base::Context::Background(), mux::Op::kHealth, R"({"ping":1})");
    if (!r) state.SkipWithError("request failed");
    // Each round trip is timed singly, since percentiles cannot be had from the total. The sample
    // is taken before push_back runs, so growth of the vector never counts in it.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 1000 sorted samples these are us[500] and us[990]; with a single sample both indexes
    // are 0, so they stay in range.
    g_figures["rtt_p50_us"] = us[us.size() / 2];
    g_figures["rtt_p99_us"] = us[us.size() * 99 / 100];
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  client->Close();
  server->Close();
}
BENCHMARK(BM_MuxRoundTrip)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before any sealing or handshake. A negative result is failure; 1 only means the
  // library was already initialized.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // A benchmark left out by a command-line filter has no entry and reads as 0.
  auto fig = [](const char* k) { return g_figures.count(k) ? g_figures[k] : 0.0; };
  double seal = fig("seal"), tcp = fig("tcp"), channel = fig("channel");
  // The channel has to both seal and transfer, so the slower of the two bounds it. With seal at
  // 1500, tcp at 3000 and channel at 900 MB/s the ratio is 900 / 1500 = 0.60. If either raw figure
  // is absent, lower is 0 and the ratio prints as 0.00.
  double lower = std::min(seal, tcp);
  std::printf("\npeer link figures (MB/s = 1e6 bytes of payload per second)\n");
  std::printf("  seal      %9.1f MB/s\n", seal / 1e6);
  std::printf("  tcp       %9.1f MB/s\n", tcp / 1e6);
  std::printf("  channel   %9.1f MB/s   ratio to lower raw figure %.2f (target >= 0.50)\n", channel / 1e6,
              lower > 0 ? channel / lower : 0.0);
  // Higher is better here, 3000/s giving 1.50, while for the round trip below lower is better, a
  // p50 of 40 us giving 0.80.
  std::printf("  handshake %9.0f /s     ratio to target 2000/s %.2f\n", fig("handshake"), fig("handshake") / 2000);
  std::printf("  mux rtt   p50 %.1f us, p99 %.1f us   ratio of p50 to 50 us target %.2f\n", fig("rtt_p50_us"),
              fig("rtt_p99_us"), fig("rtt_p50_us") / 50);
  return 0;
}
