/*
 * Exercises Client against FakeBridge, a helper run as a child process, and checks address
 * parsing, the operations, error texts and the refusals. A typical test starts the fake, builds a
 * Client from fake.addr() and compares results or error prefixes. The fake's log shows what
 * reached the helper, which is how tests prove that a request was not sent. One test changes the
 * HOME variable of the whole process and restores it, and the ownership test needs root.
 */
#include "sealbridge/client.h"

#include <dirent.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "paths/paths.h"
#include "sealbridge/testing.h"

namespace quorvance::sealbridge {
namespace {

using testing::FakeBridge;

// The count includes ".", ".." and the descriptor opendir itself uses, so only the difference
// between two calls means something. It is 0 if the directory cannot be opened.
size_t openFds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What the fake answers for a credential and salt.
std::string fakeSecret(std::string_view cred, std::string_view salt) {
  // Chains two HMACs, so the result changes with either the credential or the salt, and the test
  // can compute the expected secret without asking the fake.
  return crypto::HmacSha256(crypto::HmacSha256("fake-fido-bridge", cred), salt);
}

TEST(Client, AddressForms) {
  struct Case {
    // Also the expected RawAddr(), which keeps the prefix that Address() drops.
    std::string addr;
    std::string network, address;  // empty network: refused
    std::string error_has;
  };
  const Case kCases[] = {
      {"unix:/run/x.sock", "unix", "/run/x.sock", ""},
      {"tcp:127.0.0.1:7000", "tcp", "127.0.0.1:7000", ""},
      {"tcp:[::1]:7000", "tcp", "[::1]:7000", ""},
      {"tcp:localhost:7000", "tcp", "localhost:7000", ""},
      {"/home/op/.config/quorvance/fido-bridge.sock", "unix", "/home/op/.config/quorvance/fido-bridge.sock", ""},
      {"tcp:192.168.5.2:7000", "", "", "not a loopback address"},
      {"tcp:10.0.0.1:7000", "", "", "SSH forward"},
      {"tcp:example.com:7000", "", "", "not a loopback address"},
      {"tcp:127.0.0.1", "", "", "missing port"},
      {"tcp:127.0.0.1:99999", "", "", "bad port"},
      {"unix:", "", "", "empty socket path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    auto cl = Client::New(c.addr);
    // For refused forms only a fragment of the message is compared, so the wording around it may
    // change.
    if (c.network.empty()) {
      ASSERT_FALSE(cl);
      EXPECT_NE(cl.error().message().find(c.error_has), std::string::npos) << cl.error().message();
      continue;
    }
    ASSERT_TRUE(cl) << cl.error().message();
    EXPECT_EQ(cl->Network(), c.network);
    EXPECT_EQ(cl->Address(), c.address);
    EXPECT_EQ(cl->RawAddr(), c.addr);
    EXPECT_EQ(cl->Timeout(), std::chrono::seconds(90));
  }
}

TEST(Client, SocketPathFollowsHome) {
  const char* old = getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned; old is used afterwards only
  // to tell an unset HOME from an empty one.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(SocketPath(), "/home/op/.config/quorvance/fido-bridge.sock");
  // Without a usable HOME the user's home comes from the password
  // database: a daemon never dials a socket in its working directory.
  for (const char* h : {"", "relative/home"}) {
    setenv("HOME", h, 1);
    EXPECT_EQ(SocketPath(), paths::UserHomeDir() + "/.config/quorvance/fido-bridge.sock") << h;
    EXPECT_TRUE(SocketPath().starts_with("/")) << h;
  }
  // The environment is shared by the whole test process, so an unset HOME has to become unset
  // again, not empty.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// Every operation over both transports, with the fake's real answers.
TEST(Client, OperationsOverUnixAndTcp) {
  base::TempDir dir;
  // Port 0 lets the system choose a free port. The fake writes the chosen one to its ready file,
  // so the client has to use fake.addr() and not listen.
  for (std::string listen : {"unix:" + dir.Join("b.sock"), std::string("tcp:127.0.0.1:0")}) {
    SCOPED_TRACE(listen);
    FakeBridge fake(dir, listen, {"--pin", "4321"});
    ASSERT_TRUE(fake.ok());
    auto cl = Client::New(fake.addr());
    ASSERT_TRUE(cl) << cl.error().message();
    auto ctx = base::Context::Background();
    auto v = cl->Ping(ctx);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, "fake-1.0");
    auto devs = cl->List(ctx);
    ASSERT_TRUE(devs);
    ASSERT_EQ(devs->size(), 1u);
    EXPECT_EQ((*devs)[0].product, "Key 5");
    auto id = cl->Register(ctx, "quorvance-h.local", "op", "4321");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->size(), 16u);
    std::string salt(32, 's');
    auto a = cl->HMACSecret(ctx, "quorvance-h.local", *id, salt, "4321");
    // The same inputs twice must give the same secret, since a caller can only use it as a key if
    // it is repeatable.
    auto b = cl->HMACSecret(ctx, "quorvance-h.local", *id, salt, "4321");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, fakeSecret(*id, salt));
    // The wrong PIN is turned down by the helper, and its text must come through Do to the caller.
    auto bad = cl->HMACSecret(ctx, "quorvance-h.local", *id, salt, "0000");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("pin_invalid"), std::string::npos);
    EXPECT_TRUE(cl->Available(ctx));
  }
}

