/*
 * Keeps one link per daemon in conns_ and carries requests, pushes and unasked frames over it.
 * Connect dials without holding mu_; adopt then wraps the channel in a router, publishes it and
 * starts a watcher thread that removes the entry when the link ends. Request and Push find the
 * link through lookup and use it outside the lock, holding a shared_ptr so that a concurrent
 * removal cannot destroy it under them. Close sets closed_ first, which stops adopt from adding
 * links, then closes the routers and joins the watchers.
 */
#include "bridge/manager.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "transport/dial/dial.h"

namespace quorvance::bridge {

namespace mux = transport::mux;

std::optional<base::Duration> SlowPathLimit(const base::Context& ctx, const base::Error& e,
                                            base::Clock::time_point started) {
  // The dial's own handshake limit.
  if (e.Is(transport::noise::kErrTimeout) && e.message().starts_with("dial.Dial handshake: ")) {
    return transport::dial::kDefaultHandshakeTimeout;
  }
  // The context's deadline passed once the daemon's address had answered:
  // the dialer returns it bare during the handshake, and wrapped when the
  // TCP connect itself did not finish (an unreachable address).
  auto deadline = ctx.Deadline();
  if (!deadline || !e.Is(base::kDeadlineExceeded) || e.message() != base::kDeadlineExceeded.text) return std::nullopt;
  // started is read after the deadline was set, so the difference falls just short of the limit;
  // rounding to tenths turns 4.998 s back into 5.0 s for the message.
  return std::chrono::round<std::chrono::duration<int64_t, std::deci>>(*deadline - started);
}

// Goes by the message text alone, so Connect must keep kSlowPathNote in the error it wraps.
bool SlowPath(const base::Error& e) { return e.message().find(kSlowPathNote) != std::string::npos; }

Manager::Manager(transport::noise::Identity local, IncomingHandler on_incoming, base::Logger log)
    : local_(std::move(local)), on_incoming_(std::move(on_incoming)), log_(std::move(log)) {}

Manager::~Manager() { (void)Close(); }

base::Status Manager::Connect(const base::Context& ctx, const transport::peers::Peer& peer, const std::string& addr) {
  std::string fp = peer.Fingerprint();
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(kErrManagerClosed);
    // An early refusal that saves a dial. Two overlapping calls can both pass it; adopt settles
    // that case.
    if (conns_.contains(fp)) return base::Fail(kErrAlreadyConnected);
  }
  transport::dial::Dialer d{.timeout = base::Duration::zero(),
                            .handshake_timeout = base::Duration::zero(),
                            .local = local_,
                            .remote_static = peer.pubkey};
  const auto started = base::Clock::now();
  auto nc = d.Dial(ctx, "tcp", addr);
  if (!nc) {
    base::Error cause = nc.error();
    if (auto limit = SlowPathLimit(ctx, cause, started)) {
      cause = base::Wrap(cause, fmt::format("the daemon did not answer within this console's {} limit; {}",
                                            base::FormatDurationText(*limit), kSlowPathNote))
                  .error();
    }
    return base::Wrap(cause, fmt::format("bridge.Connect {} ({})", peer.label, fp.substr(0, 16)));
  }
  return adopt(std::move(*nc), addr, peer);
}

