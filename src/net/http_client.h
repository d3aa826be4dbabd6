#pragma once
// A small blocking HTTP client for the daemon's local routes (libcurl).

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace quorvance::net {

struct HttpResponse {
  int status = 0;
  std::string body;
  // Field names in lower case; of a repeated field the last value. Bounded
  // like the body.
  std::map<std::string, std::string> headers;
};

// What the client reads of a response body unless a request asks for more.
inline constexpr size_t kDefaultMaxResponseBytes = 1 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::map<std::string, std::string> headers;
  base::Duration timeout = std::chrono::seconds(30);
  // Polled during the transfer; returning true aborts it. While a reply is
  // awaited the client looks about once a second.
  std::function<bool()> cancelled;
  // When not -1: a descriptor (an eventfd or a pipe) that turns readable
  // when the request is to end, which ends the transfer at once, as
  // cancelled() does. Not owned; its readiness is not consumed. A Client
  // keeps no connection past such a request.
  int cancel_fd = -1;
  // A longer response body fails the request rather than growing without bound.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // A PEM file of certificates trusted instead of the system's; empty: the
  // system's.
  std::string ca_file;
  // PEM certificates trusted instead of the system's, given in memory (one
  // peer's own authority); used when ca_file is empty.
  std::string ca_pem;
  // Follows up to 5 redirects, each only to the scheme of url.
  bool follow_redirects = false;
  // Asked once the connection stands (new or kept) and before any of the
  // request is sent, with the server's address and port and this end's; an
  // error ends the request with that error, nothing sent.
  std::function<base::Status(const std::string& server_ip, int server_port, const std::string& local_ip,
                             int local_port)>
      before_send;
};

// Fails on transport errors only; any HTTP status is a response.
base::Result<HttpResponse> Do(const HttpRequest& req);

// A client that keeps its connections open between requests (a few at most,
// to the hosts it has spoken to), so a caller that asks the same server
// often pays for a connection once. A connection the server has closed is
// replaced by a new one on the next request. One thread at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<HttpResponse> Do(const HttpRequest& req);

 private:
  void* curl_;  // CURL*
};

base::Result<HttpResponse> Get(const std::string& url, base::Duration timeout);
// POST with Content-Type "application/json".
base::Result<HttpResponse> PostJson(const std::string& url, std::string_view json, base::Duration timeout);

}  // namespace quorvance::net
