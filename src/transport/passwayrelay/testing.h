#pragma once
// A plain WebSocket client of the relay for tests and benchmarks: one
// thread, every wait bounded, so a missing message fails the test instead
// of hanging it.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace quorvance::transport::passwayrelay::testing {

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWait = std::chrono::seconds(30);

  WsClient() { ssl_.set_verify_mode(boost::asio::ssl::verify_none); }

  // False when connecting, TLS or the upgrade fails.
  bool Connect(uint16_t port, std::string path = "/v1") {
    namespace net = boost::asio;
    bool done = false;
    boost::system::error_code result;
    auto& lowest = boost::beast::get_lowest_layer(ws_);
    lowest.expires_after(kWait);
    lowest.async_connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                         [&](boost::system::error_code ec) {
                           if (ec) {
                             result = ec;
                             done = true;
                             return;
                           }
                           ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                                            [&](boost::system::error_code ec) {
                                                              if (ec) {
                                                                result = ec;
                                                                done = true;
                                                                return;
                                                              }
                                                              ws_.async_handshake("127.0.0.1", path,
                                                                                  [&](boost::system::error_code ec) {
                                                                                    result = ec;
                                                                                    done = true;
                                                                                  });
                                                            });
                         });
    run(done);
    lowest.expires_never();
    ws_.read_message_max(64 << 20);
    return done && !result;
  }

  bool Send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }

  // The next message, or nullopt when the connection ended or none came
  // within the wait.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = kWait) {
    bool done = false;
    boost::system::error_code result;
    buf_.consume(buf_.size());
    ws_.async_read(buf_, [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    run(done, wait);
    if (!done) {
      // Abandon the read: the connection is of no further use.
      boost::beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run_for(std::chrono::seconds(5));
      return std::nullopt;
    }
    if (result) return std::nullopt;
    return boost::beast::buffers_to_string(buf_.data());
  }

  void Close() { boost::beast::get_lowest_layer(ws_).close(); }

 private:
  void run(bool& done, std::chrono::milliseconds wait = kWait) {
    ioc_.restart();
    auto end = Clock::now() + wait;
    while (!done && Clock::now() < end) ioc_.run_one_for(std::chrono::milliseconds(100));
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_{boost::asio::ssl::context::tls_client};
  boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>> ws_{ioc_, ssl_};
  boost::beast::flat_buffer buf_;
};

}  // namespace quorvance::transport::passwayrelay::testing
