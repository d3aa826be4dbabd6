#include "transport/dial/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>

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

// Marks the stages of a responder's handshake as they pass: its first read
// begun, its first byte read, the first frame's length and the bytes read
// (into progress), and its first write (message 2 or the refusal frame),
// which comes only once the initiator's first message was read whole.
class StagedRaw : public noise::RawConn {
 public:
  StagedRaw(std::shared_ptr<noise::RawConn> r, std::shared_ptr<internal::Progress> progress,
            std::function<void()> started, std::function<void()> first_byte, std::function<void()> answered)
      : r_(std::move(r)),
        progress_(std::move(progress)),
        started_(std::move(started)),
        first_byte_(std::move(first_byte)),
        answered_(std::move(answered)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (started_) {
      progress_->started.store(true);
      std::exchange(started_, nullptr)();
    }
    auto got = r_->Read(buf, n);
    if (got && *got > 0) {
      if (first_byte_) std::exchange(first_byte_, nullptr)();
      for (size_t i = 0; head_have_ < sizeof head_ && i < *got; i++) {
        head_[head_have_++] = buf[i];
        if (head_have_ == sizeof head_) progress_->need.store(sizeof head_ + base::GetBE32(head_));
      }
      progress_->read.fetch_add(*got);
    }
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
  std::shared_ptr<internal::Progress> progress_;
  std::function<void()> started_;     // the handshake's task only
  std::function<void()> first_byte_;  // the handshake's task only
  std::function<void()> answered_;    // the handshake's task only
  char head_[4] = {};                 // the first frame's header; the task only
  size_t head_have_ = 0;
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
    // The accept loop drains the backlog until it would wait.
    if (int flags = fcntl(fd, F_GETFL); flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      last = base::ErrnoError("fcntl", errno).error();
      close(fd);
      continue;
    }
    return std::unique_ptr<Listener>(new Listener(fd, localText(fd), local, std::move(allowed)));
  }
  return fail(last);
}

Listener::Listener(int fd, std::string addr, noise::Identity local, AllowedFn allowed)
    : fd_(fd),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      addr_(std::move(addr)),
      local_(std::move(local)),
      allowed_fn_(std::move(allowed)) {
  std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
}

Listener::~Listener() {
  Close();
  close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

base::Result<noise::Accepted> Listener::Accept() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(noise::kErrClosed);
  }
  startLoop();
  auto r = results_.Recv(base::Context::Background());
  if (!r) return base::Fail(noise::kErrClosed);
  return std::move(*r);
}

