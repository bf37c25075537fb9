// The simulated platform's sense of time, counted in ACPI PM-timer ticks
// (3579545 Hz). Nothing advances it but explicit calls: each read of the
// simulated PM-timer port moves it on by a configurable step, so busy-waits
// end deterministically and a one-second time-out costs milliseconds.
#pragma once
#include <cstdint>
#include <functional>
#include <map>

namespace sim {

class VirtualClock {
 public:
  using EventId = uint64_t;

  uint64_t Now() const { return now_; }

  // Moves time forward and runs, in time order, every event that falls due.
  void Advance(uint64_t ticks);

  // Runs fn once the clock reaches `tick` (at once on the next Advance if it
  // is already past). Returns an id for Cancel.
  EventId ScheduleAt(uint64_t tick, std::function<void()> fn);
  EventId ScheduleAfter(uint64_t ticks, std::function<void()> fn) { return ScheduleAt(now_ + ticks, std::move(fn)); }
  void Cancel(EventId id);
  size_t PendingEvents() const { return events_.size(); }

  // Convenience conversions.
  static constexpr uint64_t kTicksPerSecond = 3579545;
  static constexpr uint64_t MicrosecondsToTicks(uint64_t us) { return us * kTicksPerSecond / 1000000; }

  void Reset(uint64_t start = 0) {
    now_ = start;
    events_.clear();
  }

 private:
  struct Key {
    uint64_t tick;
    EventId id;
    bool operator<(const Key &o) const { return tick != o.tick ? tick < o.tick : id < o.id; }
  };
  uint64_t now_ = 0;
  EventId nextId_ = 1;
  std::map<Key, std::function<void()>> events_;
};

}  // namespace sim
