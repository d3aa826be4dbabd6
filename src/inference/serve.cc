/*
 * Takes one HTTP request off a multiplexed stream, checks its route and model, and replays it to
 * the model server on this machine over a fresh TCP connection. The request is held whole in
 * memory before anything is dialled, while the answer is copied through piece by piece without
 * being parsed. During that copy a second thread reads the stream, so that a departing requester
 * interrupts the local socket. The two threads share the socket number and an atomic flag, which
 * is why the flag is set, the stream closed and the thread joined before the socket is closed.
 */
#include "inference/serve.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include "base/jsonlib.h"
#include <thread>

#include "base/strings.h"
#include "base/time.h"
#include "fmt/format.h"
#include "inference/http1.h"
#include "localmodel/server.h"

namespace quorvance::inference {
namespace {

using transport::mux::Stream;

struct Route {
  const char* method;
  const char* path;
};
// What a requester may ask of the local model server: inference and reading
// what is there, never pulling, pushing, copying or deleting models.
constexpr Route kRoutes[] = {
    {"GET", "/v1/models"},      {"POST", "/v1/chat/completions"}, {"POST", "/v1/completions"},
    {"POST", "/v1/embeddings"}, {"POST", "/api/chat"},            {"POST", "/api/generate"},
    {"POST", "/api/embed"},     {"POST", "/api/embeddings"},      {"POST", "/api/show"},
    {"GET", "/api/tags"},       {"GET", "/api/version"},
};

// Method and path must both match exactly, with the query left out: "GET /v1/models?x=1" passes,
// while "HEAD /v1/models" and "GET /v1/models/a" do not.
bool routeAllowed(const Head& h) {
  std::string path = h.Path();
  return std::any_of(std::begin(kRoutes), std::end(kRoutes),
                     [&](const Route& r) { return h.method == r.method && path == r.path; });
}

// Parses without exceptions, so malformed JSON comes back as a discarded value and is refused, as
// is a body with no string "model". Names are compared whole, so "a" does not match "a:latest",
// and an empty served list refuses everything.
bool modelServed(const std::string& body, const std::vector<std::string>& served) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("model");
  if (it == j.end() || !it->is_string()) return false;
  std::string model = it->get<std::string>();
  return std::any_of(served.begin(), served.end(), [&](const std::string& m) { return m == "*" || m == model; });
}

// On success the caller owns the connected socket and must close it. The numeric flags keep
// getaddrinfo from resolving names, so a host such as "localhost" fails here instead of being
// looked up.
base::Result<int> dialLocal(const ServeOptions& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(o.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("dial tcp: lookup {}: {}", o.host, gai_strerror(rc)));
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last = base::ErrnoText(errno);
    close(fd);
    // Resetting to -1 lets the test after the loop tell a list that ran out from a connection that
    // was made.
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return base::Fail(fmt::format("dial tcp {}:{}: connect: {}", o.host, o.port, last));
  // Nothing of the request goes to a socket that is not the server's.
  if (auto st = localmodel::CheckServerSocket(fd, o.service_user); !st) {
    close(fd);
    return base::Fail(st.error());
  }
  return fd;
}

// One send may take only part of the data, so the rest is retried. MSG_NOSIGNAL turns a closed
// peer into an error return, where SIGPIPE could end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string InferenceErrorBody(std::string_view message) {
  return fmt::format(R"({{"error":{{"message":{},"type":"inference_host"}}}})", base::Quote(message));
}

void WriteInferenceServeError(Stream& s, int status, std::string_view message) {
  std::string body = InferenceErrorBody(message);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                status, ReasonPhrase(status), body.size(), body);
  s.SetWriteDeadline(base::Clock::now() + kAnswerWriteIdle);
  (void)s.Write(out);
}

