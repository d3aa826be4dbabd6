/*
 * Drives the two local HTTP shims over loopback sockets. In the first test a request passes from
 * the HTTP client through the inference shim, a client hub, a server hub and a StreamConn to the
 * fake model server, which records what arrived. The dial failure and refused caller tests swap
 * that link for a function that counts its calls, and the last test lets the endpoint shim forward
 * straight to the fake. Locals stand in the order fake, link, shim, because destruction runs
 * backwards and the dial function points into the link.
 */
#include "inference/shim.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/jsonlib.h"

#include "base/testing.h"
#include "inference/streamconn.h"
#include "localmodel/testing.h"
#include "net/http_client.h"

namespace quorvance::inference {
namespace {

using localmodel::testing::FakeOllama;
using nlohmann::json;
using transport::mux::Frame;
using transport::mux::Op;
using transport::mux::StreamHub;

// A requester's hub joined in memory to a serving StreamConn in front of the fake.
struct ServedLink {
  std::shared_ptr<StreamHub> client, server;
  std::unique_ptr<StreamConn> conn;
  explicit ServedLink(const FakeOllama& f) {
    // The callbacks look up the other hub when a frame is sent, so client can be built before
    // server exists. They hold this, so the link must stay where it was built.
    client = StreamHub::New([this](Op op, std::string_view p) { return to(server, op, p); }, "infc");
    server = StreamHub::New([this](Op op, std::string_view p) { return to(client, op, p); }, "dae");
    conn = StreamConn::NewAdmin(server, ServeOptions{.host = "127.0.0.1", .port = f.port()}, nullptr);
  }
  ~ServedLink() {
    // The serving side ends first: this closes the server hub and joins its tasks, so none of them
    // is still running when the members go.
    conn->Close();
    client->Close();
  }
  static base::Status to(const std::shared_ptr<StreamHub>& h, Op op, std::string_view p) {
    // p is a view, so the frame gets its own copy. The peer's handler is called on the sender's
    // thread, before the send returns.
    if (h) h->HandleFrame(Frame{op, 0, std::string(p)});
    return base::Ok();
  }
  StreamDialFn Dial() {
    return [this](const base::Context&) { return client->Dial(kStreamKind); };
  }
};

// Names keep their case, and of a repeated name the last value wins.
std::map<std::string, std::string> headersOf(const json& req) {
  std::map<std::string, std::string> h;
  for (const auto& kv : req["headers"]) h[kv[0]] = kv[1];
  return h;
}

TEST(InferenceShim, EachRequestIsAStreamToTheServingSide) {
  // The two chunks are sent three times over, hence "one twoone twoone two" below.
  FakeOllama fake(json{{"routes", {{"POST /v1/chat/completions", {{"chunks", {"one ", "two"}}, {"repeat", 3}}}}}});
  ServedLink link(fake);
  auto shim = StartInferenceShim(link.Dial());
  ASSERT_TRUE(shim);
  EXPECT_EQ((*shim)->BaseURL(), "http://127.0.0.1:" + std::to_string((*shim)->port()) + "/v1");
  // A second round shows that the shim dials again after an answer has ended.
  for (int i = 0; i < 2; ++i) {
    auto r = net::Do({.method = "POST",
                      .url = (*shim)->BaseURL() + "/chat/completions?x=1",
                      .body = R"({"model":"m"})",
                      .headers = {{"Content-Type", "application/json"}, {"Keep-Alive", "timeout=5"}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "one twoone twoone two");
    EXPECT_EQ(r->headers["connection"], "close");
  }
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["path"], "/v1/chat/completions?x=1");
  auto h = headersOf(reqs[1]);
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["X-Forwarded-For"], "127.0.0.1");
  // Keep-Alive concerns a single connection and must not be forwarded, unlike Content-Type.
  // count() tells a missing header from an empty one.
  EXPECT_EQ(h.count("Keep-Alive"), 0u);
  (*shim)->Close();
  CloseShim(nullptr);
}

TEST(InferenceShim, ADialFailureIsAGatewayErrorAndTheShimKeepsServing) {
  int calls = 0;
  auto shim = StartInferenceShim([&](const base::Context&) -> base::Result<std::shared_ptr<transport::mux::Stream>> {
    ++calls;
    return base::Fail(transport::mux::kErrHubClosed);
  });
  ASSERT_TRUE(shim);
  for (int i = 0; i < 2; ++i) {
    auto r = net::Get((*shim)->BaseURL() + "/models", std::chrono::seconds(60));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
  }
  // One dial for each request: a retry within the shim would raise this above 2.
  EXPECT_EQ(calls, 2);
}

// A caller whose socket another user owns is refused before any stream.
TEST(InferenceShim, OnlyTheAllowedUsersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  int calls = 0;
  auto dial = [&](const base::Context&) -> base::Result<std::shared_ptr<transport::mux::Stream>> {
    ++calls;
    return base::Fail("unused");
  };
  auto shim = StartInferenceShim(dial);
  auto endpoint = StartEndpointShim("http://127.0.0.1:1", "secret");
  ASSERT_TRUE(shim && endpoint);
  for (int port : {(*shim)->port(), (*endpoint)->port()}) {
    // The shims' threads run through the fork, so the child asks with raw
    // calls on what is made here: an allocation in it could wait forever
    // on a lock one of those threads held at the fork. It relays the raw
    // reply.
    const std::string req =
        "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The group goes first, because without root's user id the process may no longer change its
      // group.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      (void)!send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[PIPE_BUF];  // each relayed whole
      // Runs until the shim closes the connection, which the request asks for with "Connection:
      // close".
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) (void)!write(fds[1], buf, static_cast<size_t>(n));
      // _exit skips the exit handlers and the buffered output inherited from the test process,
      // which must not run or appear twice.
      _exit(0);
    }
    // With a write end still open in the parent, the read loop below would not see the end of the
    // child's output.
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    base::testing::WaitExit(pid);
    size_t body = got.find("\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 ") && body != std::string::npos) << got;
    // "HTTP/1.1 " is 9 characters long, so substr(9, 4) is "403 ", and the body starts 4 bytes
    // after the blank line is found. Joined, they leave the other headers out of the comparison.
    EXPECT_EQ(got.substr(9, 4) + got.substr(body + 4), "403 " + InferenceErrorBody("caller not allowed")) << got;
  }
  EXPECT_EQ(calls, 0);
}

