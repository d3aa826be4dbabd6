#include "transport/dial/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing.h"

#include "crypto/crypto.h"

namespace quorvance::transport::dial {
namespace {

noise::Identity mustIdentity() { return *noise::GenerateIdentity(); }

AllowedFn anyKey() {
  return [] { return noise::AllowedKeys{}; };
}

// A plain TCP connection that never speaks, to stall a handshake; from
// 127.0.0.<host>. A non-blocking one is connected without waiting for the
// listener to take it.
int silentClient(const std::string& addr, int host = 1, bool nonblocking = false) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000 | static_cast<uint32_t>(host));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (!nonblocking) EXPECT_EQ(rc, 0);
  return fd;
}

// A connection that has sent a part of a frame header and then nothing: it
// holds a handshake slot, short of a whole first message.
int startedClient(const std::string& addr, int host = 1) {
  int fd = silentClient(addr, host);
  EXPECT_EQ(write(fd, "\0\0", 2), 2);
  return fd;
}

// Accepts until the listener closes, counting what it accepts (if asked).
std::jthread drainAccepts(Listener& l, std::atomic<int>* accepted = nullptr) {
  return std::jthread([&l, accepted] {
    while (true) {
      auto r = l.Accept();
      if (r && accepted) (*accepted)++;
      if (!r && r.error().Is(noise::kErrClosed)) return;
    }
  });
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
  EXPECT_EQ(r.error().message(), "dial.Accept handshake: nothing sent within 200ms: noise: receive initiator message: i/o timeout");
  EXPECT_TRUE(r.error().Is(noise::kErrTimeout));
  close(silent);
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  ASSERT_TRUE(Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key));
  EXPECT_TRUE(acc.get());
}

// A connection from 127.0.0.<host> that sends a whole, valid first message
// as client and then nothing.
int firstClient(const std::string& addr, int host, const noise::Identity& client, const std::string& server_key) {
  int fd = silentClient(addr, host);
  auto hs = noise::Handshake::Initiator(noise::kPrologue, noise::KeyPair{client.private_key, client.public_key},
                                        server_key);
  EXPECT_TRUE(hs);
  auto msg1 = hs->WriteMessage({});
  EXPECT_TRUE(msg1);
  noise::FdConn c(dup(fd), "test");
  EXPECT_TRUE(noise::WriteFrame(c, *msg1));
  return fd;
}

// The same, answered: past the stage a silent client holds.
int heardClient(const std::string& addr, int host, const noise::Identity& client, const std::string& server_key) {
  int fd = firstClient(addr, host, client, server_key);
  // The responder's message 2 shows that the first message was read whole.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 30000), 1);
  return fd;
}

