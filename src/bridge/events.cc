/*
 * Turns the daemons' prompt messages into JSON events for the admin page and fans published events
 * out to the subscribers. The prompt functions are stateless: they decode a payload, check it and
 * write a new document that adds the daemon's fingerprint. The bus keeps its subscribers, id
 * counter and closed flag under one mutex, and holds that mutex while it hands a frame to each
 * subscriber. Once the bus is closed, publishing does nothing and a new subscription gets a queue
 * that is already closed.
 */
#include "bridge/events.h"

#include "base/jsonlib.h"
#include <vector>

#include "base/json.h"

namespace quorvance::bridge {
namespace {

struct promptPushWire {
  std::string prompt_id, kind, title, detail, session_id, session_label;
  std::vector<std::string> accepted_methods;
};

// Members of the wrong type fail the decode; absent ones stay empty.
base::Result<promptPushWire> decodePromptPush(std::string_view payload) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before anything else is asked of it.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded()) return base::Fail("invalid JSON");
  if (!j.is_object()) return base::Fail("prompt push is not a JSON object");
  promptPushWire w;
  auto text = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Fail(std::string("member \"") + key + "\" is not a string");
    out = it->get<std::string>();
    return {};
  };
  for (auto [k, p] : {std::pair{"prompt_id", &w.prompt_id}, {"kind", &w.kind}, {"title", &w.title},
                      {"detail", &w.detail}, {"session_id", &w.session_id}, {"session_label", &w.session_label}}) {
    if (auto st = text(k, *p); !st) return base::Fail(st.error());
  }
  if (auto it = j.find("accepted_methods"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("member \"accepted_methods\" is not a list");
    for (const auto& m : *it) {
      if (!m.is_string()) return base::Fail("member \"accepted_methods\" holds a non-string");
      w.accepted_methods.push_back(m.get<std::string>());
    }
  }
  return w;
}

}  // namespace

void EventBus::Publish(const std::string& peer_fp, std::string json) {
  // The text is moved into shared storage once, before the lock is taken; each frame then copies a
  // pointer and not the document.
  auto shared = std::make_shared<const std::string>(std::move(json));
  std::lock_guard lock(mu_);
  if (closed_) return;
  for (auto& [id, sub] : subs_) {
    if (sub.offer) {
      // The offer runs with mu_ held, and the mutex is not recursive: an offer that called
      // Subscribe, Close or its own cancel function would deadlock.
      sub.offer(EventFrame{peer_fp, shared}, *sub.q);
    } else {
      (void)sub.q->TrySend(EventFrame{peer_fp, shared});
    }
  }
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> EventBus::Subscribe(int size, EventOffer offer) {
  std::lock_guard lock(mu_);
  if (closed_) {
    // A closed queue lets a late subscriber see the end in the usual way, without a separate error
    // to handle. Its cancel function has nothing to do.
    auto q = std::make_shared<EventQueue>(1);
    q->Close();
    return {q, [] {}};
  }
  uint64_t id = next_++;
  auto q = std::make_shared<EventQueue>(size <= 0 ? kDefaultSubscriberQueue : size);
  subs_[id] = Sub{q, std::move(offer)};
  // The cancel function holds the queue weakly, so keeping it does not keep the queue alive. It
  // also holds the bus by plain pointer, so its first call must come while the bus still exists.
  std::weak_ptr<EventQueue> weak = q;
  auto once = std::make_shared<std::once_flag>();
  auto cancel = [this, id, weak, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(mu_);
      auto it = subs_.find(id);
      auto mine = weak.lock();
      // After Close the map is empty, so a later cancel finds no entry and does not close the
      // queue a second time.
      if (it != subs_.end() && it->second.q == mine) {
        subs_.erase(it);
        mine->Close();
      }
    });
  };
  return {q, cancel};
}

void EventBus::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& [id, sub] : subs_) sub.q->Close();
  subs_.clear();
}

size_t EventBus::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

base::Result<std::string> SynthesizeBridgePromptEvent(const std::string& peer_fp, std::string_view payload) {
  auto w = decodePromptPush(payload);
  if (!w) return base::Wrap(w.error(), "decode prompt push");
  base::JsonWriter j;
  j.BeginObject().Member("type", "bridge_prompt").Key("data").BeginObject();
  j.Member("prompt_id", w->prompt_id).Member("kind", w->kind).Member("title", w->title).Member("detail", w->detail);
  j.Member("peer_fp", peer_fp).Member("session_id", w->session_id).Member("session_label", w->session_label);
  // The member is left out, not written as an empty list, when the daemon named no methods.
  if (!w->accepted_methods.empty()) {
    j.Key("accepted_methods").BeginArray();
    for (const auto& m : w->accepted_methods) j.String(m);
    j.EndArray();
  }
  j.EndObject().EndObject();
  return j.Take();
}

base::Result<std::string> SynthesizeBridgePromptResolvedEvent(const std::string& peer_fp, std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("decode prompt resolution: not a JSON object");
  // This decoder is more lenient than the one for prompts: a member of the wrong type counts as
  // empty. Only an empty prompt_id is refused, so a numeric policy gives an event whose policy is
  // "".
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string id = text("prompt_id");
  if (id.empty()) return base::Fail("decode prompt resolution: no prompt_id");
  base::JsonWriter w;
  w.BeginObject().Member("type", "bridge_prompt_resolved").Key("data").BeginObject();
  w.Member("prompt_id", id).Member("policy", text("policy")).Member("peer_fp", peer_fp);
  w.EndObject().EndObject();
  return w.Take();
}

PromptDisplay ExtractPromptDisplay(std::string_view payload) {
  auto w = decodePromptPush(payload);
  // One of title and detail is enough for ok to be true; a payload that fails to decode gives the
  // same empty result as one with neither.
  if (!w || (w->title.empty() && w->detail.empty())) return {};
  return {w->title, w->detail, true};
}

}  // namespace quorvance::bridge
