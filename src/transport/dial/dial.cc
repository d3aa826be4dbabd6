#include "transport/dial/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/time.h"
#include "crypto/crypto.h"

namespace quorvance::transport::dial {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_debug_mu;
std::shared_ptr<const base::Logger> g_debug;  // guarded by g_debug_mu

std::shared_ptr<const base::Logger> debugLogger() {
  std::lock_guard lock(g_debug_mu);
  return g_debug;
}

void debugStep(const std::shared_ptr<const base::Logger>& log, std::string_view event,
               std::initializer_list<base::Attr> attrs) {
  if (!log) return;
  std::vector<base::Attr> all;
  all.reserve(attrs.size() + 1);
  all.emplace_back("event", event);
  all.insert(all.end(), attrs.begin(), attrs.end());
  log->Log(base::Level::kDebug, "noise-dial", all);
}

std::optional<Clock::time_point> nowOrZero(const std::shared_ptr<const base::Logger>& log) {
  if (!log) return std::nullopt;
  return Clock::now();
}

base::Duration since(std::optional<Clock::time_point> start) {
  if (!start) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(Clock::now() - *start);
}

std::string shortFp(std::string_view key) { return crypto::Sha256Hex(key).substr(0, 16); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "?";
}

}  // namespace

// An IPv4 address (also when mapped into IPv6), or the /64 of an IPv6
// address, which one host usually holds whole.
std::string SourceOf(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
    return host;
  }
  if (ss.ss_family != AF_INET6) return host;
  in6_addr a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, &a.s6_addr[12], host, sizeof host);
    return host;
  }
  std::memset(&a.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &a, host, sizeof host);
  return std::string(host) + "/64";
}

namespace {

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(ss);
}

std::string localText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(ss);
}

base::Result<int> familyOf(std::string_view network) {
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return base::Fail(fmt::format("unknown network {}", network));
}

struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) freeaddrinfo(head);
  }
};

// Resolves "host:port" ("[v6]:port"; an empty host means every address when
// passive, loopback otherwise).
base::Status resolve(std::string_view network, std::string_view address, bool passive, AddrInfoList& out) {
  auto family = familyOf(network);
  if (!family) return base::Fail(family.error());
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(fmt::format("address {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.head);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  return base::Ok();
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Lets noise own a connection that the dial package also keeps a handle on
// (to set deadlines, and to close it from another task).
class SharedRaw : public noise::RawConn {
 public:
  explicit SharedRaw(std::shared_ptr<noise::FdConn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Status Write(std::string_view data) override { return c_->Write(data); }
  base::Status Close() override { return c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<noise::FdConn> c_;
};

// Marks the stages of a responder's handshake as they pass: its first byte
// read, and its first write (message 2 or the refusal frame), which comes
// only once the initiator's first message was read whole.
class StagedRaw : public noise::RawConn {
 public:
  StagedRaw(std::shared_ptr<noise::RawConn> r, std::function<void()> first_byte, std::function<void()> answered)
      : r_(std::move(r)), first_byte_(std::move(first_byte)), answered_(std::move(answered)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_->Read(buf, n);
    if (got && *got > 0 && first_byte_) std::exchange(first_byte_, nullptr)();
    return got;
  }
  base::Status Write(std::string_view data) override {
    if (answered_) std::exchange(answered_, nullptr)();
    return r_->Write(data);
  }
  base::Status Close() override { return r_->Close(); }
  std::string RemoteAddr() const override { return r_->RemoteAddr(); }

 private:
  std::shared_ptr<noise::RawConn> r_;
  std::function<void()> first_byte_;  // the handshake's task only
  std::function<void()> answered_;    // the handshake's task only
};

std::optional<Clock::time_point> deadlineFor(base::Duration limit) {
  if (limit < base::Duration::zero()) return std::nullopt;
  return Clock::now() + (limit == base::Duration::zero() ? kDefaultHandshakeTimeout : limit);
}

// Non-blocking connect bounded by the context and timeout.
base::Result<int> connectOne(const base::Context& ctx, const addrinfo* ai, std::optional<Clock::time_point> until) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return base::ErrnoError("socket", errno);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    return base::ErrnoError("connect", err);
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return base::ErrnoError("eventfd", err);
  }
  auto reg = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  base::Result<int> out = base::Fail("connect: interrupted");
  for (;;) {
    if (ctx.Done()) {
      out = base::Fail(ctx.Err());
      break;
    }
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) {
        out = base::Fail(noise::kErrTimeout);
        break;
      }
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int pr = poll(p, 2, timeout);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) {
      out = base::ErrnoError("poll", errno);
      break;
    }
    if (p[0].revents) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      out = err == 0 ? base::Result<int>(fd) : base::Result<int>(base::ErrnoError("connect", err));
      break;
    }
  }
  reg.Reset();
  close(wake);
  if (!out) close(fd);
  return out;
}

}  // namespace

