#include "broker/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <set>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <httplib.h>
#include "base/jsonlib.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/private_log.h"
#include "base/strings.h"
#include "broker/limits.h"
#include "intent/wire.h"
#include "net/bounded_server.h"
#include "proc/sockets.h"

namespace quorvance::broker {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

void text(httplib::Response& res, int status, std::string_view msg) {
  res.status = status;
  res.set_content(std::string(msg) + "\n", "text/plain; charset=utf-8");
}

void json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  body += "\n";
  res.set_content(body, "application/json");
}

// Reads the first JSON value of a body; anything after it is ignored.
base::Result<Json> decodeFirst(const std::string& body) {
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!j.is_object()) return base::Fail(fmt::format("expected a JSON object, got {}", j.type_name()));
  return j;
}

// A wrong value as an error names it: scalars as written, containers by
// kind (an agent's value may nest deeper than a recursive writer's stack).
std::string valueText(const Json& v) { return v.is_structured() ? std::string(v.type_name()) : v.dump(); }

base::Result<std::string> optString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(fmt::format("{}: expected a string, got {}", key, it->type_name()));
  return it->get<std::string>();
}

struct PidReq {
  uint32_t pid = 0;
  std::string session_id, session_label, approval, policy_hash, tap_proof;
  // The registrar's descriptor of its wrapper log, -1 when it names none.
  int log_fd = -1;
};

base::Result<PidReq> decodePidReq(const std::string& body) {
  auto j = decodeFirst(body);
  if (!j) return std::unexpected(j.error());
  PidReq r;
  if (auto it = j->find("pid"); it != j->end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
      return base::Fail(fmt::format("pid: expected an unsigned 32-bit integer, got {}", valueText(*it)));
    }
    r.pid = it->get<uint32_t>();
  }
  if (auto it = j->find("log_fd"); it != j->end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<uint64_t>() > INT32_MAX) {
      return base::Fail(fmt::format("log_fd: expected a descriptor number, got {}", valueText(*it)));
    }
    r.log_fd = it->get<int>();
  }
  std::pair<const char*, std::string*> fields[] = {{"session_id", &r.session_id},
                                                   {"session_label", &r.session_label},
                                                   {"approval", &r.approval},
                                                   {"policy_hash", &r.policy_hash},
                                                   {"tap_proof", &r.tap_proof}};
  for (auto& [key, dst] : fields) {
    auto v = optString(*j, key);
    if (!v) return std::unexpected(v.error());
    if (auto why = tooLong(key, *v, kMaxIdBytes)) return base::Fail(*why);
    *dst = std::move(*v);
  }
  return r;
}

// A positive decimal integer, or empty.
std::optional<int64_t> positive(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

// The process behind a loopback connection.
struct Caller {
  uid_t uid = 0;
  uint64_t inode = 0;
  std::vector<int64_t> pids;  // every process holding the socket
};

// near: a process the caller is likely to be related to (the pid a request
// names), whose tracer and ancestors are looked at first. decisive: with
// near, the holders a route needs besides the first; beyond: whether to
// look past the processes near it (see pidsHoldingSocketNear).
std::optional<Caller> identify(const httplib::Request& req, bool need_pids, int64_t near = 0,
                               const std::function<bool(int64_t)>& decisive = {},
                               const std::function<bool()>& beyond = {}) {
  auto owner = proc::findTCPSocket(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
  if (!owner) return std::nullopt;
  Caller c{owner->uid, owner->inode, {}};
  if (need_pids) {
    c.pids = near > 0 ? proc::pidsHoldingSocketNear(owner->inode, owner->uid, {near}, decisive, "/proc", beyond)
                      : proc::pidsHoldingSocket(owner->inode);
    if (c.pids.empty()) return std::nullopt;
  }
  return c;
}

constexpr std::string_view kUnidentified = "cannot identify the calling process";

// A call `run`'s filter refused before the kernel object could see it is
// recorded as the kernel's refusal of the same act is named (its kind, and
// its text for the act), with the reason saying which of the two refused.
constexpr std::string_view kFilterScope = "protect";
constexpr std::string_view kFilterTargets[] = {"capability:CAP_SYS_ADMIN:fanotify_init",
                                               "capability:CAP_SETUID:keyctl"};
constexpr std::string_view kFilterReason = "run-filter";

void tooLarge(httplib::Response& res, size_t max) {
  text(res, 413, fmt::format("request body is larger than {} bytes", max));
  // The rest of the body is never read: the connection cannot carry another request.
  res.set_header("Connection", "close");
}

// Reads a POST body into req.body, at most max bytes. A request with
// neither a length nor chunked encoding has an empty body (as HTTP/1.1 says)
// rather than one read until the peer closes. False when the reply has been
// written.
bool readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              size_t max = kMaxBodyBytes) {
  std::string te = req.get_header_value("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool chunked = te.find("chunked") != std::string::npos;
  if (!chunked) {
    if (!req.has_header("Content-Length")) return true;
    const std::string len = req.get_header_value("Content-Length");
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (len.empty() || len.size() > 19 || !std::all_of(len.begin(), len.end(), digit)) {
      text(res, 400, "bad request: invalid Content-Length");
      res.set_header("Connection", "close");
      return false;
    }
    if (std::stoull(len) > max) {
      tooLarge(res, max);
      return false;
    }
  }
  // The library hands a const request to handlers; the body is this
  // handler's to fill.
  std::string& body = const_cast<httplib::Request&>(req).body;
  bool over = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > max) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (over) {
    tooLarge(res, max);
    return false;
  }
  if (!ok) {
    text(res, 400, "bad request: cannot read the body");
    res.set_header("Connection", "close");
    return false;
  }
  return true;
}

// Watches the connections of the requests that may wait long (long polls,
// prompts) for their callers hanging up, and cancels the request's context
// when one does. One thread serves them all, so a request pays for an entry
// rather than a thread of its own. A connection whose socket the server
// names is watched by the kernel (epoll): its hang-up ends the request at
// once, so a wait its caller abandoned gives back its long-poll place then,
// not later. Any other is looked up in the socket table each tick. The
// thread sleeps while none waits.
class HangupWatcher {
 public:
  struct Conn {
    std::string peer;
    int peer_port;
    std::string ours;
    int our_port;
    int sock = -1;  // the server's socket of it, open until Remove; -1: unknown
  };

  HangupWatcher() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ >= 0 && wake_ >= 0) {
      epoll_event ev{.events = EPOLLIN, .data = {.u64 = 0}};
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) closeFds();
    } else {
      closeFds();
    }
  }
  ~HangupWatcher() {
    thread_.request_stop();
    wake();
    if (thread_.joinable()) thread_.join();
    closeFds();
  }

  // cause: what the hang-up ends the request's context with (the default
  // cause when empty).
  uint64_t Add(Conn conn, base::CancelFunc cancel, std::optional<base::Error> cause = std::nullopt) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    uint64_t id = next_++;
    // EPOLLRDHUP: the caller closed its end (or shut down its writing),
    // which is all a hang-up is here: a request's bytes were read whole.
    bool polled = false;
    if (conn.sock >= 0 && epoll_ >= 0) {
      epoll_event ev{.events = EPOLLRDHUP | EPOLLONESHOT, .data = {.u64 = id}};
      polled = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, conn.sock, &ev) == 0;
    }
    if (!polled) conn.sock = -1;
    // Only a watcher with no entry to look up needs waking to start its
    // ticks; one that is ticking finds the entry at its next look. Every
    // long poll adds one, so a wake-up each would be a thread switch on
    // every verdict.
    bool first = !polled && looked_up_ == 0;
    if (!polled) looked_up_++;
    entries_.emplace(id, Entry{std::move(conn), std::move(cancel), std::move(cause)});
    if (first) wake();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Still open: the request ends after this, and its socket with it.
    if (it->second.conn.sock >= 0) {
      (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.conn.sock, nullptr);
    } else {
      looked_up_--;
    }
    entries_.erase(it);
  }

 private:
  struct Entry {
    Conn conn;
    base::CancelFunc cancel;
    std::optional<base::Error> cause;
  };

  static void end(const Entry& e) {
    if (e.cause) {
      e.cancel(*e.cause);
    } else {
      e.cancel();
    }
  }

  void wake() {
    cv_.notify_all();
    if (wake_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void closeFds() {
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_ >= 0) ::close(wake_);
    epoll_ = wake_ = -1;
  }

  void loop(std::stop_token stop) {
    using Clock = std::chrono::steady_clock;
    // A request looked up in the socket table is looked at once it has
    // waited a tick: most end sooner.
    std::optional<Clock::time_point> next_look;
    while (!stop.stop_requested()) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (looked_up_ == 0) {
          next_look.reset();
        } else if (!next_look) {
          next_look = Clock::now() + kTick;
        }
      }
      if (next_look) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_look - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left + 1, 0, kTick.count()));
      }
      epoll_event evs[64];
      int n = 0;
      if (epoll_ >= 0) {
        n = ::epoll_wait(epoll_, evs, 64, timeout);
      } else {
        // No epoll: the socket table alone, each tick while any waits.
        std::unique_lock lock(mu_);
        cv_.wait(lock, stop, [this] { return looked_up_ > 0; });
        cv_.wait_for(lock, stop, kTick, [] { return false; });
        next_look = Clock::now();
      }
      if (stop.stop_requested()) return;
      std::vector<Entry> ended;
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < n; i++) {
          if (evs[i].data.u64 == 0) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          // Gone already when its request ended meanwhile; one-shot, it is
          // not told again.
          if (auto it = entries_.find(evs[i].data.u64); it != entries_.end()) ended.push_back(it->second);
        }
      }
      // Cancelling a context whose request has ended since is harmless.
      for (const auto& e : ended) end(e);
      if (!next_look || Clock::now() < *next_look) continue;
      next_look.reset();
      std::vector<Entry> batch;
      {
        std::lock_guard lock(mu_);
        for (const auto& [id, e] : entries_) {
          if (e.conn.sock < 0) batch.push_back(e);
        }
      }
      for (const auto& e : batch) {
        if (!proc::tcpConnectionOpen(e.conn.peer, e.conn.peer_port, e.conn.ours, e.conn.our_port)) end(e);
      }
    }
  }

  static constexpr auto kTick = 200ms;
  int epoll_ = -1;
  int wake_ = -1;
  std::mutex mu_;  // guards entries_, next_, looked_up_, thread_'s start
  std::condition_variable_any cv_;  // ticks without epoll
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  size_t looked_up_ = 0;  // entries without a socket watched
  std::jthread thread_;
};

