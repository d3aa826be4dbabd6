/*
 * Tests the kept-connection client against real loopback sockets. An httplib server shows that
 * ordinary answers share one connection. RawServer plays fixed replies byte for byte, for what a
 * regular server would not send: abrupt closes, malformed heads and silence. Failure cases look
 * for a piece of the error text, so that a request failing for another reason does not pass.
 */
#include "net/kept_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include "base/testing.h"

namespace quorvance::net {
namespace {

using namespace std::chrono_literals;

// The daemon's own server: answers on one kept connection, by length.
TEST(KeptClient, AnswersComeOnOneKeptConnection) {
  httplib::Server http;
  // Handlers run on the server's threads, not on the test's.
  std::mutex mu;
  // The client's port names its connection, so the size of this set is the number of connections
  // used.
  std::set<int> ports;
  http.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      ports.insert(req.remote_port);
    }
    // An answer without a body between two that have one shows that the client finds the end of
    // each and stays in step on the connection.
    if (req.body.empty()) {
      res.status = 204;
      return;
    }
    res.status = 201;
    res.set_content(req.get_header_value("Content-Type") + ":" + req.body, "text/plain");
  });
  // The six requests below have to fit within this limit, or the server would close the connection
  // midway.
  http.set_keep_alive_max_count(100);  // as the daemon's
  int port = http.bind_to_any_port("127.0.0.1");
  std::jthread loop([&] { http.listen_after_bind(); });
  KeptClient c("127.0.0.1:" + std::to_string(port));
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {{R"({"pid":1})", 201, R"(application/json:{"pid":1})"}, {"", 204, ""}, {"x", 201, "application/json:x"}};
  // The second round begins on a connection that has already carried every kind of answer.
  for (int round = 0; round < 2; round++) {
    for (const auto& k : cases) {
      auto r = c.Post("/echo", "application/json", k.body, 5s);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, k.status);
      EXPECT_EQ(r->body, k.want);
    }
  }
  EXPECT_EQ(ports.size(), 1u);
  // Makes listen_after_bind return, which the destructor of loop waits for.
  http.stop();
}

// A scripted server: each accepted connection reads a request head and
// writes the next reply of the script, then closes or reads on.
struct RawServer {
  int listen_fd = -1;
  int port = 0;
  std::vector<std::string> replies;  // per request, in order
  bool close_after_each = false;
  // When false, the server reads the request and stays silent until the client hangs up.
  bool answer = true;
  // Written by the serving thread without a lock, so a test reads it only after joining loop.
  int accepted = 0;
  // Declared last, so it is joined before the members that serve uses are destroyed.
  std::jthread loop;

  RawServer(std::vector<std::string> r, bool close_each, bool answer_requests = true)
      : replies(std::move(r)), close_after_each(close_each), answer(answer_requests) {
    listen_fd = base::testing::ListenLoopback(&port, SOCK_CLOEXEC);
    loop = std::jthread([this] { serve(); });
  }
  // The shutdown wakes a serve blocked in accept4, which then fails and lets the thread end.
  ~RawServer() {
    shutdown(listen_fd, SHUT_RDWR);
    close(listen_fd);
  }
  void serve() {
    // Counts across connections, so a client that reconnects gets the next reply rather than the
    // first again.
    size_t next = 0;
    while (next < replies.size()) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted++;
      std::string in;
      char buf[4096];
      while (next < replies.size()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t at = in.find("\r\n\r\n");
        if (at == std::string::npos) continue;
        in.clear();  // the bodies sent here are in the same segment
        if (!answer) {
          // Marks the script as used up, so serve returns once this connection ends. The reads
          // below keep the socket open meanwhile; closing it would show the client an end instead
          // of silence.
          next = replies.size();
          while (recv(fd, buf, sizeof buf, 0) > 0) {
          }
          break;
        }
        (void)!send(fd, replies[next].data(), replies[next].size(), MSG_NOSIGNAL);
        next++;
        if (close_after_each) break;
      }
      close(fd);
    }
  }
};

TEST(KeptClient, ClosedKeptConnectionIsReplacedOnce) {
  // Keep-alive answers, then the connection is closed without a word: the
  // next request finds it closed and goes on a new one.
  const std::string ok = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  RawServer srv({ok, ok, ok}, true);
  KeptClient c("127.0.0.1:" + std::to_string(srv.port));
  for (int i = 0; i < 3; i++) {
    auto r = c.Post("/v0/watch", "application/json", "{}", 5s);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 204);
  }
  // Returns because three answers use up the script, and makes accepted ready to read.
  srv.loop.join();
  // One connection for each request: the second and third each find the kept one closed and
  // replace it once.
  EXPECT_EQ(srv.accepted, 3);
}

TEST(KeptClient, MalformedOrOversizedAnswersFail) {
  // Each reply fails at its own step. 2000000 is over the cap of 1048576, so the length alone is
  // enough; "abc" is 3 of 10 bytes when the connection ends; "-1" fails the digit test.
  struct Case {
    std::string name, reply, want_error;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "chunked"},
      {"over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n", "larger than"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "closed"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed status line"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Content-Length"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawServer srv({k.reply}, true);
    KeptClient c("127.0.0.1:" + std::to_string(srv.port));
    auto r = c.Post("/", "text/plain", "x", 5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(k.want_error), std::string::npos) << r.error().message();
  }
  // A body read to the end of a connection that gives no length.
  RawServer srv({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it"}, true);
  KeptClient c("127.0.0.1:" + std::to_string(srv.port));
  auto r = c.Post("/", "text/plain", "x", 5s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // With no length given, only the close tells the client that the body is complete.
  EXPECT_EQ(r->body, "all of it");
}

TEST(KeptClient, SilentServerOrNoneFails) {
  // The reply is never sent, but the script needs one entry for serve to accept a connection at
  // all.
  RawServer silent({"unused"}, true, false);
  KeptClient c("127.0.0.1:" + std::to_string(silent.port));
  // The socket's receive limit of 200 ms ends the wait.
  auto r = c.Post("/", "text/plain", "x", 200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();

  // Relies on nothing listening on port 1 of the loopback address, so that the connect itself
  // fails.
  KeptClient none("127.0.0.1:1");
  auto n = none.Post("/", "text/plain", "x", 1s);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().message().find("connect"), std::string::npos) << n.error().message();
}

}  // namespace
}  // namespace quorvance::net