base::Status Manager::adopt(std::unique_ptr<transport::noise::Conn> nc, const std::string& addr,
                            const transport::peers::Peer& peer) {
  std::string fp = peer.Fingerprint();
  auto clog = log_.With({{"peer", peer.label}, {"fingerprint", fp.substr(0, 16)}, {"addr", addr}});
  auto c = std::make_shared<Conn>(Conn{peer, addr, nullptr});
  c->router = mux::NewRouter(mux::New(std::move(nc)), [this, fp](mux::Frame f) {
    if (on_incoming_) on_incoming_(fp, std::move(f));
  });
  std::shared_ptr<Conn> replaced;
  bool closed = false;
  {
    // Close may have run during the dial, which does not hold the lock.
    std::lock_guard lock(mu_);
    closed = closed_;
  }
  if (closed) {
    (void)c->router->Close();
    return base::Fail(kErrManagerClosed);
  }
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that inserts the link: either Close finds the link in conns_, or
    // this sees closed_ and the link is closed below.
    if (closed_) {
      closed = true;
    } else {
      reapLocked();
      if (auto it = conns_.find(fp); it != conns_.end()) replaced = it->second;
      conns_[fp] = c;
      auto& w = watches_.emplace_back();
      // The watcher holds the link weakly, so it does not itself keep the router alive. List
      // elements stay where they are, so its pointer to finished remains valid through later
      // inserts and the splice in Close.
      std::weak_ptr<Conn> weak = c;
      const base::Context done = c->router->Done();
      w.thread = std::jthread([this, fp, weak, done, clog, flag = &w.finished] {
        done.Wait();
        std::shared_ptr<Conn> gone;  // released outside the lock: a router's end waits for its reader
        {
          std::lock_guard l(mu_);
          auto it = conns_.find(fp);
          // After a replacement the entry for fp belongs to the newer link, and the old link's
          // watcher must leave it in place.
          if (auto mine = weak.lock(); it != conns_.end() && it->second == mine) {
            gone = std::move(it->second);
            conns_.erase(it);
          }
        }
        gone.reset();
        clog.Info("bridge disconnected");
        // Set last, when the watcher no longer needs mu_: reapLocked joins finished watchers while
        // holding mu_ and would deadlock on one still waiting for it.
        flag->store(true);
      });
    }
  }
  if (closed) {
    (void)c->router->Close();
    return base::Fail(kErrManagerClosed);
  }
  clog.Info("bridge connected");
  // Two overlapping dials to one daemon: only the later link is kept, and the
  // earlier one must not linger as an unaddressable channel.
  if (replaced) (void)replaced->router->Close();
  return {};
}

void Manager::reapLocked() {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->finished.load()) {
      it->thread.join();
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Result<std::shared_ptr<Manager::Conn>> Manager::lookup(const std::string& q) const {
  // An empty string is a prefix of every fingerprint and would match a sole connected daemon.
  if (q.empty()) return base::Fail(kErrNoConnection);
  std::lock_guard lock(mu_);
  std::shared_ptr<Conn> found;
  // With ab12 and ab34 connected, ab1 finds the first, ab is refused as ambiguous, and cd finds no
  // connection.
  for (const auto& [fp, c] : conns_) {
    if (!fp.starts_with(q)) continue;
    if (found) return base::Fail(fmt::format("bridge: fingerprint prefix {} matches multiple connected peers",
                                             base::Quote(q)));
    found = c;
  }
  if (!found) return base::Fail(kErrNoConnection);
  return found;
}

base::Result<mux::Frame> Manager::Request(const base::Context& ctx, const std::string& fp, mux::Op op,
                                          std::string_view payload) {
  auto c = lookup(fp);
  if (!c) return base::Fail(c.error());
  return (*c)->router->Request(ctx, op, payload);
}

base::Status Manager::Push(const std::string& fp, mux::Op op, std::string_view payload) {
  auto c = lookup(fp);
  if (!c) return base::Fail(c.error());
  if (payload.size() > mux::kMaxPayloadBytes) return base::Fail(mux::kErrPayloadTooLarge);
  return (*c)->router->Push(op, payload);
}

std::vector<std::string> Manager::Connected() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [fp, c] : conns_) out.push_back(fp);
  return out;
}

std::string Manager::FirstConnected() const {
  std::lock_guard lock(mu_);
  // The map is ordered by fingerprint, so this is the lowest one connected, not the link made
  // earliest.
  return conns_.empty() ? std::string() : conns_.begin()->first;
}

base::Status Manager::Close() {
  std::map<std::string, std::shared_ptr<Conn>> taken;
  std::list<Watch> watches;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    taken.swap(conns_);
  }
  // Closed outside mu_, because the watchers this wakes need the lock; they find no entry to
  // remove, as conns_ was emptied above.
  for (auto& [fp, c] : taken) (void)c->router->Close();
  {
    // Watchers take the lock to remove their entry; join them outside it.
    std::lock_guard lock(mu_);
    watches.splice(watches.end(), watches_);
  }
  for (auto& w : watches) {
    if (w.thread.joinable()) w.thread.join();
  }
  return {};
}

}  // namespace quorvance::bridge
