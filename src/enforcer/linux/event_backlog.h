#pragma once
// The ring reader's events not yet handed to the daemon, kept per slot of
// the event ring. The daemon's channel is one small queue for every tree,
// and the reader must never wait for it: without this backlog one tree
// flooding refusals would fill the channel, and another tree's event (its
// prompt, its audit entry) would be dropped. Each slot holds a few waiting
// events; when the channel has room they are handed on one slot at a time
// in turn, so a flood costs its own tree its events and no one else's.
// Reader thread only: not locked.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "enforcer/enforcer.h"

namespace quorvance::enforcer::linux {

struct EventBacklogLimits {
  size_t per_slot = 8;  // the events one slot may have waiting
  size_t total = 1024;  // the events waiting in all
};

class EventBacklog {
 public:
  explicit EventBacklog(size_t slots, EventBacklogLimits limits = {});

  // Queues e behind slot's waiting events. False when the slot or the
  // backlog is full: the event is lost and counted in the slot. A slot
  // past the table's end counts as slot 0.
  bool Push(uint32_t slot, EventPtr e);

  // Hands waiting events to send (bool(const EventPtr&)), one slot's
  // oldest at a time, slot after slot in turn, until send refuses one or
  // none waits. A refused event stays first in its slot, and its slot
  // first in turn. Returns how many were handed on.
  template <class Send>
  size_t Drain(Send&& send) {
    size_t n = 0;
    while (turns_ > 0) {
      if (!send(frontEvent())) break;
      popFront();
      n++;
    }
    return n;
  }

  bool Empty() const { return waiting_ == 0; }
  size_t Waiting() const { return waiting_; }
  size_t Waiting(uint32_t slot) const;
  // The events slot lost at its bound or the backlog's, since the start.
  uint64_t Lost(uint32_t slot) const;
  size_t Slots() const { return slots_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // Waiting events live in one pool of `total` nodes, chained per slot, so
  // a push or a hand-on moves a pointer and allocates nothing.
  struct Node {
    EventPtr ev;
    uint32_t next = kNone;
  };
  struct Slot {
    uint32_t head = kNone;
    uint32_t tail = kNone;
    uint32_t count = 0;
    uint64_t lost = 0;
  };

  const EventPtr& frontEvent() const;
  // Drops the first slot's oldest event (just handed on) and passes the
  // turn to the next slot.
  void popFront();

  EventBacklogLimits limits_;
  std::vector<Node> pool_;
  uint32_t free_ = kNone;
  std::vector<Slot> slots_;
  // The slots with events waiting, each once, in their turn's order: a ring
  // as long as the pool, since each such slot holds a node.
  std::vector<uint32_t> turn_;
  size_t turn_head_ = 0;
  size_t turns_ = 0;
  size_t waiting_ = 0;
};

}  // namespace quorvance::enforcer::linux