void Listener::startLoop() {
  std::lock_guard lock(mu_);
  if (closed_ || loop_started_) return;
  loop_started_ = true;
  loop_ = std::jthread([this] { acceptLoop(); });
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
    // Wakes the accept loop waiting in epoll_wait(2).
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
    if (shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) close_result_ = base::ErrnoError("close", errno);
    results_.Close();
    if (loop_.joinable()) loop_.join();
    {
      // The loop may have started one more task before it saw the close.
      std::lock_guard lock(mu_);
      for (auto& [id, f] : in_flight_) (void)f.raw->Close();
      for (auto& [id, t] : tasks_) tasks.emplace(id, std::move(t));
      tasks_.clear();
      // Waiters of a loop that never ran (the loop closes its own).
      for (auto& [id, w] : waiting_) {
        if (w.fd >= 0) close(w.fd);
        if (w.raw) (void)w.raw->Close();
      }
      waiting_.clear();
      waiting_by_source_.clear();
      waiters_ = 0;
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

namespace {

constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstSilentTag = 2;
constexpr uint64_t kWaiterTag = uint64_t{1} << 63;  // or'ed with a waiter's id

// Waiters of every source together: as many as the sources that can be at
// their own cap at once may have.
constexpr size_t kMaxWaiting = kMaxWaitingPerSource * (kMaxConcurrentHandshakes / kMaxHandshakesPerSource);

// A quarter of the descriptors the process may open, so that silent
// connections never take those the rest of the daemon needs.
size_t silentCap(size_t configured) {
  if (configured > 0) return configured;
  size_t cap = kMaxSilentConnections;
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    cap = std::min<size_t>(cap, std::max<size_t>(64, nofile.rlim_cur / 4));
  }
  return cap;
}

}  // namespace

void Listener::reportNow(base::Error err) {
  // Only failures come this way, from anyone who can connect: when nobody
  // takes them fast enough they are dropped, and the loop goes on.
  (void)results_.TrySend(base::Result<noise::Accepted>(std::unexpected(std::move(err))));
}

// One task for every connection that has sent nothing: silent ones cost a
// descriptor and a few bytes here, and a connection takes a handshake
// task (a slot) with its first byte. A flood of silent connections from
// many sources then only pushes out other silent ones.
void Listener::acceptLoop() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    reportNow(base::ErrnoError("epoll_create1", errno).error());
    return;
  }
  auto watch = [ep](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!watch(fd_, kListenTag) || wake_fd_ < 0 || !watch(wake_fd_, kWakeTag)) {
    reportNow(base::ErrnoError("epoll_ctl", errno).error());
    close(ep);
    return;
  }
  const base::Duration silent_limit = handshake_timeout == base::Duration::zero() ? kDefaultHandshakeTimeout
                                                                                 : handshake_timeout;
  std::array<epoll_event, 256> events;
  while (!stop_ctx_.Done()) {
    int timeout = -1;
    if (accept_paused_) {
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                     std::max(Clock::duration::zero(), resume_at_ - Clock::now()))
                                     .count());
    }
    if (!silent_.empty() && silent_limit >= base::Duration::zero()) {
      auto left = silent_.begin()->second.since + silent_limit - Clock::now();
      int ms = static_cast<int>(
          std::min<int64_t>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()), 1 << 30));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    {
      // The waiter whose time runs out first.
      std::lock_guard lock(mu_);
      for (const auto& [id, w] : waiting_) {
        if (!w.until) continue;
        int ms = static_cast<int>(std::min<int64_t>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*w.until - Clock::now()).count()),
            1 << 30));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      reportNow(base::ErrnoError("epoll_wait", errno).error());
      stop_ctx_.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    if (stop_ctx_.Done()) break;
    reapFinished();
    for (int i = 0; i < std::max(n, 0); i++) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        acceptPending(ep);
      } else if (tag == kWakeTag) {
        uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
      } else if (tag & kWaiterTag) {
        serveWaiters(ep, tag & ~kWaiterTag);
      } else if (tag >= kFirstSilentTag) {
        wokeSilent(ep, tag);
      }
    }
    serveWaiters(ep, std::nullopt);
    if (accept_paused_ && Clock::now() >= resume_at_) {
      accept_paused_ = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenTag;
      (void)epoll_ctl(ep, EPOLL_CTL_MOD, fd_, &ev);
      acceptPending(ep);
    }
    // Silent past the limit: closed. The oldest come first.
    const auto now = Clock::now();
    while (silent_limit >= base::Duration::zero() && !silent_.empty() &&
           now >= silent_.begin()->second.since + silent_limit) {
      dropSilent(ep, silent_.begin()->first);
      reportNow(base::Wrap(base::Wrap(base::Error(noise::kErrTimeout), "noise: receive initiator message").error(),
                           "dial.Accept handshake: nothing sent within " + base::FormatDurationText(silent_limit))
                    .error());
    }
  }
  while (!silent_.empty()) dropSilent(ep, silent_.begin()->first);
  {
    std::lock_guard lock(mu_);
    while (!waiting_.empty()) dropWaiterLocked(ep, waiting_.begin());
  }
  close(ep);
}

void Listener::acceptPending(int ep) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_backoff_ = std::chrono::milliseconds(5);
      addSilent(ep, fd, ss);
      continue;
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    reportNow(base::ErrnoError("accept", err).error());
    // Out of descriptors and the like: the oldest silent connection gives
    // its own back, and the socket is left alone a little before retrying.
    if (!silent_.empty() && (err == EMFILE || err == ENFILE)) dropSilent(ep, silent_.begin()->first);
    accept_paused_ = true;
    resume_at_ = Clock::now() + accept_backoff_;
    accept_backoff_ = std::min<std::chrono::milliseconds>(accept_backoff_ * 2, std::chrono::seconds(1));
    epoll_event ev{};
    ev.data.u64 = kListenTag;
    (void)epoll_ctl(ep, EPOLL_CTL_MOD, fd_, &ev);
    return;
  }
}

void Listener::addSilent(int ep, int fd, const sockaddr_storage& ss) {
  // Full: the oldest goes. A console that is silent only for its path's
  // delay is pushed out only by as many newer silent connections as the
  // pool holds, within that delay.
  if (silent_.size() >= silentCap(silent_limit)) {
    dropSilent(ep, silent_.begin()->first);
    uint64_t n = 0;
    {
      std::lock_guard lock(mu_);
      n = ++evicted_silent_;
    }
    noteEvicted(sockaddrText(ss), n, /*silent=*/true);
  }
  uint64_t id = kFirstSilentTag + next_silent_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    reportNow(base::ErrnoError("epoll_ctl", errno).error());
    close(fd);
    return;
  }
  silent_.emplace(id, Silent{.fd = fd, .source = SourceOf(ss), .remote = sockaddrText(ss), .since = Clock::now()});
}