void ServeInferenceStream(const std::shared_ptr<Stream>& s, const ServeOptions& o) {
  // The request must be whole within the idle bound; garbage, a head past
  // its buffer or silence end the stream without an answer.
  s->SetReadDeadline(base::Clock::now() + o.request_idle);
  auto read = [&](std::string& buf) -> base::Status {
    std::string chunk;
    auto n = s->Read(chunk, kHeadBytes);
    if (!n) return std::unexpected(n.error());
    buf += chunk;
    return base::Ok();
  };
  std::string buf;
  auto head = ReadHead(buf, read, false);
  if (!head) {
    o.log.Debug("inference stream: no request", {base::ErrAttr(head.error())});
    (void)s->Close();
    return;
  }
  if (!routeAllowed(*head)) {
    WriteInferenceServeError(*s, 403, fmt::format("{} {} is not served here", head->method, head->Path()));
    (void)s->Close();
    return;
  }
  // The same buf goes on to ReadBody because it may already hold the start of the body, received
  // along with the head.
  auto body = ReadBody(*head, buf, read, kMaxRequestBody);
  if (!body) {
    // The oversize case is recognised by its message text, so rewording that error would lose the
    // 413. Other body failures close the stream without an answer.
    if (body.error().message() == "body too large") {
      WriteInferenceServeError(*s, 413, "request body too large");
    }
    (void)s->Close();
    return;
  }
  // The GET routes carry no model in a body, so only POST is checked.
  if (o.served_models && head->method == "POST" && !modelServed(*body, o.served_models())) {
    WriteInferenceServeError(*s, 403, "model not served here");
    (void)s->Close();
    return;
  }
  // The watcher below keeps reading this stream for as long as the answer runs. With the request
  // deadline still set, its read would time out and cut off a slow model.
  s->SetReadDeadline({});

  auto fd = dialLocal(o);
  if (!fd) {
    WriteInferenceServeError(
        *s, 502, fmt::format("inference host has no reachable local runtime at {}: {}", o.server_url,
                             fd.error().message()));
    (void)s->Close();
    return;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n", head->method, head->target, o.host, o.port);
  for (const auto& [k, v] : head->headers) {
    // ReadBody has already removed the framing, so the old length and transfer headers no longer
    // apply; a Content-Length is written from the body's real size below.
    if (k == "Connection" || k == "Keep-Alive" || k == "Transfer-Encoding" || k == "Host" || k == "Content-Length") {
      continue;
    }
    req += k + ": " + v + "\r\n";
  }
  if (!body->empty() || head->method == "POST") req += fmt::format("Content-Length: {}\r\n", body->size());
  // One request per connection: the answer ends where the server closes.
  req += "Connection: close\r\n\r\n";
  req += *body;

  // The requester leaving, or its link ending, cancels the local request.
  std::atomic<bool> finished{false};
  std::jthread watch([&, sock = *fd] {
    std::string chunk;
    for (;;) {
      auto n = s->Read(chunk, 1 << 16);
      if (n) continue;  // nothing more is expected; dropped
      if (!finished.load()) shutdown(sock, SHUT_RDWR);
      return;
    }
  });
  // Counts the bytes received from the server, because an error answer can only be sent while none
  // of the real one has been passed on.
  size_t answered = 0;
  std::string failure = "EOF";
  if (sendAll(*fd, req)) {
    std::string chunk(kAnswerReadBytes, '\0');
    for (;;) {
      ssize_t n = recv(*fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = base::ErrnoText(errno);
      if (n <= 0) break;
      answered += static_cast<size_t>(n);
      s->SetWriteDeadline(base::Clock::now() + kAnswerWriteIdle);
      if (!s->Write(std::string_view(chunk.data(), static_cast<size_t>(n)))) {
        shutdown(*fd, SHUT_RDWR);
        break;
      }
    }
  } else {
    failure = base::ErrnoText(errno);
  }
  // After the first relayed byte, a 502 would land in the middle of the server's own answer, so a
  // later failure just ends the stream.
  if (answered == 0 && !finished.load()) {
    WriteInferenceServeError(
        *s, 502, fmt::format("inference host has no reachable local runtime at {}: {}", o.server_url, failure));
  }
  // Set before the stream is closed, so the watcher, woken by that close, leaves the socket alone.
  // The socket is closed after the join, since its number could otherwise be reused while the
  // watcher still holds it.
  finished.store(true);
  (void)s->Close();  // wakes the watcher
  watch.join();
  close(*fd);
}

}  // namespace quorvance::inference
