// The six grain envelopes, shared by every granulator instance of the library, and the lookup that
// turns an envelope position (0 at a grain's start, 1024 at its end) into a gain.
//
// The tables are committed constants: an instance takes them at open with
// modulekit::SharedTable<EnvelopeTables>::acquire(), which builds them on the first call and keeps
// them while the library is loaded. A process call reads them through the reference its instance
// took, so the audio path never waits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "modulekit/interpolation.h"
#include "tables/grain_tables_data.h"

namespace granulator {

// Envelope Type values: 0 None (gain 1), 1 Sine, 2 Gaussian, 3 quasi-Gaussian, 4 Rectified Sine,
// 5 Triangle, 6 Trapezoid. Any other value behaves like None.
constexpr int32_t kEnvelopeTypes = tables::kEnvelopeTypeCount;
constexpr int32_t kEnvelopeLength = tables::kEnvelopeLength;

// shape[t] is the table of type t for t = 1..6, and shape[0] a flat table of ones that stands for
// None and every value outside the list (1 + (1 - 1) x f is exactly 1), so that a lookup needs no
// branch on the type.
struct EnvelopeTables {
  EnvelopeTables();

  // Table of an envelope type (the flat one for None and any value outside the list).
  const float* of(int32_t type) const { return shape[type >= 1 && type <= kEnvelopeTypes ? type : 0]; }

  float shape[kEnvelopeTypes + 1][kEnvelopeLength];
};

// Table slot (0..1023) and fraction of an envelope position. Below 0 and not-a-number read as 0;
// 1024 and beyond wrap to the envelope's start with the same fraction. Positions beyond the 32-bit
// range are wrapped exactly (every float that large is a whole number), infinity reads as 0.
[[gnu::cold, gnu::noinline]] inline int32_t envelopeSlotWide(float position, float& fraction) {
  fraction = 0.0f;
  if (!(position >= 0.0f) || position - position != 0.0f) return 0;  // below 0, NaN, infinity
  return static_cast<int32_t>(std::fmod(position, 1024.0f));
}

// Gain of an envelope table at a position in [0, 2^31): slot trunc(position) AND 1023, linear with
// the remaining fraction (taken in float), interpolated in double.
inline double envelopeGainInRange(const float* table, float position) {
  const auto whole = static_cast<int32_t>(position);
  const int32_t k = whole & 1023;
  return modulekit::lerp<double>(table[k], table[k + 1], static_cast<double>(position - static_cast<float>(whole)));
}

// Gain of an envelope table at any position.
inline double envelopeGain(const float* table, float position) {
  // 0 <= position < 2^31 in one unsigned comparison of the bit pattern: negative values (and -0,
  // which the wide path reads the same way) have the sign bit set, NaN and infinity lie above.
  uint32_t bits;
  std::memcpy(&bits, &position, sizeof bits);
  if (__builtin_expect(bits < 0x4F000000u, 1)) return envelopeGainInRange(table, position);
  float f;
  const int32_t k = envelopeSlotWide(position, f);
  return modulekit::lerp<double>(table[k], table[k + 1], static_cast<double>(f));
}

inline double envelopeGain(const EnvelopeTables& tables, int32_t type, float position) {
  return envelopeGain(tables.of(type), position);
}

}  // namespace granulator
