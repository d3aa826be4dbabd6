#pragma once
// The enrolment service's HTTPS listener: anyone can reach it, so every
// connection has deadlines for its TLS handshake, its headers and the whole
// request, headers and bodies are bounded, the number of connections is
// capped overall and per client, the last slots are kept for clients that
// hold none, and each connection carries one request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvance::org::saml {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::string content_type;
  std::string body;
  std::string cookie;  // the Cookie header
  std::string client;  // ClientKey of the peer address
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::string location;    // for redirects
  std::string set_cookie;  // a Set-Cookie header, when not empty
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpsLimits {
  std::chrono::milliseconds handshake_timeout{5'000};
  std::chrono::milliseconds header_timeout{10'000};  // from the connection's start
  std::chrono::milliseconds request_timeout{30'000};
  size_t max_conns = 256;
  size_t max_conns_per_client = 16;
  // The last this many free slots (at most a quarter of max_conns) go only
  // to clients holding no connection, so that a few clients filling the
  // table cannot lock out one that has none open.
  size_t reserve_conns = 32;
  size_t max_header_bytes = 16 << 10;
  size_t max_body_bytes = 256 << 10;
  int threads = 2;
};

class HttpsServer {
 public:
  // Listens on addr ("host:port", ":port" for every interface) and serves
  // TLS 1.2 or later with the one certificate.
  static base::Result<std::unique_ptr<HttpsServer>> Start(std::string_view addr, std::string_view cert_pem,
                                                          std::string_view key_pem, HttpHandler handler,
                                                          HttpsLimits limits = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Stops accepting, lets running requests finish for up to grace, then ends
  // every connection and joins the threads. Idempotent.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));
  uint16_t Port() const;
  size_t Connections() const;

  struct Impl;

 private:
  explicit HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The unit a client is counted by: an IPv4 address (also when mapped into
// IPv6), or the /64 prefix of an IPv6 address, since one host commonly holds
// a whole /64.
std::string ClientKey(std::string_view ip);

// Splits "host:port" (host may be empty or a bracketed IPv6 address).
base::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace quorvance::org::saml
