/*
 * Runs a small HTTP server on a loopback port that passes each accepted request on, either into a
 * newly dialled stream or through libcurl to a remote endpoint. The accept loop records a
 * connection and hands it to a task, which checks the uid owning the client's socket and then runs
 * the handler chosen when the shim was started. Both handlers read the whole request first and
 * relay the answer as it arrives, one exchange per connection. Handlers borrow the socket; the
 * accept loop's cleanup closes it. Shutdown goes through an atomic flag and the mutex-guarded set
 * of open sockets, and joins the threads before the listener is closed.
 */
#include "inference/shim.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "fmt/format.h"
#include "inference/http1.h"
#include "inference/serve.h"
#include "proc/sockets.h"

namespace quorvance::inference {
namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from a socket, waiting up to the request idle bound.
base::Status readSome(int fd, std::string& buf) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // The wait starts afresh at each call, so it bounds a silence of 30000 ms and not the time for
  // the whole request.
  int r = poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestIdle).count()));
  if (r == 0) return base::Fail("timeout");
  char tmp[16384];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return base::Fail("EOF");
  buf.append(tmp, static_cast<size_t>(n));
  return base::Ok();
}

// Makes one attempt and ignores a failed write, since the client may be gone. It leaves fd open
// for the accept loop's cleanup to close.
void answer(int fd, int status, std::string_view message) {
  std::string body = InferenceErrorBody(message);
  (void)writeAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                 "Connection: close\r\n\r\n{}",
                                 status, ReasonPhrase(status), body.size(), body));
}

// The head still lists the framing headers as received, while body is already unframed, so a
// forwarder has to drop those headers and write its own length.
struct Request {
  Head head;
  std::string body;
};

// An empty result means an error answer has already been attempted, so callers return without
// writing anything more.
std::optional<Request> readRequest(int fd) {
  std::string buf;
  auto read = [fd](std::string& b) { return readSome(fd, b); };
  auto h = ReadHead(buf, read, false);
  if (!h) {
    answer(fd, 400, "bad request");
    return std::nullopt;
  }
  auto body = ReadBody(*h, buf, read, kMaxRequestBody);
  if (!body) {
    answer(fd, body.error().message() == "body too large" ? 413 : 400, body.error().message());
    return std::nullopt;
  }
  return Request{std::move(*h), std::move(*body)};
}

// Forwarded request headers: hop-by-hop, framing and host dropped, the
// agent's address added.
std::string forwardHeaders(const Head& h, bool drop_auth) {
  std::string out;
  for (const auto& [k, v] : h.headers) {
    // The caller writes its own Host, and a Content-Length taken from the body it really sends;
    // passing on the agent's would duplicate them.
    if (HopByHop(k) || k == "Host" || k == "Content-Length" || (drop_auth && k == "Authorization")) continue;
    out += k + ": " + v + "\r\n";
  }
  return out + "X-Forwarded-For: 127.0.0.1\r\n";
}