// A context for one request that ends when the caller hangs up or the
// server stops.
class RequestContext {
 public:
  RequestContext(const base::Context& root, const httplib::Request& req, HangupWatcher& hangups,
                 std::optional<base::Error> hangup_cause = std::nullopt)
      : hangups_(hangups) {
    std::tie(ctx_, cancel_) = base::WithCancel(root);
    id_ = hangups_.Add(
        {req.remote_addr, req.remote_port, req.local_addr, req.local_port, net::BoundedServer::ConnectionSocket()},
        cancel_, std::move(hangup_cause));
  }
  ~RequestContext() {
    hangups_.Remove(id_);
    cancel_();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  HangupWatcher& hangups_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  uint64_t id_ = 0;
};

// Connections one local user may hold open at once: room for each of its
// long polls and more, never all the workers, so one user's slow or stuck
// clients leave the others served.
constexpr size_t kConnectionsPerUID = 128;
// Connections of a watched caller count against its session from its first
// long poll on, not against its user: room for each of the session's long
// polls and more.
constexpr size_t kConnectionsPerSession = kLongPollsPerSession + 16;
// Places of the cap in all that only root's connections take, so its run,
// status and health are served whatever other users hold.
constexpr size_t kRootReserve = 32;

// Every client of the broker sends a request head, and a body of at most
// 1 MiB, in one go; a slow one holds its connection no longer than this,
// and past a second of waiting for a body it may be closed for another.
constexpr net::ServerLimits kListenerLimits{.connections = kGeneralWorkers + kLongPollsTotal,
                                            .connections_per_uid = kConnectionsPerUID,
                                            .head_timeout = 10s,
                                            .body_timeout = 10s,
                                            .body_grace = 1s,
                                            .reserve = kRootReserve};

// The server's connection queue on a ConnectionPool.
class PoolQueue : public httplib::TaskQueue {
 public:
  PoolQueue(size_t threads, size_t queued) : pool_(threads, queued) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  ConnectionPool pool_;
};

}  // namespace

struct HTTPServer::Impl {
  explicit Impl(Server& srv) : s(srv) { std::tie(root, cancel_root) = base::WithCancel(base::Context::Background()); }

  Server& s;
  // Outlives the server's threads, whose requests are entered in it.
  HangupWatcher hangups;
  net::BoundedServer http{kListenerLimits};
  RefusalLog refusals;
  base::Context root;
  base::CancelFunc cancel_root;

  // The server's stop takes effect only once listening has begun, so Stop
  // and Serve agree on where serving is.
  enum class Phase { kIdle, kServing, kDone };
  std::mutex phase_mu;  // guards phase
  std::condition_variable phase_cv;
  Phase phase = Phase::kIdle;

  // Long polls take threads of their own budget, so the routes that start
  // and gate agents are always served.
  LongPollBudget long_polls;

  // Whether uid may act on pid: its own processes, any for root.
  std::optional<std::string> ownerCheck(const Caller& c, int64_t pid) const {
    if (c.uid == 0) return std::nullopt;
    auto owner = proc::processUID(pid);
    if (owner && *owner == c.uid) return std::nullopt;
    return fmt::format("pid {} is not owned by the caller", pid);
  }

  // A long-poll slot for the caller (near as watchedBudget takes it). A
  // watched caller's connection then counts against the same budget, its
  // session's, rather than its user's. The refusal when either has no room.
  std::variant<LongPollBudget::Ticket, std::string> longPoll(const Caller& c, int64_t near = 0) {
    const std::string budget = watchedBudget(c, near);
    auto ticket = long_polls.Acquire(c.uid, budget);
    if (std::holds_alternative<std::string>(ticket) || budget.empty() ||
        http.CountAgainst(budget, kConnectionsPerSession)) {
      return ticket;
    }
    return fmt::format("too many open connections for {}", budget);
  }

  // The budget a watched caller's long polls count against, as a refusal
  // names it: its session's (an agent cannot use up its user's or root's);
  // empty for a caller no watch covers, which counts against its uid.
  // near: the pid the request names, where its holder is looked for first.
  std::string watchedBudget(const Caller& c, int64_t near = 0) {
    std::map<int64_t, bool> known;
    std::vector<int64_t> pids = c.pids;
    if (pids.empty()) {
      // Every watched holder is found: one is enough to make it the
      // session's poll.
      pids = proc::pidsHoldingSocketDecisive(c.inode, c.uid, near > 0 ? std::vector<int64_t>{near} : std::vector<int64_t>{},
                                             [this, &known](int64_t p) { return watchedCaller(p, &known); });
    }
    for (int64_t p : pids) {
      if (!watchedCaller(p, &known)) continue;
      if (s.sessions && p <= UINT32_MAX) {
        if (auto [sess, found] = s.sessions->Lookup(static_cast<uint32_t>(p)); found) {
          return "session " + base::Quote(sess.id);
        }
      }
      return fmt::format("watched processes of uid {}", c.uid);
    }
    return "";
  }

  bool anyInsideWatchedTree(const Caller& c, std::map<int64_t, bool>* known = nullptr) {
    for (int64_t p : c.pids) {
      if (s.insideWatchedTree(p, known)) return true;
    }
    return false;
  }

  // Whether a watch covers p: inside a watched tree, or held by the kernel
  // (which carries a watch into processes that left their tree, where the
  // parent walk cannot find it).
  bool watchedCaller(int64_t p, std::map<int64_t, bool>* known) {
    if (s.insideWatchedTree(p, known)) return true;
    return s.enforcer && p > 0 && p <= UINT32_MAX && s.enforcer->IsWatched(static_cast<uint32_t>(p));
  }

  // The supervisors that may lift the watch of pid: the one that watched
  // it, and the one that registered its session.
  std::vector<proc::ProcessRef> unwatchRegistrars(uint32_t pid) {
    std::vector<proc::ProcessRef> allowed;
    if (auto r = s.watchRecord(pid)) allowed.push_back(r->registrar);
    if (s.sessions) {
      if (auto [sess, found] = s.sessions->Lookup(pid); found) {
        if (auto reg = s.sessionRegistrar(sess.id)) allowed.push_back(*reg);
      }
    }
    return allowed;
  }