// Whether the listener closed fd (EOF or reset) within 30 s.
bool closedByListener(int fd) {
  // Reads past what was answered (a heard client's socket is non-blocking).
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

// At the cap of kMaxConcurrentHandshakes a newcomer closes a handshake of
// the source holding the most: the oldest that has sent no whole first
// message, else the oldest answered but unconfirmed. (A connection takes a
// slot with its first byte.)
TEST(DialListen, SilentHoldersAreEvictedAtTheCap) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  auto sink = std::make_shared<base::MemoryLogSink>();
  (*l)->log = base::Logger(sink, base::Level::kDebug);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  (*l)->first_message_timeout = std::chrono::minutes(5);
  (*l)->confirm_timeout = std::chrono::minutes(5);
  (*l)->confirm_key = true;  // a peer past message 1 holds its slot until it confirms
  std::jthread drain = drainAccepts(**l);
  struct CloseFirst {
    Listener* l;
    ~CloseFirst() { (void)l->Close(); }
  } close_first{l->get()};

  // Half the slots past message 1, each its own key and host; the other
  // half silent, from as few hosts as the per-source limit allows.
  constexpr int kHalf = kMaxConcurrentHandshakes / 2;
  std::vector<int> heard, silent;
  for (int i = 0; i < kHalf; i++) heard.push_back(heardClient((*l)->Addr(), 2 + i, mustIdentity(), server.public_key));
  for (int i = 0; i < kHalf; i++) silent.push_back(startedClient((*l)->Addr(), 100 + i / kMaxHandshakesPerSource));

  // A dial at the full cap gets through, and the oldest silent one goes.
  auto c = Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(closedByListener(silent.front()));
  EXPECT_TRUE(sink->Contains("msg=\"peer listener at its handshake limit; the oldest unfinished handshake closed\" "
                             "evicted_total=1 "))
      << sink->Text();
  // Every other silent one goes the same way, before any of those past
  // message 1.
  std::vector<int> newcomers;
  for (int i = 1; i < kHalf; i++) {
    newcomers.push_back(heardClient((*l)->Addr(), 150 + i, mustIdentity(), server.public_key));
  }
  for (int i = 1; i < kHalf; i++) EXPECT_TRUE(closedByListener(silent[i])) << i;
  for (int fd : heard) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "message 2 is waiting";
    char buf[256];
    EXPECT_GT(read(fd, buf, sizeof buf), 0) << "still open";
  }
  // Every slot answered and unconfirmed now: the oldest of them makes room,
  // and the newcomer's dial gets through.
  auto c2 = Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key);
  ASSERT_TRUE(c2) << c2.error().message();
  EXPECT_TRUE(closedByListener(heard.front()));
  for (size_t i = 1; i < heard.size(); i++) {
    pollfd p{heard[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "only the oldest goes: " << i;
  }
  for (auto* v : {&heard, &silent, &newcomers}) {
    for (int fd : *v) close(fd);
  }
  EXPECT_TRUE((*l)->Close());
}

// One source (an IPv4 address, an IPv6 /64) holds at most
// kMaxHandshakesPerSource slots: its oldest silent one makes room for its
// newcomer; once all are answered its newcomer waits until one of them
// ends, closing none; another source is never evicted for it.
TEST(DialListen, HandshakesPerSourceAreCapped) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  auto sink = std::make_shared<base::MemoryLogSink>();
  (*l)->log = base::Logger(sink, base::Level::kDebug);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  (*l)->first_message_timeout = std::chrono::minutes(5);
  (*l)->confirm_timeout = std::chrono::minutes(5);
  (*l)->confirm_key = true;
  std::jthread drain = drainAccepts(**l);
  struct CloseFirst {
    Listener* l;
    ~CloseFirst() { (void)l->Close(); }
  } close_first{l->get()};
  int other = startedClient((*l)->Addr(), 3);
  std::vector<int> silent, heard;
  for (int i = 0; i < kMaxHandshakesPerSource; i++) silent.push_back(startedClient((*l)->Addr(), 2));
  for (int i = 0; i < kMaxHandshakesPerSource; i++) {
    heard.push_back(heardClient((*l)->Addr(), 2, mustIdentity(), server.public_key));
    EXPECT_TRUE(closedByListener(silent[i])) << i;
  }
  int extra = firstClient((*l)->Addr(), 2, mustIdentity(), server.public_key);
  pollfd e{extra, POLLIN, 0};
  EXPECT_EQ(poll(&e, 1, 500), 0) << "the newcomer was answered while its source's slots were held";
  for (int fd : heard) {
    char buf[256];
    EXPECT_GT(read(fd, buf, sizeof buf), 0) << "message 2, and still open";
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an answered handshake was closed for its source's newcomer";
  }
  // One of them gives up: the newcomer has its slot and is answered.
  close(heard.front());
  heard.erase(heard.begin());
  EXPECT_EQ(poll(&e, 1, 30000), 1);
  pollfd p{other, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "another source's silent connection was evicted";
  // The dial below comes from 127.0.0.1.
  ASSERT_TRUE(Dial(base::Context::Background(), (*l)->Addr(), client, server.public_key));
  for (auto* v : {&heard, &silent}) {
    for (int fd : *v) close(fd);
  }
  close(extra);
  close(other);
  EXPECT_TRUE((*l)->Close());
}

// Connections that answer-hold the handshake stage: each sends a first
// message (built by first(), so the same bytes for a replay or a fresh key
// each time) and never confirms; one closed by the listener is opened
// again at once. open(i) gives the raw end of connection i.
class StageHolders {
 public:
  StageHolders(int n, std::function<int(int)> open, std::function<std::string()> first)
      : open_(std::move(open)), first_(std::move(first)), fds_(n, -1) {
    for (int i = 0; i < n; i++) reopen(i);
    loop_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 20) <= 0) continue;
        for (size_t i = 0; i < p.size(); i++) {
          if (!p[i].revents) continue;
          char buf[256];
          ssize_t got = read(fds_[i], buf, sizeof buf);
          if (got > 0) {
            answered_++;
            continue;
          }
          reopen(static_cast<int>(i));
        }
      }
    });
  }
  ~StageHolders() {
    loop_.request_stop();
    loop_.join();
    for (int fd : fds_) close(fd);
  }
  uint64_t Answered() const { return answered_.load(); }

 private:
  void reopen(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = open_(i);
    std::string frame(4, '\0');
    std::string msg = first_();
    frame[2] = static_cast<char>(msg.size() >> 8);
    frame[3] = static_cast<char>(msg.size() & 0xff);
    frame += msg;
    (void)!send(fds_[i], frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  std::function<int(int)> open_;
  std::function<std::string()> first_;
  std::vector<int> fds_;  // the loop's once it runs
  std::atomic<uint64_t> answered_{0};
  std::jthread loop_;
};

std::string firstMessage(const noise::Identity& from, const std::string& to) {
  auto hs = noise::Handshake::Initiator(noise::kPrologue, noise::KeyPair{from.private_key, from.public_key}, to);
  return hs ? hs->WriteMessage({}).value_or("") : "";
}

// The handshake stage under holders that answer and never confirm: 64
// replays of a pinned console's observed first message from 8 hosts, 64
// fresh keys while any key is admitted (a pairing window), and one member's
// own key holding the relayed path's slots, or the relay's operator
// replaying the admin's relayed first message. Each key holds at most
// kMaxHandshakesPerKey (its newest beyond that refused), and the oldest
// answered make room at the caps: the console's dials get through.
TEST(DialListen, AnsweredHoldersCannotKeepAConsoleOut) {
  noise::Identity server = mustIdentity(), console = mustIdentity(), member = mustIdentity();
  const std::string observed = firstMessage(console, server.public_key);
  enum class Path { kDirect, kRelayed };
  struct Case {
    const char* name;
    Path path;
    int holders;
    int answered;  // how many of them are answered (a key's beyond its limit are not)
    bool any_key;
    std::function<std::string()> first;
  } cases[] = {
      {"replayed first message", Path::kDirect, 64, 64, false, [&] { return observed; }},
      {"fresh keys in a pairing window", Path::kDirect, 64, 64, true,
       [&] { return firstMessage(mustIdentity(), server.public_key); }},
      {"one member's relayed handshakes", Path::kRelayed, kMaxHandshakesPerSource, kMaxHandshakesPerKey, false,
       [&] { return firstMessage(member, server.public_key); }},
      {"relayed replays of the console", Path::kRelayed, kMaxHandshakesPerSource, kMaxHandshakesPerSource, false,
       [&] { return observed; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    noise::AllowedKeys allowed;
    if (!c.any_key) allowed = std::vector<std::string>{console.public_key, member.public_key};
    auto l = Listen("tcp", "127.0.0.1:0", server, [&] { return allowed; });
    ASSERT_TRUE(l);
    (*l)->confirm_key = true;
    // Holders are never timed out here: only the caps make room.
    (*l)->handshake_timeout = std::chrono::minutes(5);
    (*l)->first_message_timeout = std::chrono::minutes(5);
    (*l)->confirm_timeout = std::chrono::minutes(5);
    std::atomic<int> accepted{0};
    std::jthread drain = drainAccepts(**l, &accepted);
    auto relayed = [&]() -> std::pair<int, std::shared_ptr<std::promise<bool>>> {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      auto done = std::make_shared<std::promise<bool>>();
      (*l)->Handshake(std::make_unique<noise::FdConn>(sv[1], "relay"), "relay", allowed,
                      [done](base::Result<noise::Accepted> r) { done->set_value(r.has_value()); });
      return {sv[0], done};
    };
    {
      StageHolders holders(
          c.holders,
          [&](int i) {
            if (c.path == Path::kRelayed) return relayed().first;
            return silentClient((*l)->Addr(), 2 + i / kMaxHandshakesPerSource);
          },
          c.first);
      ASSERT_TRUE(base::testing::Eventually([&] { return holders.Answered() >= static_cast<uint64_t>(c.answered); }));
      std::vector<std::unique_ptr<noise::Conn>> conns;
      for (int i = 0; i < 10; i++) {
        if (c.path == Path::kDirect) {
          // Confirmed (the first message sent) or not, the listener says.
          auto conn = Dial(base::testing::Bounded(), (*l)->Addr(), console, server.public_key);
          if (conn && (*conn)->Send("hello")) conns.push_back(std::move(*conn));
          continue;
        }
        auto [fd, done] = relayed();
        auto conn = noise::Dial(std::make_unique<noise::FdConn>(fd, "relay"), console, server.public_key);
        if (!conn || !(*conn)->Send("hello")) continue;
        auto f = done->get_future();
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::ready && f.get()) accepted++;
        conns.push_back(std::move(*conn));
      }
      EXPECT_TRUE(base::testing::Eventually([&] { return accepted.load() >= 5; })) << accepted.load();
    }
    (void)(*l)->Close();
  }
}

// A console behind a forwarder that terminates TCP (ssh -L): the listener
// accepts at once, and the console's first bytes arrive later than the
// first message's limit. Its clock starts at the first byte.
TEST(DialListen, FirstMessageClockStartsAtTheFirstByte) {
  noise::Identity server = mustIdentity(), console = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server,
                  [&] { return noise::AllowedKeys{std::vector<std::string>{console.public_key}}; });
  ASSERT_TRUE(l);
  (*l)->confirm_key = true;
  (*l)->first_message_timeout = std::chrono::milliseconds(300);
  std::atomic<int> accepted{0};
  std::jthread drain = drainAccepts(**l, &accepted);
  int port = 0;
  int front = base::testing::ListenLoopback(&port);
  ASSERT_GE(front, 0);
  // One forwarded connection: connected onwards at once, the console's
  // bytes passed on only after the delay, then both ways until either ends.
  std::jthread forwarder([&] {
    for (int i = 0; i < 3; i++) {
      int in = accept4(front, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      int out = silentClient((*l)->Addr());
      std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the forwarder's own latency, not a wait
      pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
      for (bool open = true; open;) {
        if (poll(p, 2, 10000) <= 0) break;
        for (int k = 0; k < 2; k++) {
          if (!p[k].revents) continue;
          char buf[4096];
          ssize_t n = read(p[k].fd, buf, sizeof buf);
          if (n <= 0 || send(p[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
        }
      }
      close(in);
      close(out);
    }
  });
  int ok = 0;
  for (int i = 0; i < 3; i++) {
    auto c = Dial(base::testing::Bounded(), "127.0.0.1:" + std::to_string(port), console, server.public_key);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*c)->Send("hello"));
    if (base::testing::Eventually([&] { return accepted.load() == i + 1; })) ok++;
    (void)(*c)->Close();
  }
  EXPECT_EQ(ok, 3);
  forwarder.join();
  close(front);
  (void)(*l)->Close();
}

// A connection that has not sent its whole first message by the first
// message's deadline is closed, while the handshake's own limit is longer.
TEST(DialListen, SilentConnectionClosedAtTheFirstMessageDeadline) {
  noise::Identity server = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  (*l)->first_message_timeout = std::chrono::milliseconds(300);
  int silent = silentClient((*l)->Addr());
  ASSERT_EQ(write(silent, "\0\0", 2), 2);  // a part of a frame header is not a message
  auto r = (*l)->Accept();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "dial.Accept handshake: first message not sent within 300ms: noise: receive initiator message: i/o timeout");
  close(silent);
}

// Sources are counted by IPv4 address, by IPv6 /64, and a mapped IPv4
// address as itself.
TEST(DialListen, SourcesOfIPv6ArePerSlash64) {
  struct Case {
    const char* addr;
    std::string source;
  } cases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, c.addr, &a->sin6_addr), 1) << c.addr;
    EXPECT_EQ(SourceOf(ss), c.source) << c.addr;
  }
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, "192.0.2.9", &a4->sin_addr), 1);
  EXPECT_EQ(SourceOf(ss), "192.0.2.9");
}