TEST(EndpointShim, RewritesPathsAndSetsTheKey) {
  FakeOllama fake(json{{"routes",
                        {{"POST /api/v1/chat/completions", {{"chunks", {"a", "b"}}}},
                         {"GET /api/other", {{"body", "plain"}}},
                         {"GET /api/v1/v2/x", {{"body", "v2"}}}}}});
  // A leading /v1 of the request gives way to the endpoint's own path: with /api, /v1/other
  // becomes /api/other, while /v2/x lacks the prefix and is appended whole to /api/v1. Blanks
  // around the endpoint or a slash at its end change nothing. A key replaces the agent's
  // Authorization, and an empty key leaves it as sent.
  struct Case {
    std::string endpoint, key, method, path, agent_auth;
    std::string want_path, want_auth, want_body;
  } cases[] = {
      {" " + fake.URL() + "/api/v1 ", "secret", "POST", "/v1/chat/completions?q=1", "Bearer agent",
       "/api/v1/chat/completions?q=1", "Bearer secret", "ab"},
      {fake.URL() + "/api/v1/", "secret", "POST", "/v1/chat/completions", "", "/api/v1/chat/completions",
       "Bearer secret", "ab"},
      {fake.URL() + "/api", "", "GET", "/v1/other", "Bearer agent", "/api/other", "Bearer agent", "plain"},
      {fake.URL() + "/api/v1", "", "GET", "/v2/x", "", "/api/v1/v2/x", "", "v2"},
  };
  for (const auto& c : cases) {
    auto shim = StartEndpointShim(c.endpoint, c.key);
    ASSERT_TRUE(shim) << shim.error().message();
    std::map<std::string, std::string> hdrs;
    if (!c.agent_auth.empty()) hdrs["Authorization"] = c.agent_auth;
    auto r = net::Do({.method = c.method,
                      .url = "http://127.0.0.1:" + std::to_string((*shim)->port()) + c.path,
                      .body = c.method == "POST" ? "{}" : "",
                      .headers = hdrs});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, c.want_body) << c.path;
    // The fake is shared by the cases, so the latest request is the one of this case.
    auto req = fake.Requests().back();
    EXPECT_EQ(req["path"], c.want_path);
    auto h = headersOf(req);
    // A missing header reads as "" here, which is what the last case expects.
    EXPECT_EQ(h["Authorization"], c.want_auth) << c.path;
    EXPECT_EQ(h["Host"], "127.0.0.1:" + std::to_string(fake.port()));
  }
  // A bad endpoint fails at the start, not at the first request: one is no URL, the other has a
  // scheme that is not HTTP.
  EXPECT_FALSE(StartEndpointShim("not a url", ""));
  EXPECT_FALSE(StartEndpointShim("ftp://x/", ""));
}

}  // namespace
}  // namespace quorvance::inference