// The answers the client must refuse, the salt it must not send, and the
// waits it must cut; none leaves a descriptor behind.
TEST(Client, EdgeCases) {
  base::TempDir dir;
  // One row per failure. flags make the fake misbehave for the named operation, and cut chooses
  // how a hanging call is ended.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    size_t salt_len = 32;
    enum { kNone, kDeadline, kCancel } cut = kNone;
    std::string want_prefix;   // the error begins with this
    // False when the client must fail before it connects, which an empty fake log confirms.
    bool connects = true;
  };
  const Case kCases[] = {
      {"short salt", {}, 16, Case::kNone, "salt must be 32 bytes", false},
      {"error wins", {"--garbage-op", "hmac-secret", "--garbage", "errorwins"}, 32, Case::kNone,
       "touch timed out"},
      {"31 bytes", {"--garbage-op", "hmac-secret", "--garbage", "short"}, 32, Case::kNone,
       "bridge returned 31 bytes, want 32"},
      {"bad base64url", {"--garbage-op", "hmac-secret", "--garbage", "badb64"}, 32, Case::kNone,
       "decode hmac_secret: "},
      {"not json", {"--garbage-op", "hmac-secret", "--garbage", "notjson"}, 32, Case::kNone, "read response: "},
      {"too large", {"--garbage-op", "hmac-secret", "--garbage", "big"}, 32, Case::kNone,
       "read response: answer larger than 65536 bytes"},
      {"refusal", {"--fail-op", "hmac-secret", "--fail-text", "no credentials"}, 32, Case::kNone,
       "no credentials"},
      {"hang cut by deadline", {"--hang-op", "hmac-secret"}, 32, Case::kDeadline,
       "read response: context deadline exceeded"},
      {"hang cut by cancellation", {"--hang-op", "hmac-secret"}, 32, Case::kCancel,
       "read response: context canceled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string listen : {"unix:" + dir.Join("e.sock"), std::string("tcp:127.0.0.1:0")}) {
      SCOPED_TRACE(listen);
      FakeBridge fake(dir, listen, c.flags);
      ASSERT_TRUE(fake.ok());
      auto cl = Client::New(fake.addr());
      ASSERT_TRUE(cl);
      // Taken after the fake has started and before the call, so any difference later comes from
      // the exchange itself.
      size_t fds = openFds();
      // Both branches give a context and its cancel function, so the code below treats them alike;
      // only the deadline row gets the 300 ms limit.
      auto [ctx, cancel] = c.cut == Case::kDeadline
                               ? base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300))
                               : base::WithCancel(base::Context::Background());
      std::jthread canceller;
      if (c.cut == Case::kCancel) {
        canceller = std::jthread([&, cancel = cancel] {
          // Waits until the fake has logged the connection. Cancelling sooner could end the call
          // while connecting or sending, and the error would not begin with "read response".
          base::testing::Eventually([&] { return !fake.Log().empty(); });
          cancel();
        });
      }
      auto r = cl->HMACSecret(ctx, "rp", "cred-id", std::string(c.salt_len, 'x'), "1234");
      // Joined before descriptors are counted, because the thread reads the log file and could
      // hold it open at that moment.
      if (canceller.joinable()) canceller.join();
      cancel();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
      // Both sides are booleans: the short salt row needs an empty log, and the other rows need an
      // entry.
      EXPECT_EQ(fake.Log().empty(), !c.connects) << fake.Log();
      EXPECT_EQ(openFds(), fds);
    }
  }
}

