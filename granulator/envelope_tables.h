// The six grain envelopes, shared by every granulator instance of the library, and the lookup that
// turns an envelope position (0 at a grain's start, 1024 at its end) into a gain.
//
// The tables exist from the first instance's open to the destruction of the last instance that was
// opened. The instance count and the building and freeing take no lock: the host never runs the
// opens and destructions of instances at the same time.
#pragma once

#include <cmath>
#include <cstdint>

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
// The type t + 1 table is envelopeTables[t]; all null while no instance holds the tables.
extern float* envelopeTables[kEnvelopeTypes];
}  // namespace detail

// Table of an envelope type, or null for None, a type outside the list, or while no tables exist.
inline const float* envelopeTable(int32_t type) {
  return type >= 1 && type <= kEnvelopeTypes ? detail::envelopeTables[type - 1] : nullptr;
}

// Table slot (0..1023) and fraction of an envelope position. Below 0 and not-a-number read as 0;
// 1024 and beyond wrap to the envelope's start with the same fraction. Positions beyond the 32-bit
// range are wrapped exactly (every float that large is a whole number), infinity reads as 0.
inline int32_t envelopeSlot(float position, float& fraction) {
  if (!(position >= 0.0f)) position = 0.0f;
  if (position < 2147483648.0f) {
    const auto k = static_cast<int32_t>(position);
    fraction = position - static_cast<float>(k);
    return k & 1023;
  }
  fraction = 0.0f;
  if (position - position != 0.0f) return 0;  // infinity
  return static_cast<int32_t>(std::fmod(position, 1024.0f));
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