void Listener::dropSilent(int ep, uint64_t id) {
  auto it = silent_.find(id);
  if (it == silent_.end()) return;
  (void)epoll_ctl(ep, EPOLL_CTL_DEL, it->second.fd, nullptr);
  close(it->second.fd);
  silent_.erase(it);
}

// A silent connection sent its first byte, or ended: the first takes a
// handshake slot, the second is closed here.
void Listener::wokeSilent(int ep, uint64_t id) {
  auto it = silent_.find(id);
  if (it == silent_.end()) return;
  Silent s = std::move(it->second);
  (void)epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
  silent_.erase(it);
  char byte;
  ssize_t got = recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
    base::Error cause = got == 0 ? base::Error(noise::kErrEOF) : base::ErrnoError("read", errno).error();
    close(s.fd);
    reportNow(
        base::Wrap(base::Wrap(cause, "noise: receive initiator message").error(), "dial.Accept handshake").error());
    return;
  }
  bool per_source = false;
  Slot slot = Slot::kRefused;
  uint64_t evicted = 0, waiter = 0;
  {
    std::lock_guard lock(mu_);
    // Behind the waiters of its source, if it has any.
    slot = waiting_by_source_.contains(s.source) ? Slot::kWait : takeSlotLocked(s.source, &per_source, &evicted);
    if (slot == Slot::kWait) {
      waiter = next_waiter_ + 1;
      const auto pick = first_message_timeout == base::Duration::zero() ? kDefaultFirstMessageTimeout
                                                                        : first_message_timeout;
      Waiter w{.source = s.source, .remote = s.remote, .fd = s.fd};
      // Its first byte is here: it waits no longer than its first message
      // would have had.
      if (pick >= base::Duration::zero()) w.until = Clock::now() + pick;
      epoll_event ev{};
      ev.events = EPOLLRDHUP;  // its bytes are waiting: only its hang-up is news
      ev.data.u64 = kWaiterTag | waiter;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) != 0 || !addWaiterLocked(std::move(w))) {
        (void)epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        per_source = true;
        slot = Slot::kRefused;
      }
    }
  }
  noteEvicted(s.remote, evicted);
  if (slot == Slot::kWait) return;
  if (slot == Slot::kRefused) {
    refused(s.remote, per_source);
    close(s.fd);
    return;
  }
  startDirect(s.fd, std::move(s.source), std::move(s.remote));
}

void Listener::startDirect(int fd, std::string source, std::string remote) {
  setNoDelay(fd);
  auto raw = std::make_shared<noise::FdConn>(fd, std::move(remote), localText(fd));
  // Judged by the rule in force when the connection spoke.
  noise::AllowedKeys allowed = allowed_fn_();
  startHandshake(raw, raw, std::move(source), std::move(allowed), [this](base::Result<noise::Accepted> r) {
    results_.Send(stop_ctx_, std::move(r));
  });
}

bool Listener::addWaiterLocked(Waiter w) {
  size_t& mine = waiting_by_source_[w.source];
  if (mine >= kMaxWaitingPerSource || waiting_.size() >= kMaxWaiting) {
    if (mine == 0) waiting_by_source_.erase(w.source);
    return false;
  }
  mine++;
  waiting_.emplace(++next_waiter_, std::move(w));
  waiters_ = waiting_.size();
  return true;
}

void Listener::dropWaiterLocked(int ep, std::map<uint64_t, Waiter>::iterator it) {
  Waiter& w = it->second;
  if (w.fd >= 0) {
    (void)epoll_ctl(ep, EPOLL_CTL_DEL, w.fd, nullptr);
    close(w.fd);
  }
  if (w.raw) (void)w.raw->Close();
  if (auto n = waiting_by_source_.find(w.source); n != waiting_by_source_.end() && --n->second == 0) {
    waiting_by_source_.erase(n);
  }
  waiting_.erase(it);
  waiters_ = waiting_.size();
}

