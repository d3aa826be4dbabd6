#include "org/saml/https.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "base/testing.h"
#include "org/saml/manager.h"

namespace quorvance::org::saml {
namespace {

namespace asio = boost::asio;

// One raw request over TLS; everything the server sent back until it
// closed ("" when the handshake or the connection failed).
std::string Exchange(uint16_t port, const std::string& raw) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> s(ioc, ctx);
  boost::system::error_code ec;
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "";
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return "";
  asio::write(s, asio::buffer(raw), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

struct Served {
  Served(HttpsLimits limits = {}) {
    auto pair = NewSPKeypair();
    EXPECT_TRUE(pair);
    auto s = HttpsServer::Start("127.0.0.1:0", pair->first, pair->second,
                                [](const HttpRequest& r) {
                                  return HttpResponse{.body = r.method + " " + r.target + " " +
                                                              std::to_string(r.body.size())};
                                },
                                limits);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    srv = std::move(*s);
  }
  std::unique_ptr<HttpsServer> srv;
};

TEST(HttpsServer, BoundsEveryRequest) {
  Served s;
  const uint16_t port = s.srv->Port();
  struct Case {
    std::string name;
    std::string raw;
    std::string expect;  // in the answer
  } cases[] = {
      {"plain", "GET /saml/metadata?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "GET /saml/metadata?x=1 0"},
      {"form", "POST /saml/acs HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "POST /saml/acs 3"},
      {"body over 256 KiB", "POST /saml/acs HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" +
                                std::string(300000, 'A'), "HTTP/1.1 413"},
      {"many header lines", "GET / HTTP/1.1\r\n" + [] {
         std::string h;
         for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": y\r\n";
         return h;
       }() + "\r\n", "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(Exchange(port, c.raw).find(c.expect), std::string::npos);
  }
}

TEST(HttpsServer, BadHandshakeEndsOnlyItsConnection) {
  Served s;
  const uint16_t port = s.srv->Port();
  asio::io_context ioc;
  asio::ip::tcp::socket raw(ioc);
  raw.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(raw, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  boost::system::error_code ec;
  char buf[64];
  raw.read_some(asio::buffer(buf), ec);  // closed by the server
  EXPECT_TRUE(ec);
  EXPECT_NE(Exchange(port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n").find("GET /ok 0"), std::string::npos);
}

TEST(HttpsServer, ConnectionsAreCappedAndSilentOnesTimeOut) {
  Served s({.header_timeout = std::chrono::seconds(3), .max_conns = 2});
  const uint16_t port = s.srv->Port();
  asio::io_context ioc;
  // Two silent connections fill the table; a third is closed at once.
  asio::ip::tcp::socket a(ioc), b(ioc), c(ioc);
  a.connect({asio::ip::make_address("127.0.0.1"), port});
  b.connect({asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(base::testing::Eventually([&] { return s.srv->Connections() == 2; }));
  c.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  char buf[64];
  c.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  // The silent ones end at their header deadline, and the server serves again.
  a.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(base::testing::Eventually([&] { return s.srv->Connections() == 0; }));
  EXPECT_NE(Exchange(port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n").find("GET /ok 0"), std::string::npos);
}

// A raw connection from source to the server, saying nothing.
std::unique_ptr<asio::ip::tcp::socket> Silent(asio::io_context& ioc, uint16_t port, const std::string& source) {
  auto s = std::make_unique<asio::ip::tcp::socket>(ioc);
  s->open(asio::ip::tcp::v4());
  s->bind({asio::ip::make_address(source), 0});
  s->connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

TEST(HttpsServer, ClientsAreCappedAndTheLastSlotsKeptForNewOnes) {
  // Eight slots, two per client, the last two for clients holding none;
  // a handshake gets one second however long the header may take.
  Served s({.handshake_timeout = std::chrono::seconds(1),
            .header_timeout = std::chrono::seconds(120),
            .max_conns = 8,
            .max_conns_per_client = 2,
            .reserve_conns = 2});
  const uint16_t port = s.srv->Port();
  asio::io_context ioc;
  struct Case {
    std::string source;
    bool taken;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.1", true},  {"127.0.0.1", false},  // its share is two
      {"127.0.0.2", true},  {"127.0.0.2", true},  {"127.0.0.3", true},  {"127.0.0.3", true},
      {"127.0.0.4", true},                                                // in the reserve: holds none
      {"127.0.0.4", false},                                               // in the reserve: holds one
      {"127.0.0.5", true},  {"127.0.0.6", false},                         // full
  };
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " after " + std::to_string(taken));
    auto sock = Silent(ioc, port, c.source);
    if (c.taken) {
      ++taken;
      EXPECT_TRUE(base::testing::Eventually([&] { return s.srv->Connections() == taken; })) << s.srv->Connections();
      held.push_back(std::move(sock));
    } else {
      boost::system::error_code ec;
      char buf[64];
      sock->read_some(asio::buffer(buf), ec);  // closed by the server at once
      EXPECT_TRUE(ec);
      EXPECT_EQ(s.srv->Connections(), taken);
    }
  }
  // None of them shakes hands: each ends at the handshake's deadline, long
  // before the header's.
  EXPECT_TRUE(base::testing::Eventually([&] { return s.srv->Connections() == 0; }));
  EXPECT_NE(Exchange(port, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n").find("GET /ok 0"), std::string::npos);
}

TEST(HttpsServer, ClientKeyCountsIPv6ByItsPrefix) {
  struct Case {
    std::string ip, key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace quorvance::org::saml