// The inference shim's one exchange: the request into a new stream, the
// answer back with this connection's end announced.
void serveOverStream(int fd, const StreamDialFn& dial) {
  auto req = readRequest(fd);
  if (!req) return;
  // The context bounds only the dialling. It is cancelled as soon as dial returns, on success and
  // failure alike.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRequestIdle);
  auto s = dial(ctx);
  cancel();
  if (!s) {
    answer(fd, 502, fmt::format("inference stream: {}", s.error().message()));
    return;
  }
  std::shared_ptr<transport::mux::Stream> st = *s;
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req->head.method, req->head.target, kShimHost);
  out += forwardHeaders(req->head, false);
  // A POST with an empty body still gets "Content-Length: 0", while a GET without one gets no
  // length header.
  if (!req->body.empty() || req->head.method == "POST") out += fmt::format("Content-Length: {}\r\n", req->body.size());
  out += "\r\n" + req->body;
  st->SetWriteDeadline(base::Clock::now() + kAnswerWriteIdle);
  if (!st->Write(out)) {
    (void)st->Close();
    answer(fd, 502, "inference stream closed");
    return;
  }
  std::string buf;
  auto read = [&](std::string& b) -> base::Status {
    std::string chunk;
    // Renewed before each read, so the limit applies to a gap between pieces and a long answer
    // that keeps moving is not cut.
    st->SetReadDeadline(base::Clock::now() + kShimAnswerIdle);
    auto n = st->Read(chunk, transport::mux::kStreamChunkBytes);
    if (!n) return std::unexpected(n.error());
    b += chunk;
    return base::Ok();
  };
  auto head = ReadHead(buf, read, true);
  if (!head) {
    (void)st->Close();
    answer(fd, 502, "inference host answered no response");
    return;
  }
  std::string h = fmt::format("{} {} {}\r\n", head->version, head->status, head->reason);
  for (const auto& [k, v] : head->headers) {
    // Only the connection headers are replaced. Content-Length and Transfer-Encoding stay, because
    // the body is passed on exactly as framed by the other end.
    if (k == "Connection" || k == "Keep-Alive") continue;
    h += k + ": " + v + "\r\n";
  }
  h += "Connection: close\r\n\r\n";
  // ReadHead may have taken in the first body bytes, which are left in buf and must go out before
  // anything newly read.
  bool ok = writeAll(fd, h) && writeAll(fd, buf);
  while (ok) {
    std::string chunk;
    st->SetReadDeadline(base::Clock::now() + kShimAnswerIdle);
    // The end of the stream and a silence past the deadline both stop here; with the head already
    // sent, neither can be turned into an error answer.
    if (!st->Read(chunk, kAnswerReadBytes)) break;
    ok = writeAll(fd, chunk);
  }
  (void)st->Close();
}

struct Endpoint {
  std::string scheme_host;  // "https://h:p"
  std::string base;         // path without trailing "/"
  std::string host;         // for the Host header
};

base::Result<Endpoint> parseEndpoint(std::string_view url) {
  url = base::TrimSpace(url);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::Fail(fmt::format("parse {}: missing scheme", base::Quote(url)));
  std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return base::Fail(fmt::format("parse {}: unsupported scheme", base::Quote(url)));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, slash);
  // User information before an "@" is refused, because everything up to the path is used as the
  // Host header as it stands.
  if (host.empty() || host.find('@') != std::string_view::npos) {
    return base::Fail(fmt::format("parse {}: bad host", base::Quote(url)));
  }
  for (char c : host) {
    // Refuses spaces and control characters, so a line break cannot get into the Host header. The
    // cast keeps bytes above 127 from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) <= ' ') return base::Fail(fmt::format("parse {}: bad host", base::Quote(url)));
  }
  std::string path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  path = path.substr(0, path.find_first_of("?#"));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return Endpoint{scheme + "://" + std::string(host), path, std::string(host)};
}

// State shared by the two libcurl callbacks for one transfer. It lives on the stack of
// serveToEndpoint, which outlasts the transfer, and fd is borrowed.
struct Relay {
  int fd;
  int status = 0;
  std::string head;  // the answer's head, built as headers arrive
  bool sent_head = false;
  bool failed = false;
};

// Called by libcurl for each header line. It returns the full size even for lines it drops,
// because any other value aborts the transfer.
size_t onEndpointHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Relay*>(user);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts the head again, so headers of an interim answer such as 100 are discarded
  // when the final one follows. "HTTP/2 200" has no reason phrase and becomes "HTTP/1.1 200 OK".
  if (line.starts_with("HTTP/")) {
    auto parts = base::Split(line, " ");
    r->status = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 502;
    r->head = fmt::format("HTTP/1.1 {} {}\r\n", r->status, ReasonPhrase(r->status));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = CanonicalHeader(base::TrimSpace(line.substr(0, colon)));
  // The body is sent on in chunks, so the endpoint's length must not appear beside the chunked
  // framing added by sendHead.
  if (HopByHop(name) || name == "Content-Length") return size * n;
  r->head += name + ": " + std::string(base::TrimSpace(line.substr(colon + 1))) + "\r\n";
  return size * n;
}

