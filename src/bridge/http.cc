/*
 * Serves the admin page and translates its API calls into messages to the connected daemons. A
 * request first passes admit, which checks host, origin and calling user; dispatch then looks it
 * up in the route table, and a handler picks a daemon, reads any body, sends through the manager
 * and turns the outcome into an HTTP status. Event streams stay open instead: each occupies a
 * worker and a bus subscription, and its socket is written in turn by the publisher and that
 * worker. All handlers share one life context, whose end cuts short daemon requests, long waits
 * and streams. ListenAndServe and Shutdown coordinate through a mutex and two flags.
 */
#include "bridge/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include "base/jsonlib.h"
#include <sstream>
#include <thread>
#include <vector>

#include "admin/internal.h"
#include "base/json.h"
#include "base/strings.h"
#include "bridge/workers.h"
#include "net/bounded_server.h"
#include "proc/sockets.h"

namespace quorvance::bridge {

namespace mux = transport::mux;

namespace {

constexpr std::string_view kDecodePrefix = "daemon response is not valid JSON: ";
constexpr std::string_view kForbiddenCaller =
    "{\"error\":\"caller is not this bridge's user\",\"code\":\"forbidden_caller\"}\n";

// The address and port of one end of a connected TCP socket.
std::optional<std::pair<std::string, int>> socketEndpoint(int fd, bool peer) {
  // sockaddr_storage has room for either address family, so one call serves IPv4 and IPv6. A
  // failed call or another family gives nullopt, which callers must treat as an unknown endpoint.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) != 0) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::pair<std::string, int>(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return std::pair<std::string, int>(buf, ntohs(a->sin6_port));
  }
  return std::nullopt;
}

// Selects the branch of dispatch that serves a route. The two change kinds differ in which problem
// is met first: with no daemon connected and a stalled body, kChangePeerFirst answers 503 without
// reading, while kChangeBodyFirst answers 408 after waiting for the body.
enum class Kind {
  kPage,
  kPeers,
  kRead,
  kReadPrefix,
  kChangePeerFirst,
  kChangeBodyFirst,
  kReload,
  kProfilePreview,
  kAuditRead,
  kAuditTail,
  kEvents,
  kResolve,
  kPair,
};

// The admin field is the method name sent to the daemon. It is empty for the page, peers, events,
// resolve and pair routes, whose handlers do not use it.
struct Route {
  std::string_view method, path;
  Kind kind;
  std::string_view admin;
};

constexpr std::array kRoutes = {
    Route{"GET", "/admin", Kind::kPage, ""},
    Route{"GET", "/admin/", Kind::kPage, ""},
    Route{"GET", "/admin/api/peers", Kind::kPeers, ""},
    Route{"GET", "/admin/api/config", Kind::kRead, "Config.Get"},
    Route{"GET", "/admin/api/trust", Kind::kReadPrefix, "Trust.List"},
    Route{"POST", "/admin/api/trust", Kind::kChangePeerFirst, "Trust.Add"},
    Route{"DELETE", "/admin/api/trust", Kind::kChangePeerFirst, "Trust.Remove"},
    Route{"GET", "/admin/api/quarantine-paths", Kind::kReadPrefix, "QuarantinePaths.List"},
    Route{"POST", "/admin/api/quarantine-path", Kind::kChangePeerFirst, "QuarantinePaths.Add"},
    Route{"DELETE", "/admin/api/quarantine-path", Kind::kChangePeerFirst, "QuarantinePaths.Remove"},
    Route{"POST", "/admin/api/trust/move", Kind::kChangePeerFirst, "Trust.Move"},
    Route{"POST", "/admin/api/quarantine-path/move", Kind::kChangePeerFirst, "QuarantinePaths.Move"},
    Route{"POST", "/admin/api/policy/apply", Kind::kChangePeerFirst, "Policy.ApplyBatch"},
    Route{"GET", "/admin/api/profiles", Kind::kRead, "Profiles.List"},
    Route{"GET", "/admin/api/profile/preview", Kind::kProfilePreview, "Profile.Preview"},
    Route{"POST", "/admin/api/profile", Kind::kChangeBodyFirst, "Profiles.Add"},
    Route{"DELETE", "/admin/api/profile", Kind::kChangeBodyFirst, "Profiles.Remove"},
    Route{"GET", "/admin/api/audit", Kind::kAuditRead, "Audit.Read"},
    Route{"GET", "/admin/api/audit-tail", Kind::kAuditTail, "Audit.Tail"},
    Route{"GET", "/admin/api/audit-sink", Kind::kReadPrefix, "AuditSink.Get"},
    Route{"POST", "/admin/api/audit-sink/s3", Kind::kChangePeerFirst, "AuditSink.SetS3"},
    Route{"POST", "/admin/api/audit-sink/webhook", Kind::kChangePeerFirst, "AuditSink.SetWebhook"},
    Route{"POST", "/admin/api/audit-sink/otlp", Kind::kChangePeerFirst, "AuditSink.SetOTLP"},
    Route{"POST", "/admin/api/audit-sink/enable", Kind::kChangePeerFirst, "AuditSink.SetEnabled"},
    Route{"GET", "/admin/api/pending", Kind::kRead, "Pending.List"},
    Route{"GET", "/admin/api/block", Kind::kRead, "Block.List"},
    Route{"GET", "/admin/api/quarantine", Kind::kRead, "Quarantine.List"},
    Route{"DELETE", "/admin/api/quarantine", Kind::kChangeBodyFirst, "Quarantine.Remove"},
    Route{"GET", "/admin/api/sessions", Kind::kRead, "Sessions.List"},
    Route{"POST", "/admin/api/reload", Kind::kReload, "Config.Reload"},
    Route{"GET", "/admin/api/events", Kind::kEvents, ""},
    Route{"POST", "/admin/api/prompts/resolve", Kind::kResolve, ""},
    Route{"POST", "/admin/api/pair", Kind::kPair, ""},
};

// Both method and path must match exactly, so a known path with the wrong method gives null just
// like an unknown path, and the caller answers 501 for either.
const Route* findRoute(std::string_view method, std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

void writeAPIErr(httplib::Response& res, int status, std::string_view code, std::string_view msg) {
  // The code member is left out when empty, which happens when a daemon reports an error without
  // one.
  base::JsonWriter w;
  w.BeginObject().Member("error", msg);
  if (!code.empty()) w.Member("code", code);
  w.EndObject();
  std::string body = w.Take();
  body += '\n';
  res.status = status;
  res.set_content(body, "application/json");
}

// Skips one JSON value of a document already known to be valid.
size_t skipValue(std::string_view s, size_t i) {
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  // The result is the index just past the value, leading white space included. At the end of the
  // text the index comes back unchanged.
  ws();
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    // A backslash skips the character after it, so an escaped quote does not end the string. For
    // the six characters "a\"b" with their outer quotes, the scan passes the quote at index 3,
    // stops at index 5 and returns 6.
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one counter. That is enough because the document is known to be
    // valid, so they can only close in matching order.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        // Strings are skipped whole, so a brace inside one is not counted. The call returns the
        // index after the closing quote; taking one off makes up for the loop's own increment.
        i = skipValue(s, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark, so they run up to the next comma, closing
  // bracket or white space.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
         s[i] != '\r') {
    ++i;
  }
  return i;
}

// The raw bytes of a top-level member of a valid JSON object; the last of
// duplicates wins.
std::optional<std::string_view> rawMember(std::string_view s, std::string_view key) {
  // Works on the text and not on a parsed tree, so the value keeps the daemon's own bytes, such as
  // its number formatting and member order. The view returned points into s and is good only as
  // long as s is.
  std::optional<std::string_view> out;
  size_t i = s.find('{');
  if (i == std::string_view::npos) return out;
  ++i;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == ',')) ++i;
    // After spaces and commas are skipped, anything but a quote means there is no further key; in
    // a valid object that is the closing brace.
    if (i >= s.size() || s[i] != '"') return out;
    size_t kend = skipValue(s, i);
    // The key is parsed as a JSON string before it is compared, so one spelled with escapes still
    // matches its plain form.
    auto kj = nlohmann::json::parse(s.substr(i, kend - i), nullptr, false);
    i = s.find(':', kend) + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    size_t vend = skipValue(s, i);
    if (kj.is_string() && kj.get<std::string>() == key) out = s.substr(i, vend - i);
    i = vend;
  }
}

