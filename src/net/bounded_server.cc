#include "net/bounded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "proc/sockets.h"

namespace quorvance::net {

namespace {

using Clock = std::chrono::steady_clock;

// The numeric address and port of a socket end, as httplib reports them.
void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  if (a.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  } else if (a.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  } else {
    return;
  }
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) ip = host;
}

std::optional<uid_t> loopbackPeerUID(int fd) {
  std::string peer, ours;
  int peer_port = 0, our_port = 0;
  endpoint(fd, true, peer, peer_port);
  endpoint(fd, false, ours, our_port);
  if (peer.empty() || ours.empty()) return std::nullopt;
  auto owner = proc::findTCPSocket(peer, peer_port, ours, our_port);
  if (!owner) return std::nullopt;
  return owner->uid;
}

// Waits for events on fd until deadline; false on time-out or an error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && Clock::now() >= deadline) return false;
  }
}

Clock::duration seconds(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

std::string reply(int status, std::string_view reason, const std::string& text,
                  std::string_view content_type = "text/plain; charset=utf-8") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason, content_type, text.size(), text);
}

}  // namespace

// One accepted connection as httplib reads and writes it. While a request
// head is read, every byte handed to the library counts against the head's
// deadline and bounds; past one, reads fail and the reason is kept for the
// reply.
class BoundedServer::Conn final : public httplib::Stream {
 public:
  enum class Trip { kNone, kTimeout, kTooLarge, kBodyTooLarge, kBodyTimeout };

  // reading: told when a read of a request's body starts and stops waiting
  // for the client's bytes.
  Conn(int fd, const ServerLimits& limits, Clock::duration read_timeout, Clock::duration write_timeout,
       std::function<void(bool)> reading)
      : fd_(fd),
        limits_(limits),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        reading_(std::move(reading)) {
    endpoint(fd, true, remote_ip_, remote_port_);
    endpoint(fd, false, local_ip_, local_port_);
  }

  // The next request's head must be whole by deadline; its body may take
  // at most max_body bytes off the wire.
  void BeginHead(Clock::time_point deadline, uint64_t max_body) {
    in_head_ = true;
    head_deadline_ = deadline;
    head_bytes_ = 0;
    head_lines_ = 0;
    body_bytes_ = 0;
    max_body_ = max_body;
    written_ = 0;
    hold_head_ = false;
    close_after_ = false;
  }
  // The response about to be written has a body that follows its head at
  // once: the head is kept back and leaves with the body in one send, so
  // the client wakes once for the whole answer rather than for each part.
  // Only before anything of the response is written.
  void HoldHead() {
    if (written_ == 0) hold_head_ = true;
  }
  // Sends what was kept back and never followed; false when it cannot go.
  bool Flush() {
    while (!held_.empty()) {
      if (sendHeld(nullptr, 0) < 0) return false;
    }
    return true;
  }
  // The head has ended; the request's body must be whole by deadline.
  void EndHead(Clock::time_point body_deadline) {
    in_head_ = false;
    body_deadline_ = body_deadline;
  }
  // The reply says the connection ends with it (the rest of the request
  // may be unread); the server closes it once the reply is out.
  void CloseAfterReply() { close_after_ = true; }
  bool close_after_reply() const { return close_after_; }
  Trip tripped() const { return trip_; }
  size_t written() const { return written_; }
  size_t head_bytes() const { return head_bytes_; }
  bool buffered() const { return off_ < len_; }

  // Waits at most until deadline for the first byte of a request; false when
  // none came (or the connection ended).
  bool WaitRequest(Clock::time_point deadline) { return buffered() || waitFor(fd_, POLLIN, deadline); }

