#pragma once
// A plain WebSocket client of the relay for tests and benchmarks: one
// thread, every wait bounded, so a missing message fails the test instead
// of hanging it. Compiled once (ws_testing.cc): the WebSocket-over-TLS
// templates are costly to instantiate in every test that uses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvance::transport::passwayrelay::testing {

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWait = std::chrono::seconds(30);

  WsClient();
  ~WsClient();
  WsClient(const WsClient &) = delete;
  WsClient &operator=(const WsClient &) = delete;

  // False when connecting, TLS or the upgrade fails.
  bool Connect(uint16_t port, std::string path = "/v1");
  bool Send(const std::string &text);
  // The next message, or nullopt when the connection ended or none came
  // within the wait.
  std::optional<std::string> Recv(std::chrono::milliseconds wait = kWait);
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One GET over TLS without verification: the status, the body and the
// server certificate (DER), or nullopt when any step fails.
struct HttpsReply {
  int status = 0;
  std::string body;
  std::string peer_cert_der;
};
std::optional<HttpsReply> HttpsGet(uint16_t port, const std::string& target);

// Connects over plain TCP, sends nothing, and tells whether the server
// closed the connection within the wait.
bool ClosedWithoutReply(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(60));

}  // namespace quorvance::transport::passwayrelay::testing
