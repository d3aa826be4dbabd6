#pragma once
// One outbound HTTP request of an export sink (libcurl): bounded in time and
// in the reply it keeps, never redirected, never proxied, ended with its
// context.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A sink's receiver on a loopback address is taken only when its port is
// held by this process's user or root and by no watched process: anyone on
// the host may listen on a loopback port the receiver left free, and would
// be handed the sink's credentials and records.
inline constexpr base::Sentinel kErrHeldPort{"sink port held by another"};

// Whether a process is watched (an agent); set once by the daemon before its
// sinks send. Unset: nobody is known to be watched, and only the port's
// owner is checked.
void SetWatchedTest(std::function<bool(int64_t pid)> watched);

// The check of one connection to a sink's receiver: nothing for a receiver
// not on loopback; otherwise its socket (accepted or still in its listener's
// queue) must belong to this process's user or root, and neither it nor the
// listener may be held by a watched process. Fails with kErrHeldPort naming
// the holder.
base::Status CheckReceiverEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                              int local_port);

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