  bool is_readable() const override { return buffered() || waitFor(fd_, POLLIN, Clock::now() + read_timeout_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (trip_ != Trip::kNone) return -1;
    if (!buffered()) {
      auto deadline = in_head_ ? head_deadline_ : std::min(Clock::now() + read_timeout_, body_deadline_);
      // Bytes usually wait already (the request was polled for): the wait
      // comes only when a read finds none.
      for (bool waited = false;; waited = true) {
        if (waited) {
          if (!in_head_) reading_(true);
          const bool came = waitFor(fd_, POLLIN, deadline);
          if (!in_head_) reading_(false);
          if (!came) {
            if (in_head_) {
              trip_ = Trip::kTimeout;
            } else if (Clock::now() >= body_deadline_) {
              trip_ = Trip::kBodyTimeout;
            }
            return -1;
          }
        }
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, MSG_DONTWAIT);
        if (n > 0) {
          off_ = 0;
          len_ = static_cast<size_t>(n);
          break;
        }
        if (n == 0) return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      }
    }
    size_t n = std::min(size, len_ - off_);
    if (in_head_) {
      head_bytes_ += n;
      head_lines_ += static_cast<size_t>(std::count(buf_ + off_, buf_ + off_ + n, '\n'));
      // The request line and the blank line end are lines too.
      if (head_bytes_ > limits_.max_head_bytes || head_lines_ > limits_.max_header_lines + 2) {
        trip_ = Trip::kTooLarge;
        return -1;
      }
    } else if ((body_bytes_ += n) > max_body_) {
      // The library bounds a body only by its length header: a chunked one,
      // or one without a length, stops here once past the bound.
      trip_ = Trip::kBodyTooLarge;
      return -1;
    }
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (hold_head_) {
      hold_head_ = false;
      held_.assign(ptr, size);
      written_ += size;
      return static_cast<ssize_t>(size);
    }
    if (!held_.empty()) return sendHeld(ptr, size);
    // The send buffer usually has room: the wait comes only when it has none.
    for (bool waited = false;; waited = true) {
      if (waited && !is_writable()) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<size_t>(n);
        return n;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

  // Sends the kept-back head and as much of ptr as goes with it; the bytes
  // of ptr sent (0 while the head is only partly out), or -1.
  ssize_t sendHeld(const char* ptr, size_t size) {
    for (bool waited = false;; waited = true) {
      if (waited && !is_writable()) return -1;
      iovec iov[2] = {{held_.data(), held_.size()}, {const_cast<char*>(ptr), size}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = size > 0 ? 2 : 1;
      ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        continue;
      }
      const size_t sent = static_cast<size_t>(n);
      if (sent < held_.size()) {
        held_.erase(0, sent);
        return 0;
      }
      const size_t body = sent - held_.size();
      held_.clear();
      written_ += body;
      return static_cast<ssize_t>(body);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

  // After a refused head: the reply goes out first, then what the client is
  // still sending is read and dropped for a moment, so that closing does not
  // reset the connection before the client has read the reply.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    auto end = Clock::now() + std::chrono::seconds(1);
    size_t drained = 0;
    char sink[4096];
    while (drained < (1u << 20) && waitFor(fd_, POLLIN, end)) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) drained += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  const ServerLimits& limits_;
  const Clock::duration read_timeout_, write_timeout_;
  const std::function<void(bool)> reading_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;

  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  bool in_head_ = false;
  Clock::time_point head_deadline_{};
  Clock::time_point body_deadline_ = Clock::time_point::max();
  size_t head_bytes_ = 0, head_lines_ = 0, written_ = 0;
  uint64_t body_bytes_ = 0, max_body_ = UINT64_MAX;
  Trip trip_ = Trip::kNone;
  bool hold_head_ = false;
  bool close_after_ = false;
  std::string held_;  // a response head waiting for its body
};

namespace {
// The connection whose request this worker thread serves: the error handler
// runs inside the library's reply, on the same thread.
thread_local void* tl_conn = nullptr;
// The uid counted for that connection, -1 when unidentified.
thread_local int64_t tl_conn_uid = -1;
// The server of that connection.
thread_local const void* tl_server = nullptr;

std::string uidKey(int64_t uid) { return uid < 0 ? std::string("#unidentified") : fmt::format("#uid {}", uid); }
// A handler's budget, apart from every uid's.
std::string budgetKey(std::string_view name) { return fmt::format("={}", name); }

std::string bodyLate(std::chrono::milliseconds limit) {
  return fmt::format("request body not received within {} ms\n", limit.count());
}
}  // namespace

std::optional<uid_t> BoundedServer::ConnectionPeerUid() {
  if (!tl_conn || tl_conn_uid < 0) return std::nullopt;
  return static_cast<uid_t>(tl_conn_uid);
}

int BoundedServer::ConnectionSocket() { return tl_conn ? static_cast<const Conn*>(tl_conn)->socket() : -1; }

void ListenerSocketOptions(int sock) {
  int one = 1;
  (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

BoundedServer::BoundedServer(ServerLimits limits) : limits_(limits) {
  set_socket_options(ListenerSocketOptions);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  httplib::Server::set_error_handler(HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    const auto* c = static_cast<const Conn*>(tl_conn);
    if (c && c->tripped() != Conn::Trip::kNone) {
      if (c->tripped() == Conn::Trip::kBodyTooLarge) {
        res.status = 413;
        res.set_content(fmt::format("request body is larger than {} bytes\n", payload_max_length_),
                        "text/plain; charset=utf-8");
      } else if (c->tripped() == Conn::Trip::kBodyTimeout) {
        res.status = 408;
        res.set_content(bodyLate(limits_.body_timeout), "text/plain; charset=utf-8");
      } else if (c->tripped() == Conn::Trip::kTimeout) {
        res.status = 408;
        res.set_content(fmt::format("request head not received within {} ms\n", limits_.head_timeout.count()),
                        "text/plain; charset=utf-8");
      } else {
        res.status = 431;
        res.set_content(fmt::format("request head is over {} header lines or {} bytes\n", limits_.max_header_lines,
                                    limits_.max_head_bytes),
                        "text/plain; charset=utf-8");
      }
      res.set_header("Connection", "close");
      return HandlerResponse::Handled;
    }
    return error_handler_ ? error_handler_(req, res) : HandlerResponse::Unhandled;
  }));
  // A request on a trial connection is served only when the reserve is
  // for it; refused, its body is never read.
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    bool trial = false;
    if (tl_conn && tl_server == this) {
      std::lock_guard lock(mu_);
      auto it = conns_.find(static_cast<const Conn*>(tl_conn)->socket());
      trial = it != conns_.end() && it->second.trial;
    }
    if (trial && !(reserve_request && reserve_request(req))) {
      res.status = 503;
      res.set_content("too many open connections\n", "text/plain; charset=utf-8");
      res.set_header("Connection", "close");
      return HandlerResponse::Handled;
    }
    return before_routing_ ? before_routing_(req, res) : HandlerResponse::Unhandled;
  });
  // Runs once the reply is settled and before its head is written.
  httplib::Server::set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (after_routing_) after_routing_(req, res);
    if (!tl_conn) return;
    auto* c = static_cast<Conn*>(tl_conn);
    if (req.method != "HEAD" && !res.body.empty()) c->HoldHead();
    if (base::ToLower(res.get_header_value("Connection")) == "close") c->CloseAfterReply();
  });
}