bool sendHead(Relay* r) {
  if (r->sent_head) return true;
  // Set before the write, so that after a failed attempt neither a second head nor a 502 follows
  // on the same connection.
  r->sent_head = true;
  // The body as it arrives, chunked, flushed at each piece.
  return writeAll(r->fd, r->head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}

// Wraps each piece from libcurl as one HTTP chunk: 300 bytes go out as "12c", a line break, the
// data and a line break. Returning 0 for a non-empty piece makes libcurl stop the transfer once
// the agent is gone.
size_t onEndpointData(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Relay*>(user);
  size_t len = size * n;
  if (r->status < 200) return len;  // an interim answer's body (none)
  if (!sendHead(r)) {
    r->failed = true;
    return 0;
  }
  // An empty piece must not be written, since a chunk of size zero marks the end of the body.
  if (len && !writeAll(r->fd, fmt::format("{:x}\r\n", len)) ) return 0;
  if (len && (!writeAll(r->fd, std::string_view(p, len)) || !writeAll(r->fd, "\r\n"))) return 0;
  return len;
}

void serveToEndpoint(int fd, const Endpoint& ep, const std::string& key, const std::atomic<bool>& closing) {
  auto req = readRequest(fd);
  if (!req) return;
  std::string target = req->head.target;
  // BaseURL ends in "/v1", while the endpoint's base has its own path. With base "/api/v1",
  // "/v1/chat/completions" becomes "/api/v1/chat/completions".
  if (target.starts_with("/v1")) target.erase(0, 3);
  std::string url = ep.scheme_host + ep.base + target;
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return answer(fd, 502, "http: cannot create client");
  Relay relay{.fd = fd};
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req->head.method.c_str());
  // CUSTOMREQUEST changes only the method's name; without NOBODY libcurl would wait for a body
  // that a HEAD answer does not have.
  if (req->head.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req->body.empty() || req->head.method == "POST" || req->head.method == "PUT") {
    // libcurl keeps this pointer without copying, so req must live until the transfer ends. The
    // explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req->body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req->body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onEndpointHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &relay);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onEndpointData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &relay);
  // The progress callback runs only with NOPROGRESS off. It lets Close end a transfer during which
  // no data arrives.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &closing);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<const std::atomic<bool>*>(u)->load() ? 1 : 0;
  });
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req->head.headers) {
    // The agent's Authorization gives way to the configured key; with no key set it is passed
    // through.
    if (HopByHop(k) || k == "Host" || k == "Content-Length" || (!key.empty() && k == "Authorization")) continue;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, ("Host: " + ep.host).c_str());
  headers = curl_slist_append(headers, "X-Forwarded-For: 127.0.0.1");
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  // A name with no value removes the header libcurl would add itself, here the one that makes it
  // wait for a 100 answer before a larger body.
  headers = curl_slist_append(headers, "Expect:");
  // Nothing in curl's own defaults is added on top of the agent's headers.
  headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (!relay.sent_head && rc != CURLE_OK) return answer(fd, 502, fmt::format("endpoint: {}", curl_easy_strerror(rc)));
  // The data callback is not called for an answer with an empty body, so its head is still unsent
  // at this point.
  if (!relay.sent_head && !sendHead(&relay)) return;
  // The closing chunk is written only after a complete transfer. Without it the agent can tell
  // that a broken answer was cut short.
  if (rc == CURLE_OK) (void)writeAll(fd, "0\r\n\r\n");
}

// Returns the listening socket, owned by the caller, and its port. Binding to port 0 lets the
// kernel choose a free one, which getsockname then reports.
base::Result<std::pair<int, int>> listenLoopback() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("listen tcp 127.0.0.1:0", errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return base::ErrnoError("listen tcp 127.0.0.1:0", e);
  }
  return std::pair{fd, static_cast<int>(ntohs(a.sin_port))};
}

