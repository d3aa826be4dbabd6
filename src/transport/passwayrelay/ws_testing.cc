/*
 * Drives a loopback relay connection for tests, turning asynchronous steps into blocking calls
 * that report failure by return value. WsClient keeps one event loop, TLS context and WebSocket
 * stream; Connect must succeed before Send or Recv is of use. Connect and Recv start an operation
 * whose handler sets a local flag, then turn the loop until the flag is set or time runs out,
 * while Send writes synchronously. The two free functions share none of that state and open a
 * connection of their own per call.
 */
#include "transport/passwayrelay/testing.h"

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorvance::transport::passwayrelay::testing {

namespace {
constexpr auto kWaitAll = std::chrono::seconds(60);
}  // namespace

struct WsClient::Impl {
  Impl() { ssl_.set_verify_mode(boost::asio::ssl::verify_none); }

  // Turns the loop in slices of at most 100 ms, checking done and the clock between them. With a
  // wait of 250 ms and no event, the slices end near 100, 200 and 300 ms, so the return can come
  // slightly late. The restart clears the stopped state an earlier run leaves when it runs out of
  // work.
  void run(bool& done, std::chrono::milliseconds wait = kWait) {
    ioc_.restart();
    auto end = Clock::now() + wait;
    while (!done && Clock::now() < end) ioc_.run_one_for(std::chrono::milliseconds(100));
  }

  // Order matters: ws_ is built from ioc_ and ssl_, so it is declared after them and destroyed
  // before them.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_client};
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_{ioc_, ssl_};
  boost::beast::flat_buffer buf_;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::Connect(uint16_t port, std::string path) {
  auto& ws_ = impl_->ws_;
  namespace net = boost::asio;
  bool done = false;
  boost::system::error_code result;
  auto& lowest = boost::beast::get_lowest_layer(ws_);
  // One deadline covers the TCP connect, the TLS handshake and the upgrade together.
  lowest.expires_after(kWait);
  lowest.async_connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        // Each step starts in the handler of the one before; done is set only by a failure or by
        // the end of the upgrade.
        ws_.next_layer().async_handshake(net::ssl::stream_base::client, [&](boost::system::error_code ec) {
          if (ec) {
            result = ec;
            done = true;
            return;
          }
          ws_.async_handshake("127.0.0.1", path, [&](boost::system::error_code ec) {
            result = ec;
            done = true;
          });
        });
      });
  impl_->run(done);
  // Left in place, the connect deadline would fail a later Recv.
  lowest.expires_never();
  ws_.read_message_max(64 << 20);
  return done && !result;
}

bool WsClient::Send(const std::string& text) {
  auto& ws_ = impl_->ws_;
  boost::system::error_code ec;
  ws_.text(true);
  ws_.write(boost::asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::Recv(std::chrono::milliseconds wait) {
  auto& ws_ = impl_->ws_;
  auto& buf_ = impl_->buf_;
  auto& ioc_ = impl_->ioc_;
  bool done = false;
  boost::system::error_code result;
  // A read appends to the buffer, so the previous message is dropped first.
  buf_.consume(buf_.size());
  ws_.async_read(buf_, [&](boost::system::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  impl_->run(done, wait);
  if (!done) {
    // Abandon the read: the connection is of no further use.
    boost::beast::get_lowest_layer(ws_).close();
    // The handler refers to done and result in this frame; the close makes the read fail, and the
    // loop runs so that it can finish before they go.
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(5));
    return std::nullopt;
  }
  if (result) return std::nullopt;
  return boost::beast::buffers_to_string(buf_.data());
}

// Drops the TCP connection with no WebSocket or TLS close first.
void WsClient::Close() { boost::beast::get_lowest_layer(impl_->ws_).close(); }

std::optional<HttpsReply> HttpsGet(uint16_t port, const std::string& target) {
  namespace net = boost::asio;
  namespace http = boost::beast::http;
  try {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    boost::beast::ssl_stream<boost::beast::tcp_stream> s(ioc, ctx);
    // Every step is bounded, so a server that stalls fails the test.
    boost::beast::get_lowest_layer(s).expires_after(kWaitAll);
    boost::beast::get_lowest_layer(s).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    s.handshake(net::ssl::stream_base::client);
    HttpsReply out;
    if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
      // A null pointer makes i2d_X509 allocate the output, hence the OPENSSL_free.
      unsigned char* der = nullptr;
      int n = i2d_X509(peer, &der);
      if (n > 0) out.peer_cert_der.assign(reinterpret_cast<char*>(der), n);
      OPENSSL_free(der);
      X509_free(peer);
    }
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "relay");
    http::write(s, req);
    boost::beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    out.status = res.result_int();
    out.body = res.body();
    return out;
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

bool ClosedWithoutReply(uint16_t port, std::chrono::seconds wait) {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::socket raw(ioc);
  boost::system::error_code ec;
  raw.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  char ch;
  bool closed = false, done = false;
  raw.async_read_some(net::buffer(&ch, 1), [&](boost::system::error_code e, size_t) {
    // A received byte leaves closed false; end of stream or a reset sets it.
    closed = static_cast<bool>(e);
    done = true;
  });
  ioc.run_for(wait);
  return done && closed;
}

}  // namespace quorvance::transport::passwayrelay::testing