void SetDebugLogger(std::optional<base::Logger> logger) {
  std::lock_guard lock(g_debug_mu);
  g_debug = logger ? std::make_shared<const base::Logger>(*logger) : nullptr;
}

// ---- Listener ----

base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                               const noise::Identity& local, AllowedFn allowed) {
  if (!allowed) return base::Fail("dial.Listen: allowedFn must be non-nil");
  if (network.empty()) network = "tcp";
  auto fail = [&](const base::Error& e) { return base::Wrap(e, fmt::format("dial.Listen {} {}", network, address)); };
  AddrInfoList ai;
  if (auto s = resolve(network, address, true, ai); !s) return fail(s.error());
  base::Error last("no address");
  for (addrinfo* a = ai.head; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::ErrnoError("socket", errno).error();
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = base::ErrnoError("bind", errno).error();
      close(fd);
      continue;
    }
    if (listen(fd, 128) != 0) {
      last = base::ErrnoError("listen", errno).error();
      close(fd);
      continue;
    }
    return std::unique_ptr<Listener>(new Listener(fd, localText(fd), local, std::move(allowed)));
  }
  return fail(last);
}

Listener::Listener(int fd, std::string addr, noise::Identity local, AllowedFn allowed)
    : fd_(fd), addr_(std::move(addr)), local_(std::move(local)), allowed_fn_(std::move(allowed)) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
}

Listener::~Listener() {
  Close();
  close(fd_);
}

base::Result<noise::Accepted> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(noise::kErrClosed);
  }
  std::call_once(start_once_, [this] { loop_ = std::jthread([this] { acceptLoop(); }); });
  auto r = results_.Recv(base::Context::Background());
  if (!r) return base::Fail(noise::kErrClosed);
  return std::move(*r);
}

base::Status Listener::Close() {
  std::call_once(close_once_, [this] {
    std::map<uint64_t, std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Break off handshakes in progress; their tasks end at once.
      for (auto& [id, f] : in_flight_) (void)f.raw->Close();
      tasks.swap(tasks_);
    }
    stop_();
    // Wakes the accept loop blocked in accept(2).
    if (shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) close_result_ = base::ErrnoError("close", errno);
    results_.Close();
    if (loop_.joinable()) loop_.join();
    {
      // The loop may have started one more task before it saw the close.
      std::lock_guard lock(mu_);
      for (auto& [id, f] : in_flight_) (void)f.raw->Close();
      for (auto& [id, t] : tasks_) tasks.emplace(id, std::move(t));
      tasks_.clear();
    }
    tasks.clear();  // joins
    while (results_.TryRecv()) {
    }
  });
  return close_result_;
}

void Listener::reapFinished() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (uint64_t id : finished_) {
      auto it = tasks_.find(id);
      if (it != tasks_.end()) {
        done.push_back(std::move(it->second));
        tasks_.erase(it);
      }
    }
    finished_.clear();
  }
  // jthread destructors join; these tasks have already returned.
}

void Listener::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (stop_ctx_.Done()) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      results_.Send(stop_ctx_, base::ErrnoError("accept", errno));
      // Out of descriptors and the like: wait a little before retrying.
      stop_ctx_.WaitFor(backoff);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    reapFinished();
    // A task per handshake, but never more than the cap: a flood of silent
    // connections must not grow threads without bound.
    std::string source = SourceOf(ss);
    bool per_source = false, ok = false;
    uint64_t evicted = 0;
    {
      std::lock_guard lock(mu_);
      ok = takeSlotLocked(source, &per_source, &evicted);
    }
    noteEvicted(sockaddrText(ss), evicted);
    if (!ok) {
      refused(sockaddrText(ss), per_source);
      close(fd);
      continue;
    }
    setNoDelay(fd);
    auto raw = std::make_shared<noise::FdConn>(fd, sockaddrText(ss), localText(fd));
    // Judged by the rule in force when the connection arrived.
    noise::AllowedKeys allowed = allowed_fn_();
    startHandshake(raw, raw, std::move(source), std::move(allowed), [this](base::Result<noise::Accepted> r) {
      results_.Send(stop_ctx_, std::move(r));
    });
  }
}

