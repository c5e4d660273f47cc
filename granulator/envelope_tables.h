// The six grain envelopes, shared by every granulator instance of the library, and the lookup that
// turns an envelope position (0 at a grain's start, 1024 at its end) into a gain.
//
// The tables exist from the first instance's open to the destruction of the last instance that was
// opened. The instance count and the building and freeing take no lock: the host never runs the
// opens and destructions of instances at the same time.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "tables/grain_tables_data.h"

namespace granulator {

// Envelope Type values: 0 None (gain 1), 1 Sine, 2 Gaussian, 3 quasi-Gaussian, 4 Rectified Sine,
// 5 Triangle, 6 Trapezoid. Any other value behaves like None.
constexpr int32_t kEnvelopeTypes = tables::kEnvelopeTypeCount;
constexpr int32_t kEnvelopeLength = tables::kEnvelopeLength;

// Raises the instance count and builds the tables if there are none yet (also when an earlier
// build failed to allocate). Returns whether the tables exist afterwards.
bool acquireEnvelopeTables();
// Lowers the instance count; the last release frees the tables.
void releaseEnvelopeTables();
int32_t envelopeInstanceCount();

namespace detail {
// envelopeTables[t] is the table of type t for t = 1..6, and envelopeTables[0] a flat table of ones
// that stands for None and every value outside the list (1 + (1 - 1) x f is exactly 1). All null
// while no instance holds the tables.
extern float* envelopeTables[kEnvelopeTypes + 1];
}  // namespace detail

// Table of an envelope type (the flat one for None and any value outside the list), or null while
// no tables exist.
inline const float* envelopeTable(int32_t type) {
  return detail::envelopeTables[type >= 1 && type <= kEnvelopeTypes ? type : 0];
}

// Table slot (0..1023) and fraction of an envelope position. Below 0 and not-a-number read as 0;
// 1024 and beyond wrap to the envelope's start with the same fraction. Positions beyond the 32-bit
// range are wrapped exactly (every float that large is a whole number), infinity reads as 0.
[[gnu::cold, gnu::noinline]] inline int32_t envelopeSlotWide(float position, float& fraction) {
  fraction = 0.0f;
  if (!(position >= 0.0f) || position - position != 0.0f) return 0;  // below 0, NaN, infinity
  return static_cast<int32_t>(std::fmod(position, 1024.0f));
}

inline int32_t envelopeSlot(float position, float& fraction) {
  // 0 <= position < 2^31 in one unsigned comparison of the bit pattern: negative values (and -0,
  // which the wide path reads the same way) have the sign bit set, NaN and infinity lie above.
  uint32_t bits;
  std::memcpy(&bits, &position, sizeof bits);
  if (__builtin_expect(bits < 0x4F000000u, 1)) {
    const auto k = static_cast<int32_t>(position);
    fraction = position - static_cast<float>(k);
    return k & 1023;
  }
  return envelopeSlotWide(position, fraction);
}

// Gain of envelope `type` at `position`, interpolated linearly between table entries.
inline double envelopeGain(const float* table, float position) {
  float f;
  const int32_t k = envelopeSlot(position, f);
  const double a = table[k];
  return a + (static_cast<double>(table[k + 1]) - a) * static_cast<double>(f);
}

inline double envelopeGain(int32_t type, float position) {
  const float* table = envelopeTable(type);
  return table == nullptr ? 1.0 : envelopeGain(table, position);
}

}  // namespace granulator
