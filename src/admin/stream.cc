// The event stream (server-sent events) and the pending-prompt watcher.

#include <map>

#include "admin/internal.h"
#include "base/channel.h"

namespace quorvance::admin {

namespace {

// "retry" asks the client to wait 5000 ms before reconnecting. Lines that start with a colon are
// comments a client ignores, so the greeting and the heartbeats keep the connection busy without
// raising an event.
constexpr std::string_view kOpening = "retry: 5000\n\n: connected\n\n";
constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

std::map<std::string, PendingPrompt> snapshot(PendingProvider& p) {
  std::map<std::string, PendingPrompt> m;
  for (auto& row : p.Pending()) m[row.id] = std::move(row);
  return m;
}

}  // namespace

void Server::events(const Deps& d, const httplib::Request& req, httplib::Response& res) {
  if (!d.events) return WriteText(res, 503, "events bus unavailable");
  if (life_.Done()) return WriteText(res, 503, "server shutting down");
  // A slot is taken before the stream starts, so the cap holds under races.
  int n = streams_.load();
  // A failed exchange loads the current count into n, so the cap is checked again before each try.
  do {
    if (n >= kMaxStreams) return WriteError(res, 503, "too many event streams");
  } while (!streams_.compare_exchange_weak(n, n + 1));
  // Gives the place back when its last owner goes, however the stream ends. A HEAD request has not
  // subscribed, so its cancel is empty and is skipped.
  struct Slot {
    explicit Slot(std::atomic<int>* c) : count(c) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (sub.cancel) sub.cancel();
      count->fetch_sub(1);
    }
    std::atomic<int>* count;
    events::Subscription sub;
  };
  auto slot = std::make_shared<Slot>(&streams_);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header("X-Accel-Buffering", "no");
  if (req.method == "HEAD") {
    res.set_content("", "text/event-stream");
    return;
  }
  slot->sub = d.events->Subscribe(kStreamQueue);
  auto life = life_;
  auto beat = std::chrono::nanoseconds(heartbeat_ns_.load());
  // Runs after this method has returned, so it holds copies and a share of the slot instead of
  // references to locals.
  res.set_chunked_content_provider("text/event-stream", [slot, life, beat](size_t, httplib::DataSink& sink) {
    if (!sink.write(kOpening.data(), kOpening.size())) return false;
    auto next = base::Clock::now() + beat;
    for (;;) {
      auto now = base::Clock::now();
      if (now >= next) {
        if (!sink.write(kHeartbeat.data(), kHeartbeat.size())) return false;
        next = now + beat;
        continue;
      }
      // Waits no longer than the next heartbeat; an empty result means that time came, the queue
      // closed or the server is stopping.
      auto ev = slot->sub.events->RecvFor(life, next - now);
      if (life.Done()) return false;
      if (!ev) {
        if (slot->sub.events->Closed()) {
          sink.done();
          return true;
        }
        continue;  // heartbeat due
      }
      std::string frame = "data: " + ev->MarshalJSON() + "\n\n";
      if (!sink.write(frame.data(), frame.size())) return false;
    }
  });
}

// Compares successive snapshots by id: with {a, b} before and {b, c} now, c is announced as added
// and a as resolved. Prompts already pending at the start are not announced, nor are those that
// come and go between two ticks.
void Server::WatchPending(const base::Context& ctx, base::Duration interval) {
  auto d = deps();
  if (!d->events || !d->pending) return;
  if (interval <= base::Duration::zero()) interval = std::chrono::seconds(1);
  base::Ticker ticker(interval);
  auto prev = snapshot(*d->pending);
  while (ticker.Wait(ctx)) {
    auto now = snapshot(*d->pending);
    for (const auto& [id, p] : now) {
      if (!prev.contains(id)) d->events->Emit(events::NewPendingAdded(p));
    }
    for (const auto& [id, p] : prev) {
      if (!now.contains(id)) d->events->Emit(events::NewPendingResolved(id, "resolved"));
    }
    prev = std::move(now);
  }
}

}  // namespace quorvance::admin
