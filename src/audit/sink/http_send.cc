#include "audit/sink/http_send.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "proc/sockets.h"

namespace quorvance::audit::sink {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  HttpReply* reply;
  size_t max;
  const base::Context* ctx;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->max > t->reply->body.size() ? t->max - t->reply->body.size() : 0;
  if (len > room) {
    t->reply->body.append(p, room);
    t->reply->cut = true;
    return 0;  // ends the transfer: nothing past the cap is read
  }
  t->reply->body.append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

std::mutex g_watched_mu;
std::function<bool(int64_t)> g_watched;  // guarded by g_watched_mu

std::function<bool(int64_t)> watchedTest() {
  std::lock_guard lock(g_watched_mu);
  return g_watched;
}

// Asked by libcurl once the connection stands (new or reused), before any
// of the request is sent.
struct EndCheck {
  base::Status result;
};

int onConnected(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* c = static_cast<EndCheck*>(user);
  c->result = CheckReceiverEnd(server_ip ? server_ip : "", server_port, local_ip ? local_ip : "", local_port);
  return c->result ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// A loopback address, also in its IPv4-mapped IPv6 form.
bool loopbackIP(const std::string& ip) {
  if (IsLoopbackHost(ip)) return true;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return false;
  return a6.s6_addr[12] == 127;
}

}  // namespace

void SetWatchedTest(std::function<bool(int64_t pid)> watched) {
  std::lock_guard lock(g_watched_mu);
  g_watched = std::move(watched);
}

base::Status CheckReceiverEnd(const std::string& server_ip, int server_port, const std::string& local_ip,
                              int local_port) {
  if (!loopbackIP(server_ip)) return {};
  const std::string addr = server_ip.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", server_ip, server_port)
                               : fmt::format("{}:{}", server_ip, server_port);
  auto uid = proc::tcpPeerSocketUID(server_ip, server_port, local_ip, local_port);
  if (!uid) {
    return base::Fail(base::Error(fmt::format("refusing the receiver at {}: cannot tell who holds its port", addr),
                                  kErrHeldPort));
  }
  if (*uid != 0 && *uid != ::geteuid()) {
    return base::Fail(base::Error(
        fmt::format("refusing the receiver at {}: its port is held by uid {}, neither root nor this daemon's user",
                    addr, *uid),
        kErrHeldPort));
  }
  auto watched = watchedTest();
  if (!watched) return {};
  // The connection may still wait in the listener's queue: the listener's
  // holders are the ones that will take it.
  std::vector<uint64_t> inodes;
  if (auto s = proc::findTCPSocket(server_ip, server_port, local_ip, local_port)) inodes.push_back(s->inode);
  if (auto l = proc::tcpListener(server_ip, server_port)) inodes.push_back(l->inode);
  if (inodes.empty()) return {};
  // Only watched processes have their open files read: a few agents, not
  // every process of the host.
  auto holder = proc::socketHolderAmong(inodes, watched);
  if (!holder) return base::Fail(base::Error("refusing the receiver at " + addr + ": cannot list processes", kErrHeldPort));
  if (*holder) {
    return base::Fail(base::Error(
        fmt::format("refusing the receiver at {}: its port is held by pid {}, a watched process", addr, *holder),
        kErrHeldPort));
  }
  return {};
}

bool HasControlOrBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

base::Result<UrlParts> ParseUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Fail("no scheme");
  UrlParts u;
  u.scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("unclosed bracket in host");
    u.host = std::string(authority.substr(1, close - 1));
  } else {
    u.host = std::string(authority.substr(0, authority.find(':')));
  }
  if (u.host.empty()) return base::Fail("no host");
  return u;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("/?#")));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(url.substr(0, sep + 3)) + std::string(authority);
}

HttpConn::~HttpConn() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

base::Result<HttpReply> Send(const base::Context& ctx, const HttpSend& req, HttpConn* conn) {
  static CurlGlobal global;
  for (const auto& [k, v] : req.headers) {
    if (HasControlOrBlank(k) || v.find_first_of("\r\n") != std::string::npos ||
        std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 && c != '\t'; })) {
      return base::Fail("header " + k + ": control character in value");
    }
  }
  if (HasControlOrBlank(req.url)) return base::Fail("url holds a control character or a blank");
  if (ctx.Done()) return base::Fail(ctx.Err());

  std::unique_lock<std::mutex> conn_lock;
  std::unique_ptr<CURL, void (*)(CURL*)> owned(nullptr, curl_easy_cleanup);
  CURL* c = nullptr;
  if (conn) {
    conn_lock = std::unique_lock(conn->mu_);
    if (!conn->handle_) conn->handle_ = curl_easy_init();
    c = static_cast<CURL*>(conn->handle_);
    if (c) curl_easy_reset(c);  // options go; the open connection stays
  } else {
    owned.reset(curl_easy_init());
    c = owned.get();
  }
  if (!c) return base::Fail("http: cannot create client");
  HttpReply reply;
  Transfer t{&reply, req.max_body, &ctx};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  EndCheck end;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &end);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip, and no header the caller did not ask for beyond the transport's own.
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && reply.cut) rc = CURLE_OK;
  if (!end.result) return base::Fail(end.result.error());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return base::Fail(ctx.Err());
  if (rc != CURLE_OK) {
    return base::Fail(req.method + " " + (req.display.empty() ? req.url : req.display) + ": " + curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace quorvance::audit::sink
