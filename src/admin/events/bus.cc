/*
 * Builds admin events, encodes them as JSON and offers them to a bounded queue per subscriber.
 * Subscribing, emitting, cancelling and closing all take one mutex in a shared State, so the bus
 * never sends to a queue it has closed. Subscribers receive events that point to the same payload.
 * Cancel functions hold State weakly and do nothing once it is gone.
 */
#include "admin/events/bus.h"

#include "base/json.h"

namespace quorvance::admin::events {

namespace {

class nullSink : public base::LogSink {
 public:
  void Write(std::string_view) override {}
};

// The map is ordered, so keys come out sorted and equal metadata encodes the same way.
void writeMeta(base::JsonWriter& w, const std::map<std::string, std::string>& meta) {
  w.Key("meta").BeginObject();
  for (const auto& [k, v] : meta) w.Member(k, v);
  w.EndObject();
}

// Has one overload per Payload alternative, so a new alternative without one fails to compile. It
// writes into a caller's writer, which lets the same code produce a payload alone or nested in an
// event.
struct payloadWriter {
  base::JsonWriter& w;
  void operator()(const std::monostate&) { w.Null(); }
  void operator()(const PendingAddedPayload& p) {
    w.BeginObject()
        .Member("id", p.id)
        .Member("kind", p.kind)
        .Member("title", p.title)
        .Member("detail", p.detail)
        .Member("url", p.url)
        .Member("created_at", p.created_at)
        .EndObject();
  }
  void operator()(const PendingResolvedPayload& p) {
    w.BeginObject().Member("id", p.id).Member("outcome", p.outcome).Member("resolved_at", p.resolved_at).EndObject();
  }
  void operator()(const AuditAddedPayload& p) {
    w.BeginObject().Member("seq", p.seq).Member("at", p.at).Member("kind", p.kind);
    // The sequence, time and kind are always written; from here on, empty fields and a pid of 0
    // are left out.
    if (!p.scope.empty()) w.Member("scope", p.scope);
    if (!p.target.empty()) w.Member("target", p.target);
    if (p.pid != 0) w.Member("pid", p.pid);
    if (!p.result.empty()) w.Member("result", p.result);
    if (!p.meta.empty()) writeMeta(w, p.meta);
    w.EndObject();
  }
};

Event make(std::string_view type, Payload p) {
  // The event is stamped when it is built, not when it is emitted.
  return Event{std::string(type), base::Now(), std::make_shared<const Payload>(std::move(p))};
}

}  // namespace

std::string PayloadJSON(const Payload& p) {
  base::JsonWriter w;
  std::visit(payloadWriter{w}, p);
  return w.Take();
}

std::string Event::MarshalJSON() const {
  base::JsonWriter w;
  w.BeginObject().Member("type", type).Member("ts", base::FormatRFC3339Nano(ts)).Key("data");
  if (data) {
    std::visit(payloadWriter{w}, *data);
  } else {
    // The "data" key is already written and needs a value to keep the JSON valid.
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// The session, ownership and accepted-method fields of the prompt are not carried into the event.
Event NewPendingAdded(const PendingPrompt& p) {
  return make(kPendingAdded, PendingAddedPayload{p.id, p.kind, p.title, p.detail, p.url, p.created_at});
}

Event NewPendingResolved(std::string_view id, std::string_view outcome) {
  return make(kPendingResolved, PendingResolvedPayload{std::string(id), std::string(outcome),
                                                       base::FormatRFC3339Nano(base::Now())});
}

Event NewAuditAdded(uint64_t seq, std::string_view at, std::string_view kind, std::string_view scope,
                    std::string_view target, int64_t pid, std::string_view result,
                    std::map<std::string, std::string> meta) {
  return make(kAuditAdded, AuditAddedPayload{seq, std::string(at), std::string(kind), std::string(scope),
                                             std::string(target), pid, std::string(result), std::move(meta)});
}

struct EventBus::State {
  struct Sub {
    std::shared_ptr<Queue> q;
    uint64_t skips = 0;  // never reset
  };
  base::Logger log;
  std::mutex mu;  // guards subs, next_id, closed
  std::map<uint64_t, Sub> subs;
  uint64_t next_id = 0;
  bool closed = false;
};

EventBus::EventBus(std::optional<base::Logger> log) : st_(std::make_shared<State>()) {
  base::Logger base = log ? *log : base::Logger(std::make_shared<nullSink>(), base::Level::kError);
  st_->log = base.Component("event-bus");
}

EventBus::~EventBus() { Close(); }

Subscription EventBus::Subscribe(int capacity) {
  std::lock_guard lock(st_->mu);
  if (st_->closed) {
    // The reader gets a real but closed queue, so it needs no special case for a closed bus.
    auto q = std::make_shared<Queue>(1);
    q->Close();
    return Subscription{std::move(q), [] {}};
  }
  uint64_t id = st_->next_id++;
  auto q = std::make_shared<Queue>(capacity <= 0 ? 64 : static_cast<size_t>(capacity));
  st_->subs.emplace(id, State::Sub{q, 0});
  std::weak_ptr<State> weak = st_;
  auto once = std::make_shared<std::once_flag>();
  // Holds the queue's raw pointer just to compare it, never to dereference it. A weak reference is
  // enough, as a destroyed State has no subscription left to end.
  auto cancel = [weak, id, once, raw = q.get()] {
    std::call_once(*once, [&] {
      // Declared before the lock guard, so the mutex is released before this reference can destroy
      // the State.
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mu);
      auto it = st->subs.find(id);
      // Close may already have removed the entry, and then there is nothing to do.
      if (it == st->subs.end() || it->second.q.get() != raw) return;
      it->second.q->Close();
      st->subs.erase(it);
    });
  };
  return Subscription{std::move(q), std::move(cancel)};
}

void EventBus::Emit(const Event& e) {
  std::lock_guard lock(st_->mu);
  if (st_->closed) return;
  for (auto& [id, sub] : st_->subs) {
    if (sub.q->TrySend(e)) continue;
    uint64_t n = ++sub.skips;
    // Thins out the warnings for a stuck reader: 2500 drops log at 1, 10, 100, 1000 and 2000, five
    // lines in all.
    if (n == 1 || n == 10 || n == 100 || n % 1000 == 0) {
      // Runs with the mutex held, so a log sink must not call back into the bus from here.
      st_->log.Warn("subscriber slow; dropped event",
                    {{"sub_id", id}, {"skips", n}, {"type", e.type}});
    }
  }
}

void EventBus::Close() {
  std::lock_guard lock(st_->mu);
  // Makes a second call harmless, which the destructor needs after an explicit Close.
  if (st_->closed) return;
  st_->closed = true;
  // Closing the queues tells the readers that the stream has ended; they share ownership, so
  // clearing the map does not destroy a queue still in use.
  for (auto& [id, sub] : st_->subs) sub.q->Close();
  st_->subs.clear();
}

size_t EventBus::SubscriberCount() const {
  std::lock_guard lock(st_->mu);
  return st_->subs.size();
}

}  // namespace quorvance::admin::events
