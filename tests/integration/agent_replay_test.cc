// One local user signing agent permission requests as fast as it can,
// against a real `quorvance serve`: it fills only its own share of the
// daemon's replay cache, and another user's agent is still answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "aauth/aauth.h"
#include "base/fs.h"
#include "runner.h"

namespace quorvance::it_agent_replay {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// The per-uid share of the daemon's replay cache is 4096 signatures.
constexpr int kShare = 4096;
constexpr int kFlood = 4400;
constexpr int kKeys = 5;       // each key's own share is 1024
constexpr int kPerConn = 400;  // requests pipelined on one connection

// Signed POST /permission requests, numbered from first, with an empty
// object for a body: each passes the signature check (taking a place in the
// cache) and is then refused 400 for its missing scope, so nothing else of
// the broker runs. Signed just before they are sent, so none is stale.
std::string floodBatch(const std::string& issuer, int port, int first, int n) {
  std::string out;
  const std::string body = "{}";
  const std::string digest = aauth::ContentDigest(body);
  for (int i = first; i < first + n; ++i) {
    aauth::AgentIdentity id;
    id.id = "flood" + std::to_string(i % kKeys) + "@host";
    id.person_server = issuer;
    id.key = *crypto::Ed25519FromSeed(std::string(32, static_cast<char>('a' + i % kKeys)));
    const std::string token = *aauth::MintAgentToken(id, base::Now());
    aauth::ComponentValues v{
        {"@method", "POST"}, {"@target-uri", issuer + "/permission"}, {"agent-token", token}, {"content-digest", digest}};
    aauth::SignatureParams p{{"@method", "@target-uri", "agent-token", "content-digest"},
                             base::UnixSeconds(base::Now()),
                             std::nullopt,
                             aauth::Thumbprint(id.key.public_key),
                             "ed25519",
                             "flood-" + std::to_string(i)};
    auto h = *aauth::SignRequest(v, p, id.key.private_key);
    const bool last = i == first + n - 1;
    out += "POST /permission HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nContent-Digest: " + digest +
           "\r\nAgent-Token: " + token + "\r\nSignature-Input: " + h.signature_input + "\r\nSignature: " +
           h.signature + (last ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
  }
  return out;
}

// Sends the batches as uid from a child process, pipelined, one connection
// per batch, and returns every byte of the replies. Only async-signal-safe
// calls after the fork.
std::string sendAs(uid_t uid, int port, const std::vector<std::string>& batches) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    static char buf[65536];
    for (const auto& batch : batches) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      fcntl(fd, F_SETFL, O_NONBLOCK);
      size_t off = 0;
      for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (off < batch.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 120'000) <= 0) _exit(1);
        if (p.revents & POLLOUT) {
          ssize_t n = send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
          if (n > 0) off += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EAGAIN)) break;
          if (n > 0 && write(out[1], buf, static_cast<size_t>(n)) != n) _exit(1);
        }
      }
      close(fd);
    }
    _exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  testing::WaitExit(pid);
  return got;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(AgentReplay, AUserFillingTheReplayCacheRefusesOnlyItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  base::TempDir dir;
  const int port = testing::FreePort();
  const std::string issuer = "http://127.0.0.1:" + std::to_string(port);
  (void)::mkdir(dir.Join("state").c_str(), 0700);
  (void)base::WriteFileAtomic(dir.Join("state/config.yaml"),
                              "policy:\n  - name: true-ok\n    kind: exec\n    target_glob: /usr/bin/true\n"
                              "    action: auto-allow\n",
                              0644);
  (void)base::WriteFileAtomic(dir.Join("serve.yaml"), testing::NoiseListenLine() + "enforcer: noop\n", 0644);
  pid_t daemon = testing::Spawn(
      {testing::kBinary, "serve", "--addr", "127.0.0.1:" + std::to_string(port), "--sleepable", "off"},
      {{"QUORVANCE_STATE_DIR", dir.Join("state")}, {"HOME", dir.Join("home")}, {"QUORVANCE_SERVE_CONFIG", dir.Join("serve.yaml")}},
      dir.Join("stderr"));
  struct Killer {
    pid_t pid;
    ~Killer() { testing::Kill(pid); }
  } killer{daemon};
  ASSERT_TRUE(testing::Eventually(
      [&] { return testing::Call(port, testing::Request("GET", "/v0/health")).status == 200; }, 60s, 20ms));

  // The cache forgets a signature once it is no longer fresh (seconds), so
  // the flood goes out on several connections at once, and again while none
  // is refused: a loaded machine still fills the user's share in time.
  constexpr int kParallel = kFlood / kPerConn;
  std::string replies;
  size_t passed = 0, refused = 0;
  int sent = 0;
  for (int round = 0; round < 5 && refused == 0; ++round) {
    std::vector<std::string> got(kParallel);
    std::vector<std::thread> senders;
    for (int t = 0; t < kParallel; ++t) {
      const int first = sent + t * kPerConn;
      senders.emplace_back([&, t, first] { got[t] = sendAs(kNobody, port, {floodBatch(issuer, port, first, kPerConn)}); });
    }
    for (auto& t : senders) t.join();
    sent += kParallel * kPerConn;
    for (const auto& g : got) {
      // The user's signatures are taken up to its share; past it they are
      // refused (and a refusal before the body is read closes the
      // connection, so the rest of that batch goes unanswered).
      passed += count(g, "scope and target are required");
      refused += count(g, "too many signed requests from uid 65534");
      replies += g;
    }
  }
  EXPECT_GE(passed, static_cast<size_t>(kShare));
  EXPECT_LT(passed, static_cast<size_t>(sent));
  EXPECT_GE(refused, 1u) << replies.substr(replies.size() - std::min<size_t>(replies.size(), 2000));

  // Meanwhile root's agent is answered.
  auto r = base::RunProcess(base::RunOptions{
      .argv = {testing::kBinary, "request", "--broker", issuer, "--scope", "exec", "--target", "/usr/bin/true"},
      .env = std::map<std::string, std::string>{{"HOME", dir.Join("home")}, {"PATH", "/usr/bin:/bin"}},
      .timeout = 120s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_TRUE(r->out.starts_with("APPROVED  scope=exec target=/usr/bin/true")) << r->out << r->err;
}

}  // namespace
}  // namespace quorvance::it_agent_replay
