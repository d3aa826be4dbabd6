/*
 * Exercises the agent client over real loopback HTTP, with no mocked transport. Most tests start a
 * TestServer, point a Client at its address and compare the result or error text with a table of
 * cases. The pending test puts the real protocol server behind the same TestServer, so the
 * client's signatures are verified by the code that verifies them in service. Handlers run on the
 * HTTP library's threads, which is why the counters they share with the test body are atomic.
 */
#include "aauth/client/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "aauth/server/server.h"

namespace quorvance::aauth::client {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server answering with a function of its own; the scripted
// replies stand for a person server that misbehaves.
class TestServer {
 public:
  using Fn = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The port is bound here, before the thread starts, so base() gives a usable address as soon as
  // the constructor returns. The handler counts a call before it runs the scripted function.
  explicit TestServer(Fn fn) : fn_(std::move(fn)) {
    auto h = [this](const httplib::Request& q, httplib::Response& r) {
      ++calls;
      fn_(q, r);
    };
    http_.Get(".*", h);
    http_.Post(".*", h);
    http_.Delete(".*", h);
    port = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { http_.listen_after_bind(); });
  }
  // The order matters: the thread sits in listen_after_bind until stop() ends it, so joining first
  // would wait forever.
  ~TestServer() {
    http_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::atomic<int> calls{0};

 private:
  Fn fn_;
  httplib::Server http_;
  std::jthread thread_;
};

// The key comes from a fixed 32-byte seed, so each run signs with the same key and has the same
// thumbprint.
AgentIdentity agent(const std::string& ps) {
  AgentIdentity id;
  id.id = "t@h";
  id.person_server = ps;
  id.key = *crypto::Ed25519FromSeed(std::string(32, '\x03'));
  return id;
}

// Covers both ends of the clamp ("0" rises to 1 s, "3600" falls to 60 s) and the fallback. A
// negative number, an HTTP date and a number too large for 64 bits count as unreadable and give 5
// s, not the nearest limit. Surrounding spaces are ignored.
TEST(AgentProtocolClient, RetryAfterIsClamped) {
  struct Case {
    std::string in;
    base::Duration want;
  } cases[] = {{"2", 2s}, {"0", 1s}, {"3600", 60s}, {"", 5s}, {"-1", 5s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 5s},
               {"99999999999999999999", 5s}, {" 7 ", 7s}};
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.in), c.want) << c.in;
}

// A refusal status gives a result even when its body is not JSON; the error is then the status
// text, such as "Forbidden" for 403. A 200 that cannot be decoded, or a 202 that cannot be
// followed, gives an error.
TEST(AgentProtocolClient, RepliesThatAreNotAnAnswer) {
  struct Case {
    const char* name;
    TestServer::Fn reply;
    bool want_error;
    std::string want_text;  // the error's text, or the result's Error
    int want_status = 0;
  } cases[] = {
      {"403 not JSON", [](auto&, auto& r) { r.status = 403; r.set_content("nope", "text/plain"); }, false, "Forbidden",
       403},
      {"401 JSON", [](auto&, auto& r) {
         r.status = 401;
         r.set_content(R"({"error":"unauthorized","reason":"bad"})", "application/json");
       }, false, "unauthorized", 401},
      {"200 not JSON", [](auto&, auto& r) { r.set_content("<html>", "text/html"); }, true, "decode permission response"},
      {"202 without Location", [](auto&, auto& r) { r.status = 202; }, true, "no Location"},
      {"202 to another host", [](auto&, auto& r) {
         r.status = 202;
         r.set_header("Location", "http://127.0.0.2:1/permission/pending/x");
       }, true, "not on the person server"},
      {"202 to another scheme", [](auto& q, auto& r) {
         r.status = 202;
         r.set_header("Location", "https://" + q.get_header_value("Host") + "/permission/pending/x");
       }, true, "not on the person server"},
      {"202 to userinfo", [](auto& q, auto& r) {
         // Here the server's own host and port are only the userinfo part and the real host is
         // "evil". A check that the Location merely starts with the base address would accept it.
         r.status = 202;
         r.set_header("Location", "http://" + q.get_header_value("Host") + "@evil/permission/pending/x");
       }, true, "not on the person server"},
  };
  // A new server for each case starts its call count at zero, so a count of 1 proves that the
  // client sent the request and did not go on to the Location.
  for (const auto& c : cases) {
    TestServer srv(c.reply);
    Client cl(srv.base(), agent(srv.base()), 30s);
    auto r = cl.RequestPermission(base::Context::Background(), "exec", "/x", "", 0);
    if (c.want_error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.want_text), std::string::npos) << c.name << ": " << r.error().message();
      EXPECT_EQ(srv.calls.load(), 1) << c.name << ": nothing followed";
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_FALSE(r->approved) << c.name;
      EXPECT_EQ(r->error, c.want_text) << c.name;
      EXPECT_EQ(r->status_code, c.want_status) << c.name;
    }
  }
}