// The data view points into the payload that was decoded, so a Reply must not outlive that
// payload. It is empty when the member is absent or null.
struct Reply {
  std::optional<std::string_view> data;
  std::string error, code;
};

base::Result<Reply> decodeReply(std::string_view payload) {
  nlohmann::json j;
  try {
    // Unlike the other parses of this kind, exceptions stay on here, because their text becomes
    // the message of the error reply.
    j = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  if (!j.is_object()) return base::Fail("admin response is not a JSON object");
  Reply r;
  for (auto [k, out] : {std::pair{"error", &r.error}, {"code", &r.code}}) {
    // An absent or null member leaves its string empty, which the caller reads as no error; a
    // member of another type fails the whole reply.
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(fmt::format("admin response member \"{}\" is not a string", k));
    *out = it->get<std::string>();
  }
  // rawMember needs valid JSON, which the parse above has established.
  if (auto d = rawMember(payload, "data"); d && *d != "null") r.data = d;
  return r;
}

// {"method":m,"params":p}; a params text that is not one JSON value gives
// no request at all (the daemon answers an empty payload "bad_request").
std::string encodeRequest(std::string_view method, const std::optional<std::string>& params) {
  std::string out = "{\"method\":" + base::JsonString(method);
  if (params && !params->empty()) {
    // The text is spliced in unchanged, so it is first checked to be one complete JSON value;
    // otherwise a stray comma or brace would alter the envelope around it. For Trust.Add and
    // {"a":1} the result is {"method":"Trust.Add","params":{"a":1}}.
    if (!nlohmann::json::accept(*params)) return "";
    out += ",\"params\":" + *params;
  }
  out += '}';
  return out;
}

// The first JSON value of a body; what follows it is ignored.
base::Result<nlohmann::json> decodeFirstValue(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return j;
}

// An absent or null member is not an error and leaves out untouched. Callers start with empty
// strings and test for emptiness afterwards, so missing, null and "" are treated alike.
base::Status stringMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(fmt::format("json: member \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

std::string hostPort(std::string_view listen) {
  // The last colon is the one that counts, because an IPv6 address has colons of its own:
  // "[::1]:8080" gives "8080". Without a colon the result is empty.
  auto colon = listen.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(listen.substr(colon + 1));
}

struct BodyRead {
  std::string data;
  bool failed = false;  // stalled or broken before its end
  bool cut = false;     // longer than the cap; the rest was not read
};

BodyRead readBody(const httplib::ContentReader* cr, size_t cap) {
  BodyRead b;
  // Requests without a body reader give an empty body that is neither failed nor cut.
  if (!cr) return b;
  bool ok = (*cr)([&](const char* p, size_t n) {
    // The data held never exceeds cap, so this cannot wrap. With a cap of 10 and 8 bytes held, a
    // piece of 5 adds 2 bytes, sets cut and stops the reading; a piece of exactly 2 fills the cap
    // without being cut.
    size_t room = cap - b.data.size();
    b.data.append(p, std::min(n, room));
    if (n > room) {
      b.cut = true;
      return false;
    }
    return true;
  });
  // The reader also reports failure when the callback stopped it, so cut has to be ruled out
  // before the result is called a stall or a broken connection.
  if (!ok && !b.cut) b.failed = true;
  return b;
}


// One frame's line of an event stream, framed as a chunk of the chunked
// reply exactly as the server's own chunk writer frames it.
std::string sseChunk(const std::string& json) {
  // Counts the 6 bytes of "data: " and the two newlines that end the event, but not the CRLF that
  // ends the chunk. For the 7 bytes {"a":1} this is 15, written in hex as f.
  const size_t len = 6 + json.size() + 2;
  std::string out = fmt::format("{:x}\r\n", len);
  out.reserve(out.size() + len + 2);
  out.append("data: ").append(json).append("\n\n\r\n");
  return out;
}

// Sends all of data, waiting for room in the socket's buffer until the
// deadline; false when the connection failed or stayed full.
bool sendAll(int fd, std::string_view data, base::Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_DONTWAIT keeps this one call from blocking whatever mode the socket is in, so the
    // deadline below is the only wait. MSG_NOSIGNAL turns a closed connection into an error return
    // instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // Rounded up, so that with 0.4 ms left poll still waits 1 ms; rounded down, it would give up
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // A poll that times out or is interrupted is no failure: the loop tries to send again and
    // looks at the deadline afresh. The cap of 60,000 ms also keeps the value within an int.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

// The socket of one event stream, written by whoever holds its next frame.
// While nothing waits in the stream's queue, the publisher (a link's read
// loop) sends each line itself, without waiting: the line leaves without
// waking the stream's worker. A line the socket cannot take whole, and
// every frame after it, goes through the queue to the worker, which sends
// in order and hands the socket back once the queue is empty. A stream
// whose reader falls behind so keeps the bus's bound: its queue fills and
// later frames are lost.
class streamSocket {
 public:
  // The publisher's side, under the bus's lock.
  void Offer(const EventFrame& f, EventQueue& q) {
    std::lock_guard lock(mu_);
    // True before the first Release, while the worker has frames to send, and after Detach; in
    // those states a frame may only be queued, or it would overtake or break into the worker's
    // output.
    if (!worker_sends_) {
      const std::string chunk = sseChunk(*f.JSON);
      ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // The whole chunk left, so the frame must not be queued as well, or the client would get it
      // twice.
      if (n == static_cast<ssize_t>(chunk.size())) return;
      // The queue is empty, so this frame heads it; the worker skips what
      // of it already left (and meets a failed connection's error itself).
      head_sent_ = n > 0 ? static_cast<size_t>(n) : 0;
      worker_sends_ = true;
    }
    (void)q.TrySend(f);
  }

  // The worker's side: the socket once the reply's head is out, -1 when it
  // is not known (the worker then sends everything).
  void Attach(int fd) {
    std::lock_guard lock(mu_);
    // Only the descriptor is set here. The worker keeps the right to send until Release finds the
    // queue empty, so frames queued since the subscription go out first.
    fd_ = fd;
  }
  // Before the reply's end is written or the connection closes.
  void Detach() {
    // Taking the lock waits for a publisher that is in the middle of a send. After this returns no
    // publisher writes to the descriptor, whose number the system may give to another connection
    // once it is closed.
    std::lock_guard lock(mu_);
    fd_ = -1;
    worker_sends_ = true;
  }
  // Hands the socket to the publishers when the queue is empty.
  void Release(const EventQueue& q) {
    std::lock_guard lock(mu_);
    // The size check and the handover happen under the lock that Offer takes, so no frame can
    // enter the queue between them and be overtaken by a later direct send.
    if (fd_ >= 0 && worker_sends_ && q.Size() == 0) worker_sends_ = false;
  }
  // The bytes of the queue's first frame that the publisher already sent.
  size_t TakeHeadSent() {
    std::lock_guard lock(mu_);
    // Reading clears the count, so it applies to one frame only. If 40 bytes of a 100-byte chunk
    // had left, the worker sends the other 60, and the next frame starts at 0.
    return std::exchange(head_sent_, 0);
  }

 private:
  std::mutex mu_;
  int fd_ = -1;               // guarded by mu_
  bool worker_sends_ = true;  // guarded by mu_; false: the queue is empty
  size_t head_sent_ = 0;      // guarded by mu_
};

// The context of one request's long wait (a key tap, a pairing): it ends
// at the limit, with the server's life, or once the client has closed its
// side, so that a caller who left does not have its answer acted on.
class requestLife {
 public:
  requestLife(const base::Context& parent, base::Duration limit, const httplib::Request& req) {
    std::tie(ctx_, cancel_) = base::WithTimeout(parent, limit);
    // The thread holds copies of the context, the cancel function and the addresses, so it depends
    // on neither this object nor the request.
    watch_ = std::jthread([ctx = ctx_, cancel = cancel_, ra = req.remote_addr, rp = req.remote_port,
                           la = req.local_addr, lp = req.local_port] {
      // Wakes every 250 ms until the context ends; a connection found closed cancels the context
      // with a cause that ClientLeft can recognize.
      while (!ctx.WaitFor(std::chrono::milliseconds(250))) {
        if (!proc::tcpConnectionOpen(ra, rp, la, lp)) {
          cancel(base::Error("client went away"));
          return;
        }
      }
    });
  }
  ~requestLife() {
    // Cancelling comes first because the thread leaves its loop only when the context ends or the
    // client goes. Joining without it could hold the handler for the rest of the limit.
    cancel_();
    watch_.join();
  }
  requestLife(const requestLife&) = delete;
  requestLife& operator=(const requestLife&) = delete;
  const base::Context& ctx() const { return ctx_; }
  // Whether the client left before the wait ended.
  bool ClientLeft() const { return ctx_.Done() && ctx_.Cause().message() == "client went away"; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread watch_;
};

}  // namespace

bool PolicyNeedsVerify(std::string_view policy) {
  // Names the refusals and not the approvals, so a policy word unknown here, even a misspelt
  // "deny", asks for the hardware key.
  return policy != "deny" && policy != "deny-once" && policy != "block";
}

int StatusForCode(std::string_view code) {
  static const std::map<std::string_view, int> table = {
      {"bad_request", 400},           {"trust_path_not_absolute", 400}, {"quarantine_path_not_absolute", 400},
      {"operator_denied", 401},       {"method_not_found", 404},        {"profile_unknown", 404},
      {"profile_not_loaded", 404},    {"trust_path_not_found", 404},    {"quarantine_path_not_found", 404},
      {"profile_loaded", 409},        {"trust_path_present", 409},      {"quarantine_path_present", 409},
      {"not_implemented", 501},
  };
  auto it = table.find(code);
  // A code missing from the table, the empty one included, counts as a failure of the daemon and
  // gives 500.
  return it == table.end() ? 500 : it->second;
}

int64_t ParseQueryNumber(std::string_view v) {
  // Zero stands for an empty, malformed or too large number as well as for a real 0, so callers
  // cannot tell these apart and treat 0 as not given. A sign is not a digit, so "-5" gives 0.
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, so n stays within int64_t. For 9223372036854775808 the last step
    // has n = 922337203685477580 and digit 8; the bound is 922337203685477579, so the result is 0.
    // With a last digit of 7 the bound equals n and the number is accepted.
    if (n > (static_cast<uint64_t>(INT64_MAX) - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return static_cast<int64_t>(n);
}

// The state behind HTTPServer that all workers share. The server's handlers keep a plain pointer
// to it, so it must stay in place for as long as requests can run.
struct HTTPServer::Impl {
  HTTPOptions o;
  base::Logger log;
  net::BoundedServer srv;
  base::Context life;
  base::CancelFunc end_life;
  // Points at the counter in the enclosing HTTPServer, whose constructor sets it before any
  // handler is registered.
  std::atomic<int>* streams = nullptr;
  // Guards the two flags by which Shutdown tells a server that never started from one it has to
  // wait for.
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serving_done = false;  // guarded by serve_mu
  bool serving = false;       // guarded by serve_mu
  // This process's user never changes: asked once, not per request.
  const uid_t self_uid = ::getuid();

  explicit Impl(HTTPOptions opts)
      : o(std::move(opts)),
        log(o.log ? *o.log : base::Logger()),
        srv(net::ServerLimits{.connections = kHTTPWorkers,
                              .connections_per_uid = kHTTPWorkers,
                              .head_timeout = std::chrono::milliseconds(10'000)}) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    life = c;
    end_life = cancel;
    // Another user of this machine is turned away at accept, before its
    // connection holds a worker or counts against a cap: left to the
    // request, its idle connections would keep the operator's own out.
    srv.admit_peer = [self = self_uid](std::optional<uid_t> uid) { return uid && (*uid == self || *uid == 0); };
    srv.refused_body = std::string(kForbiddenCaller);
    if (o.caller_uid) {
      // Passes the client's end first and the bridge's own end second. If either cannot be read
      // the user is unknown, and admit_peer answers no for an unknown user.
      srv.peer_uid = [who = o.caller_uid](int fd) -> std::optional<uid_t> {
        auto peer = socketEndpoint(fd, true), ours = socketEndpoint(fd, false);
        if (!peer || !ours) return std::nullopt;
        return who(peer->first, peer->second, ours->first, ours->second);
      };
    }
  }

  // An empty result means that no daemon can be chosen; callers answer it with 503.
  std::string selected() const { return o.peer_selector ? o.peer_selector() : o.mgr->FirstConnected(); }
  std::string stallMessage() const {
    return fmt::format("request body not received within {} s", o.body_stall_seconds);
  }

  bool admit(const httplib::Request& req, httplib::Response& res) const;
  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* cr);

  // The outcome of choosing a daemon. Status 0 means fp is usable; otherwise fp is empty and the
  // other fields are the error reply to send.
  struct Choice {
    std::string fp;
    int status = 0;
    std::string code, msg;
  };
  Choice resolvePeer(const httplib::Request& req, bool change) const;

  void forward(const httplib::Request& req, httplib::Response& res, const std::string& fp, mux::Op op,
               std::string_view method, const std::optional<std::string>& params, base::Duration limit, bool change,
               std::string_view decode_prefix);
  void forwardGet(const httplib::Request& req, httplib::Response& res, std::string_view method,
                  const std::optional<std::string>& params, std::string_view decode_prefix = "");
  void forwardMutateWithBody(const httplib::Request& req, httplib::Response& res, std::string_view method,
                             const std::string& body);
  void peersList(httplib::Response& res) const;
  void events(const httplib::Request& req, httplib::Response& res);
  void promptResolve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* cr);
  void pair(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* cr);
};

bool HTTPServer::Impl::admit(const httplib::Request& req, httplib::Response& res) const {
  std::string host = req.get_header_value("Host");
  std::string lower = base::ToLower(host);
  std::string port = hostPort(o.listen);
  bool ok = !host.empty() && (lower == base::ToLower(o.listen) || lower == "localhost:" + port ||
                              lower == "127.0.0.1:" + port || lower == "[::1]:" + port);
  if (!ok) {
    writeAPIErr(res, 403, "forbidden_host", "request Host is not this bridge's address");
    return false;
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
    writeAPIErr(res, 403, "cross_origin", "cross-origin request refused");
    return false;
  }
  std::optional<uid_t> uid;
  // A configured lookup takes precedence, then the user found at accept, and last a search of the
  // system's sockets.
  if (o.caller_uid) {
    uid = o.caller_uid(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
  } else if (auto known = net::BoundedServer::ConnectionPeerUid()) {
    // Found once, at accept, for this very connection: a later connection
    // reusing its addresses is looked up afresh.
    uid = known;
  } else if (auto owner = proc::findTCPSocket(req.remote_addr, req.remote_port, req.local_addr, req.local_port)) {
    uid = owner->uid;
  }
  // A caller whose user could not be found is refused like a stranger; this process's own user and
  // root are let in.
  if (!uid || (*uid != self_uid && *uid != 0)) {
    res.status = 403;
    res.set_content(std::string(kForbiddenCaller), "application/json");
    return false;
  }
  return true;
}

HTTPServer::Impl::Choice HTTPServer::Impl::resolvePeer(const httplib::Request& req, bool change) const {
  std::string q = req.get_param_value("peer");
  if (!q.empty()) {
    // The peer parameter is a prefix. With daemons ab12 and ab34 connected, "ab1" finds the first,
    // "ab" is ambiguous and gives 409, and "c" gives 404.
    std::vector<std::string> hits;
    for (auto& fp : o.mgr->Connected()) {
      if (fp.starts_with(q)) hits.push_back(std::move(fp));
    }
    if (hits.size() == 1) return {hits.front()};
    if (hits.empty()) return {"", 404, "unknown_peer", fmt::format("no connected daemon matches peer {}", base::Quote(q))};
    return {"", 409, "ambiguous_peer",
            fmt::format("peer {} matches {} connected daemons", base::Quote(q), hits.size())};
  }
  // A change must not land on whichever daemon happens to come first.
  if (change && o.mgr->Connected().size() > 1) {
    return {"", 409, "peer_required", "several daemons are connected; name one with ?peer=<fingerprint>"};
  }
  // Reached by reads, and by changes when at most one daemon was connected at the check above.
  std::string fp = selected();
  if (fp.empty()) return {"", 503, "no_peer", "no daemon connected"};
  return {fp};
}

void HTTPServer::Impl::forward(const httplib::Request&, httplib::Response& res, const std::string& fp, mux::Op op,
                               std::string_view method, const std::optional<std::string>& params,
                               base::Duration limit, bool change, std::string_view decode_prefix) {
  // Params that are not valid JSON make this payload empty. It is sent all the same, and the
  // daemon's refusal comes back as the reply.
  std::string payload = encodeRequest(method, params);
  // The limit is derived from life, so the end of the server also ends a request that is still
  // waiting on a daemon.
  auto [ctx, cancel] = base::WithTimeout(life, limit);
  auto reply = o.mgr->Request(ctx, fp, op, payload);
  cancel();
  // Failures are sorted by where they arise: no reply in time or a broken link is 502 noise_error,
  // an unreadable reply is 502 decode_error, and an error the daemon reports itself goes through
  // StatusForCode, so trust_path_present becomes 409.
  if (!reply) return writeAPIErr(res, 502, "noise_error", reply.error().message());
  auto r = decodeReply(reply->payload);
  if (!r) return writeAPIErr(res, 502, "decode_error", std::string(decode_prefix) + r.error().message());
  if (!r->error.empty()) return writeAPIErr(res, StatusForCode(r->code), r->code, r->error);
  // A change answers 204 without a body, so any data in the daemon's reply is dropped.
  if (change) {
    res.status = 204;
    return;
  }
  res.status = 200;
  // Copied out because the view points into reply, which ends with this function. A reply without
  // data gives 200 with an empty body.
  res.set_content(r->data ? std::string(*r->data) : std::string(), "application/json");
}

void HTTPServer::Impl::forwardGet(const httplib::Request& req, httplib::Response& res, std::string_view method,
                                  const std::optional<std::string>& params, std::string_view decode_prefix) {
  auto c = resolvePeer(req, false);
  if (c.status) return writeAPIErr(res, c.status, c.code, c.msg);
  forward(req, res, c.fp, mux::Op::kAdminGet, method, params, o.read_timeout, false, decode_prefix);
}

void HTTPServer::Impl::forwardMutateWithBody(const httplib::Request& req, httplib::Response& res,
                                             std::string_view method, const std::string& body) {
  // Asks for a change, so with several daemons connected the caller must name one. An empty body
  // is allowed and sends the method without params.
  auto c = resolvePeer(req, true);
  if (c.status) return writeAPIErr(res, c.status, c.code, c.msg);
  forward(req, res, c.fp, mux::Op::kAdminMutate, method, body, kChangeTimeout, true, "");
}

void HTTPServer::Impl::peersList(httplib::Response& res) const {
  // Taken once, so that total always agrees with the length of the list. This answers from the
  // manager's own list and sends nothing to a daemon.
  auto fps = o.mgr->Connected();
  base::JsonWriter w;
  w.BeginObject().Member("total", static_cast<uint64_t>(fps.size())).Key("peers").BeginArray();
  for (const auto& fp : fps) {
    w.BeginObject().Member("fingerprint", fp).Member("short_fp", fp.substr(0, 16)).EndObject();
  }
  w.EndArray().EndObject();
  res.status = 200;
  res.set_content(w.Take() + "\n", "application/json");
}

void HTTPServer::Impl::events(const httplib::Request& req, httplib::Response& res) {
  if (!o.events) return writeAPIErr(res, 503, "events_disabled", "bridge has no event bus wired (connection-only mode?)");
  if (life.Done()) return writeAPIErr(res, 503, "shutting_down", "bridge is shutting down");
  // The slot is taken before the stream starts, so the cap holds under races.
  int n = streams->load();
  do {
    if (n >= kMaxEventStreams) return writeAPIErr(res, 503, "too_many_streams", "too many event streams");
  } while (!streams->compare_exchange_weak(n, n + 1));
  // Returns what the stream holds when the last reference goes: the subscription first, then its
  // place in the count. The content provider shares it, so this happens however the stream ends.
  struct Slot {
    std::atomic<int>* count;
    std::shared_ptr<streamSocket> sock;
    std::shared_ptr<EventQueue> q;
    std::function<void()> cancel;
    ~Slot() {
      if (cancel) cancel();
      count->fetch_sub(1);
    }
  };
  auto sock = std::make_shared<streamSocket>();
  // Subscribing comes before the reply's head is sent. Until the socket is attached and released,
  // frames wait in the queue, so events published in between reach the client as long as the queue
  // has room.
  auto [q, cancel] = o.events->Subscribe(
      kDefaultSubscriberQueue, [sock](const EventFrame& f, EventQueue& q) { sock->Offer(f, q); });
  auto slot = std::shared_ptr<Slot>(new Slot{streams, sock, q, cancel});
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  // The provider runs after this function has returned, so it is given copies of what it needs and
  // no reference to the request.
  auto life_ctx = life;
  std::string ra = req.remote_addr, la = req.local_addr;
  int rp = req.remote_port, lp = req.local_port;
  const int stall = o.body_stall_seconds;
  res.set_chunked_content_provider("text/event-stream", [slot, life_ctx, ra, rp, la, lp, stall](size_t,
                                                                                            httplib::DataSink& sink) {
    // The head is out: from here the publishers may write frames themselves.
    const int fd = net::BoundedServer::ConnectionSocket();
    slot->sock->Attach(fd);
    // Declared right after Attach so that each return below takes the socket away from the
    // publishers before the server goes on to use or close the connection.
    struct Detach {
      streamSocket* s;
      ~Detach() { s->Detach(); }
    } detach{slot->sock.get()};
    // No heartbeat goes out, so a client that left is noticed through its
    // connection's state.
    auto next_probe = base::Clock::now() + std::chrono::milliseconds(500);
    for (;;) {
      // Tried on every round: once the queue has drained, the publishers may write directly again.
      slot->sock->Release(*slot->q);
      // While publishers send directly nothing arrives here, so this usually times out, and the
      // checks for a closed queue and a departed client run on those timeouts.
      auto f = slot->q->RecvFor(life_ctx, std::chrono::milliseconds(250));
      // At shutdown a frame just received is dropped and the stream is broken off, so the client
      // sees it end without a final chunk.
      if (life_ctx.Done()) return false;
      if (!f) {
        if (slot->q->Closed()) {
          // Must come before done, which writes the terminating chunk: a publisher's line after
          // that would break the framing of the reply.
          slot->sock->Detach();
          sink.done();
          return true;
        }
        if (base::Clock::now() >= next_probe) {
          if (!proc::tcpConnectionOpen(ra, rp, la, lp)) return false;
          next_probe = base::Clock::now() + std::chrono::milliseconds(500);
        }
        continue;
      }
      // Without a descriptor the publishers never send, so no part of the frame has left. The sink
      // adds the chunk framing itself, which is why the bare event is passed.
      if (fd < 0) {
        std::string out = "data: " + *f->JSON + "\n\n";
        if (!sink.write(out.data(), out.size())) return false;
        continue;
      }
      // Built by the same function the publisher used, so the count of bytes already sent falls at
      // the right place in this copy.
      std::string chunk = sseChunk(*f->JSON);
      const size_t sent = slot->sock->TakeHeadSent();
      // Every frame gets the full stall time. Giving up ends the stream, because a partly sent
      // chunk cannot be followed by anything else.
      if (!sendAll(fd, std::string_view(chunk).substr(sent),
                   base::Clock::now() + std::chrono::seconds(stall))) {
        return false;
      }
    }
  });
}

void HTTPServer::Impl::promptResolve(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader* cr) {
  auto b = readBody(cr, kMaxResolveBody);
  if (b.failed) {
    res.set_header("Connection", "close");
    return writeAPIErr(res, 408, "read_body", stallMessage());
  }
  // The unread rest is still on the connection, which therefore cannot carry another request.
  // Decoding goes on: a first value that ended within the cap is accepted, and a truncated one
  // gives 400.
  if (b.cut) res.set_header("Connection", "close");
  auto j = decodeFirstValue(b.data);
  if (!j) return writeAPIErr(res, 400, "decode", j.error().message());
  if (!j->is_object()) return writeAPIErr(res, 400, "decode", "json: request body is not an object");
  std::string id, policy, peer_fp, method;
  for (auto [k, out] : {std::pair{"prompt_id", &id}, {"policy", &policy}, {"peer_fp", &peer_fp}, {"method", &method}}) {
    if (auto st = stringMember(*j, k, *out); !st) return writeAPIErr(res, 400, "decode", st.error().message());
  }
  if (id.empty() || policy.empty()) return writeAPIErr(res, 400, "missing_fields", "prompt_id and policy are required");
  // A peer_fp in the body is used as it stands, with no prefix matching, unlike the ?peer=
  // parameter of the other changes.
  std::string target = peer_fp.empty() ? selected() : peer_fp;
  if (target.empty()) return writeAPIErr(res, 503, "no_peer", "no daemon connected");
  // Refusals go straight on, as does everything when no approver is configured. Otherwise the key
  // is checked before the daemon hears anything, so a failed tap leaves the prompt unresolved.
  if (PolicyNeedsVerify(policy) && o.approver) {
    requestLife rl(life, kVerifyTimeout, req);
    auto st = o.approver->VerifyApprove(rl.ctx(), id);
    // A tap that succeeds after the client has gone is turned into a failure, so the approval is
    // not forwarded for a caller who is no longer there.
    if (st && rl.ClientLeft()) st = base::Fail("client went away during the hardware-key check");
    if (!st) {
      log.Warn("prompt approve re-verify failed — refusing to forward resolve",
               {{"prompt_id", id}, base::ErrAttr(st.error())});
      return writeAPIErr(res, 401, "verify_failed", "hardware-key re-verify failed: " + st.error().message());
    }
    log.Info("prompt approve re-verified by hardware-key tap", {{"prompt_id", id}});
  }
  // The message is built anew from the checked strings, so other members of the request body,
  // peer_fp among them, do not reach the daemon.
  base::JsonWriter w;
  w.BeginObject().Member("prompt_id", id).Member("policy", policy);
  if (!method.empty()) w.Member("method", method);
  w.EndObject();
  if (auto st = o.mgr->Push(target, mux::Op::kPromptResolve, w.str()); !st) {
    return writeAPIErr(res, 502, "noise_error", st.error().message());
  }
  res.status = 204;
}

void HTTPServer::Impl::pair(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* cr) {
  if (!o.pairer) {
    return writeAPIErr(res, 501, "pairer_not_wired",
                       "bridge has no pairer wired (cmd/quorvance builds it; pkg/bridge tests can leave it nil)");
  }
  auto b = readBody(cr, kMaxPairBody);
  if (b.failed) {
    res.set_header("Connection", "close");
    return writeAPIErr(res, 408, "read_body", stallMessage());
  }
  if (b.cut) res.set_header("Connection", "close");
  auto j = decodeFirstValue(b.data);
  if (!j) return writeAPIErr(res, 400, "decode", j.error().message());
  if (!j->is_object()) return writeAPIErr(res, 400, "decode", "json: request body is not an object");
  std::string token, address;
  for (auto [k, out] : {std::pair{"token", &token}, {"address", &address}}) {
    if (auto st = stringMember(*j, k, *out); !st) return writeAPIErr(res, 400, "decode", st.error().message());
  }
  if (token.empty()) return writeAPIErr(res, 400, "missing_token", "token field is required");
  // Lives until the function returns, so the pairing ends early if the client leaves, the limit
  // passes or the server shuts down.
  requestLife rl(life, kPairTimeout, req);
  auto r = o.pairer->PairFromToken(rl.ctx(), token, address);
  // All pairing failures give 400 with the pairer's message, whether the token or the connection
  // was at fault.
  if (!r) {
    log.Warn("bridge pair from menubar failed", {base::ErrAttr(r.error())});
    return writeAPIErr(res, 400, "pair_failed", r.error().message());
  }
  base::JsonWriter w;
  w.BeginObject()
      .Member("daemon_label", r->DaemonLabel)
      .Member("daemon_fingerprint", r->DaemonFingerprint)
      .Member("connected_address", r->ConnectedAddress);
  if (!r->Warning.empty()) w.Member("warning", r->Warning);
  w.EndObject();
  res.status = 200;
  res.set_content(w.Take() + "\n", "application/json");
}

void HTTPServer::Impl::dispatch(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader* cr) {
  if (!admit(req, res)) {
    // The body was not read; the connection cannot carry another request.
    if (cr) res.set_header("Connection", "close");
    return;
  }
  // A body past the largest cap is refused unread rather than streamed in
  // and cut.
  if (cr && static_cast<uint64_t>(ParseQueryNumber(req.get_header_value("Content-Length"))) > kMaxChangeBody + 1) {
    // A missing or malformed Content-Length reads as 0 and gets past this check; readBody's cap
    // then limits what is kept. A body exactly one byte over the cap also gets past and is cut
    // there.
    res.set_header("Connection", "close");
    return writeAPIErr(res, 413, "body_too_large", fmt::format("request body is larger than {} bytes", kMaxChangeBody));
  }
  const Route* r = findRoute(req.method, req.path);
  if (!r) {
    // The body was left unread, so the connection has to end with this answer.
    if (cr) res.set_header("Connection", "close");
    return writeAPIErr(res, 501, "not_routed",
                       fmt::format("bridge HTTP route {} is not yet translated to a Noise op (v0.24.x)",
                                   base::Quote(req.path)));
  }
  switch (r->kind) {
    case Kind::kPage:
      res.status = 200;
      res.set_content(std::string(admin::PageHTML()), "text/html; charset=utf-8");
      return;
    case Kind::kPeers:
      return peersList(res);
    case Kind::kRead:
      return forwardGet(req, res, r->admin, std::nullopt);
    case Kind::kReadPrefix:
      return forwardGet(req, res, r->admin, std::nullopt, kDecodePrefix);
    case Kind::kProfilePreview: {
      std::string name = req.get_param_value("name");
      if (name.empty()) return writeAPIErr(res, 400, "missing", "?name=<profile> required");
      base::JsonWriter w;
      w.BeginObject().Member("name", name).EndObject();
      return forwardGet(req, res, r->admin, w.Take());
    }
    case Kind::kAuditRead: {
      base::JsonWriter w;
      w.BeginObject();
      // A limit that is absent, 0 or not a number is left out of the params, so the daemon sees it
      // as not given. The other filters are passed on as text, unchecked.
      if (int64_t l = ParseQueryNumber(req.get_param_value("limit"))) w.Member("limit", l);
      for (const char* k : {"from", "to", "kind"}) {
        if (auto v = req.get_param_value(k); !v.empty()) w.Member(k, v);
      }
      w.EndObject();
      return forwardGet(req, res, r->admin, w.Take());
    }
    case Kind::kAuditTail: {
      base::JsonWriter w;
      w.BeginObject();
      for (const char* k : {"offset", "max_bytes"}) {
        // Offset 0 is left out just like a missing one.
        if (int64_t v = ParseQueryNumber(req.get_param_value(k))) w.Member(k, v);
      }
      w.EndObject();
      return forwardGet(req, res, r->admin, w.Take());
    }
    case Kind::kChangePeerFirst: {
      auto c = resolvePeer(req, true);
      if (c.status) {
        // Refused before the body is read, which spares the transfer but leaves its bytes on the
        // connection.
        if (cr) res.set_header("Connection", "close");
        return writeAPIErr(res, c.status, c.code, c.msg);
      }
      auto b = readBody(cr, kMaxChangeBody);
      if (b.failed) {
        res.set_header("Connection", "close");
        return writeAPIErr(res, 408, "read_body",
                           stallMessage());
      }
      // A cut body is usually no longer complete JSON; encodeRequest then gives an empty payload,
      // so the daemon refuses it and no shortened change is applied.
      if (b.cut) res.set_header("Connection", "close");
      return forward(req, res, c.fp, mux::Op::kAdminMutate, r->admin, b.data, kChangeTimeout, true, kDecodePrefix);
    }
    case Kind::kChangeBodyFirst: {
      auto b = readBody(cr, kMaxChangeBody);
      if (b.failed) {
        res.set_header("Connection", "close");
        return writeAPIErr(res, 408, "read_body",
                           stallMessage());
      }
      if (b.cut) res.set_header("Connection", "close");
      return forwardMutateWithBody(req, res, r->admin, b.data);
    }
    case Kind::kReload:
      if (cr) res.set_header("Connection", "close");
      // Reload takes no input: a body is neither read nor forwarded, and the params are always an
      // empty object.
      return forwardMutateWithBody(req, res, r->admin, "{}");
    case Kind::kEvents:
      return events(req, res);
    case Kind::kResolve:
      return promptResolve(req, res, cr);
    case Kind::kPair:
      return pair(req, res, cr);
  }
}

HTTPServer::HTTPServer(HTTPOptions o) : impl_(std::make_unique<Impl>(std::move(o))) {
  // Set before the routes below are registered, since the events handler uses the counter without
  // testing the pointer.
  impl_->streams = &streams_;
  if (!impl_->o.approver) {
    impl_->log.Warn(
        "bridge: approver not wired — prompt approvals will trust the operator click without a hardware-key "
        "re-verify. Register a seal-cred + run with the FIDO bridge to enable re-verify.");
  }
  if (!impl_->o.pairer) {
    impl_->log.Info(
        "bridge: pairer not wired — POST /admin/api/pair will return 501. The menubar's Add daemon flow won't "
        "work; CLI `quorvance bridge pair` still does.");
  }
  auto& srv = impl_->srv;
  // The server takes ownership of the pool. An open event stream keeps one of these workers for
  // its whole life, so raising the stream cap leaves fewer for ordinary requests.
  srv.new_task_queue = [] { return new WarmPool(kHTTPWorkers); };
  // This is the stall that readBody reports as failed, and the same seconds appear in the 408
  // message, so both follow one option.
  srv.set_read_timeout(impl_->o.body_stall_seconds, 0);
  srv.set_write_timeout(impl_->o.body_stall_seconds, 0);
  srv.set_keep_alive_timeout(5);
  srv.set_keep_alive_max_count(100);
  // Head and body go out in two writes; without this a kept connection
  // waits out the peer's delayed acknowledgement on every answer.
  srv.set_tcp_nodelay(true);
  // Bodies past every route's cap are refused before they are read.
  srv.set_payload_max_length(kMaxChangeBody + 1);
  Impl* im = impl_.get();
  // The pattern takes every path, so the route table alone decides what exists, and unknown paths
  // also go through admit and get a JSON error.
  srv.Get(".*", [im](const httplib::Request& req, httplib::Response& res) {
    // HEAD reaches the GET handlers; the table has no HEAD route.
    if (req.method == "HEAD") {
      if (!im->admit(req, res)) return;
      return writeAPIErr(res, 501, "not_routed",
                         fmt::format("bridge HTTP route {} is not yet translated to a Noise op (v0.24.x)",
                                     base::Quote(req.path)));
    }
    im->dispatch(req, res, nullptr);
  });
  // Taking a content reader keeps the library from reading the body first, so dispatch can refuse
  // a request before any of it is read.
  auto with_body = [im](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& cr) {
    im->dispatch(req, res, &cr);
  };
  srv.Post(".*", with_body);
  srv.Put(".*", with_body);
  srv.Patch(".*", with_body);
  srv.Delete(".*", with_body);
  // No route has this method, so a browser's cross-origin preflight ends in an error without any
  // header that grants access.
  srv.Options(".*", [im](const httplib::Request& req, httplib::Response& res) { im->dispatch(req, res, nullptr); });
}

HTTPServer::~HTTPServer() {
  // Ends streams and long waits before stopping the server. Nothing here waits for ListenAndServe,
  // which still uses impl_, so it must have returned before the object is destroyed.
  impl_->end_life();
  impl_->srv.stop();
}

base::Status HTTPServer::ListenAndServe() {
  auto& im = *impl_;
  auto colon = im.o.listen.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("listen {}: missing port", im.o.listen));
  std::string host = im.o.listen.substr(0, colon);
  // The brackets of an IPv6 address belong to the host:port form and not to the address, so
  // "[::1]:8080" binds to "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    // Throws when the port is empty, does not start with a number or does not fit an int; all of
    // these become the same error.
    port = std::stoi(im.o.listen.substr(colon + 1));
  } catch (...) {
    return base::Fail(fmt::format("listen {}: bad port", im.o.listen));
  }
  {
    std::lock_guard lock(im.serve_mu);
    // Set before binding, so that a Shutdown from another thread knows there is a run to wait for.
    im.serving = true;
  }
  // Every return after serving is set has to call this first; otherwise Shutdown's last wait would
  // never end.
  auto finish = [&] {
    std::lock_guard lock(im.serve_mu);
    im.serving_done = true;
    im.serve_cv.notify_all();
  };
  // Port 0 lets the system choose a free port. Either way bound is the real port, or negative on
  // failure, and port_ publishes it to other threads.
  int bound = port == 0 ? im.srv.bind_to_any_port(host) : (im.srv.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    finish();
    return base::Fail(fmt::format("listen tcp {}: address unavailable or in use", im.o.listen));
  }
  port_.store(bound);
  im.log.Info("bridge admin UI listening", {{"addr", im.o.listen}});
  // Blocks for as long as the server runs.
  bool ok = im.srv.listen_after_bind();
  finish();
  // A false result is an error only while life is still going; once it has ended, stopping was
  // intended.
  if (!ok && !im.life.Done()) return base::Fail("http: server failed");
  return {};
}

base::Status HTTPServer::Shutdown(const base::Context& ctx) {
  auto& im = *impl_;
  im.srv.stop();
  std::unique_lock lock(im.serve_mu);
  // ListenAndServe has not begun, so no one would ever set serving_done, and waiting for it would
  // hang.
  if (!im.serving) {
    im.end_life();
    return {};
  }
  auto done = [&] { return im.serving_done; };
  while (!done() && !ctx.Done()) im.serve_cv.wait_for(lock, std::chrono::milliseconds(50));
  // Past the grace period the open streams are ended rather than waited for.
  im.end_life();
  // This wait has no limit: with life ended, streams and long waits wind up, and the function
  // returns only after ListenAndServe is done with the shared state.
  im.serve_cv.wait(lock, done);
  // Running out of grace is reported even though the server has by now stopped, so the caller
  // learns that open requests may have been cut short.
  if (!ctx.Done()) return {};
  return base::Fail(ctx.Err());
}

}  // namespace quorvance::bridge
