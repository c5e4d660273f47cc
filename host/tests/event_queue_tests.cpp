// The order the host delivers queued status changes in: by clock, events of one clock in the order
// they arrived, whatever order they were pushed in. The oracle is a stable sort of what was pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/event_queue.h"

namespace {

using host::EventQueue;
using host::QueuedEvent;

TEST(EventQueue, DeliversByClockThenArrival) {
  // Many events on few clocks, pushed in a scrambled order, some popped between pushes.
  EventQueue q;
  std::vector<QueuedEvent> pushed, popped;
  uint32_t state = 12345;
  for (int32_t i = 0; i < 2000; ++i) {
    state = state * 1664525u + 1013904223u;
    const QueuedEvent ev{static_cast<int64_t>(state >> 28), i, 0, -1};
    q.push(ev);
    pushed.push_back(ev);
  }
  std::stable_sort(pushed.begin(), pushed.end(),
                   [](const QueuedEvent& a, const QueuedEvent& b) { return a.clock < b.clock; });
  while (!q.empty()) popped.push_back(q.pop());
  ASSERT_EQ(popped.size(), pushed.size());
  for (size_t i = 0; i < pushed.size(); ++i) {
    EXPECT_EQ(popped[i].clock, pushed[i].clock) << "at " << i;
    EXPECT_EQ(popped[i].pin, pushed[i].pin) << "at " << i;
  }
}

TEST(EventQueue, PopBeforeTakesOnlyWhatIsDue) {
  EventQueue q;
  q.push({300, 1, 0, -1});
  q.push({100, 2, 0, 7});
  q.push({100, 3, 0, -1});
  QueuedEvent ev{};
  ASSERT_TRUE(q.popBefore(256, &ev));
  EXPECT_EQ(ev.pin, 2);
  EXPECT_EQ(ev.tag, 7);
  ASSERT_TRUE(q.popBefore(256, &ev));
  EXPECT_EQ(ev.pin, 3);
  EXPECT_FALSE(q.popBefore(256, &ev));
  EXPECT_FALSE(q.popBefore(300, &ev));  // the end is exclusive
  EXPECT_EQ(q.size(), 1u);
  // An event arriving later for an earlier clock goes first; one at the same clock waits its turn.
  q.push({300, 4, 0, -1});
  q.push({-5, 5, 0, -1});
  std::vector<int32_t> pins;
  while (q.popBefore(512, &ev)) pins.push_back(ev.pin);
  EXPECT_EQ(pins, (std::vector<int32_t>{5, 1, 4}));
}

}  // namespace
