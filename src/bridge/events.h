#pragma once
// The bridge's event bus: what the daemons push (prompts turned into
// "bridge_prompt" events, and their own admin events) fanned out to every
// open event stream of the admin page. Publishing never waits: a full
// subscriber queue loses the frame.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"

namespace quorvance::bridge {

inline constexpr int kDefaultSubscriberQueue = 16;

struct EventFrame {
  std::string PeerFingerprint;
  // One complete JSON document, shared by every subscriber.
  std::shared_ptr<const std::string> JSON;
};

using EventQueue = base::Channel<EventFrame>;

// Takes a published frame in place of the subscriber's queue, on the
// publisher's thread and under the bus's lock (so in publishing order): it
// delivers the frame at once or tries to put it in that queue, and never
// waits.
using EventOffer = std::function<void(const EventFrame&, EventQueue&)>;

class EventBus {
 public:
  void Publish(const std::string& peer_fp, std::string json);
  // A queue of size frames (16 when size <= 0) and the function that ends
  // the subscription, at most once, from any task. With an offer, frames go
  // to it rather than to the queue; it is not called once the subscription
  // has ended.
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Subscribe(int size, EventOffer offer = nullptr);
  void Close();
  size_t Subscribers() const;

 private:
  struct Sub {
    std::shared_ptr<EventQueue> q;
    EventOffer offer;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Sub> subs_;                          // guarded by mu_
  uint64_t next_ = 0;                                     // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

// {"type":"bridge_prompt","data":{...}} for a prompt push; the error
// "decode prompt push: ..." when it is not a prompt object.
base::Result<std::string> SynthesizeBridgePromptEvent(const std::string& peer_fp, std::string_view payload);

// {"type":"bridge_prompt_resolved","data":{"prompt_id","policy","peer_fp"}}
// for the daemon's word that a prompt is settled (its policy "expired" when
// nobody answered in time), so that the page drops it from its inbox.
base::Result<std::string> SynthesizeBridgePromptResolvedEvent(const std::string& peer_fp, std::string_view payload);

struct PromptDisplay {
  std::string title, detail;
  bool ok = false;
};
PromptDisplay ExtractPromptDisplay(std::string_view payload);

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const std::string& title, const std::string& body) = 0;
};

class NoopNotifier final : public Notifier {
 public:
  base::Status Notify(const std::string&, const std::string&) override { return {}; }
};

}  // namespace quorvance::bridge
