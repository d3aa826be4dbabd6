/*
 * Sends one process's declarations, policy queries and approval requests to the broker over HTTP
 * and decodes the JSON answers. The public methods build a request, pass it through call for
 * transport, size and status checks, and hand the body to the matching parser; a failure at either
 * step is returned as an error. A client is created per call, so calls share nothing but the
 * values given to the constructor.
 */
#include "intent/http_invoker.h"

#include <fmt/format.h>
#include <httplib.h>

namespace quorvance::intent {

namespace {

std::string statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "";
  }
}

}  // namespace

base::Result<std::string> HTTPInvoker::call(const std::string& method, const std::string& path,
                                            const std::string& query, const std::string& body) {
  std::string base = broker_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httplib::Client cli(base);
  if (!cli.is_valid()) return base::Fail(fmt::format("bad broker URL {}", broker_url_));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
  cli.set_connection_timeout(std::chrono::seconds(10));
  cli.set_read_timeout(secs);
  cli.set_write_timeout(secs);
  std::string got;
  bool over = false;
  httplib::Request req;
  req.method = method;
  req.path = path + query;
  if (method == "POST") {
    req.body = body;
    req.set_header("Content-Type", "application/json");
  }
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    // Tested before appending, so got stays within 8388608 bytes; a reply of exactly that size
    // passes.
    if (got.size() + n > kMaxReplyBytes) {
      over = true;
      return false;
    }
    got.append(data, n);
    return true;
  };
  httplib::Result res = cli.send(req);
  if (!res) {
    // Stopping the receiver also makes send fail, so over is tested first to report the size
    // limit, not a generic transport error.
    if (over) return base::Fail(fmt::format("broker {}: reply larger than {} bytes", path, kMaxReplyBytes));
    return base::Fail(fmt::format("{} {}{}: {}", method == "GET" ? "Get" : "Post", base, path,
                                  httplib::to_string(res.error())));
  }
  if (res->status < 200 || res->status > 299) {
    std::string reason = res->reason.empty() ? statusText(res->status) : res->reason;
    return base::Fail(fmt::format("broker {}: {} {}", path, res->status, reason));
  }
  return got;
}

base::Result<Intent> HTTPInvoker::Declare(const base::Context&, const DeclareIntentInput& in) {
  auto body = call("POST", "/v0/intent", "", DeclareRequestJSON(pid_, in));
  if (!body) return std::unexpected(body.error());
  return ParseIntent(*body);
}

base::Result<QueryPolicyOutput> HTTPInvoker::QueryPolicy(const base::Context&) {
  // A GET carries no body here, so the pid travels in the query.
  auto body = call("GET", "/v0/intent/policy", fmt::format("?pid={}", pid_), "");
  if (!body) return std::unexpected(body.error());
  return ParseQueryPolicyOutput(*body);
}

base::Result<ApprovalResult> HTTPInvoker::RequestApproval(const base::Context&, const RequestApprovalInput& in) {
  auto body = call("POST", "/v0/intent/approval", "", ApprovalRequestJSON(pid_, in));
  if (!body) return std::unexpected(body.error());
  return ParseApprovalResult(*body);
}

}  // namespace quorvance::intent
