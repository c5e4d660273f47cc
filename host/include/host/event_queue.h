// The status changes waiting for one module instance, in the order the host delivers them: by clock,
// and events of one clock in the order they arrived. A binary heap keyed by (clock, arrival), so a
// push or a pop costs O(log n) however many events wait.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace host {

struct QueuedEvent {
  int64_t clock;   // host clock
  int32_t pin;     // host pin
  int32_t status;  // the PinStatus the StatusChange carries
  int32_t tag;     // the queuer's own mark (the patch's index of a timed change), -1 for none
};

class EventQueue {
 public:
  void push(const QueuedEvent& event) {
    heap_.push_back({event, arrivals_++});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The next event due; the queue must not be empty.
  const QueuedEvent& next() const { return heap_.front().event; }
  QueuedEvent pop() {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    const QueuedEvent event = heap_.back().event;
    heap_.pop_back();
    return event;
  }
  // Removes the next event when it is due before `end`; false (and nothing removed) otherwise.
  bool popBefore(int64_t end, QueuedEvent* event) {
    if (heap_.empty() || heap_.front().event.clock >= end) return false;
    *event = pop();
    return true;
  }
  void clear() { heap_.clear(); }

 private:
  struct Entry {
    QueuedEvent event;
    uint64_t arrival;
  };
  // The heap's order: the entry that compares greatest is delivered first.
  static bool later(const Entry& a, const Entry& b) {
    if (a.event.clock != b.event.clock) return a.event.clock > b.event.clock;
    return a.arrival > b.arrival;
  }

  std::vector<Entry> heap_;
  uint64_t arrivals_ = 0;
};

}  // namespace host