// A console's handshake, driven by hand so that its first message can be
// replayed and its confirmation held back.
struct HeldConsole {
  std::unique_ptr<noise::FdConn> conn;
  std::optional<noise::Handshake> hs;
  std::string first;  // message 1 as sent

  // Sends message 1 and reads message 2.
  base::Status Start(const std::string& addr, const noise::Identity& id, const std::string& server_key) {
    return StartOn(silentClient(addr), id, server_key);
  }
  base::Status StartOn(int fd, const noise::Identity& id, const std::string& server_key) {
    conn = std::make_unique<noise::FdConn>(fd, "console");
    conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    auto h = noise::Handshake::Initiator(noise::kPrologue, noise::KeyPair{id.private_key, id.public_key}, server_key);
    if (!h) return base::Fail(h.error());
    hs.emplace(std::move(*h));
    auto m = hs->WriteMessage({});
    if (!m) return base::Fail(m.error());
    first = *m;
    if (auto st = noise::WriteFrame(*conn, first); !st) return st;
    noise::FrameReader reader(conn.get());
    std::string msg2;
    if (auto st = reader.ReadFrame(msg2); !st) return st;
    if (auto p = hs->ReadMessage(msg2); !p) return base::Fail(p.error());
    return base::Ok();
  }
  // Sends the first transport message, which confirms the key.
  base::Status Confirm() {
    auto cs = hs->Split();
    if (!cs) return base::Fail(cs.error());
    std::string pt = "hello", ct(pt.size() + noise::kTagSize, '\0');
    if (auto st = cs->first.EncryptWithAd({}, pt, ct.data()); !st) return st;
    return noise::WriteFrame(*conn, ct);
  }
};

