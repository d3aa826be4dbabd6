#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvance::net {
namespace {

// A loopback server answering /fixed/<n> with n bytes under a length, and
// /chunked/<n> with n bytes without one.
struct Server {
  httplib::Server http;
  std::jthread loop;
  int port = 0;
  explicit Server(int want_port = 0) {
    http.Get("/peer-port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    http.Get(R"(/fixed/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    http.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        std::string part(std::min<size_t>(64 * 1024, total - offset), 'y');
        return sink.write(part.data(), part.size());
      });
    });
    port = want_port == 0 ? http.bind_to_any_port("127.0.0.1")
                          : (http.bind_to_port("127.0.0.1", want_port) ? want_port : -1);
    loop = std::jthread([this] { http.listen_after_bind(); });
  }
  ~Server() { http.stop(); }
};

TEST(HttpClient, ReadsAtMostTheCap) {
  Server srv;
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string path;
    size_t cap;  // 0: the default
    bool ok;
  } cases[] = {
      {"/fixed/" + std::to_string(kMiB), 0, true},
      {"/fixed/" + std::to_string(kMiB + 1), 0, false},
      {"/chunked/" + std::to_string(kMiB), 0, true},
      {"/chunked/" + std::to_string(3 * kMiB), 0, false},
      {"/fixed/" + std::to_string(3 * kMiB), 4 * kMiB, true},
      {"/chunked/" + std::to_string(3 * kMiB), 4 * kMiB, true},
      {"/fixed/100", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(srv.port) + c.path};
    if (c.cap != 0) req.max_response_bytes = c.cap;
    auto r = Do(req);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->status, 200);
    } else {
      EXPECT_NE(r.error().message().find("response body is larger than"), std::string::npos) << r.error().message();
    }
  }
}

// A kept client sends its next request on the connection it already has, and
// opens a new one when the server has closed it.
TEST(HttpClient, KeptClientReusesItsConnectionAndReconnects) {
  auto srv = std::make_unique<Server>();
  const int port = srv->port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/peer-port";
  Client client;
  auto first = client.Do(HttpRequest{.url = url});
  auto second = client.Do(HttpRequest{.url = url});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->body, second->body);  // same client port: same connection

  srv.reset();  // closes every connection
  srv = std::make_unique<Server>(port);
  ASSERT_EQ(srv->port, port);
  auto third = client.Do(HttpRequest{.url = url});
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(third->status, 200);
  EXPECT_NE(third->body, first->body);
}


// A request whose caller gives up (an eventfd written) ends at once while
// the server has not answered, not at the client's next look at a
// cancellation it polls (which comes about once a second).
TEST(HttpClient, ACancelledRequestEndsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, released = false;  // guarded by mu
  httplib::Server http;
  http.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
    res.set_content("late", "text/plain");
  });
  const int port = http.bind_to_any_port("127.0.0.1");
  std::jthread loop([&] { http.listen_after_bind(); });
  const int fd = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived; });
    cancelled_at = std::chrono::steady_clock::now();
    uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), ssize_t(sizeof one));
  });
  auto r = Do(HttpRequest{.url = "http://127.0.0.1:" + std::to_string(port) + "/hang",
                          .timeout = std::chrono::seconds(30),
                          .cancel_fd = fd});
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  http.stop();
  loop.join();
  close(fd);
  ASSERT_FALSE(r.has_value());
  // The cancellation polled once a second would take up to 1000 ms; the
  // bound leaves a loaded machine room for a wake-up and a thread switch.
  EXPECT_LT(ended - cancelled_at, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace quorvance::net