void Listener::kickWaiters() {
  if (waiters_.load() == 0 || wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Listener::serveWaiters(int ep, std::optional<uint64_t> hung_up) {
  struct Ready {
    Waiter w;
    uint64_t evicted;
  };
  std::vector<Ready> ready;
  std::vector<std::string> expired;
  {
    std::lock_guard lock(mu_);
    if (hung_up) {
      if (auto it = waiting_.find(*hung_up); it != waiting_.end()) dropWaiterLocked(ep, it);
    }
    const auto now = Clock::now();
    // A source whose oldest waiter found no slot: its younger ones wait
    // behind it.
    std::set<std::string> blocked;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Waiter& w = it->second;
      if (w.until && now >= *w.until) {
        expired.push_back(w.remote);
        dropWaiterLocked(ep, it++);
        continue;
      }
      if (blocked.contains(w.source)) {
        ++it;
        continue;
      }
      bool per_source = false;
      uint64_t evicted = 0;
      if (takeSlotLocked(w.source, &per_source, &evicted) != Slot::kTaken) {
        blocked.insert(w.source);
        ++it;
        continue;
      }
      if (w.fd >= 0) (void)epoll_ctl(ep, EPOLL_CTL_DEL, w.fd, nullptr);
      if (auto n = waiting_by_source_.find(w.source); n != waiting_by_source_.end() && --n->second == 0) {
        waiting_by_source_.erase(n);
      }
      ready.push_back({std::move(w), evicted});
      it = waiting_.erase(it);
    }
    waiters_ = waiting_.size();
  }
  // A waiter whose time ran out was kept out by the cap.
  for (const auto& remote : expired) refused(remote, true);
  for (auto& [w, evicted] : ready) {
    noteEvicted(w.remote, evicted);
    if (w.fd >= 0) {
      startDirect(w.fd, std::move(w.source), std::move(w.remote));
    } else {
      startHandshake(std::move(w.raw), nullptr, std::move(w.source), std::move(w.allowed), std::move(w.done));
    }
  }
}

Listener::Slot Listener::takeSlotLocked(const std::string& source, bool* per_source, uint64_t* evicted) {
  *evicted = 0;
  // Evicted tasks end at once, but are threads until they do.
  if (running_ >= 2 * kMaxConcurrentHandshakes) {
    *per_source = false;
    return Slot::kRefused;
  }
  auto held = [&](const std::string& s) {
    auto it = slots_by_source_.find(s);
    return it == slots_by_source_.end() ? 0 : it->second;
  };
  *per_source = held(source) >= kMaxHandshakesPerSource;
  if (*per_source) {
    // The source's own cap: of its handshakes, the oldest refused (a
    // replay or a key it does not admit, answered and on its way out),
    // else the oldest that has sent no whole first message (a silent
    // holder, or one slower than a peer at its round trip). One whose
    // first message is there, read or waiting to be, or that was answered,
    // is not closed for a newcomer of its own source: under load a task
    // waits to run, and holders that reconnect at once would otherwise
    // close a console's handshake before its task reads it. The newcomer
    // waits instead, without a task, so that holders gain no threads.
    InFlight* victim = nullptr;
    for (auto& [id, f] : in_flight_) {
      if (f.evicted || f.source != source) continue;
      const bool refused = f.heard && f.key.empty();
      if (refused) {
        victim = &f;
        break;
      }
      if (!victim && givesWayToItsSourceLocked(f)) victim = &f;
    }
    if (!victim) return Slot::kWait;
    evictLocked(*victim);
    *evicted = evicted_;
  } else if (slots_ >= kMaxConcurrentHandshakes) {
    // Of the source holding the most: hosts that reconnect as fast as they
    // are closed then close their own, never a newcomer from a host holding
    // fewer. Of those, the oldest refused, else the oldest that has sent
    // nothing whole yet, else the oldest admitted and not yet confirmed: a
    // peer that holds its keys confirms within one round trip, so the
    // oldest answered is the likeliest to be a holder.
    auto stage = [](const InFlight& f) { return !f.key.empty() ? 0 : f.heard ? 2 : 1; };
    InFlight* victim = nullptr;
    std::pair<int, int> best{-1, -1};  // (held by its source, stage)
    for (auto& [id, f] : in_flight_) {
      if (f.evicted) continue;
      std::pair<int, int> rank{held(f.source), stage(f)};
      if (rank > best) {  // strictly: the oldest of equals
        victim = &f;
        best = rank;
      }
    }
    if (!victim) return Slot::kRefused;
    evictLocked(*victim);
    *evicted = evicted_;
  }
  slots_++;
  slots_by_source_[source]++;
  return Slot::kTaken;
}

bool Listener::givesWayToItsSourceLocked(const InFlight& f) const {
  if (f.heard || !f.key.empty()) return false;  // answered, or being answered
  const internal::Progress& p = *f.progress;
  // What is waiting is looked at before what was read: bytes the task
  // reads meanwhile are then counted twice, never missed, and a wrong
  // guess only keeps a newcomer waiting a little longer.
  char head[4];
  const std::optional<size_t> waiting = f.raw->Waiting(head);
  const uint64_t need = p.need.load(), read = p.read.load();
  if (need > 0 && read >= need) return false;  // read whole, being acted on
  if (!waiting) {
    // A stream that cannot tell (a relayed one): only until its task has
    // begun to read is it given the benefit of the doubt.
    return p.started.load();
  }
  if (read == 0) return *waiting < sizeof head || *waiting < sizeof head + base::GetBE32(head);
  if (need == 0) return true;  // its header comes a byte at a time
  return read + *waiting < need;
}

void Listener::evictLocked(InFlight& f) {
  f.evicted = true;
  (void)f.raw->Close();
  slots_--;
  if (--slots_by_source_[f.source] <= 0) slots_by_source_.erase(f.source);
  ++evicted_;
  kickWaiters();  // its source has a slot free, unless the newcomer is of it
}

Listener::KeyMemory& Listener::keyMemoryLocked(std::string_view key, bool listed) {
  auto it = key_memory_.find(key);
  if (it == key_memory_.end()) {
    if (key_memory_.size() >= kRememberedKeys) {
      // The longest unused of the keys admitted only while any key was,
      // else of all: a flood of fresh keys in a pairing window cannot make
      // the listener forget a pinned console's first messages.
      auto victim = key_memory_.end();
      for (auto k = key_memory_.begin(); k != key_memory_.end(); ++k) {
        if (victim == key_memory_.end() || std::pair(k->second.listed, k->second.used) <
                                               std::pair(victim->second.listed, victim->second.used)) {
          victim = k;
        }
      }
      key_memory_.erase(victim);
    }
    it = key_memory_.emplace(std::string(key), KeyMemory{}).first;
  }
  it->second.listed = it->second.listed || listed;
  it->second.used = ++use_clock_;
  return it->second;
}

base::Status Listener::keyRead(uint64_t id, std::string_view key, std::string_view ephemeral, bool listed) {
  std::lock_guard lock(mu_);
  std::string e(ephemeral);
  // Ephemeral keys are random points: 8 of their bytes tell them apart.
  uint64_t tag = 0;
  std::memcpy(&tag, e.data(), std::min(e.size(), sizeof tag));
  KeyMemory& mine = keyMemoryLocked(key, listed);
  if (recent_.contains(e) || std::find(mine.seen.begin(), mine.seen.end(), tag) != mine.seen.end()) {
    return base::Fail(noise::kErrReplayed);
  }
  const size_t global_cap = recent_ephemerals > 0 ? recent_ephemerals : kRecentEphemerals;
  recent_.insert(e);
  recent_order_.push_back(std::move(e));
  while (recent_order_.size() > global_cap) {
    recent_.erase(recent_order_.front());
    recent_order_.pop_front();
  }
  mine.seen.push_back(tag);
  if (mine.seen.size() > kRecentEphemeralsPerKey) mine.seen.pop_front();
  auto self = in_flight_.find(id);
  if (self == in_flight_.end() || self->second.evicted) return base::Ok();
  // At the key's limit the newcomer goes, never one already answered: that
  // one may be the key's holder waiting a round trip to confirm, and a
  // replay (whose first message aged out of the memories) must not close
  // it.
  size_t same = 0;
  for (const auto& [other, f] : in_flight_) {
    if (other != id && !f.evicted && f.key == key) same++;
  }
  if (same >= kMaxHandshakesPerKey) return base::Fail(kErrKeyBusy);
  self->second.key = std::string(key);
  return base::Ok();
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

void Listener::noteEvicted(const std::string& remote, uint64_t n, bool silent) {
  if (n == 0) return;
  const std::string msg = silent ? "peer listener holds as many silent connections as it may; the oldest closed"
                                 : "peer listener at its handshake limit; the oldest unfinished handshake closed";
  if (!logDue(msg)) return;
  log.Warn(msg, {{"evicted_total", n}, {"remote", remote}});
}

void Listener::Handshake(std::unique_ptr<noise::RawConn> raw, std::string source, noise::AllowedKeys allowed,
                         Done done) {
  // Relayed handshakes come through no accept loop: their ended tasks are
  // joined here, or a stream of them would hold a thread each.
  reapFinished();
  // The accept loop serves those that must wait for a slot.
  startLoop();
  std::shared_ptr<noise::RawConn> shared(std::move(raw));
  bool per_source = false, closed = false;
  Slot slot = Slot::kRefused;
  uint64_t evicted = 0;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) {
      slot = waiting_by_source_.contains(source) ? Slot::kWait : takeSlotLocked(source, &per_source, &evicted);
    }
    if (slot == Slot::kWait) {
      const base::Duration limit = handshake_timeout == base::Duration::zero() ? kDefaultHandshakeTimeout
                                                                               : handshake_timeout;
      // It may not have spoken yet: it waits no longer than its silence
      // would have been allowed.
      Waiter w{.source = source, .remote = shared->RemoteAddr(), .raw = shared, .allowed = allowed, .done = done};
      if (limit >= base::Duration::zero()) w.until = Clock::now() + limit;
      if (!addWaiterLocked(std::move(w))) {
        per_source = true;
        slot = Slot::kRefused;
      }
    }
  }
  if (closed) {
    (void)shared->Close();
    return;
  }
  noteEvicted(shared->RemoteAddr(), evicted);
  if (slot == Slot::kWait) {
    kickWaiters();  // for its deadline
    return;
  }
  if (slot == Slot::kRefused) {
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
  auto progress = std::make_shared<internal::Progress>();
  in_flight_.emplace(id, InFlight{.raw = raw, .source = source, .progress = progress});
  running_++;
  tasks_.emplace(id, std::jthread([this, id, raw, raw_fd, progress, allowed = std::move(allowed),
                                   done = std::move(done)] {
    runHandshake(id, raw, raw_fd, progress, allowed, done);
    {
      // Counted until here: a task waiting for its result to be taken is
      // still a thread.
      std::lock_guard l(mu_);
      finished_.push_back(id);
      running_--;
    }
    kickWaiters();
  }));
}

void Listener::runHandshake(uint64_t id, std::shared_ptr<noise::RawConn> raw, std::shared_ptr<noise::FdConn> raw_fd,
                            std::shared_ptr<internal::Progress> progress, noise::AllowedKeys allowed,
                            const Done& done) {
  auto pick = [](base::Duration set, base::Duration def) { return set == base::Duration::zero() ? def : set; };
  const base::Duration limit = pick(handshake_timeout, kDefaultHandshakeTimeout);
  const base::Duration first_limit = pick(first_message_timeout, kDefaultFirstMessageTimeout);
  const base::Duration confirm_limit = pick(confirm_timeout, kDefaultConfirmTimeout);
  // The stage's deadline, and what its passing is called (negative: none).
  struct Due {
    std::optional<Clock::time_point> at;
    std::string why;
  };
  auto due = [](Clock::time_point from, base::Duration d, std::string_view what) {
    Due out;
    if (d < base::Duration::zero()) return out;
    out.at = from + d;
    out.why = fmt::format("{} within {}", what, base::FormatDurationText(d));
    return out;
  };
  // Until the first byte: silence, for at most the handshake's limit (a
  // relayed stream only: the accept loop holds a direct connection until
  // it speaks). From it: message 1 and then (with confirmation) the
  // initiator's first message, each within its own limit. Confirmation is
  // not also held to the handshake's limit from the first byte: a console
  // whose dial got message 2 within its own limit of that length may need
  // as long again for its first message to arrive.
  Due now_due = due(Clock::now(), limit, "nothing sent");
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
    now_due = due(Clock::now(), first_limit, "first message not sent");
    arm(now_due);
  };
  auto on_answered = [&] {
    {
      std::lock_guard l(mu_);
      if (auto it = in_flight_.find(id); it != in_flight_.end()) it->second.heard = true;
    }
    // A refusal gives way to a waiter at once.
    kickWaiters();
    now_due = due(Clock::now(), confirm_limit, "key confirmation not sent");
    arm(now_due);
  };
  const bool listed = allowed.has_value();
  auto r = noise::Accept(std::make_unique<StagedRaw>(raw, std::move(progress), [this] { kickWaiters(); },
                                                     on_first_byte, on_answered),
                         local_, allowed,
                         noise::AcceptOptions{.confirm = confirm_key,
                                              .on_key = [this, id, listed](std::string_view k, std::string_view e) {
                                                return keyRead(id, k, e, listed);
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
  kickWaiters();  // its slot is free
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