// A relayed stream whose writes wait until it is closed: a refused
// handshake whose task is slow to end (as under load) after it answered.
class StalledWrites : public noise::RawConn {
 public:
  StalledWrites(int fd, std::atomic<int>* writing) : fd_(fd, "relay"), writing_(writing) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return fd_.Read(buf, n); }
  base::Status Write(std::string_view) override {
    (*writing_)++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(noise::kErrClosed);
  }
  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return fd_.Close();
  }
  std::string RemoteAddr() const override { return "relay"; }

 private:
  noise::FdConn fd_;
  std::atomic<int>* writing_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A console's relayed handshake is answered and awaits its confirmation;
// replays of its first message fill the rest of the relay's slots and are
// refused, their tasks not yet ended. One more replay takes the slot of a
// refused one, not the console's, which confirms and is served.
TEST(DialListen, RefusedReplaysGiveWayBeforeAnAnsweredConsole) {
  noise::Identity server = mustIdentity(), console = mustIdentity();
  noise::AllowedKeys allowed = std::vector<std::string>{console.public_key};
  auto l = Listen("tcp", "127.0.0.1:0", server, [&] { return allowed; });
  ASSERT_TRUE(l);
  (*l)->confirm_key = true;
  (*l)->handshake_timeout = std::chrono::minutes(5);
  (*l)->confirm_timeout = std::chrono::minutes(5);
  auto served = std::make_shared<std::promise<bool>>();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  (*l)->Handshake(std::make_unique<noise::FdConn>(sv[1], "relay"), "relay", allowed,
                  [served](base::Result<noise::Accepted> r) { served->set_value(r.has_value()); });
  HeldConsole held;
  ASSERT_TRUE(held.StartOn(sv[0], console, server.public_key));
  std::atomic<int> writing{0};
  std::vector<int> replays;
  for (int i = 0; i < kMaxHandshakesPerSource; i++) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    replays.push_back(sv[0]);
    noise::FdConn replay(dup(sv[0]), "replay");
    ASSERT_TRUE(noise::WriteFrame(replay, held.first));
    (*l)->Handshake(std::make_unique<StalledWrites>(sv[1], &writing), "relay", allowed, [](auto) {});
    if (i == kMaxHandshakesPerSource - 2) {
      // The relay's slots are full: the console's and refused replays'.
      ASSERT_TRUE(base::testing::Eventually([&] { return writing.load() == kMaxHandshakesPerSource - 1; }));
    }
  }
  EXPECT_TRUE(held.Confirm()) << "the console's handshake was closed";
  auto f = served->get_future();
  if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    EXPECT_TRUE(f.get());
  } else {
    ADD_FAILURE() << "the console was not served";
  }
  (void)(*l)->Close();
  for (int fd : replays) close(fd);
}