BoundedServer::~BoundedServer() {
  stop();
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return !serving_; });
  lock.unlock();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

BoundedServer& BoundedServer::set_error_handler(HandlerWithResponse handler) {
  error_handler_ = std::move(handler);
  return *this;
}

BoundedServer& BoundedServer::set_post_routing_handler(Handler handler) {
  after_routing_ = std::move(handler);
  return *this;
}

BoundedServer& BoundedServer::set_pre_routing_handler(HandlerWithResponse handler) {
  before_routing_ = std::move(handler);
  return *this;
}

BoundedServer& BoundedServer::set_error_handler(Handler handler) {
  error_handler_ = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    handler(req, res);
    return HandlerResponse::Handled;
  };
  return *this;
}

uint64_t BoundedServer::maxBodyOnWire() const {
  const uint64_t max = payload_max_length_;
  const uint64_t slack = max / 8 + 4096;
  return max > UINT64_MAX - slack ? UINT64_MAX : max + slack;
}

bool BoundedServer::listen(const std::string& host, int port, int socket_flags) {
  return bind_to_port(host, port, socket_flags) && listen_after_bind();
}

bool BoundedServer::is_running() const {
  std::lock_guard lock(mu_);
  return serving_ && !stopping_;
}

size_t BoundedServer::Open() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

size_t BoundedServer::OpenOf(std::optional<uid_t> uid) const {
  std::lock_guard lock(mu_);
  auto it = per_key_.find(uidKey(uid ? static_cast<int64_t>(*uid) : -1));
  return it == per_key_.end() ? 0 : it->second;
}

size_t BoundedServer::OpenIn(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = per_key_.find(budgetKey(name));
  return it == per_key_.end() ? 0 : it->second;
}

size_t BoundedServer::Stalled() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(conns_.begin(), conns_.end(), [](const auto& c) { return c.second.reading; }));
}

bool BoundedServer::CountAgainst(const std::string& name, size_t cap) {
  if (!tl_conn || tl_server != this) return false;
  const int sock = static_cast<const Conn*>(tl_conn)->socket();
  const std::string key = budgetKey(name);
  std::lock_guard lock(mu_);
  auto it = conns_.find(sock);
  if (it == conns_.end()) return false;
  if (it->second.key == key) return true;
  auto& n = per_key_[key];
  if (n >= cap && !evict(key)) {
    if (n == 0) per_key_.erase(key);
    return false;
  }
  if (--per_key_[it->second.key] == 0) per_key_.erase(it->second.key);
  it->second.key = key;
  ++per_key_[key];
  return true;
}

void BoundedServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  const socket_t l = svr_sock_.exchange(INVALID_SOCKET);
  if (serving_) {
    // The accept loop closes the socket once it has left it.
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  } else if (l != INVALID_SOCKET) {
    ::close(l);
  }
  // Connections waiting for a request (or in a head) end now; a request in
  // progress still writes its reply.
  for (const auto& [fd, open] : conns_) ::shutdown(fd, SHUT_RD);
}

bool BoundedServer::evict(std::optional<std::string_view> key) {
  const auto now = Clock::now();
  auto idle = conns_.end(), slow = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const OpenConn& c = it->second;
    if (key && c.key != *key) continue;
    if (c.waiting != 0) {
      if (idle == conns_.end() || c.waiting < idle->second.waiting) idle = it;
    } else if (c.reading && now - c.body_since >= limits_.body_grace) {
      if (slow == conns_.end() || c.body_since < slow->second.body_since) slow = it;
    }
  }
  // A request sent and not yet read is answered, not dropped as idle; the
  // next candidate is looked for among the rest.
  auto unread = [](int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
  };
  while (idle != conns_.end() && unread(idle->first)) {
    const uint64_t after = idle->second.waiting;
    auto next = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const OpenConn& c = it->second;
      if ((key && c.key != *key) || c.waiting <= after) continue;
      if (next == conns_.end() || c.waiting < next->second.waiting) next = it;
    }
    idle = next;
  }
  auto victim = idle != conns_.end() ? idle : slow;
  if (victim == conns_.end()) return false;
  // Its worker sees the end of the stream and closes the socket; the place
  // is free from now on, and the descriptor stays the worker's until then.
  ::shutdown(victim->first, SHUT_RDWR);
  release(victim->first);
  return true;
}

void BoundedServer::release(int sock) {
  auto it = conns_.find(sock);
  if (it == conns_.end()) return;
  if (--per_key_[it->second.key] == 0) per_key_.erase(it->second.key);
  conns_.erase(it);
}

void BoundedServer::setWaiting(int sock, bool waiting) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(sock);
  if (it != conns_.end()) it->second.waiting = waiting ? ++wait_order_ : 0;
}

void BoundedServer::setBody(int sock, Clock::time_point since) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(sock);
  if (it == conns_.end()) return;
  it->second.body_since = since;
  it->second.reading = false;
}

void BoundedServer::setReading(int sock, bool reading) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(sock);
  if (it != conns_.end()) it->second.reading = reading;
}