bool Listener::takeSlotLocked(const std::string& source, bool* per_source, uint64_t* evicted) {
  *evicted = 0;
  // Evicted tasks end at once, but are threads until they do.
  if (running_ >= 2 * kMaxConcurrentHandshakes) {
    *per_source = false;
    return false;
  }
  auto held = [&](const std::string& s) {
    auto it = slots_by_source_.find(s);
    return it == slots_by_source_.end() ? 0 : it->second;
  };
  *per_source = held(source) >= kMaxHandshakesPerSource;
  if (*per_source || slots_ >= kMaxConcurrentHandshakes) {
    // Of this source when it is the source's cap that is reached, else of
    // the source holding the most: hosts that reconnect as fast as they are
    // closed then close their own, never a newcomer from a host holding
    // fewer. Of those, the oldest that has sent nothing whole yet (a silent
    // holder, or one slower than a peer at its round trip), else the oldest
    // answered and not yet confirmed: a peer that holds its keys confirms
    // within one round trip, so the oldest answered is the likeliest to be
    // a holder.
    InFlight* victim = nullptr;
    std::pair<int, bool> best{-1, false};  // (held by its source, silent)
    for (auto& [id, f] : in_flight_) {
      if (f.evicted || (*per_source && f.source != source)) continue;
      std::pair<int, bool> rank{held(f.source), !f.heard};
      if (rank > best) {  // strictly: the oldest of equals
        victim = &f;
        best = rank;
      }
    }
    if (!victim) return false;
    evictLocked(*victim);
    *evicted = evicted_;
  }
  slots_++;
  slots_by_source_[source]++;
  return true;
}

void Listener::evictLocked(InFlight& f) {
  f.evicted = true;
  (void)f.raw->Close();
  slots_--;
  if (--slots_by_source_[f.source] <= 0) slots_by_source_.erase(f.source);
  ++evicted_;
}

bool Listener::keyRead(uint64_t id, std::string_view key, std::string_view ephemeral, const std::string& remote) {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    std::string e(ephemeral);
    if (recent_.contains(e)) return false;
    recent_.insert(e);
    recent_order_.push_back(std::move(e));
    if (recent_order_.size() > kRecentEphemerals) {
      recent_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
    auto self = in_flight_.find(id);
    if (self == in_flight_.end() || self->second.evicted) return true;
    self->second.key = std::string(key);
    std::vector<InFlight*> same;  // oldest first
    for (auto& [other, f] : in_flight_) {
      if (other != id && !f.evicted && f.key == key) same.push_back(&f);
    }
    for (size_t i = 0; i + kMaxHandshakesPerKey <= same.size(); i++) {
      evictLocked(*same[i]);
      n = evicted_;
    }
  }
  noteEvicted(remote, n, true);
  return true;
}

bool Listener::logDue(const std::string& msg) {
  const base::Duration every = log_interval > base::Duration::zero() ? log_interval : kDefaultLogInterval;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  auto [it, first] = logged_.try_emplace(msg, now);
  if (first) return true;
  if (now - it->second < every) return false;
  it->second = now;
  return true;
}

void Listener::refused(const std::string& remote, bool per_source) {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++refused_;
  }
  // Anyone can open connections: one line each would let them fill the log.
  const std::string msg = "peer listener at its handshake limit; closing new connections";
  if (!logDue(msg)) return;
  log.Warn(msg, {{"limit", per_source ? kMaxHandshakesPerSource : kMaxConcurrentHandshakes},
                 {"refused_total", n},
                 {"remote", remote},
                 {"per_source", per_source}});
}

void Listener::noteEvicted(const std::string& remote, uint64_t n, bool same_key) {
  if (n == 0) return;
  const std::string msg = same_key ? "peer listener: handshakes of one key at their limit; its oldest closed"
                                   : "peer listener at its handshake limit; the oldest unfinished handshake closed";
  if (!logDue(msg)) return;
  log.Warn(msg, {{"evicted_total", n}, {"remote", remote}});
}

