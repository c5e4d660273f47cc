// The granulator's random source: 15-bit integers from the kit's PCG32 generator (its top 15 bits
// are uniform over 0..32767). Each instance has its own generator, seeded at every open.
#pragma once

#include <cstdint>

#include "modulekit/random.h"

namespace granulator {

class GrainRandom {
 public:
  void seed(uint64_t value) { generator.seed(value); }

  // 0..32767, uniformly.
  int32_t next15() { return static_cast<int32_t>(generator.next() >> 17); }

  // r / 32767 in single precision: uniform over [0, 1], both ends included.
  float unit() { return static_cast<float>(next15()) * kInverse; }

  static constexpr float kInverse = 1.0f / 32767.0f;

 private:
  modulekit::Pcg32 generator;
};

}  // namespace granulator