void BoundedServer::refuse(int fd, int status, const std::string& text, std::string_view content_type) {
  // What the client has sent already is read first: closing over unread
  // bytes would reset the connection and lose the reply.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  const std::string_view reason = status == 403   ? "Forbidden"
                                  : status == 429 ? "Too Many Requests"
                                                  : "Service Unavailable";
  const std::string r = reply(status, reason, text, content_type);
  (void)!::send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool BoundedServer::listen_after_bind() {
  socket_t lfd;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return true;
    lfd = svr_sock_;
    if (lfd == INVALID_SOCKET) return false;
    serving_ = true;
  }
  // httplib listens with a backlog of 5; a burst of callers would have the
  // kernel drop the rest and each retry a second later.
  (void)::listen(lfd, SOMAXCONN);
  std::unique_ptr<httplib::TaskQueue> workers(new_task_queue ? new_task_queue()
                                                             : new httplib::ThreadPool(limits_.connections));
  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the open connections a moment to end
      // rather than spinning on the same refusal.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd w{wake_fd_, POLLIN, 0};
        (void)::poll(&w, 1, 50);
      }
      continue;
    }
    const std::optional<uid_t> uid = peer_uid ? peer_uid(fd) : loopbackPeerUID(fd);
    if (admit_peer && !admit_peer(uid)) {
      // Before any count: a refused caller holds no slot of anyone's.
      refuse(fd, 403, refused_body, "application/json");
      continue;
    }
    const int64_t uid_n = uid ? static_cast<int64_t>(*uid) : -1;
    const std::string key = uidKey(uid_n);
    const bool reserved = limits_.reserve > 0 && reserve_peer && reserve_peer(uid);
    const size_t shared = limits_.connections - std::min(limits_.reserve, limits_.connections);
    int status = 0;
    bool trial = false;
    std::string why;
    {
      std::lock_guard lock(mu_);
      auto count = [&] {
        auto it = per_key_.find(key);
        return it == per_key_.end() ? size_t{0} : it->second;
      };
      if (stopping_) {
        status = 503;
        why = "server stopping\n";
      } else if (count() >= limits_.connections_per_uid && !evict(key)) {
        status = 429;
        why = uid ? fmt::format("too many open connections for uid {}\n", *uid)
                  : std::string("too many open connections from unidentified peers\n");
      } else if (conns_.size() >= (reserved ? limits_.connections : shared) && !evict(std::nullopt)) {
        // Past the shared places, a peer the reserve is not for may still
        // come in on trial: its requests are served only if it is for them.
        if (!reserved && reserve_request && conns_.size() < limits_.connections) {
          trial = true;
        } else {
          status = 503;
          why = "too many open connections\n";
        }
      }
      if (status == 0) {
        // Queued for a worker, it waits for its head like an idle one.
        conns_[fd] = OpenConn{.uid = uid_n, .key = key, .waiting = ++wait_order_, .trial = trial};
        ++per_key_[key];
      }
    }
    if (status != 0) {
      refuse(fd, status, why);
      if (on_refused) on_refused(status, why, uid);
      continue;
    }
    workers->enqueue([this, fd] { process_and_close_socket(fd); });
  }
  ::close(lfd);
  // Each queued or running connection ends (stop woke those that wait).
  workers->shutdown();
  workers.reset();
  std::lock_guard lock(mu_);
  serving_ = false;
  ended_.notify_all();
  return true;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  Conn conn(sock, limits_, seconds(read_timeout_sec_, read_timeout_usec_),
            seconds(write_timeout_sec_, write_timeout_usec_), [this, sock](bool r) { setReading(sock, r); });
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(sock);
    tl_conn_uid = it == conns_.end() ? -1 : it->second.uid;
  }
  tl_conn = &conn;
  tl_server = this;
  bool ret = false;
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  size_t left = std::max<size_t>(keep_alive_max_count_, 1);
  for (bool first = true; left > 0; first = false, --left) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    // Bytes of the next request read already are no idle connection's.
    if (!first) setWaiting(sock, !conn.buffered());
    const auto start = Clock::now();
    conn.BeginHead(start + limits_.head_timeout, maxBodyOnWire());
    // A kept connection may idle only as long as keep-alive allows.
    if (!first && !conn.WaitRequest(start + std::min<Clock::duration>(keep_alive, limits_.head_timeout))) break;
    bool closed = false;
    ret = process_request(conn, left == 1, closed, [&](httplib::Request&) {
      const auto now = Clock::now();
      conn.EndHead(now + limits_.body_timeout);
      setBody(sock, now);
      setWaiting(sock, false);
    });
    if (!conn.Flush()) ret = false;
    if (conn.tripped() != Conn::Trip::kNone) {
      // A head refused before the library could answer it (in its request
      // line) is answered here.
      if (conn.written() == 0 && conn.tripped() == Conn::Trip::kBodyTooLarge) {
        std::string r = reply(413, "Payload Too Large",
                              fmt::format("request body is larger than {} bytes\n", payload_max_length_));
        (void)!conn.write(r.data(), r.size());
      } else if (conn.written() == 0 && conn.tripped() == Conn::Trip::kBodyTimeout) {
        std::string r = reply(408, "Request Timeout", bodyLate(limits_.body_timeout));
        (void)!conn.write(r.data(), r.size());
      } else if (conn.written() == 0) {
        const bool late = conn.tripped() == Conn::Trip::kTimeout;
        std::string r = late ? reply(408, "Request Timeout",
                                     fmt::format("request head not received within {} ms\n", limits_.head_timeout.count()))
                             : reply(431, "Request Header Fields Too Large",
                                     fmt::format("request head is over {} header lines or {} bytes\n",
                                                 limits_.max_header_lines, limits_.max_head_bytes));
        // A client that opened a connection and sent nothing is just closed.
        if (!late || conn.head_bytes() > 0) (void)!conn.write(r.data(), r.size());
      }
      conn.Linger();
      break;
    }
    if (conn.close_after_reply() && ret && !closed) {
      // The server ends a connection the client would keep (a request
      // refused with its body unread): what the client still sends is
      // drained, so that closing does not reset the reply away.
      conn.Linger();
      break;
    }
    if (!ret || closed) break;
  }
  tl_conn = nullptr;
  tl_conn_uid = -1;
  tl_server = nullptr;
  {
    std::lock_guard lock(mu_);
    release(sock);
  }
  ::close(sock);
  return ret;
}

}  // namespace quorvance::net