// A relayed stream whose handshake task reads no more than budget bytes
// until the gate opens: a task that waits to run, as under load, while the
// peer's next message is already there.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;  // guarded by mu
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};
class GatedReads : public noise::RawConn {
 public:
  GatedReads(int fd, size_t budget, std::shared_ptr<Gate> gate)
      : fd_(fd, "relay"), budget_(budget), gate_(std::move(gate)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    {
      std::unique_lock lock(gate_->mu);
      gate_->cv.wait(lock, [&] { return gate_->open || closed_ || budget_ > 0; });
      if (closed_) return base::Fail(noise::kErrClosed);
      if (!gate_->open) n = std::min(n, budget_);
    }
    auto got = fd_.Read(buf, n);
    std::lock_guard lock(gate_->mu);
    if (got) budget_ -= std::min(budget_, *got);
    return got;
  }
  base::Status Write(std::string_view data) override { return fd_.Write(data); }
  base::Status Close() override {
    {
      std::lock_guard lock(gate_->mu);
      closed_ = true;
    }
    gate_->cv.notify_all();
    return fd_.Close();
  }
  std::string RemoteAddr() const override { return "relay"; }
  std::optional<size_t> Waiting(std::span<char> head) override { return fd_.Waiting(head); }

 private:
  noise::FdConn fd_;
  size_t budget_;        // guarded by gate_->mu
  bool closed_ = false;  // guarded by gate_->mu
  std::shared_ptr<Gate> gate_;
};

