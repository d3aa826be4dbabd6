// The admin layer's query and diagnostics services.

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <set>

#include "auditquery/auditquery.h"
#include "daemon/admin_adapters.h"

namespace quorvance::daemon {

base::Result<admin::core::QueryRunResult> AuditQueryAdapter::Run(const base::Context& ctx,
                                                                 const admin::core::QueryRunParams& p) {
  auto r = auditquery::Service(state_dir_).Run(ctx, auditquery::QueryRunParams{.report = p.report, .file = p.file});
  return admin::core::QueryRunResult{.report = r.report,
                                     .ok = r.ok,
                                     .output = r.output,
                                     .duckdb_missing = r.duckdb_missing,
                                     .install = r.install,
                                     .error = r.error};
}

base::Result<std::vector<std::string>> DiagService::Resolve(const base::Context&, const std::string& name) {
  std::string host = name.empty() ? std::string(kDiagDefaultHost) : name;
  // A console names the host; the resolver gets nothing it could not be
  // handed as a DNS name.
  if (host.size() > kDiagMaxName || host.find('\0') != std::string::npos) {
    return base::Fail("host name is not a valid DNS name");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail("lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!src || !::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    if (seen.insert(buf).second) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace quorvance::daemon
