#pragma once
// The admin event bus: small live notifications (a prompt is waiting, a
// prompt went away, an audit entry of interest was written) fanned out to
// every reader: the admin page's event stream and the peer event pump.
// A producer never waits: a reader that falls behind loses events.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/log.h"
#include "base/time.h"

namespace quorvance::admin::events {

inline constexpr std::string_view kPendingAdded = "pending_added";
inline constexpr std::string_view kPendingResolved = "pending_resolved";
inline constexpr std::string_view kAuditAdded = "audit_added";

// One open approval prompt as the admin layer lists it.
struct PendingPrompt {
  std::string id, kind, title, detail, url, created_at;
  std::string session_id, session_label;
  bool owned = false;
  std::vector<std::string> accepted_methods;
};

struct PendingAddedPayload {
  std::string id, kind, title, detail, url, created_at;
};
struct PendingResolvedPayload {
  std::string id, outcome, resolved_at;
};
struct AuditAddedPayload {
  uint64_t seq = 0;
  std::string at, kind, scope, target;
  int64_t pid = 0;
  std::string result;
  std::map<std::string, std::string> meta;
};

// monostate: no payload ("data": null).
using Payload = std::variant<std::monostate, PendingAddedPayload, PendingResolvedPayload, AuditAddedPayload>;

// Events are values; the payload is shared, read-only, by every subscriber.
struct Event {
  std::string type;
  base::Time ts{};
  std::shared_ptr<const Payload> data;

  // {"type":..,"ts":..,"data":..} on one line, in that order; "ts" in UTC
  // with the fraction's trailing zeros dropped.
  std::string MarshalJSON() const;
};

// Encodes one payload alone ("null" for none).
std::string PayloadJSON(const Payload& p);

Event NewPendingAdded(const PendingPrompt& p);
Event NewPendingResolved(std::string_view id, std::string_view outcome);
Event NewAuditAdded(uint64_t seq, std::string_view at, std::string_view kind, std::string_view scope,
                    std::string_view target, int64_t pid, std::string_view result,
                    std::map<std::string, std::string> meta);

using Queue = base::Channel<Event>;

// A reader's end: its queue (closed when the subscription ends) and the
// cancel function, which may be called any number of times.
struct Subscription {
  std::shared_ptr<Queue> events;
  std::function<void()> cancel;
};

class EventBus {
 public:
  // Without a logger the bus logs nowhere.
  explicit EventBus(std::optional<base::Logger> log = std::nullopt);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // capacity <= 0 means 64. On a closed bus the queue is already closed.
  Subscription Subscribe(int capacity);
  // Never waits: a full queue drops the event for that subscriber.
  void Emit(const Event& e);
  void Close();
  size_t SubscriberCount() const;

 private:
  struct State;
  // Shared with the cancel functions, which may outlive the bus.
  std::shared_ptr<State> st_;
};

}  // namespace quorvance::admin::events
