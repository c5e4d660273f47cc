// The granulator's random source: 15-bit integers from a PCG32 generator (64-bit linear
// congruential state, xorshift-and-rotate output; its top 15 bits are uniform over 0..32767).
// Each instance has its own generator, seeded from the current time at every open.
#pragma once

#include <cstdint>

namespace granulator {

class GrainRandom {
 public:
  void seed(uint64_t value) {
    state = 0;
    step();
    state += value;
    step();
  }

  // 0..32767, uniformly.
  int32_t next15() { return static_cast<int32_t>(step() >> 17); }

  // r / 32767 in single precision: uniform over [0, 1], both ends included.
  float unit() { return static_cast<float>(next15()) * kInverse; }

  static constexpr float kInverse = 1.0f / 32767.0f;

 private:
  uint32_t step() {
    const uint64_t old = state;
    state = old * 6364136223846793005ULL + kIncrement;
    const auto shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<uint32_t>(old >> 59);
    return (shifted >> rotation) | (shifted << ((32u - rotation) & 31u));
  }

  static constexpr uint64_t kIncrement = 1442695040888963407ULL;  // odd: full period
  uint64_t state = 0x853C49E6748FEA9BULL;
};

}  // namespace granulator
