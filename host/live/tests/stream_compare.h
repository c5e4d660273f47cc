// Comparing what a device played with what an offline render of the same patch holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace stream_compare {

// `played` (interleaved frames of `channels`) is `expected` from frame `from` on, with silent
// frames put in where the player's ring ran short, then silence once `expected` has all been
// played. Returns how many silent frames were put in before the end, or -1 after reporting a
// mismatch. The first channel must never be 0 in `expected` (noise, say), so that a silent frame
// cannot pass for a played one.
inline int64_t gapsAgainst(const std::vector<float>& played, const std::vector<float>& expected, int32_t channels,
                           size_t from = 0) {
  int64_t gaps = 0;
  const size_t ch = static_cast<size_t>(channels);
  size_t e = from * ch;
  for (size_t p = 0; p + ch <= played.size(); p += ch) {
    bool silent = true;
    for (size_t c = 0; c < ch; ++c) silent = silent && played[p + c] == 0.0f;
    if (e >= expected.size()) {
      if (!silent) {
        ADD_FAILURE() << "played frame " << p / ch << " after the end is not silent";
        return -1;
      }
    } else if (played[p] == expected[e]) {
      for (size_t c = 0; c < ch; ++c)
        if (played[p + c] != expected[e + c]) {
          ADD_FAILURE() << "rendered frame " << e / ch << " channel " << c << ": played " << played[p + c]
                        << ", rendered " << expected[e + c];
          return -1;
        }
      e += ch;
    } else if (silent) {
      ++gaps;
    } else {
      ADD_FAILURE() << "played frame " << p / ch << " is neither rendered frame " << e / ch << " nor silence";
      return -1;
    }
  }
  return gaps;
}

// The frame of `expected` (interleaved) whose first channel is `value`, or -1.
inline int64_t findFrame(const std::vector<float>& expected, int32_t channels, float value) {
  for (size_t f = 0; f * static_cast<size_t>(channels) < expected.size(); ++f)
    if (expected[f * static_cast<size_t>(channels)] == value) return static_cast<int64_t>(f);
  return -1;
}

}  // namespace stream_compare
