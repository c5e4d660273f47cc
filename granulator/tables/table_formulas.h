// The formulas behind the granulator's precomputed tables. They run only in the table generator
// (generate_tables.cpp) and in the test that regenerates the tables on x86-64 Linux; the module
// itself copies the committed values (grain_tables_data.cpp), so that every target holds the same
// bits whatever its sin, exp and pow return in the last place.
//
// Envelope entries: the constants are single-precision values, the arithmetic is double, and each
// entry is rounded once to float when it is stored.
#pragma once

#include <cmath>
#include <cstdint>

#include "grain_tables_data.h"

namespace granulator::tables {

namespace constants {
constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kThreeHalfPi = 4.71238898038468985769f;
constexpr float kInvLength = 1.0f / 1024.0f;
constexpr float kFiveThirds = 5.0f / 3.0f;
constexpr float kTenThirds = 10.0f / 3.0f;
constexpr float kThreeTenths = 0.3f;
constexpr float kNinth = 1.0f / 9.0f;
}  // namespace constants

// Bell centred on 512 with a standard deviation of 512/3: exp(-(y - 512)^2 / (2 s^2)), s^2 = 512^2 / 9.
inline double gaussianKernel(double y) {
  const double half = 512.0;
  const double variance = half * half * static_cast<double>(constants::kNinth);
  const double dy = y - half;
  return std::exp(-(dy * dy) / (2.0 * variance));
}

// Entry i of envelope `type` (1 Sine, 2 Gaussian, 3 quasi-Gaussian, 4 Rectified Sine, 5 Triangle,
// 6 Trapezoid). Entries past 1024 continue the same formula.
inline float envelopeEntry(int type, int32_t i) {
  using namespace constants;
  const double length = 1024.0;
  const double x = static_cast<double>(i);
  const double u = x * static_cast<double>(kInvLength);
  // The flat part of quasi-Gaussian and Trapezoid: from 0.3 N to N - 0.3 N.
  const double rise = static_cast<double>(kThreeTenths) * length;
  const double fall = length - rise;
  double v = 1.0;
  switch (type) {
    case 1: v = (std::sin(static_cast<double>(kTwoPi) * u + static_cast<double>(kThreeHalfPi)) + 1.0) * 0.5; break;
    case 2: v = gaussianKernel(x); break;
    case 3:
      if (x <= rise) v = gaussianKernel(x * static_cast<double>(kFiveThirds));
      else if (x < fall) v = 1.0;
      else v = gaussianKernel(512.0 + (x - fall) * static_cast<double>(kFiveThirds));
      break;
    case 4: v = std::sin(static_cast<double>(kPi) * u); break;
    case 5: v = x < 512.0 ? 2.0 * u : 2.0 - 2.0 * u; break;
    case 6:
      if (x <= rise) v = u * static_cast<double>(kTenThirds);
      else if (x < fall) v = 1.0;
      else v = (1.0 - u) * static_cast<double>(kTenThirds);
      break;
    default: break;
  }
  return static_cast<float>(v);
}

// Playback ratio of pitch step i: 2^(i/64 - 5), so step 0 is 1/32, step 320 is 1 and step 640 is 32.
inline double pitchEntry(int32_t i) { return std::pow(2.0, static_cast<double>(i) * 0.015625 - 5.0); }

inline void computeEnvelopes(float out[kEnvelopeTypeCount][kEnvelopeLength]) {
  for (int t = 0; t < kEnvelopeTypeCount; ++t)
    for (int32_t i = 0; i < kEnvelopeLength; ++i) out[t][i] = envelopeEntry(t + 1, i);
}

inline void computePitchSteps(double out[kPitchStepCount]) {
  for (int32_t i = 0; i < kPitchStepCount; ++i) out[i] = pitchEntry(i);
}

}  // namespace granulator::tables