// One deferred request and two polls, the first answered as pending and the second as approved.
// The callbacks run in the server's handler, and the checks after the call read what they
// recorded.
TEST(AgentProtocolClient, FollowsAPendingAnswerWithFreshSignatures) {
  // The real protocol server behind the test server: every request and poll
  // must verify, and none may repeat a nonce.
  server::Server ps;
  auto kp = *crypto::Ed25519FromSeed(std::string(32, '\x01'));
  ps.signing_key = kp.private_key;
  ps.signing_pub = kp.public_key;
  std::atomic<int> polls{0};
  std::string body_seen;
  ps.on_permission = [&](const base::Context&, const server::PermissionContext& pc) {
    body_seen = pc.scope + " " + pc.target + " " + pc.justification + " " + std::to_string(pc.pid);
    return server::PermissionDecision{.deferred = true, .pending_id = "p1"};
  };
  ps.on_pending = [&](const base::Context&, const server::PendingContext& pc) {
    server::PendingDecision d;
    // The first poll makes the count 1 and stays pending; the second makes it 2 and is approved.
    d.status = ++polls < 2 ? "pending" : "approved";
    d.scope = "exec";
    d.target = "/x";
    d.ttl = 60s;
    EXPECT_EQ(pc.id, "p1");
    return d;
  };
  // Adapts the HTTP library's request to the neutral Request. Names are lowered because Verify
  // compares them exactly with lower-case ones. The body is already in memory, so the reader just
  // returns it.
  TestServer srv([&](const httplib::Request& q, httplib::Response& r) {
    server::Request sr;
    sr.method = q.method;
    sr.path = q.path;
    sr.target = q.target;
    for (const auto& [k, v] : q.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      sr.headers.emplace_back(name, v);
    }
    sr.has_body = !q.body.empty();
    sr.read_body = [&q](size_t) -> base::Result<std::string> { return q.body; };
    auto out = ps.Handle(base::Context::Background(), sr);
    r.status = out.status;
    for (const auto& [k, v] : out.headers) {
      // Poll at once (clamped to 1 s by the client) rather than after 2 s.
      r.set_header(k, k == "Retry-After" ? "0" : v);
    }
    r.body = out.body;
  });
  // The port is known only once the server is up, so the issuer is set here. It must be set before
  // the first request, because Verify builds the signed URI from it and the Location sent to the
  // client starts with it.
  ps.issuer = srv.base();
  Client cl(srv.base(), agent(srv.base()), 30s);
  auto r = cl.RequestPermission(base::Context::Background(), "exec", "/x", "because", 4242);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->approved);
  EXPECT_EQ(r->status_code, 200);
  EXPECT_EQ(r->scope, "exec");
  EXPECT_EQ(r->expires_in, 60s);
  EXPECT_EQ(polls.load(), 2);
  EXPECT_EQ(body_seen, "exec /x because 4242");
  // One POST and two polls leave three nonces in the replay cache, which shows that each request
  // was signed anew.
  EXPECT_EQ(ps.replays().Size(), 3u);
}

// The first key of the set is the one returned. For failures, only a part of the error text is
// compared.
TEST(AgentProtocolClient, PSPublicKey) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // the key, or a part of the error
    bool ok;
  } cases[] = {
      {"two keys", 200, R"({"keys":[{"x":"first"},{"x":"second"}]})", "first", true},
      {"empty set", 200, R"({"keys":[]})", "jwks: empty key set", false},
      {"not found", 404, "", "jwks fetch: 404", false},
      {"not JSON", 200, "x", "jwks", false},
  };
  for (const auto& c : cases) {
    TestServer srv([&](const httplib::Request& q, httplib::Response& r) {
      EXPECT_EQ(q.path, "/jwks.json");
      r.status = c.status;
      r.set_content(c.body, "application/json");
    });
    Client cl(srv.base(), agent(srv.base()), 30s);
    auto k = cl.PSPublicKey(base::Context::Background());
    if (c.ok) {
      ASSERT_TRUE(k) << c.name;
      EXPECT_EQ(*k, c.want) << c.name;
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_NE(k.error().message().find(c.want), std::string::npos) << c.name << ": " << k.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvance::aauth::client
