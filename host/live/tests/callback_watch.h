// The validator's call watch on a device callback's thread, summed over every callback: section() has
// the shape of a callback observer (LiveEngine's, the serve device's), called on entering and leaving.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "validator/call_watch.h"

namespace callback_watch {
inline std::atomic<uint64_t> sections{0};
inline std::atomic<uint64_t> calls[validator::kCallKinds];
inline std::atomic<const char*> first[validator::kCallKinds];

inline void section(bool entering) {
  if (entering) {
    sections.fetch_add(1);
    validator::beginThreadCounts();
    return;
  }
  const validator::CallCounts c = validator::endThreadCounts();
  for (int k = 0; k < validator::kCallKinds; ++k)
    if (c.count[k] != 0) {
      calls[k].fetch_add(c.count[k]);
      first[k].store(c.first[k]);
    }
}

struct Counts {
  uint64_t sections = 0;
  uint64_t calls[validator::kCallKinds] = {};
};
inline Counts counts() {
  Counts c;
  c.sections = sections.load();
  for (int k = 0; k < validator::kCallKinds; ++k) c.calls[k] = calls[k].load();
  return c;
}

// Expects no call of any kind between `before` and `after`, naming the first one seen.
inline void expectNone(const Counts& before, const Counts& after) {
  for (int k = 0; k < validator::kCallKinds; ++k) {
    const auto kind = static_cast<validator::CallKind>(k);
    if (!validator::callKindWatched(kind)) continue;
    const uint64_t n = after.calls[k] - before.calls[k];
    const char* f = first[k].load();
    EXPECT_EQ(n, 0u) << validator::callKindName(kind) << " in the callback, first " << (f != nullptr ? f : "?");
  }
}
// Expects no call of any kind since the start.
inline void expectNone() { expectNone(Counts{}, counts()); }
}  // namespace callback_watch