std::pair<std::string, int> addrOf(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return {buf, ntohs(a.sin_port)};
}

}  // namespace

// Takes over the listening socket. The accept thread is started in the body, when all members it
// uses have been constructed.
Shim::Shim(int ln, int port, ShimOptions o, Handler h)
    : ln_(ln), port_(port), o_(std::move(o)), handler_(std::move(h)) {
  loop_ = std::jthread([this] { acceptLoop(); });
}

Shim::~Shim() { Close(); }

std::string Shim::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

// Finds who owns the other end of a loopback connection by looking that socket up by its
// addresses. If an address or the owner cannot be found, the caller is refused.
bool Shim::callerAllowed(int fd) const {
  sockaddr_in peer{}, self{};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0) {
    return false;
  }
  auto [paddr, pport] = addrOf(peer);
  auto [saddr, sport] = addrOf(self);
  // The peer's address comes first because the lookup is for the client's socket, whose local end
  // is our peer. Swapped, it would describe the shim's own end.
  auto owner = proc::findTCPSocket(paddr, pport, saddr, sport);
  return owner && o_.callers.contains(owner->uid);
}

void Shim::acceptLoop() {
  for (;;) {
    int fd = accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted does not end the
      // server.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    {
      std::lock_guard lock(mu_);
      // Recorded before the task starts, so that Close can interrupt the connection while it is
      // served.
      open_.insert(fd);
    }
    // Removes the number from the set before closing it. In the other order, Close could shut down
    // an unrelated descriptor that had been given the same number.
    auto done = [this, fd] {
      {
        std::lock_guard lock(mu_);
        open_.erase(fd);
      }
      close(fd);
    };
    bool spawned = conns_.Spawn([this, fd, done] {
      if (!callerAllowed(fd)) {
        o_.log.Warn("model shim: caller refused");
        answer(fd, 403, "caller not allowed");
      } else {
        handler_(fd, closing_);
      }
      done();
    });
    // If no task was started, nothing else would release the connection, so it is closed here
    // without an answer.
    if (!spawned) done();
  }
}

// The order matters: the flag stops endpoint transfers, shutting down the listener wakes accept4,
// and the accept loop is joined before the tasks so that no new one is spawned during their join.
// The listener is closed last, when its number is no longer in use by the loop.
void Shim::Close() {
  std::call_once(close_once_, [this] {
    closing_.store(true);
    shutdown(ln_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      // Shut down and not closed: this wakes a blocked read or write, while the task serving the
      // connection still closes it.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    if (loop_.joinable()) loop_.join();
    conns_.Join();
    close(ln_);
  });
}

base::Result<std::unique_ptr<Shim>> StartInferenceShim(StreamDialFn dial, ShimOptions o) {
  auto ln = listenLoopback();
  if (!ln) return std::unexpected(ln.error());
  return std::unique_ptr<Shim>(new Shim(ln->first, ln->second, std::move(o),
                                        [dial = std::move(dial)](int fd, const std::atomic<bool>&) {
                                          serveOverStream(fd, dial);
                                        }));
}

base::Result<std::unique_ptr<Shim>> StartEndpointShim(std::string_view endpoint, std::string api_key, ShimOptions o) {
  // Parsed before listening, so a bad URL fails without a socket having been opened.
  auto ep = parseEndpoint(endpoint);
  if (!ep) return std::unexpected(ep.error());
  auto ln = listenLoopback();
  if (!ln) return std::unexpected(ln.error());
  return std::unique_ptr<Shim>(
      new Shim(ln->first, ln->second, std::move(o),
               [ep = *ep, key = std::move(api_key)](int fd, const std::atomic<bool>& closing) {
                 serveToEndpoint(fd, ep, key, closing);
               }));
}

}  // namespace quorvance::inference
