#pragma once
// One outbound HTTP request of an export sink (libcurl): bounded in time and
// in the reply it keeps, never redirected, never proxied, ended with its
// context.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quorvance::audit::sink {

struct HttpSend {
  std::string method = "POST";
  std::string url;
  std::string body;
  // Sent as given; a value with a control character fails the request before
  // anything is sent.
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration timeout = std::chrono::seconds(30);
  // Accept any server certificate.
  bool insecure = false;
  // Reply bytes kept; the transfer ends once more arrive.
  size_t max_body = 64 << 10;
  // How errors name the target; the url when empty. A webhook address is
  // itself a credential, so its sink names only the origin.
  std::string display;
};

struct HttpReply {
  int status = 0;
  std::string body;
  bool cut = false;  // the reply was longer than max_body
};

// A client handle kept between requests so that its connection is reused
// (keep-alive); one request at a time goes through it.
class HttpConn {
 public:
  HttpConn() = default;
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

 private:
  friend base::Result<HttpReply> Send(const base::Context&, const HttpSend&, HttpConn*);
  std::mutex mu_;          // held for a whole request
  void* handle_ = nullptr;  // CURL*, guarded by mu_
};

// Fails on transport errors and on the end of ctx; any HTTP status is a reply.
// With conn the request goes through its handle.
base::Result<HttpReply> Send(const base::Context& ctx, const HttpSend& req, HttpConn* conn = nullptr);

// True when the text holds a control character, a blank or a DEL: such a
// value must not reach a request line or a header.
bool HasControlOrBlank(std::string_view s);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets, port or user part
};
// Splits "scheme://[user@]host[:port][/...]"; fails on anything else.
base::Result<UrlParts> ParseUrl(std::string_view url);
// "localhost", 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);
// "scheme://host[:port]" of an address: what may be shown of a secret one.
std::string Origin(std::string_view url);

}  // namespace quorvance::audit::sink
