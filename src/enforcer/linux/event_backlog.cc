/*
 * Keeps waiting events as per-slot lists linked by index through one fixed pool, with unused nodes
 * on a free list. Push moves a node from the free list to a slot's tail, and popFront gives it
 * back. A ring of slot numbers decides whose head goes next. frontEvent and popFront need a
 * nonempty ring, which Drain checks first.
 */
#include "enforcer/linux/event_backlog.h"

#include <algorithm>
#include <utility>

namespace quorvance::enforcer::linux {

EventBacklog::EventBacklog(size_t slots, EventBacklogLimits limits)
    : limits_(limits),
      pool_(std::min<size_t>(limits.total, kNone - 1)),
      slots_(std::max<size_t>(slots, 1)),
      turn_(std::max<size_t>(pool_.size(), 1)) {
  for (size_t i = pool_.size(); i-- > 0;) {
    pool_[i].next = free_;
    free_ = static_cast<uint32_t>(i);
  }
}

bool EventBacklog::Push(uint32_t slot, EventPtr e) {
  if (slot >= slots_.size()) slot = 0;
  Slot& s = slots_[slot];
  if (s.count >= limits_.per_slot || free_ == kNone) {
    s.lost++;
    return false;
  }
  uint32_t i = free_;
  Node& n = pool_[i];
  free_ = n.next;
  n.ev = std::move(e);
  n.next = kNone;
  if (s.tail == kNone) {
    s.head = i;
    // The slot had nothing waiting: it takes the last turn.
    turn_[(turn_head_ + turns_) % turn_.size()] = slot;
    turns_++;
  } else {
    pool_[s.tail].next = i;
  }
  s.tail = i;
  s.count++;
  waiting_++;
  return true;
}

const EventPtr& EventBacklog::frontEvent() const { return pool_[slots_[turn_[turn_head_]].head].ev; }

void EventBacklog::popFront() {
  uint32_t slot = turn_[turn_head_];
  Slot& s = slots_[slot];
  uint32_t i = s.head;
  Node& n = pool_[i];
  // Without the reset, the freed node would hold on to the event until its next use.
  n.ev.reset();
  s.head = n.next;
  if (s.head == kNone) s.tail = kNone;
  s.count--;
  waiting_--;
  n.next = free_;
  free_ = i;
  turn_head_ = (turn_head_ + 1) % turn_.size();
  turns_--;
  // A slot with more events rejoins at the back: slots 1 and 2 holding two each go out as 1, 2, 1,
  // 2.
  if (s.count > 0) {
    turn_[(turn_head_ + turns_) % turn_.size()] = slot;
    turns_++;
  }
}

size_t EventBacklog::Waiting(uint32_t slot) const { return slot < slots_.size() ? slots_[slot].count : 0; }

uint64_t EventBacklog::Lost(uint32_t slot) const { return slot < slots_.size() ? slots_[slot].lost : 0; }

}  // namespace quorvance::enforcer::linux
