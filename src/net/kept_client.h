#pragma once
// A plain HTTP/1.1 client for a route asked often on one local server: one
// kept connection and no library between, so a request costs one write and
// a read or two where the general client (net/http_client.h) spends a dozen
// system calls and its own bookkeeping.

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "net/http_client.h"

namespace quorvance::net {

// Connects to host:port (a name, an IPv4 or an IPv6 address, unbracketed)
// with the send and receive limits set to timeout (the send limit bounds
// the connect too) and asks before_send, when given, of the connection; an
// error closes it. The descriptor is the caller's.
base::Result<int> DialChecked(const std::string& host, const std::string& port, base::Duration timeout,
                              const decltype(HttpRequest::before_send)& before_send);

class KeptClient {
 public:
  // addr: "host:port", the host a name, an IPv4 address or a bracketed
  // IPv6 one. before_send, when given, is asked of each new connection as
  // HttpRequest's is; an error closes it and ends the request, nothing sent.
  explicit KeptClient(std::string addr, decltype(HttpRequest::before_send) before_send = {});
  ~KeptClient();
  KeptClient(const KeptClient&) = delete;
  KeptClient& operator=(const KeptClient&) = delete;

  // POSTs body to path. The answer is read as far as its length says (a
  // response without one is read to the end of the connection, and then the
  // connection is not kept); a chunked answer is refused, as is one over
  // kDefaultMaxResponseBytes. Each wait on the server is bounded by
  // timeout, and none starts once timeout has passed since the call. A kept
  // connection the server has closed meanwhile is replaced once, before
  // anything of the answer has been read. Fails on transport errors only;
  // any status is a response. One thread at a time.
  base::Result<HttpResponse> Post(std::string_view path, std::string_view content_type, std::string_view body,
                                  base::Duration timeout);

 private:
  base::Status connect(base::Duration timeout);
  void drop();

  std::string host_, port_;
  decltype(HttpRequest::before_send) before_send_;
  int fd_ = -1;
  long timeout_ms_ = -1;  // the send and receive limits set on fd_
};

}  // namespace quorvance::net
