#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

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

}  // namespace
}  // namespace quorvance::net