TEST(Client, UnreachableAndMissing) {
  base::TempDir dir;
  auto cl = Client::New("unix:" + dir.Join("missing.sock"));
  ASSERT_TRUE(cl);
  // The path does not exist, so this returns at the stat in Available and never reaches Ping.
  EXPECT_FALSE(cl->Available(base::Context::Background()));
  // Calling Ping directly skips that shortcut. The temporary directory itself passes the checks in
  // Do, so the failure comes from connect and carries the connect prefix.
  auto r = cl->Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("connect to bridge at unix://" + dir.Join("missing.sock") + ": "))
      << r.error().message();
  auto tcp = Client::New("tcp:127.0.0.1:" + std::to_string(base::testing::FreePort()));
  ASSERT_TRUE(tcp);
  // TCP has no file to look for, so this answer comes from a failed ping to a port expected to
  // have no listener.
  EXPECT_FALSE(tcp->Available(base::Context::Background()));
}

// Only a helper that root or the directory's owner could have started is
// spoken to; each refusal happens before a request (and the PIN) is sent.
TEST(Client, RefusesUntrustedHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  base::TempDir dir;
  // Others get only the execute bit, which lets the helper's uid pass through to sockdir without
  // listing or writing here.
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  std::string sockdir = dir.Join("sock");
  ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
  ASSERT_EQ(chown(sockdir.c_str(), 65534, 65534), 0);
  // The log needs a directory that uid 65534 can write. It is kept apart from sockdir, which the
  // client would refuse with such a mode.
  base::TempDir logs;
  ASSERT_EQ(chmod(logs.path().c_str(), 0777), 0);
  FakeBridge fake(logs, "unix:" + sockdir + "/b.sock", {"--uid", "65534"});
  ASSERT_TRUE(fake.ok());
  auto cl = Client::New(fake.addr());
  ASSERT_TRUE(cl);
  // The directory's owner runs it: accepted.
  ASSERT_TRUE(cl->Ping(base::Context::Background()));

  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string want;
  };
  // The helper keeps running as uid 65534 while only its directory changes. With owner 0 and mode
  // 0700 the mode check passes and the peer check fails, as 65534 is neither 0 nor the owner.
  // Modes 0770 and 0703 each contain a forbidden write bit, 0020 and 0002, and are refused before
  // connecting.
  const Case kCases[] = {
      {"another uid", 0, 0700, "it runs as uid 65534, not root or the owner of its directory (uid 0)"},
      {"group-writable directory", 65534, 0770, "is writable by group or others"},
      {"world-writable directory", 65534, 0703, "is writable by group or others"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(sockdir.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(sockdir.c_str(), c.mode), 0);
    auto r = cl->HMACSecret(base::Context::Background(), "rp", "id", std::string(32, 's'), "1234");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("refusing bridge at unix://")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    // The log already holds the earlier ping, so the test looks for this operation's name instead
    // of an empty log.
    EXPECT_EQ(fake.Log().find("hmac-secret"), std::string::npos) << "request sent";
  }
}

}  // namespace
}  // namespace quorvance::sealbridge