// A console's relayed handshake whose next message has arrived (its first
// message, or its confirmation) while its task waits to run; the relay's
// other slots are held, and newcomers keep coming as holders that
// reconnect at once do. None of them closes the console's handshake, which
// is served once its task runs; a newcomer that found no slot to take is
// served after it.
TEST(DialListen, AnArrivedMessageOutlivesReconnectingHolders) {
  noise::Identity server = mustIdentity(), console = mustIdentity();
  std::vector<noise::Identity> members;
  std::vector<std::string> keys{console.public_key};
  for (int i = 0; i < kMaxHandshakesPerSource + 4; i++) {
    members.push_back(mustIdentity());
    keys.push_back(members.back().public_key);
  }
  const noise::AllowedKeys allowed = keys;
  enum class Arrived { kFirstMessage, kConfirmation };
  for (Arrived arrived : {Arrived::kFirstMessage, Arrived::kConfirmation}) {
    SCOPED_TRACE(arrived == Arrived::kFirstMessage ? "its first message waiting" : "its confirmation waiting");
    auto l = Listen("tcp", "127.0.0.1:0", server, [&] { return allowed; });
    ASSERT_TRUE(l);
    (*l)->confirm_key = true;
    (*l)->handshake_timeout = std::chrono::minutes(5);
    (*l)->first_message_timeout = std::chrono::minutes(5);
    (*l)->confirm_timeout = std::chrono::minutes(5);
    std::jthread drain = drainAccepts(**l);
    std::vector<int> ends;  // the far ends of every relayed stream
    auto pair = [&](int* near) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      ends.push_back(sv[0]);
      *near = sv[1];
      return sv[0];
    };
    // The console's, first: the oldest of the relay's handshakes.
    auto gate = std::make_shared<Gate>();
    auto served = std::make_shared<std::promise<bool>>();
    int near = -1;
    const int far = dup(pair(&near));
    const size_t first_frame = 4 + 96;  // message 1 of IK, framed
    (*l)->Handshake(std::make_unique<GatedReads>(near, arrived == Arrived::kFirstMessage ? 0 : first_frame, gate),
                    "relay", allowed, [served](base::Result<noise::Accepted> r) { served->set_value(r.has_value()); });
    HeldConsole held;
    std::future<base::Status> started;
    if (arrived == Arrived::kFirstMessage) {
      started = std::async(std::launch::async, [&] { return held.StartOn(far, console, server.public_key); });
    } else {
      ASSERT_TRUE(held.StartOn(far, console, server.public_key));
      ASSERT_TRUE(held.Confirm());
    }
    ASSERT_TRUE(base::testing::Eventually([&] {
      int n = 0;
      return ioctl(near, FIONREAD, &n) == 0 && n >= (arrived == Arrived::kFirstMessage ? int{first_frame} : 1);
    })) << "the console's message is there";
    // The rest of the relay's slots, then newcomers of the same kind:
    // silent streams beside a first message (the oldest of them gives way
    // to each newcomer), members that send their first message and never
    // confirm beside a confirmation (answered while there is room; the
    // newcomers then wait).
    std::vector<int> firsts;
    for (int i = 0; i < kMaxHandshakesPerSource + 3; i++) {
      int n = -1;
      int f = pair(&n);
      (*l)->Handshake(std::make_unique<noise::FdConn>(n, "relay"), "relay", allowed, [](auto) {});
      if (arrived == Arrived::kConfirmation) {
        auto hs = noise::Handshake::Initiator(
            noise::kPrologue, noise::KeyPair{members[i].private_key, members[i].public_key}, server.public_key);
        ASSERT_TRUE(hs);
        noise::FdConn c(dup(f), "member");
        ASSERT_TRUE(noise::WriteFrame(c, *hs->WriteMessage({})));
        firsts.push_back(f);
        if (i < kMaxHandshakesPerSource - 1) {
          pollfd p{f, POLLIN, 0};
          ASSERT_EQ(poll(&p, 1, 30000), 1) << "answered while there is room: " << i;
        }
      }
    }
    gate->Open();
    if (started.valid()) {
      auto st = started.get();
      EXPECT_TRUE(st) << "the console's handshake was closed: " << st.error().message();
      if (st) EXPECT_TRUE(held.Confirm());
    }
    auto f = served->get_future();
    if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      EXPECT_TRUE(f.get());
    } else {
      ADD_FAILURE() << "the console was not served";
    }
    if (arrived == Arrived::kConfirmation) {
      // The console's slot went to the oldest newcomer.
      pollfd p{firsts[kMaxHandshakesPerSource - 1], POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, 30000), 1) << "the oldest waiting newcomer was not answered";
    }
    (void)(*l)->Close();
    for (int fd : ends) close(fd);
  }
}

// What the listener answers to one first message on a new connection:
// the frame's size, or -1 when it closes the connection unanswered. The
// connection stays open in keep.
int answerTo(const std::string& addr, const std::string& first, int host,
             std::vector<std::unique_ptr<noise::FdConn>>& keep) {
  auto& c = keep.emplace_back(std::make_unique<noise::FdConn>(silentClient(addr, host), "replay"));
  c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(noise::WriteFrame(*c, first));
  noise::FrameReader reader(c.get());
  std::string got;
  if (!reader.ReadFrame(got)) return -1;
  return static_cast<int>(got.size());
}

