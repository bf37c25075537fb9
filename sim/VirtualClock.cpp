/*
 * Runs callbacks from a map ordered by tick, then id, so events due together fire in the order
 * scheduled.
 */
#include "sim/VirtualClock.h"

namespace sim {

void VirtualClock::Advance(uint64_t ticks) {
  const uint64_t target = now_ + ticks;
  // Events may schedule further events; keep taking the earliest due one.
  while (!events_.empty() && events_.begin()->first.tick <= target) {
    auto it = events_.begin();
    // An overdue event runs at the current time, never turning it back.
    if (it->first.tick > now_) {
      now_ = it->first.tick;
    }
    auto fn = std::move(it->second);
    // Erased before the call, so fn may itself cancel or clear events.
    events_.erase(it);
    fn();
  }
  now_ = target;
}

VirtualClock::EventId VirtualClock::ScheduleAt(uint64_t tick, std::function<void()> fn) {
  const EventId id = nextId_++;
  events_.emplace(Key{tick, id}, std::move(fn));
  return id;
}

void VirtualClock::Cancel(EventId id) {
  // Keys sort by tick first, so finding an id takes a scan; one already run is ignored.
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->first.id == id) {
      events_.erase(it);
      return;
    }
  }
}

}  // namespace sim