  // The caller of an unwatch, with the holders of its socket that decide
  // the check: the first found (the registrars are looked at first) and
  // every one a watch covers. Other processes' open files are not read:
  // whether they hold the socket changes nothing.
  std::optional<Caller> unwatchCaller(const httplib::Request& req, const std::vector<proc::ProcessRef>& allowed,
                                      std::map<int64_t, bool>* known) {
    auto owner = proc::findTCPSocket(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    if (!owner) return std::nullopt;
    std::vector<int64_t> near;
    for (const auto& a : allowed) {
      if (a.Alive()) near.push_back(a.pid);
    }
    Caller c{owner->uid, owner->inode, {}};
    c.pids = proc::pidsHoldingSocketDecisive(owner->inode, owner->uid, near,
                                       [this, known](int64_t p) { return watchedCaller(p, known); });
    if (c.pids.empty()) return std::nullopt;
    return c;
  }

  // nothing_left: no watch of the pid is known, so no registrar is asked for.
  std::optional<std::string> unwatchCheck(const Caller& c, const std::vector<proc::ProcessRef>& allowed,
                                          std::map<int64_t, bool>* known, bool nothing_left) {
    for (int64_t p : c.pids) {
      if (watchedCaller(p, known)) return std::string("a watched process may not lift a watch");
    }
    if (c.uid == 0 || nothing_left) return std::nullopt;
    for (const auto& a : allowed) {
      if (!a.Alive()) continue;
      if (std::find(c.pids.begin(), c.pids.end(), a.pid) != c.pids.end() || proc::holdsSocketInode(a.pid, c.inode)) {
        return std::nullopt;
      }
    }
    return std::string("only root or the supervisor that registered this session may unwatch it");
  }

  // The broker's ancestors, read once per broker process: an orphan is
  // handed to one of its ancestors (a subreaper or init), so the set only
  // loses members, and each is matched with its start time, so a pid reused
  // since is not taken for it.
  static std::vector<proc::ProcessRef> brokerAncestors(pid_t self) {
    static std::mutex mu;
    static pid_t owner = 0;
    static std::vector<proc::ProcessRef> refs;
    std::lock_guard lock(mu);
    if (owner != self) {
      refs.clear();
      int64_t cur = self;
      for (int i = 0; i < kMaxAncestorWalk; ++i) {
        auto parent = proc::readPPID(cur);
        if (!parent || *parent == 0) break;
        refs.push_back(proc::ProcessRef::Of(*parent));
        cur = *parent;
      }
      owner = self;
    }
    return refs;
  }

  // Refuses to put the host's init, the daemon or its ancestors under
  // enforcement. start: the process's start time.
  static std::optional<std::string> watchTargetCheck(uint32_t pid, uint64_t start) {
    if (pid == 1) return fmt::format("refusing to watch pid {}: it is the host's init process", pid);
    if (proc::isKernelThread(pid)) return fmt::format("refusing to watch pid {}: it is a kernel thread", pid);
    const pid_t self = getpid();
    if (pid == static_cast<uint32_t>(self)) {
      return fmt::format("refusing to watch pid {}: it is the broker itself", pid);
    }
    for (const auto& a : brokerAncestors(self)) {
      if (a.pid == pid && a.start_time == start) {
        return fmt::format("refusing to watch pid {}: it is an ancestor of the broker", pid);
      }
    }
    return std::nullopt;
  }

  // Whether holder is pid or one of its ancestors.
  static bool descendsFrom(int64_t pid, int64_t holder) {
    int64_t cur = pid;
    for (int i = 0; i < kMaxAncestorWalk && cur > 1; ++i) {
      if (cur == holder) return true;
      auto parent = proc::readPPID(cur);
      if (!parent) return false;
      cur = *parent;
    }
    return false;
  }

  // Whose processes a caller may put under enforcement. Root, unwatched,
  // may watch any process; any other caller only its own: a process it
  // started (a descendant) or traces, one of a session it registered, and
  // for a watched caller (an agent) one of its own tree or session.
  // Anything else would let an agent put its user's (or root's) other
  // processes under the watch meant for it. joins: pid is to be a new
  // session's root, which only the process that started it registers.
  std::optional<std::string> watchScopeCheck(const Caller& c, uint32_t pid, bool from_agent, bool joins) {
    if (c.uid == 0 && !from_agent) return std::nullopt;
    for (int64_t h : c.pids) {
      if (descendsFrom(pid, h)) return std::nullopt;
    }
    if (!from_agent) {
      if (auto l = proc::readLineage(pid); l && l->tracer > 0 &&
                                          std::find(c.pids.begin(), c.pids.end(), l->tracer) != c.pids.end()) {
        return std::nullopt;
      }
    }
    if (!joins && s.sessions) {
      if (auto [target, found] = s.sessions->Lookup(pid); found) {
        if (from_agent) {
          for (int64_t h : c.pids) {
            if (h <= 0 || h > UINT32_MAX) continue;
            if (auto [own, in] = s.sessions->Lookup(static_cast<uint32_t>(h)); in && own.id == target.id) {
              return std::nullopt;
            }
          }
        } else if (auto reg = s.sessionRegistrar(target.id); reg && reg->Alive() &&
                                                              std::find(c.pids.begin(), c.pids.end(), reg->pid) !=
                                                                  c.pids.end()) {
          return std::nullopt;
        }
      }
    }
    return fmt::format("pid {} is not of the caller's own tree or session", pid);
  }

  // A refused watch is recorded: the caller tried to reach beyond its own.
  void auditWatchRefused(const Caller& c, uint32_t pid, const std::string& why) {
    s.log.Warn("watch refused", {{"pid", pid}, {"caller_uid", c.uid}, {"caller_pid", c.pids.front()}, {"why", why}});
    if (!s.audit) return;
    audit::Entry e;
    e.kind = "watch.refused";
    e.reason = fmt::format("pid={}: {}", pid, why);
    e.pid = static_cast<uint32_t>(c.pids.front());
    if (s.sessions) {
      if (auto [sess, found] = s.sessions->Lookup(static_cast<uint32_t>(c.pids.front())); found) {
        e.session_id = sess.id;
        e.session_label = sess.label;
        e.actor = s.actorForSession(sess.id);
      }
    }
    (void)s.audit->Append(std::move(e));
  }

  // The wrapper log a registrar names by its descriptor, taken from it as
  // it stands: the name of a regular file of the caller's own, open for
  // writing, with one link, in a folder no other user can write. Anything
  // else would let a caller have another file kept from every watched
  // process. An error says why it is not taken.
  static base::Result<std::string> registrarLog(const proc::ProcessRef& registrar, int fd, uid_t uid) {
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(registrar.pid), 0)));
    // Opened, the descriptor names that process or none: its start time
    // tells it is still the registrar.
    if (pidfd.get() < 0 || !registrar.Alive()) return base::Fail("the registrar is gone");
    base::UniqueFd got(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (got.get() < 0) return base::Fail(fmt::format("descriptor {}: {}", fd, base::ErrnoText(errno)));
    std::string path;
    if (auto why = base::PrivateLogProblem(got.get(), uid, &path)) return base::Fail(*why);
    return path;
  }

  // A session's wrapper log names the session and holds its decisions:
  // kept from every watched process (the session's own agent included),
  // read and write, until the session's root ends (or its watch is lifted
  // before). A name kept from them for another reason is left as it is:
  // lifting it would not be this session's to do. A log that cannot be
  // kept (no room for uid's, or the kernel's table full) is an error: the
  // session does not start with its log readable to its agent.
  base::Result<std::string> keepLogFromAgents(const std::string& path, uid_t uid) {
    auto* q = s.enforcer ? s.enforcer->AsQuarantinePaths() : nullptr;
    if (path.empty() || !q || q->PathQuarantined(path)) return std::string();
    if (auto why = s.takeKeptLogRoom(uid)) return base::Fail(*why);
    if (auto st = q->QuarantinePath(path); !st) {
      s.giveKeptLogRoom(uid);
      return base::Wrap(st.error(), "keep wrapper log");
    }
    return path;
  }

  // Empty while the audit log is written; a failing one is said, for
  // `status` and monitors.
  void health(const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    const audit::AppendHealth h = s.audit ? s.audit->Health() : audit::AppendHealth{};
    if (h.unrecorded == 0) return;
    base::JsonWriter w;
    w.BeginObject()
        .Key("audit")
        .BeginObject()
        .Member("degraded", true)
        .Member("unrecorded", h.unrecorded)
        .Member("since", base::FormatRFC3339(h.since))
        .Member("error", h.error)
        .Member("path", h.path)
        .Member("filesystem", h.filesystem)
        .EndObject()
        .EndObject();
    res.set_content(w.Take() + "\n", "application/json");
  }

  void watch(const httplib::Request& req, httplib::Response& res) {
    proc::ParentMemo lineage;  // the walks below share the tree's ancestors
    auto r = decodePidReq(req.body);
    // A process that has exited (a short-lived child whose registration
    // came after its end) leaves nothing to watch, and no ancestors to find
    // the caller near: the caller's socket is still identified, but its
    // holders are not searched for over the whole host.
    const uint64_t start = r && r->pid > 0 ? proc::processStartTime(r->pid) : 0;
    const bool gone = r && r->pid > 0 && start == 0;
    // The supervisor registering a process is its tracer or an ancestor.
    // Of the socket's holders only the first (the registrar) and whether
    // any is inside a watched tree count here; each process's answer is
    // found once per request.
    std::map<int64_t, bool> known, inside;
    auto in_tree = [this, &known, &inside](int64_t p) {
      auto [it, fresh] = inside.try_emplace(p, false);
      if (fresh) it->second = s.insideWatchedTree(p, &known);
      return it->second;
    };
    // Ending while its caller is looked for near it is ending before the
    // request, as above.
    bool ended = false;
    auto still_there = [&] {
      ended = proc::processStartTime(r->pid) != start;
      return !ended;
    };
    auto caller = identify(req, !gone, r ? r->pid : 0, in_tree, still_there);
    if (!caller && ended) return text(res, 410, fmt::format("no such process: pid {}", r->pid));
    if (!caller) return text(res, 403, kUnidentified);
    if (!r) return text(res, 400, "bad request: " + r.error().message());
    if (r->pid == 0) return text(res, 400, "pid must be > 0");
    if (gone) return text(res, 410, fmt::format("no such process: pid {}", r->pid));
    if (auto why = ownerCheck(*caller, r->pid)) return text(res, 403, *why);
    if (auto why = watchTargetCheck(r->pid, start)) return text(res, 400, *why);
    const proc::ProcessRef registrar = proc::ProcessRef::Of(caller->pids.front());
    std::string log_path;
    if (r->log_fd >= 0) {
      auto p = registrarLog(registrar, r->log_fd, caller->uid);
      if (!p) return text(res, 400, "log_fd: " + p.error().message());
      log_path = std::move(*p);
    }
    // A watched process may add watches (its tree is watched already) but
    // never becomes a registrar or relabels a session. The kernel's word
    // counts too: a process that left its tree (an orphan) is watched still.
    const bool from_agent =
        std::any_of(caller->pids.begin(), caller->pids.end(), in_tree) ||
        std::any_of(caller->pids.begin(), caller->pids.end(), [this](int64_t p) {
          return s.enforcer && p > 0 && p <= UINT32_MAX && s.enforcer->IsWatched(static_cast<uint32_t>(p));
        });
    const bool joins = s.sessions && !r->session_id.empty() && !from_agent;
    if (joins) {
      if (auto why = s.sessionJoinCheck(r->session_id, caller->uid)) return text(res, 403, *why);
    }
    if (auto why = watchScopeCheck(*caller, r->pid, from_agent, joins)) {
      auditWatchRefused(*caller, r->pid, *why);
      return text(res, 403, *why);
    }
    if (!s.enforcer) return text(res, 500, "no enforcer");
    const proc::ProcessRef watched{r->pid, start};
    if (caller->uid != 0 && !s.watchQuota().Add(caller->uid, watched)) {
      return text(res, 429, fmt::format("too many watched processes for uid {}", caller->uid));
    }
    // Root's registrations are bounded by no quota: only a new session's
    // root may take the room of the watch maps kept for new sessions (a
    // process of a tree keeps the entry it has).
    const bool in_place = from_agent || (caller->uid == 0 && !joins);
    if (auto st = in_place ? s.enforcer->WatchWatched(r->pid) : s.enforcer->Watch(r->pid); !st) {
      s.watchQuota().Remove(r->pid);
      s.log.Error("watch failed", {{"pid", r->pid}, base::ErrAttr(st.error())});
      return text(res, 500, st.error().message());
    }
    std::string kept_log;
    if (joins) {
      auto kept = keepLogFromAgents(log_path, caller->uid);
      if (!kept) {
        (void)s.enforcer->Unwatch(r->pid);
        s.watchQuota().Remove(r->pid);
        s.log.Warn("session not started: its wrapper log cannot be kept from watched processes",
                   {{"pid", r->pid}, {"path", log_path}, base::ErrAttr(kept.error())});
        return text(res, 503, "wrapper log cannot be kept from watched processes: " + kept.error().message());
      }
      kept_log = std::move(*kept);
    }
    if (!from_agent) s.recordWatch(r->pid, WatchRecord{watched, registrar, r->session_id, kept_log, caller->uid});
    if (!kept_log.empty()) s.keepUntilRootEnds(watched, kept_log);
    if (joins) {
      // The kernel keeps the other sessions' agents from signalling this
      // session or its supervisor; a session it cannot tag does not start.
      if (auto st = s.enforcer->MarkSession(r->pid, static_cast<uint32_t>(registrar.pid), r->session_id); !st) {
        (void)s.enforcer->Unwatch(r->pid);
        s.forgetWatch(r->pid);
        s.log.Error("session mark failed", {{"pid", r->pid}, base::ErrAttr(st.error())});
        return text(res, 500, st.error().message());
      }
      if (auto why = s.joinSession(r->pid, watched.start_time, r->session_id, r->session_label, caller->uid,
                                   registrar)) {
        // Another user created the session since the check above.
        (void)s.enforcer->Unwatch(r->pid);
        s.forgetWatch(r->pid);
        return text(res, 403, *why);
      }
      s.log.Info("session registered",
                 {{"pid", r->pid}, {"session_id", r->session_id}, {"session_label", r->session_label}});
    }
    if (s.audit) {
      audit::Entry e;
      e.kind = "watch.add";
      e.reason = fmt::format("pid={}", r->pid);
      e.session_id = r->session_id;
      e.session_label = r->session_label;
      e.actor = s.actorForSession(r->session_id);
      // A session that cannot be recorded does not start: its supervisor
      // ends what it would have watched.
      if (auto st = s.audit->Append(std::move(e)); !st) {
        if (joins && s.sessions) s.sessions->Unregister(r->pid);
        (void)s.enforcer->Unwatch(r->pid);
        s.forgetWatch(r->pid);
        s.watchQuota().Remove(r->pid);
        return text(res, 503, "audit log cannot be written; refusing to watch unrecorded");
      }
      if (!r->approval.empty()) {
        // Nothing here verifies the tap: the record says it is the caller's word.
        audit::Entry t;
        t.kind = "sandbox.tap";
        t.reason = fmt::format("claimed by caller: policy={} proof={}", r->policy_hash, r->tap_proof);
        t.auth_kind = r->approval;
        t.pid = r->pid;
        t.session_id = r->session_id;
        t.session_label = r->session_label;
        t.actor = s.actorForSession(r->session_id);
        (void)s.audit->Append(std::move(t));
        s.log.Info("sandbox tap-to-start approved", {{"pid", r->pid},
                                                     {"session_id", r->session_id},
                                                     {"approval", r->approval},
                                                     {"policy_hash", r->policy_hash},
                                                     {"claimed", true}});
      }
    }
    s.log.Info("watch installed", {{"pid", r->pid}});
    if (!s.enforcer_kind.empty()) res.set_header("Quorvance-Enforcer", s.enforcer_kind);
    // Where the session's prompts wait, told to its root only (its children
    // come without one): finding an approver may cost a round trip. Every
    // tier that has an approver at all gets the low tier's one, but the
    // headless tier (the passkey page alone).
    if (!r->session_id.empty()) {
      if (auto place = s.PromptPlace(s.pickAuth("low")); !place.empty()) res.set_header("Quorvance-Prompts", place);
      // A sealed configuration is changed on the admin page or from a
      // console, never in config.yaml: the run's hints say so.
      if (s.config_sealed && s.config_sealed()) res.set_header("Quorvance-Config", "sealed");
    }
    res.status = 204;
  }

  // Held open for as long as the registrar of a watch keeps it: when the
  // broker stops (and the daemon's kernel watch goes with it), the body
  // ends and the connection closes, and the registrar ends what it
  // supervises rather than let it run on unwatched. Answered 200 with the
  // line "held" once the hold stands; a broker that does not know the watch
  // (a new daemon after a restart) answers 404.
  void watchHold(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, true);
    if (!caller) return text(res, 403, kUnidentified);
    auto pid = positive(req.get_param_value("pid"));
    if (!pid || *pid > UINT32_MAX) return text(res, 400, "pid required");
    if (auto why = ownerCheck(*caller, *pid)) return text(res, 403, *why);
    // A supervisor inside a watched tree registers no watch of its own: the
    // tree's registrar holds for it.
    auto rec = s.watchRecord(static_cast<uint32_t>(*pid));
    const bool known = (rec && rec->watched.Alive()) ||
                       (s.enforcer && s.enforcer->IsWatched(static_cast<uint32_t>(*pid))) ||
                       anyInsideWatchedTree(*caller);
    if (!known) return text(res, 404, fmt::format("no watch for pid {}", *pid));
    auto ticket = longPoll(*caller);
    if (auto* why = std::get_if<std::string>(&ticket)) return text(res, 429, *why);
    auto held = std::make_shared<LongPollBudget::Ticket>(std::get<LongPollBudget::Ticket>(std::move(ticket)));
    auto rc = std::make_shared<RequestContext>(root, req, hangups);
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    // The watch this hold stands for: when the hold ends other than by the
    // broker's stop, the session goes unless its supervisor unwatches it.
    const uint64_t start = rec && rec->watched.pid == *pid ? rec->watched.start_time : 0;
    const auto watched = static_cast<uint32_t>(*pid);
    res.set_chunked_content_provider("text/plain", [this, held, rc, start, watched](size_t, httplib::DataSink& sink) {
      constexpr std::string_view kHeld = "held\n";
      if (!sink.write(kHeld.data(), kHeld.size())) {
        if (start != 0 && !root.Done()) s.holdEnded(watched, start);
        return false;
      }
      rc->ctx().Wait();
      if (start != 0 && !root.Done()) s.holdEnded(watched, start);
      // Ended without the closing chunk: the registrar reads the end of
      // the connection, whatever its client makes of a clean end.
      return false;
    });
  }

  void unwatch(const httplib::Request& req, httplib::Response& res) {
    proc::ParentMemo lineage;  // the walks below share the host's ancestors
    auto r = decodePidReq(req.body);
    const std::vector<proc::ProcessRef> allowed = r && r->pid > 0 ? unwatchRegistrars(r->pid) : std::vector<proc::ProcessRef>{};
    std::map<int64_t, bool> known;
    auto caller = unwatchCaller(req, allowed, &known);
    if (!caller) return text(res, 403, kUnidentified);
    if (!r) return text(res, 400, "bad request: " + r.error().message());
    if (r->pid == 0) return text(res, 400, "pid must be > 0");
    // Nothing is left to lift (the daemon ended the watch when its root
    // exited): the supervisor's unwatch is done, with nothing to record.
    const bool nothing_left = allowed.empty() && !(s.sessions && s.sessions->IsRoot(r->pid)) &&
                              !(s.enforcer && s.enforcer->IsWatched(r->pid));
    if (auto why = unwatchCheck(*caller, allowed, &known, nothing_left)) return text(res, 403, *why);
    if (nothing_left) {
      res.status = 204;
      return;
    }
    if (!s.enforcer) return text(res, 500, "no enforcer");
    Session sess;
    bool found = false;
    std::string actor;
    if (s.sessions) {
      std::tie(sess, found) = s.sessions->Lookup(r->pid);
      if (found && s.resolve_actor) actor = s.resolve_actor(sess.id);
    }
    // The watch is lifted only once its removal is recorded; the
    // supervisor asks again, and a root that has ended is unwatched by the
    // daemon itself.
    if (s.audit) {
      audit::Entry e;
      e.kind = "watch.remove";
      e.reason = fmt::format("pid={}", r->pid);
      e.session_id = sess.id;
      e.session_label = sess.label;
      e.actor = actor;
      if (auto st = s.audit->Append(std::move(e)); !st) {
        return text(res, 503, "audit log cannot be written; refusing to unwatch unrecorded");
      }
    }
    if (auto st = s.enforcer->Unwatch(r->pid); !st) {
      s.log.Error("unwatch failed", {{"pid", r->pid}, base::ErrAttr(st.error())});
      return text(res, 500, st.error().message());
    }
    if (s.sessions) {
      if (found) {
        if (size_t n = s.cancelSessionPrompts(sess.id, base::Error(kErrSessionEnded)); n > 0) {
          s.log.Info("session ended — cancelling queued prompts", {{"session", sess.id}, {"count", n}});
        }
      }
      s.sessions->Unregister(r->pid);
    }
    s.forgetWatch(r->pid);
    s.log.Info("watch removed", {{"pid", r->pid}});
    res.status = 204;
  }

  void permission(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, false);
    if (!caller) return text(res, 403, kUnidentified);
    auto j = decodeFirst(req.body);
    int64_t pid = 0;
    std::string scope, target;
    bool prompt = true;
    if (j) {
      if (auto it = j->find("pid"); it != j->end() && !it->is_null()) {
        if (!it->is_number_integer()) {
          return text(res, 400, fmt::format("bad request: pid: expected an integer, got {}", valueText(*it)));
        }
        pid = it->get<int64_t>();
      }
      auto sc = optString(*j, "scope");
      auto tg = optString(*j, "target");
      if (!sc) return text(res, 400, "bad request: " + sc.error().message());
      if (!tg) return text(res, 400, "bad request: " + tg.error().message());
      scope = *sc;
      target = *tg;
      if (auto it = j->find("prompt"); it != j->end() && !it->is_null()) {
        if (!it->is_boolean()) {
          return text(res, 400, fmt::format("bad request: prompt: expected a boolean, got {}", valueText(*it)));
        }
        prompt = it->get<bool>();
      }
    } else {
      return text(res, 400, "bad request: " + j.error().message());
    }
    // Prompts and pre-authorisations are for the caller's own processes.
    if (pid > 0) {
      if (auto why = ownerCheck(*caller, pid)) return text(res, 403, *why);
    }
    if (auto why = tooLong("scope", scope, kMaxIdBytes)) return text(res, 400, "bad request: " + *why);
    if (auto why = tooLong("target", target, kMaxTargetBytes)) return text(res, 400, "bad request: " + *why);
    // The supervisor of pid's session hangs up only when it is gone (a
    // `run` that is interrupted withdraws its prompts first): the session
    // ends with it.
    std::optional<base::Error> hangup;
    if (prompt && pid > 0 && pid <= UINT32_MAX && s.sessions) {
      if (auto [sess, found] = s.sessions->Lookup(static_cast<uint32_t>(pid)); found) {
        if (auto reg = s.sessionRegistrar(sess.id); reg && proc::holdsSocketInode(reg->pid, caller->inode)) {
          hangup = base::Error(kErrSessionEnded);
        }
      }
    }
    RequestContext rc(root, req, hangups, std::move(hangup));
    PermissionResult out = s.decidePermission(rc.ctx(), pid, scope, target, prompt);
    if (out.status == 400) return text(res, 400, out.error);
    json(res, out.status, out.ToJSON());
  }

  // The caller gives up the prompts it asked about one of its processes:
  // each ends withdrawn, before the caller hangs up (which a process's
  // supervisor does only when it is gone).
  void withdrawPermission(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, false);
    if (!caller) return text(res, 403, kUnidentified);
    auto r = decodePidReq(req.body);
    if (!r) return text(res, 400, "bad request: " + r.error().message());
    if (r->pid == 0) return text(res, 400, "pid must be > 0");
    if (auto why = ownerCheck(*caller, r->pid)) return text(res, 403, *why);
    if (size_t n = s.withdrawProcessPrompts(r->pid); n > 0) {
      s.log.Info("permission prompts withdrawn by their caller", {{"pid", r->pid}, {"count", n}});
    }
    res.status = 204;
  }

  // The supervisor that registered the watch of pid's tree (pid's own, or
  // its nearest watched ancestor's) holds the caller's socket, pid is in a
  // live session (set in *session) and the caller's own: the status and the
  // refusal otherwise. What a tree's own `run` says of its refusals is
  // taken, no other process's word.
  std::optional<std::pair<int, std::string>> treeSupervisorCheck(const Caller& c, int64_t pid,
                                                                 std::pair<Session, bool>* session) {
    const uint64_t started = proc::processStartTime(pid);
    auto gone = [&] { return std::pair{410, fmt::format("no such process: pid {}", pid)}; };
    if (started == 0) return gone();
    // A process that ended while it was looked at is no longer in the tree
    // its supervisor registered: told as one gone before, whose refusal the
    // supervisor records under the tree's root, not as a foreign word.
    auto refuse = [&](std::string why) {
      return proc::processStartTime(pid) != started ? gone() : std::pair{403, std::move(why)};
    };
    if (s.sessions) *session = s.sessions->Lookup(static_cast<uint32_t>(pid));
    if (!session->second) return refuse(fmt::format("pid {} is in no live session", pid));
    std::optional<proc::ProcessRef> registrar;
    int64_t cur = pid;
    for (int i = 0; i < kMaxAncestorWalk && cur > 0; ++i) {
      if (auto r = s.watchRecord(static_cast<uint32_t>(cur));
          r && r->watched.start_time == proc::processStartTime(cur)) {
        registrar = r->registrar;
        break;
      }
      auto parent = proc::readPPID(cur);
      if (!parent) break;
      cur = *parent;
    }
    if (!registrar || !registrar->Alive() || !proc::holdsSocketInode(registrar->pid, c.inode)) {
      return refuse(fmt::format("only the supervisor that registered pid {}'s tree may record its refusals", pid));
    }
    if (auto why = ownerCheck(c, pid)) return refuse(*why);
    return std::nullopt;
  }

  // The run supervisor's own refusals, for the audit log: of an exec, for
  // the reasons its gate refuses on; of a call its filter refused before
  // the kernel saw it, by the name the kernel gives the same refusal, and
  // only from the supervisor of the refusing process's tree.
  void refused(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, false);
    if (!caller) return text(res, 403, kUnidentified);
    auto j = decodeFirst(req.body);
    if (!j) return text(res, 400, "bad request: " + j.error().message());
    auto it = j->find("pid");
    if (it == j->end() || !it->is_number_unsigned() || it->get<uint64_t>() == 0 || it->get<uint64_t>() > UINT32_MAX) {
      return text(res, 400, "bad request: pid: expected a positive 32-bit integer");
    }
    const auto pid = static_cast<int64_t>(it->get<uint64_t>());
    std::string fields[3];
    const char* keys[3] = {"scope", "target", "reason"};
    for (int i = 0; i < 3; ++i) {
      auto v = optString(*j, keys[i]);
      if (!v) return text(res, 400, "bad request: " + v.error().message());
      fields[i] = std::move(*v);
    }
    const auto& [scope, target, reason] = fields;
    if (scope == "exec") {
      if (reason != "quarantined" && reason != "unidentified") {
        return text(res, 400, "bad request: reason: expected quarantined or unidentified");
      }
      if (target.empty()) return text(res, 400, "bad request: target is required");
      if (auto why = tooLong("target", target, kMaxTargetBytes)) return text(res, 400, "bad request: " + *why);
      if (auto why = ownerCheck(*caller, pid)) return text(res, 403, *why);
    } else if (scope == kFilterScope) {
      if (std::find(std::begin(kFilterTargets), std::end(kFilterTargets), target) == std::end(kFilterTargets)) {
        return text(res, 400,
                    fmt::format("bad request: target: expected {} or {}", kFilterTargets[0], kFilterTargets[1]));
      }
      if (reason != kFilterReason) {
        return text(res, 400, fmt::format("bad request: reason: expected {}", kFilterReason));
      }
      // The entry names the session the check found: the process may end
      // right after it, and a second look would find it in none.
      std::pair<Session, bool> session;
      if (auto why = treeSupervisorCheck(*caller, pid, &session)) return text(res, why->first, why->second);
      s.recordRefusal(pid, scope, target, reason, &session);
      res.status = 204;
      return;
    } else {
      return text(res, 400, fmt::format("bad request: scope: expected exec or {}", kFilterScope));
    }
    s.recordRefusal(pid, scope, target, reason);
    res.status = 204;
  }

  void waitVerdict(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, false);
    if (!caller) return text(res, 403, kUnidentified);
    auto q = ParseWaitVerdictQuery(req.get_param_value("pid"), req.get_param_value("timeout_ms"));
    if (!q) return text(res, 400, q.error().message());
    if (auto why = ownerCheck(*caller, q->pid)) return text(res, 403, *why);
    // The kernel refuses a quarantined file without an event: no verdict
    // would come, and the caller would wait out its whole timeout.
    const std::string target = req.get_param_value("target");
    if (auto why = tooLong("target", target, kMaxTargetBytes)) return text(res, 400, "bad request: " + *why);
    if (auto* qp = s.enforcer ? s.enforcer->AsQuarantinePaths() : nullptr;
        !target.empty() && qp && qp->PathQuarantined(target)) {
      return json(res, 200, VerdictMsg{false, "quarantined"}.ToJSON());
    }
    // The refused call's thread, held at the call's exit: when the event of
    // its call was lost, no verdict will come for it; else its latest act is
    // that call's, and the wait takes that act's verdict alone.
    uint32_t act = 0;
    static const std::string lost = VerdictMsg{false, std::string(kReasonEventLost)}.ToJSON();
    const bool own_act = req.get_param_value("own_act") == "1";
    if (req.has_param("tid")) {
      auto tid = positive(req.get_param_value("tid"));
      if (!tid || *tid > UINT32_MAX) return text(res, 400, "bad request: tid must be a positive integer");
      if (s.enforcer && q->pid <= UINT32_MAX) {
        const auto pid = static_cast<uint32_t>(q->pid);
        const auto thread = static_cast<uint32_t>(*tid);
        if (s.enforcer->ActEventLost(pid, thread)) return json(res, 200, lost);
        act = s.enforcer->ThreadAct(pid, thread);
      }
    } else if (own_act) {
      return text(res, 400, "bad request: own_act needs tid");
    }
    // A caller that waits for the call's own act alone (`run`, which else
    // waits on the process's ancestors too) is told at once when that act
    // has no number: its verdict can then only be matched by pid.
    if (own_act && act == 0) return text(res, 409, "the thread's act has no number");
    // A verdict already given waits for nothing: it takes no long-poll slot,
    // so the host-wide search for the budget it would count against is
    // spared on the way of every decided refusal.
    if (auto kept = s.verdicts().takeKeptVerdict(q->pid, act)) return json(res, 200, kept->ToJSON());
    auto ticket = longPoll(*caller, q->pid);
    if (auto* why = std::get_if<std::string>(&ticket)) return text(res, 429, *why);
    RequestContext rc(root, req, hangups);
    // An act whose event the reader drops from here on is answered through
    // the enforcer's handler; one dropped before is found once registered.
    std::function<bool()> dropped;
    if (act != 0) dropped = [this, act] { return s.enforcer->ActLost(act); };
    auto r = s.verdicts().WaitVerdict(rc.ctx(), q->pid, q->timeout, act, dropped);
    switch (r.outcome) {
      case VerdictWaiters::WaitOutcome::kLost: return json(res, 200, lost);
      case VerdictWaiters::WaitOutcome::kVerdict: return json(res, 200, r.msg.ToJSON());
      case VerdictWaiters::WaitOutcome::kTimeout: {
        // A prompt that outlives the wait is said, with where it waits and
        // for how much longer: its approval still lets the next try pass.
        auto open = s.openKernelPrompt(q->pid, target);
        auto left = open ? std::chrono::duration_cast<std::chrono::milliseconds>(open->ends - base::Clock::now())
                         : std::chrono::milliseconds(0);
        if (left.count() <= 0) return text(res, 504, "no verdict within timeout");
        base::JsonWriter w;
        w.BeginObject().Key("prompt").BeginObject().Member("open_ms", static_cast<int64_t>(left.count()));
        if (!open->place.empty()) w.Member("approver", open->place);
        w.EndObject().EndObject();
        return json(res, 504, w.Take());
      }
      case VerdictWaiters::WaitOutcome::kGone: res.status = 499; return;  // nobody reads it
    }
  }

  void policyView(const httplib::Request&, httplib::Response& res) {
    if (!s.policy_view) return text(res, 404, "policy view not available");
    PolicySnapshot p = s.policy_view();
    base::JsonWriter w;
    w.BeginObject();
    auto list = [&w](const char* key, const std::vector<std::string>& v) {
      if (v.empty()) return;
      w.Key(key).BeginArray();
      for (const auto& x : v) w.String(x);
      w.EndArray();
    };
    list("network_allow", p.network_allow);
    list("network_deny", p.network_deny);
    list("trust_paths", p.trust_paths);
    list("quarantine", p.quarantine);
    // Whether file rules can fire at all.
    if (!s.enforcer_kind.empty()) w.Member("enforcer", s.enforcer_kind);
    if (!p.rules.empty()) {
      w.Key("rules").BeginArray();
      for (const auto& r : p.rules) {
        w.BeginObject();
        std::pair<const char*, const std::string*> members[] = {{"name", &r.name},
                                                                {"kind", &r.kind},
                                                                {"target_glob", &r.target_glob},
                                                                {"action", &r.action},
                                                                {"tier", &r.tier}};
        for (auto [k, v] : members) {
          if (!v->empty()) w.Member(k, *v);
        }
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    json(res, 200, w.Take());
  }

  // A session's run environment holds its pools' keys: it goes only to a
  // process of that session, whoever else asks (root included) learns
  // nothing, not even that the session exists.
  void memoryEnv(const httplib::Request& req, httplib::Response& res) {
    auto pid = positive(req.get_param_value("pid"));
    if (!pid) return text(res, 400, "pid required");
    if (!s.memory_env || !s.sessions || *pid > UINT32_MAX) return text(res, 404, "404 page not found");
    auto [target, found] = s.sessions->Lookup(static_cast<uint32_t>(*pid));
    if (!found) return text(res, 404, "404 page not found");
    auto inSession = [&](int64_t p) {
      if (p <= 0 || p > UINT32_MAX) return false;
      auto [sess, in] = s.sessions->Lookup(static_cast<uint32_t>(p));
      return in && sess.root_pid == target.root_pid;
    };
    auto caller = identify(req, true, *pid, inSession);
    if (!caller) return text(res, 403, kUnidentified);
    if (std::none_of(caller->pids.begin(), caller->pids.end(), inSession)) return text(res, 404, "404 page not found");
    auto env = s.memory_env(*pid);
    if (env.empty()) return text(res, 404, "404 page not found");
    base::JsonWriter w;
    w.BeginObject().Key("env").BeginArray();
    for (const auto& e : env) w.String(e);
    w.EndArray().EndObject();
    json(res, 200, w.Take());
  }

  void pairWindowOpen(const httplib::Request& req, httplib::Response& res) {
    auto caller = identify(req, true);
    if (!caller) return text(res, 403, kUnidentified);
    // Opening the window lets any device on the network pair with the host.
    if (anyInsideWatchedTree(*caller)) return text(res, 403, "a watched process may not open the pairing window");
    if (caller->uid != 0) return text(res, 403, "only root may open the pairing window");
    auto tofu = s.TOFUController();
    if (!tofu) return text(res, 501, "TOFU controller not wired (no noise listener?)");
    int64_t secs = 0;
    std::string secret;
    if (std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0) {
      auto j = decodeFirst(req.body);
      if (!j) return text(res, 400, "bad request: " + j.error().message());
      if (auto it = j->find("duration_seconds"); it != j->end() && !it->is_null()) {
        if (!it->is_number_integer()) {
          return text(res, 400, fmt::format("bad request: duration_seconds: expected an integer, got {}", valueText(*it)));
        }
        secs = it->get<int64_t>();
      }
      // The pairing secret of the token the caller printed (base64).
      if (auto it = j->find("secret"); it != j->end() && !it->is_null()) {
        auto raw = it->is_string() ? base::Base64Decode(it->get<std::string>()) : base::Result<std::string>();
        if (!it->is_string() || !raw || raw->size() < 16 || raw->size() > 64) {
          return text(res, 400, "bad request: secret: expected base64 of 16 to 64 bytes");
        }
        secret = std::move(*raw);
      }
    }
    // A window without a secret admits no console: refused rather than
    // reported open.
    if (secret.empty()) {
      return text(res, 400, "bad request: secret: missing (base64 of the one-time secret of the token printed for "
                            "this window)");
    }
    if (secs <= 0 || secs > 3600) secs = 3600;
    base::Time exp = tofu->Open(std::chrono::seconds(secs), std::move(secret));
    base::JsonWriter w;
    w.BeginObject().Member("expires_at", base::FormatRFC3339(exp)).EndObject();
    json(res, 200, w.Take());
  }

  void pairWindowStatus(const httplib::Request& req, httplib::Response& res) {
    auto tofu = s.TOFUController();
    if (!tofu) return text(res, 501, "TOFU controller not wired");
    auto caller = identify(req, false);
    if (!caller) return text(res, 403, kUnidentified);
    // It may wait as long as the window is open.
    auto ticket = longPoll(*caller);
    if (auto* why = std::get_if<std::string>(&ticket)) return text(res, 429, *why);
    // Ends when the caller hangs up or the daemon stops, so neither a killed
    // client nor shutdown waits out the window.
    RequestContext rc(root, req, hangups);
    auto [ev, paired] = tofu->WaitForPair(rc.ctx());
    if (!paired && rc.ctx().Done()) return text(res, 503, "pair window wait ended: daemon stopping");
    base::JsonWriter w;
    w.BeginObject();
    if (paired) {
      w.Member("state", "paired").Member("fingerprint", ev.fingerprint).Member("label", ev.label);
    } else {
      w.Member("state", "expired");
    }
    w.EndObject();
    json(res, 200, w.Take());
  }

  // The live session of a pid, when the pid is positive and has one.
  std::optional<Session> sessionOf(int64_t pid) {
    if (!s.sessions || pid <= 0 || pid > UINT32_MAX) return std::nullopt;
    auto [sess, found] = s.sessions->Lookup(static_cast<uint32_t>(pid));
    if (!found) return std::nullopt;
    return sess;
  }

  // Whether the caller may act for pid: its own processes (any for root),
  // and, from inside an agent's tree, only processes of its own session.
  std::optional<std::string> intentCallerCheck(const Caller& c, int64_t pid, const std::optional<Session>& target) {
    if (auto why = ownerCheck(c, pid)) return why;
    std::map<int64_t, bool> known;
    for (int64_t p : c.pids) {
      if (!s.insideWatchedTree(p, &known)) continue;
      auto own = sessionOf(p);
      if (!own || !target || own->id != target->id) {
        return fmt::format("pid {} is not in the caller's session", pid);
      }
    }
    return std::nullopt;
  }

  // The caller of an intent route, with every process holding its socket
  // that sits in an agent's tree. Empty after a reply has been written.
  std::optional<Caller> intentCaller(const httplib::Request& req, httplib::Response& res, int64_t near) {
    std::map<int64_t, bool> known;
    auto caller = identify(req, true, near, [this, &known](int64_t p) { return s.insideWatchedTree(p, &known); });
    if (!caller) text(res, 403, kUnidentified);
    return caller;
  }

  // The caller of an intent route and the session of the pid it names, once
  // the caller may act for that pid. Empty after a reply has been written.
  std::optional<std::pair<Caller, Session>> intentTarget(const httplib::Request& req, httplib::Response& res,
                                                         int64_t pid) {
    auto none = [&] {
      text(res, 404, fmt::format("no quorvance session for pid {}", pid));
      return std::nullopt;
    };
    if (pid <= 0) return none();
    auto sess = sessionOf(pid);
    auto caller = intentCaller(req, res, pid);
    if (!caller) return std::nullopt;
    if (auto why = intentCallerCheck(*caller, pid, sess)) {
      text(res, 403, *why);
      return std::nullopt;
    }
    if (!sess) return none();
    return std::pair{std::move(*caller), std::move(*sess)};
  }

  // Decodes an intent body: its pid and the rest of the record.
  template <class T>
  std::optional<std::pair<int64_t, T>> decodeIntentBody(const httplib::Request& req, httplib::Response& res,
                                                          base::Result<T> (*parse)(const Json&)) {
    auto j = decodeFirst(req.body);
    if (!j) {
      text(res, 400, "bad request: " + j.error().message());
      return std::nullopt;
    }
    int64_t pid = 0;
    if (auto it = j->find("pid"); it != j->end() && !it->is_null()) {
      if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
        text(res, 400, fmt::format("bad request: pid: expected an integer, got {}", valueText(*it)));
        return std::nullopt;
      }
      pid = it->get<int64_t>();
    }
    auto in = parse(*j);
    if (!in) {
      text(res, 400, "bad request: " + in.error().message());
      return std::nullopt;
    }
    return std::pair{pid, std::move(*in)};
  }

  void intentDeclare(const httplib::Request& req, httplib::Response& res) {
    if (!s.intent) return text(res, 501, "intent plane not enabled");
    auto body = decodeIntentBody(req, res, &intent::DeclareInputFromJson);
    if (!body) return;
    auto& [pid, in] = *body;
    auto target = intentTarget(req, res, pid);
    if (!target) return;
    auto& [caller, sess] = *target;
    auto rec = s.intent->DeclareIntent(base::Context::Background(), sess.id, in);
    if (!rec) {
      if (rec.error().Is(intent::kErrTooManyIntents)) return text(res, 429, rec.error().message());
      return text(res, 500, rec.error().message());
    }
    s.log.Info("intent declared", {{"session", sess.id},
                                   {"label", sess.label},
                                   {"action", rec->action},
                                   {"resources", intent::ListText(rec->resources)},
                                   {"origin", rec->origin}});
    json(res, 200, rec->ToJSON());
  }

  void intentApproval(const httplib::Request& req, httplib::Response& res) {
    if (!s.intent) return text(res, 501, "intent plane not enabled");
    auto body = decodeIntentBody(req, res, &intent::ApprovalInputFromJson);
    if (!body) return;
    auto& [pid, in] = *body;
    auto target = intentTarget(req, res, pid);
    if (!target) return;
    auto& [caller, sess] = *target;
    // A prompt may wait for minutes: it takes a long-poll slot.
    auto ticket = longPoll(caller);
    if (auto* why = std::get_if<std::string>(&ticket)) return text(res, 429, *why);
    RequestContext rc(root, req, hangups);
    auto r = s.intent->RequestApproval(rc.ctx(), sess.id, in);
    if (!r) {
      if (r.error().Is(intent::kErrNoApprover)) return text(res, 501, "approval backend not configured");
      return text(res, 500, r.error().message());
    }
    json(res, 200, r->ToJSON());
  }

  void intentPolicy(const httplib::Request& req, httplib::Response& res) {
    if (!s.intent) return text(res, 501, "intent plane not enabled");
    int64_t pid = positive(req.get_param_value("pid")).value_or(0);
    auto target = intentTarget(req, res, pid);
    if (!target) return;
    auto& [caller, sess] = *target;
    json(res, 200, s.intent->QueryPolicy(base::Context::Background(), sess.id).ToJSON());
  }

  // The agent permission protocol's routes, beside "/v0/".
  aauth::server::Server agent_protocol;

  void setupAgentProtocol() {
    agent_protocol.issuer = s.issuer;
    agent_protocol.signing_key = s.signing_key;
    agent_protocol.signing_pub = s.signing_pub;
    agent_protocol.log = s.log.Component("aauth");
    agent_protocol.on_permission = [this](const base::Context& ctx, const aauth::server::PermissionContext& pc) {
      return s.onPermission(ctx, pc);
    };
    agent_protocol.on_pending = [this](const base::Context& ctx, const aauth::server::PendingContext& pc) {
      return s.onPending(ctx, pc);
    };
    agent_protocol.on_pending_cancel = [this](const base::Context& ctx, const aauth::server::PendingContext& pc) {
      return s.onPendingCancel(ctx, pc);
    };
  }

  void agentRoute(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    aauth::server::Request ar;
    ar.method = req.method;
    ar.path = req.path;
    ar.target = req.target;
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      ar.headers.emplace_back(std::move(name), v);
    }
    bool body_read = reader == nullptr;
    const std::string te = req.get_header_value("Transfer-Encoding");
    if (reader) {
      ar.has_body = !te.empty() || std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10) != 0;
      ar.read_body = [&](size_t max) -> base::Result<std::string> {
        body_read = true;
        if (!te.empty() && te != "chunked") return base::Fail("unsupported transfer encoding");
        const std::string len = req.get_header_value("Content-Length");
        if (te.empty() && (len.size() > 19 || !std::all_of(len.begin(), len.end(), ::isdigit))) {
          return base::Fail("invalid Content-Length");
        }
        if (te.empty() && std::stoull(len) > max) return base::Fail(aauth::server::kErrBodyTooLarge);
        std::string body;
        bool over = false;
        bool ok = (*reader)([&](const char* data, size_t n) {
          if (body.size() + n > max) {
            over = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
        if (over) return base::Fail(aauth::server::kErrBodyTooLarge);
        if (!ok) return base::Fail("cannot read the body");
        return body;
      };
    } else {
      ar.has_body = !req.body.empty();
      ar.read_body = [&req](size_t max) -> base::Result<std::string> {
        if (req.body.size() > max) return base::Fail(aauth::server::kErrBodyTooLarge);
        return req.body;
      };
    }
    const bool signed_route = req.path != "/jwks.json" && req.path != "/.well-known/aauth-person.json";
    if (signed_route) {
      auto caller = identify(req, false);
      if (!caller) {
        res.status = 403;
        res.set_content(R"({"error":"denied","reason":"cannot identify the calling process"})" "\n",
                        "application/json");
        if (!body_read) res.set_header("Connection", "close");
        return;
      }
      ar.caller_uid = caller->uid;
    }
    RequestContext rc(root, req, hangups);
    aauth::server::Response out = agent_protocol.Handle(rc.ctx(), ar);
    res.status = out.status;
    std::string type = "application/json";
    for (const auto& [k, v] : out.headers) {
      if (k == "Content-Type") {
        type = v;
      } else {
        res.set_header(k, v);
      }
    }
    if (!out.body.empty()) res.set_content(out.body, type);
    // Unread body bytes must not be taken for the next request.
    if (!body_read) res.set_header("Connection", "close");
  }

  void routes() {
    setupAgentProtocol();
    http.Get("/.well-known/aauth-person.json",
             [this](const httplib::Request& req, httplib::Response& res) { agentRoute(req, res, nullptr); });
    http.Get("/jwks.json", [this](const httplib::Request& req, httplib::Response& res) { agentRoute(req, res, nullptr); });
    http.Post("/permission", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) { agentRoute(req, res, &reader); });
    http.Get(R"(/permission/pending/[^/]+)",
             [this](const httplib::Request& req, httplib::Response& res) { agentRoute(req, res, nullptr); });
    http.Delete(R"(/permission/pending/[^/]+)",
                [this](const httplib::Request& req, httplib::Response& res) { agentRoute(req, res, nullptr); });
    using H = void (Impl::*)(const httplib::Request&, httplib::Response&);
    struct Route {
      const char* method;
      const char* path;
      H fn;
    };
    static const Route kRoutes[] = {
        {"POST", "/v0/pair-window", &Impl::pairWindowOpen},
        {"GET", "/v0/pair-window/status", &Impl::pairWindowStatus},
        {"GET", "/v0/health", &Impl::health},
        {"POST", "/v0/watch", &Impl::watch},
        {"POST", "/v0/unwatch", &Impl::unwatch},
        {"GET", "/v0/watch-hold", &Impl::watchHold},
        {"POST", "/v0/permission", &Impl::permission},
        {"POST", "/v0/permission/withdraw", &Impl::withdrawPermission},
        {"POST", "/v0/refused", &Impl::refused},
        {"GET", "/v0/wait-verdict", &Impl::waitVerdict},
        {"GET", "/v0/policy", &Impl::policyView},
        {"GET", "/v0/memory-config", &Impl::memoryEnv},
        {"POST", "/v0/intent", &Impl::intentDeclare},
        {"POST", "/v0/intent/approval", &Impl::intentApproval},
        {"GET", "/v0/intent/policy", &Impl::intentPolicy},
    };
    auto methods = std::make_shared<std::map<std::string, std::set<std::string>>>();
    for (const auto& r : kRoutes) {
      (*methods)[r.path].insert(r.method);
      if (std::string_view(r.method) == "GET") (*methods)[r.path].insert("HEAD");
      if (std::string_view(r.method) == "GET") {
        http.Get(r.path,
                 [this, fn = r.fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); });
      } else {
        http.Post(r.path, [this, fn = r.fn, &r](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
          size_t max = std::string_view(r.path).starts_with("/v0/intent") ? kMaxIntentBodyBytes : kMaxBodyBytes;
          if (readBody(req, res, reader, max)) (this->*fn)(req, res);
        });
      }
    }
    // The library refuses a header line over its own limit (8 KiB) before
    // any route runs; on the agent routes that is an unauthenticated
    // request like any other, answered in the protocol's JSON form.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (res.status != 400 || !res.body.empty() || !aauth::server::Server::Serves(req.method, req.path)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      res.status = 401;
      res.set_content(R"({"error":"unauthorized","reason":"malformed request or header line longer than 8192 bytes"})"
                      "\n",
                      "application/json");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }));
    http.set_pre_routing_handler([methods](const httplib::Request& req, httplib::Response& res) {
      if (aauth::server::Server::Serves(req.method, req.path)) return httplib::Server::HandlerResponse::Unhandled;
      auto it = methods->find(req.path);
      if (it == methods->end()) {
        text(res, 404, "404 page not found");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!it->second.contains(req.method)) {
        std::string allow;
        for (const auto& m : it->second) allow += (allow.empty() ? "" : ", ") + m;
        res.set_header("Allow", allow);
        text(res, 405, "Method Not Allowed");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The server reads bodies up to the intent routes' limit; every other
      // route is held to its own before a byte of the body is read, and a
      // GET takes none.
      if (req.method == "GET" || req.method == "HEAD") {
        if (req.has_header("Transfer-Encoding") ||
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0) {
          text(res, 400, "bad request: unexpected body");
          res.set_header("Connection", "close");
          return httplib::Server::HandlerResponse::Handled;
        }
      } else if (!req.path.starts_with("/v0/intent") &&
                 std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kMaxBodyBytes) {
        tooLarge(res, kMaxBodyBytes);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
};

HTTPServer::HTTPServer(Server& s) : impl_(std::make_unique<Impl>(s)) {
  // A thread per open connection: the listener admits no more connections
  // than there are threads (room for every long poll the budget allows plus
  // the general workers), so none waits for one, and long polls can never
  // take the threads that health, watch, unwatch and permission are served
  // from.
  impl_->http.new_task_queue = [] { return new PoolQueue(kGeneralWorkers + kLongPollsTotal, kQueuedConnections); };
  impl_->http.set_payload_max_length(kMaxIntentBodyBytes);
  // What is refused for a limit is said in the log, a line per kind at most
  // every 10 s, at accept and on the routes alike.
  impl_->http.reserve_peer = [](std::optional<uid_t> uid) { return uid == 0u; };
  impl_->http.on_refused = [im = impl_.get()](int status, const std::string& why, std::optional<uid_t>) {
    im->refusals.Refused(im->s.log, "(connection)", status, std::string(base::TrimSpace(why)));
  };
  impl_->http.set_post_routing_handler([im = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 429) im->refusals.Refused(im->s.log, req.path, res.status, std::string(base::TrimSpace(res.body)));
  });
  impl_->http.set_socket_options([](int sock) {
    net::ListenerSocketOptions(sock);
    // Inherited by every accepted connection. A reply goes out in more than
    // one write; on a kept connection, Nagle's wait for the peer's delayed
    // acknowledgement would hold its last part back by tens of milliseconds.
    int one = 1;
    (void)::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  impl_->http.set_keep_alive_timeout(2);
  // A supervisor keeps its connection for the verdicts of a run; the
  // library's default would close it every fifth request.
  impl_->http.set_keep_alive_max_count(1000);
  impl_->routes();
  s.startDeferralSweeper();
  s.startSessionReaper();
}

HTTPServer::~HTTPServer() { Stop(); }

base::Result<int> HTTPServer::Bind(const std::string& host, int port) {
  int bound;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port(host);
  } else {
    bound = impl_->http.bind_to_port(host, port) ? port : -1;
  }
  if (bound <= 0) return base::Fail(fmt::format("listen {}:{}: cannot bind", host, port));
  return bound;
}

base::Status HTTPServer::Serve() {
  {
    std::lock_guard lock(impl_->phase_mu);
    if (impl_->phase != Impl::Phase::kIdle) return base::Ok();  // stopped before it began
    impl_->phase = Impl::Phase::kServing;
  }
  bool ok = impl_->http.listen_after_bind();
  {
    std::lock_guard lock(impl_->phase_mu);
    impl_->phase = Impl::Phase::kDone;
  }
  impl_->phase_cv.notify_all();
  if (!ok && !impl_->root.Done()) return base::Fail("broker http server failed");
  return base::Ok();
}

void HTTPServer::Stop() {
  impl_->cancel_root();
  std::unique_lock lock(impl_->phase_mu);
  if (impl_->phase == Impl::Phase::kIdle) {
    impl_->phase = Impl::Phase::kDone;
    return;
  }
  // A stop that comes before the listen loop has started is lost: repeat it
  // until Serve has returned.
  while (impl_->phase == Impl::Phase::kServing) {
    lock.unlock();
    impl_->http.stop();
    lock.lock();
    impl_->phase_cv.wait_for(lock, std::chrono::milliseconds(10),
                             [&] { return impl_->phase != Impl::Phase::kServing; });
  }
}

}  // namespace quorvance::broker
