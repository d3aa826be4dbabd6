#include "transport/dial/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "crypto/crypto.h"

namespace quorvance::transport::dial {
namespace {

noise::Identity mustIdentity() { return *noise::GenerateIdentity(); }

AllowedFn anyKey() {
  return [] { return noise::AllowedKeys{}; };
}

// A plain TCP connection that never speaks, to stall a handshake; from
// 127.0.0.<host>.
int silentClient(const std::string& addr, int host = 1) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000 | static_cast<uint32_t>(host));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(Listen, NeedsAllowedFn) {
  auto l = Listen("tcp", "127.0.0.1:0", mustIdentity(), nullptr);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "dial.Listen: allowedFn must be non-nil");
  auto bad = Listen("udp", "127.0.0.1:0", mustIdentity(), anyKey());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("dial.Listen udp 127.0.0.1:0: ", 0), 0u);
}

TEST(DialListen, RoundTripWithStepLog) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  std::atomic<int> asked{0};
  auto l = Listen("", "127.0.0.1:0", server, [&] {
    ++asked;
    return noise::AllowedKeys{std::vector<std::string>{client.public_key}};
  });
  ASSERT_TRUE(l) << l.error().message();
  auto sink = std::make_shared<base::MemoryLogSink>();
  SetDebugLogger(base::Logger(sink, base::Level::kDebug));
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key);
  SetDebugLogger(std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  auto a = acc.get();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->remote_static, client.public_key);
  EXPECT_EQ(asked.load(), 1);
  ASSERT_TRUE((*c)->Send("ping"));
  EXPECT_EQ(a->conn->Recv().value_or(""), "ping");

  auto lines = sink->Lines();
  const char* want[] = {"event=tcp-connect-start", "event=tcp-connect-ok", "event=noise-handshake-start",
                        "event=noise-handshake-ok"};
  ASSERT_EQ(lines.size(), std::size(want)) << sink->Text();
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("msg=noise-dial " + std::string(want[i])), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find("expected_remote_fp_short=" + crypto::Sha256Hex(server.public_key).substr(0, 16)),
            std::string::npos);
  EXPECT_NE(lines[2].find("timeout=5s"), std::string::npos);

  // Unset: a second dial writes nothing.
  auto acc2 = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  ASSERT_TRUE(Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key));
  ASSERT_TRUE(acc2.get());
  EXPECT_EQ(sink->Lines().size(), lines.size());
}

TEST(DialListen, SilentClientDoesNotHoldUpOthers) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  int silent = silentClient((*l)->Addr());
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  // Make sure the silent connection was taken first.
  auto c = Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key);
  ASSERT_TRUE(c) << c.error().message();
  auto a = acc.get();
  ASSERT_TRUE(a) << a.error().message();
  // Close ends the stalled handshake rather than waiting for its deadline.
  EXPECT_TRUE((*l)->Close());
  auto after = (*l)->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(noise::kErrClosed));
  close(silent);
}

TEST(DialListen, StalledHandshakeTimesOutAndListenerGoesOn) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  (*l)->handshake_timeout = std::chrono::milliseconds(200);
  int silent = silentClient((*l)->Addr());
  auto r = (*l)->Accept();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial.Accept handshake: noise: receive initiator message: i/o timeout");
  EXPECT_TRUE(r.error().Is(noise::kErrTimeout));
  close(silent);
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  ASSERT_TRUE(Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key));
  EXPECT_TRUE(acc.get());
}

// Silent connections can hold at most kMaxConcurrentHandshakes handshake
// tasks; one more is closed at once and counted in a warning, and the
// listener serves again once the handshakes end.
TEST(DialListen, ConcurrentHandshakesAreCapped) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  auto sink = std::make_shared<base::MemoryLogSink>();
  (*l)->log = base::Logger(sink, base::Level::kDebug);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  auto first = std::async(std::launch::async, [&] { return (*l)->Accept(); });  // starts the accept loop

  std::vector<int> silent;
  // From as many hosts as the per-source limit asks.
  for (int i = 0; i < kMaxConcurrentHandshakes; i++) {
    silent.push_back(silentClient((*l)->Addr(), 2 + i / kMaxHandshakesPerSource));
  }
  // Accepted in arrival order, so this one finds every slot taken.
  int extra = silentClient((*l)->Addr(), 200);
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the connection over the cap was not closed";
  char byte;
  EXPECT_EQ(read(extra, &byte, 1), 0);
  close(extra);
  EXPECT_TRUE(sink->Contains("level=WARN msg=\"peer listener at its handshake limit; closing new connections\" "
                             "limit=64 refused_total=1 "))
      << sink->Text();

  for (int fd : silent) close(fd);
  EXPECT_FALSE(first.get());
  for (int i = 1; i < kMaxConcurrentHandshakes; i++) EXPECT_FALSE((*l)->Accept());
  // The tasks end once their results are taken; a dial gets through then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool through = false;
  while (!through && std::chrono::steady_clock::now() < deadline) {
    auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
    auto c = Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key);
    auto a = acc.get();
    through = c.has_value() && a.has_value();
  }
  EXPECT_TRUE(through);
}

// One source holds at most kMaxHandshakesPerSource of them; another source
// still gets through.
TEST(DialListen, HandshakesPerSourceAreCapped) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  auto sink = std::make_shared<base::MemoryLogSink>();
  (*l)->log = base::Logger(sink, base::Level::kDebug);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  std::vector<int> silent;
  for (int i = 0; i < kMaxHandshakesPerSource; i++) silent.push_back(silentClient((*l)->Addr(), 2));
  int extra = silentClient((*l)->Addr(), 2);
  pollfd p{extra, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the connection over the per-source cap was not closed";
  char byte;
  EXPECT_EQ(read(extra, &byte, 1), 0);
  close(extra);
  EXPECT_TRUE(sink->Contains("limit=8 refused_total=1 ")) << sink->Text();
  EXPECT_TRUE(sink->Contains("per_source=true")) << sink->Text();
  // The dial below comes from 127.0.0.1.
  ASSERT_TRUE(Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key));
  EXPECT_TRUE(acc.get());
  for (int fd : silent) close(fd);
}

TEST(Dial, Failures) {
  noise::Identity server = mustIdentity(), client = mustIdentity(), other = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();

  // A responder holding another key closes after message 1.
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto wrong = Dial(base::Context::Background(), addr, client, other.public_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "dial.Dial handshake: noise: receive responder message: EOF");
  EXPECT_FALSE(acc.get());

  // Cancelled while the handshake waits on a silent server: the context's
  // error wins.
  auto mute = Listen("tcp", "127.0.0.1:0", server, anyKey());  // never Accepted: no handshake runs
  ASSERT_TRUE(mute);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  struct CancelOnStart : base::LogSink {
    base::CancelFunc cancel;
    void Write(std::string_view line) override {
      if (line.find("noise-handshake-start") != std::string_view::npos) cancel();
    }
  };
  auto sink = std::make_shared<CancelOnStart>();
  sink->cancel = cancel;
  SetDebugLogger(base::Logger(sink, base::Level::kDebug));
  auto cancelled = Dial(ctx, (*mute)->Addr(), client, server.public_key);
  SetDebugLogger(std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled));
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  // Nothing listens: the connect step fails.
  std::string gone = (*mute)->Addr();
  (*mute)->Close();
  mute->reset();
  auto refused = Dial(base::Context::Background(), gone, client, server.public_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("dial.Dial tcp " + gone + ": connect: ", 0), 0u)
      << refused.error().message();
}

}  // namespace
}  // namespace quorvance::transport::dial