void Listener::Handshake(std::unique_ptr<noise::RawConn> raw, std::string source, noise::AllowedKeys allowed,
                         Done done) {
  // Relayed handshakes come through no accept loop: their ended tasks are
  // joined here, or a stream of them would hold a thread each.
  reapFinished();
  std::shared_ptr<noise::RawConn> shared(std::move(raw));
  bool per_source = false, ok = false, closed = false;
  uint64_t evicted = 0;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    ok = !closed && takeSlotLocked(source, &per_source, &evicted);
  }
  if (closed) {
    (void)shared->Close();
    return;
  }
  noteEvicted(shared->RemoteAddr(), evicted);
  if (!ok) {
    refused(shared->RemoteAddr(), per_source);
    (void)shared->Close();
    return;
  }
  startHandshake(std::move(shared), nullptr, std::move(source), std::move(allowed), std::move(done));
}

void Listener::startHandshake(std::shared_ptr<noise::RawConn> raw, std::shared_ptr<noise::FdConn> raw_fd,
                              std::string source, noise::AllowedKeys allowed, Done done) {
  std::lock_guard lock(mu_);
  if (closed_) {
    slots_--;
    if (--slots_by_source_[source] <= 0) slots_by_source_.erase(source);
    (void)raw->Close();
    return;
  }
  uint64_t id = ++next_task_;
  in_flight_.emplace(id, InFlight{.raw = raw, .source = source});
  running_++;
  tasks_.emplace(id, std::jthread([this, id, raw, raw_fd, allowed = std::move(allowed), done = std::move(done)] {
    runHandshake(id, raw, raw_fd, allowed, done);
    // Counted until here: a task waiting for its result to be taken is
    // still a thread.
    std::lock_guard l(mu_);
    finished_.push_back(id);
    running_--;
  }));
}

void Listener::runHandshake(uint64_t id, std::shared_ptr<noise::RawConn> raw, std::shared_ptr<noise::FdConn> raw_fd,
                            noise::AllowedKeys allowed, const Done& done) {
  auto pick = [](base::Duration set, base::Duration def) { return set == base::Duration::zero() ? def : set; };
  const base::Duration limit = pick(handshake_timeout, kDefaultHandshakeTimeout);
  const base::Duration first_limit = pick(first_message_timeout, kDefaultFirstMessageTimeout);
  const base::Duration confirm_limit = pick(confirm_timeout, kDefaultConfirmTimeout);
  // The stage's deadline, and what its passing is called: the earlier of
  // the stage's own limit and the whole handshake's (negative: none).
  struct Due {
    std::optional<Clock::time_point> at;
    std::string why;
  };
  auto due = [](Clock::time_point from, base::Duration d, std::string_view what, Due other = {}) {
    Due out = std::move(other);
    if (d < base::Duration::zero()) return out;
    if (!out.at || from + d < *out.at) {
      out.at = from + d;
      out.why = fmt::format("{} within {}", what, base::FormatDurationText(d));
    }
    return out;
  };
  // Until the first byte: silence, evictable at the cap, for at most the
  // handshake's limit. From it: message 1 and then (with confirmation) the
  // initiator's first message, each within its own limit and all within
  // the handshake's.
  Due now_due = due(Clock::now(), limit, "nothing sent");
  std::optional<Clock::time_point> first_byte;
  base::Context::Registration closer;
  base::CancelFunc cancel_closer;
  auto arm = [&](const Due& d) {
    if (raw_fd) {
      raw_fd->SetDeadline(d.at);
      return;
    }
    // A relayed stream has no socket deadline: it is closed when one passes.
    closer.Reset();
    cancel_closer();
    cancel_closer = {};
    if (!d.at) return;
    auto [c, cancel] = base::WithDeadline(stop_ctx_, *d.at);
    cancel_closer = cancel;
    closer = c.OnDone([raw] { (void)raw->Close(); });
  };
  arm(now_due);
  auto on_first_byte = [&] {
    first_byte = Clock::now();
    now_due = due(*first_byte, first_limit, "first message not sent",
                  due(*first_byte, limit, "handshake not done"));
    arm(now_due);
  };
  auto on_answered = [&] {
    {
      std::lock_guard l(mu_);
      if (auto it = in_flight_.find(id); it != in_flight_.end()) it->second.heard = true;
    }
    auto whole = first_byte ? due(*first_byte, limit, "handshake not done") : Due{};
    now_due = due(Clock::now(), confirm_limit, "key confirmation not sent", whole);
    arm(now_due);
  };
  const std::string remote = raw->RemoteAddr();
  auto r = noise::Accept(std::make_unique<StagedRaw>(raw, on_first_byte, on_answered), local_, allowed,
                         noise::AcceptOptions{.confirm = confirm_key,
                                              .on_key = [this, id, &remote](std::string_view k, std::string_view e) {
                                                return keyRead(id, k, e, remote);
                                              }});
  closer.Reset();
  cancel_closer();
  bool was_evicted = false;
  {
    std::lock_guard l(mu_);
    auto it = in_flight_.find(id);
    if (it != in_flight_.end()) {
      was_evicted = it->second.evicted;
      if (!was_evicted) {
        slots_--;
        if (--slots_by_source_[it->second.source] <= 0) slots_by_source_.erase(it->second.source);
      }
      in_flight_.erase(it);
    }
  }
  // An evicted connection was counted when it was evicted; reporting each
  // would keep its task waiting on the results while a flood goes on.
  if (!r && was_evicted) return;
  base::Result<noise::Accepted> out = base::Fail("unset");
  if (r) {
    if (raw_fd) raw_fd->SetDeadline(std::nullopt);
    out = std::move(*r);
  } else if (now_due.at && Clock::now() >= *now_due.at) {
    out = base::Wrap(r.error(), "dial.Accept handshake: " + now_due.why);
  } else {
    out = base::Wrap(r.error(), "dial.Accept handshake");
  }
  done(std::move(out));
}

