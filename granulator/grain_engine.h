// The arithmetic of the grain engine that turns user-controlled values into buffer indices and
// sample counts, and the Grain itself. Every conversion to an integer here truncates toward zero;
// values that the integer cannot hold (not-a-number, infinities, huge values) take the documented
// fallbacks instead of being converted.
#pragma once

#include <cmath>
#include <cstdint>

#include "envelope_tables.h"

namespace granulator {

constexpr int32_t kPitchSteps = tables::kPitchStepCount;  // pitchTable entries
constexpr int32_t kRingLimit = 1 << 28;                    // most samples a ring buffer is sized for

// Whole part of v as a 32-bit count. False when v is not a number or its whole part is outside the
// int32 range; `out` is then left alone.
inline bool toCount(double v, int32_t& out) {
  if (v > -2147483649.0 && v < 2147483648.0) {
    out = static_cast<int32_t>(v);
    return true;
  }
  return false;
}

// Ring buffer size for Max Buffer `ms` at sample rate `rate`: the smallest power of two strictly
// greater than the sample count, which is at least 1 and at most ten seconds. Not-a-number and
// negative lengths give the minimum (2), infinite and huge ones the ten-second maximum.
inline int32_t ringSizeFor(float rate, float ms) {
  const double wanted = static_cast<double>(rate) * static_cast<double>(ms) * 0.001;
  double n = wanted >= 1.0 ? std::trunc(wanted) : 1.0;
  const double tenSeconds = 10.0 * static_cast<double>(rate);
  if (tenSeconds < n) n = 10.0 * std::trunc(static_cast<double>(rate));
  if (!(n >= 1.0)) n = 1.0;  // a rate that is not a number or not positive
  if (n > kRingLimit) n = kRingLimit;
  const auto count = static_cast<int32_t>(n);
  int32_t size = 2;
  while (size <= count) size <<= 1;
  return size;
}

// Ring slot and fraction for read position r: slot = trunc(r) AND mask, fraction = r - trunc(r).
// Positions beyond the 32-bit range are reduced exactly modulo the buffer size; a position that is
// not finite yields slot 0 and returns false (the caller reads silence).
[[gnu::cold, gnu::noinline]] inline bool ringSlotWide(double r, int32_t mask, int32_t& slot, double& fraction) {
  if (r - r != 0.0) {
    slot = 0;
    fraction = 0.0;
    return false;
  }
  const double whole = std::trunc(r);
  const double size = static_cast<double>(mask) + 1.0;
  double m = std::fmod(whole, size);  // exact; carries the sign of `whole`
  if (m < 0.0) m += size;
  slot = static_cast<int32_t>(m) & mask;
  fraction = r - whole;
  return true;
}

inline bool ringSlot(double r, int32_t mask, int32_t& slot, double& fraction) {
  if (__builtin_expect(std::fabs(r) < 2147483648.0, 1)) {
    const auto j = static_cast<int32_t>(r);
    slot = j & mask;
    fraction = r - static_cast<double>(j);
    return true;
  }
  return ringSlotWide(r, mask, slot, fraction);
}

// Playback ratio for a Pitch stream value (1 volt per octave, 0.5 = 5 volts = ratio 1), linear
// between the steps of `table`. The step m = trunc(640 p) is limited to 0..640 while the fraction
// keeps its computed value, so values beyond the table extrapolate by at most one step's fraction.
inline double pitchRatio(const double* table, float pitch) {
  const double x = static_cast<double>(pitch) * 640.0;
  int32_t m;
  double d;
  if (__builtin_expect(std::fabs(x) < 2147483648.0, 1)) {
    m = static_cast<int32_t>(x);
    d = x - static_cast<double>(m);
    if (m < 0) m = 0;
    if (m > 640) m = 640;
  } else {
    d = x - std::trunc(x);  // 0 for huge values; not-a-number for infinities and NaN
    m = x > 0.0 ? 640 : 0;
  }
  return table[m] + (table[m + 1] - table[m]) * d;
}

// The one grain of a granulator: where it reads, how fast, for how long and with which envelope.
struct Grain {
  const float* buffer = nullptr;
  int32_t mask = 0;
  int32_t envelopeType = 1;
  const float* envelope = nullptr;  // the table of envelopeType (flat for None)
  double readPosition = 0.0;        // in samples; not wrapped itself, wrapped when used
  double baseIncrement = 1.0;
  int32_t remaining = 0;
  float deviation = 0.0f;
  double deviationWide = 0.0;  // the same value, converted once per grain

  void setDeviation(float value) {
    deviation = value;
    deviationWide = value;
  }

  void setEnvelope(int32_t type) {
    envelopeType = type;
    envelope = envelopeTable(type);
  }

  // Interpolated ring buffer value at read position r; silence for a position that is not finite.
  double readAt(double r) const {
    int32_t k;
    double f;
    if (!ringSlot(r, mask, k, f)) return 0.0;
    const double a = buffer[k];
    return a + (static_cast<double>(buffer[(k + 1) & mask]) - a) * f;
  }

  double gainAt(float e) const { return envelopeGain(envelope, e); }

  double advance(double r, double increment) const { return r + increment + deviationWide; }

  // One enveloped sample at envelope position e, the speed fixed at the grain's start.
  float nextGrainSample(float e) {
    const double gain = gainAt(e);
    const double r = readPosition;
    readPosition = advance(r, baseIncrement);
    return static_cast<float>(readAt(r) * gain);
  }

  // The same with the speed following the current pitch ratio.
  float nextGrainSample(float e, double ratio) {
    const double gain = gainAt(e);
    const double r = readPosition;
    readPosition = advance(r, ratio);
    return static_cast<float>(readAt(r) * gain);
  }
};

}  // namespace granulator