// A console waits a round trip to confirm its key while others replay its
// first message, aged out of the memory of all keys by another admitted
// key's handshakes, or open more handshakes of its key: none of them closes
// the console's, which confirms and is served. Replays are refused from
// the key's own memory; a key's handshakes beyond its limit are refused,
// not its older ones closed.
TEST(DialListen, AgedOutReplaysLeaveAnAnsweredConsoleServed) {
  noise::Identity server = mustIdentity(), console = mustIdentity(), member = mustIdentity();
  enum class Kind { kReplay, kFresh };
  for (Kind kind : {Kind::kReplay, Kind::kFresh}) {
    SCOPED_TRACE(kind == Kind::kReplay ? "replays of its first message" : "fresh handshakes of its key");
    auto l = Listen("tcp", "127.0.0.1:0", server, [&] {
      return noise::AllowedKeys{std::vector<std::string>{console.public_key, member.public_key}};
    });
    ASSERT_TRUE(l);
    (*l)->confirm_key = true;
    (*l)->confirm_timeout = std::chrono::minutes(5);
    (*l)->recent_ephemerals = 4;
    std::mutex mu;
    std::vector<std::string> keys;  // of the handshakes accepted, in order
    std::jthread drain([&] {
      for (;;) {
        auto r = (*l)->Accept();
        if (r) {
          std::lock_guard lock(mu);
          keys.push_back(r->remote_static);
        } else if (r.error().Is(noise::kErrClosed)) {
          return;
        }
      }
    });
    auto count = [&](const std::string& key) {
      std::lock_guard lock(mu);
      return std::count(keys.begin(), keys.end(), key);
    };
    HeldConsole held;
    ASSERT_TRUE(held.Start((*l)->Addr(), console, server.public_key));
    std::vector<std::unique_ptr<noise::Conn>> members;
    for (int i = 0; i < 6; i++) {
      auto c = Dial(base::testing::Bounded(), (*l)->Addr(), member, server.public_key);
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE((*c)->Send("hi"));
      members.push_back(std::move(*c));
    }
    ASSERT_TRUE(base::testing::Eventually([&] { return count(member.public_key) == 6; }));
    std::vector<int> answers;
    std::vector<std::unique_ptr<noise::FdConn>> others;
    for (int i = 0; i < 2; i++) {
      const std::string first = kind == Kind::kReplay ? held.first : firstMessage(console, server.public_key);
      answers.push_back(answerTo((*l)->Addr(), first, 2 + i, others));
    }
    if (kind == Kind::kReplay) {
      EXPECT_EQ(answers, (std::vector<int>{0, 0})) << "a replay is answered like a refused key";
    } else {
      EXPECT_EQ(answers, (std::vector<int>{48, -1})) << "the key's second handshake is answered, its third refused";
    }
    ASSERT_TRUE(held.Confirm());
    EXPECT_TRUE(base::testing::Eventually([&] { return count(console.public_key) == 1; }))
        << "the console's handshake was closed";
    (void)(*l)->Close();
  }
}

// A console confirms one round trip after message 2 left, and its dial
// gets message 2 at any round trip within the dial's own limit: the
// confirmation is held to its own limit, not also to the handshake's from
// the first byte. A console past the confirmation's limit is told why.
TEST(DialListen, ConfirmationIsHeldToItsOwnLimit) {
  static_assert(kDefaultConfirmTimeout > kDefaultHandshakeTimeout);
  noise::Identity server = mustIdentity(), console = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server,
                  [&] { return noise::AllowedKeys{std::vector<std::string>{console.public_key}}; });
  ASSERT_TRUE(l);
  (*l)->confirm_key = true;
  (*l)->handshake_timeout = std::chrono::milliseconds(200);
  (*l)->confirm_timeout = std::chrono::seconds(30);
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  HeldConsole slow;
  ASSERT_TRUE(slow.Start((*l)->Addr(), console, server.public_key));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the console's round trip, not a wait
  ASSERT_TRUE(slow.Confirm());
  auto r = acc.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->remote_static, console.public_key);

  (*l)->Close();
  auto l2 = Listen("tcp", "127.0.0.1:0", server,
                   [&] { return noise::AllowedKeys{std::vector<std::string>{console.public_key}}; });
  ASSERT_TRUE(l2);
  (*l2)->confirm_key = true;
  (*l2)->confirm_timeout = std::chrono::milliseconds(200);
  auto acc2 = std::async(std::launch::async, [&] { return (*l2)->Accept(); });
  HeldConsole silent;
  ASSERT_TRUE(silent.Start((*l2)->Addr(), console, server.public_key));
  auto late = acc2.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message().rfind("dial.Accept handshake: key confirmation not sent within 200ms: ", 0), 0u)
      << late.error().message();
}

// Keeps n connections open that send nothing, from the sources
// 127.0.0.<first> to 127.0.0.<last> in turn, and opens another from the
// next source as soon as one is closed.
class SilentChurn {
 public:
  SilentChurn(std::string addr, int first, int last, int n) : addr_(std::move(addr)), first_(first), last_(last) {
    next_ = first_;
    for (int i = 0; i < n; i++) fds_.push_back(open());
    loop_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        std::vector<pollfd> p;
        for (int fd : fds_) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 20) <= 0) continue;
        for (size_t i = 0; i < p.size(); i++) {
          if (!p[i].revents) continue;
          close(fds_[i]);
          fds_[i] = open();
          reopened_++;
        }
      }
    });
  }
  ~SilentChurn() {
    loop_.request_stop();
    loop_.join();
    for (int fd : fds_) close(fd);
  }
  uint64_t Reopened() const { return reopened_.load(); }

 private:
  int open() {
    int fd = silentClient(addr_, next_, true);
    next_ = next_ == last_ ? first_ : next_ + 1;
    return fd;
  }
  std::string addr_;
  int first_, last_, next_;
  std::vector<int> fds_;  // the loop's once it runs
  std::atomic<uint64_t> reopened_{0};
  std::jthread loop_;
};