// ---- Dialer ----

base::Result<std::unique_ptr<noise::Conn>> Dialer::Dial(const base::Context& ctx, std::string_view network,
                                                        std::string_view address) const {
  auto log = debugLogger();
  if (network.empty()) network = "tcp";
  std::string addr(address);
  debugStep(log, "tcp-connect-start", {{"addr", addr}, {"network", network}});
  auto start = nowOrZero(log);

  auto connectFail = [&](const base::Error& e) {
    debugStep(log, "tcp-connect-failed", {{"addr", addr}, base::ErrAttr(e), {"elapsed", since(start)}});
    return base::Wrap(e, fmt::format("dial.Dial {} {}", network, address));
  };
  std::optional<Clock::time_point> connect_until;
  if (timeout > base::Duration::zero()) connect_until = Clock::now() + timeout;
  AddrInfoList ai;
  if (auto s = resolve(network, address, false, ai); !s) return connectFail(s.error());
  base::Result<int> fd = base::Fail("no address");
  for (addrinfo* a = ai.head; a; a = a->ai_next) {
    fd = connectOne(ctx, a, connect_until);
    if (fd || ctx.Done()) break;
  }
  if (!fd) return connectFail(fd.error());
  setNoDelay(*fd);
  auto raw = std::make_shared<noise::FdConn>(*fd, peerText(*fd), localText(*fd));
  debugStep(log, "tcp-connect-ok",
            {{"addr", addr}, {"elapsed", since(start)}, {"local", raw->LocalAddr()}, {"remote", raw->RemoteAddr()}});

  base::Duration limit = handshake_timeout == base::Duration::zero() ? kDefaultHandshakeTimeout : handshake_timeout;
  raw->SetDeadline(deadlineFor(handshake_timeout));
  // Breaks off the handshake when the context ends first.
  std::atomic<bool> aborted{false};
  auto watch = ctx.OnDone([raw, &aborted] {
    aborted.store(true);
    (void)raw->Close();
  });
  debugStep(log, "noise-handshake-start",
            {{"addr", addr}, {"timeout", limit}, {"expected_remote_fp_short", shortFp(remote_static)}});
  start = nowOrZero(log);
  auto conn = noise::Dial(std::make_unique<SharedRaw>(raw), local, remote_static);
  watch.Reset();
  if (conn && aborted.load()) {
    // The context ended just as the handshake finished; the connection is
    // already closed, so do not hand it out.
    conn = base::Fail(ctx.Err());
  }
  if (!conn) {
    debugStep(log, "noise-handshake-failed", {{"addr", addr},
                                               base::ErrAttr(conn.error()),
                                               {"elapsed", since(start)},
                                               {"ctx_err", ctx.Done() ? ctx.Err().message() : std::string()}});
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Wrap(conn.error(), "dial.Dial handshake");
  }
  debugStep(log, "noise-handshake-ok", {{"addr", addr}, {"elapsed", since(start)}});
  raw->SetDeadline(std::nullopt);
  return conn;
}

base::Result<std::unique_ptr<noise::Conn>> Dial(const base::Context& ctx, std::string_view address,
                                                const noise::Identity& local, std::string_view remote_static) {
  Dialer d;
  d.local = local;
  d.remote_static = std::string(remote_static);
  return d.Dial(ctx, "tcp", address);
}

}  // namespace quorvance::transport::dial
