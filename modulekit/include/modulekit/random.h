// PCG32: a 64-bit linear congruential state with an xorshift-and-rotate output. Small, fast, and
// the same numbers on every target; the granulator's random source and the host's noise source both
// draw from it.
#pragma once

#include <cstdint>

namespace modulekit {

class Pcg32 {
 public:
  // Restarts the sequence: the state is stepped once from 0, `value` added, and stepped again.
  void seed(uint64_t value) {
    state = 0;
    next();
    state += value;
    next();
  }

  // The next 32 uniformly distributed bits.
  uint32_t next() {
    const uint64_t old = state;
    state = old * 6364136223846793005ULL + kIncrement;
    const auto shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<uint32_t>(old >> 59);
    return (shifted >> rotation) | (shifted << ((32u - rotation) & 31u));
  }

 private:
  static constexpr uint64_t kIncrement = 1442695040888963407ULL;  // odd: full period
  uint64_t state = 0x853C49E6748FEA9BULL;
};

}  // namespace modulekit