// Forwards connections to its port on to addr, passing each chunk on
// 300 ms late (a forwarder that terminates TCP over a slow link): the
// console behind it is silent for that long after the listener accepts.
class SlowForwarder {
 public:
  explicit SlowForwarder(std::string to) : to_(std::move(to)) {
    front_ = base::testing::ListenLoopback(&port_);
    loop_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd a{front_, POLLIN, 0};
        if (poll(&a, 1, 50) <= 0) continue;
        int in = accept4(front_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        int out = silentClient(to_);
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        for (bool open = true; open && !st.stop_requested();) {
          if (poll(p, 2, 50) <= 0) continue;
          for (int k = 0; k < 2 && open; k++) {
            if (!p[k].revents) continue;
            char buf[4096];
            ssize_t n = read(p[k].fd, buf, sizeof buf);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the link's latency, not a wait
            if (n <= 0 || send(p[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
          }
        }
        close(in);
        close(out);
      }
    });
  }
  ~SlowForwarder() {
    loop_.request_stop();
    loop_.join();
    close(front_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string to_;
  int port_ = 0;
  int front_ = -1;
  std::jthread loop_;
};

// Silent connections from 200 sources, another opened as soon as one is
// closed, hold no handshake slot: a console behind a slow forwarder, silent
// for its delay, still connects every time. One source is the forwarder's
// own address, as a local user's is beside an sshd that forwards.
TEST(DialListen, SilentChurnFromManySourcesLeavesADelayedConsoleConnecting) {
  noise::Identity server = mustIdentity(), console = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server,
                  [&] { return noise::AllowedKeys{std::vector<std::string>{console.public_key}}; });
  ASSERT_TRUE(l);
  (*l)->confirm_key = true;
  std::atomic<int> accepted{0};
  std::jthread drain = drainAccepts(**l, &accepted);
  struct CloseFirst {
    Listener* l;
    ~CloseFirst() { (void)l->Close(); }
  } close_first{l->get()};
  SilentChurn others((*l)->Addr(), 2, 200, kMaxConcurrentHandshakes - 4);
  SilentChurn local((*l)->Addr(), 1, 1, kMaxHandshakesPerSource);
  SlowForwarder fwd((*l)->Addr());
  int ok = 0;
  for (int i = 0; i < 3; i++) {
    auto c = Dial(base::testing::Bounded(), fwd.Addr(), console, server.public_key);
    if (!c || !(*c)->Send("hello")) continue;
    if (base::testing::Eventually([&] { return accepted.load() == ok + 1; }, std::chrono::seconds(10))) ok++;
    (void)(*c)->Close();
  }
  EXPECT_EQ(ok, 3) << "reopened silent connections: " << others.Reopened() + local.Reopened();
}

// The silent connections have their bound: past the pool's size the oldest
// goes; those that speak leave the pool for a handshake.
TEST(DialListen, SilentConnectionsAreBounded) {
  noise::Identity server = mustIdentity(), client = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  auto sink = std::make_shared<base::MemoryLogSink>();
  (*l)->log = base::Logger(sink, base::Level::kDebug);
  (*l)->handshake_timeout = std::chrono::minutes(5);
  (*l)->silent_limit = 8;
  std::atomic<int> accepted{0};
  std::jthread drain = drainAccepts(**l, &accepted);
  struct CloseFirst {
    Listener* l;
    ~CloseFirst() { (void)l->Close(); }
  } close_first{l->get()};
  std::vector<int> silent;
  for (int i = 0; i < 8; i++) silent.push_back(silentClient((*l)->Addr(), 2 + i));
  // A dial speaks at once: it takes no silent place and pushes none out.
  ASSERT_TRUE(Dial(base::testing::Bounded(), (*l)->Addr(), client, server.public_key));
  int newcomer = silentClient((*l)->Addr(), 20);
  EXPECT_TRUE(closedByListener(silent.front()));
  EXPECT_TRUE(sink->Contains("peer listener holds as many silent connections as it may; the oldest closed"))
      << sink->Text();
  for (size_t i = 1; i < silent.size(); i++) {
    pollfd p{silent[i], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "only the oldest goes: " << i;
  }
  for (int fd : silent) close(fd);
  close(newcomer);
}

TEST(Dial, Failures) {
  noise::Identity server = mustIdentity(), client = mustIdentity(), other = mustIdentity();
  auto l = Listen("tcp", "127.0.0.1:0", server, anyKey());
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();

  // A responder holding another key cannot read the first message and
  // closes the connection: not told as a refused key.
  auto acc = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto wrong = Dial(base::Context::Background(), addr, client, other.public_key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "dial.Dial handshake: noise: receive responder message: EOF");
  EXPECT_FALSE(wrong.error().Is(noise::kErrRefused));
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
