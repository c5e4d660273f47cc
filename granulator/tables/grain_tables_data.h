// The granulator's precomputed tables as committed values (grain_tables_data.cpp, written by
// generate_tables.cpp). The module copies them into the arrays it shares or owns at open.
#pragma once

#include <cstdint>

namespace granulator::tables {

constexpr int kEnvelopeTypeCount = 6;      // Sine, Gaussian, quasi-Gaussian, Rectified Sine, Triangle, Trapezoid
constexpr int32_t kEnvelopeLength = 1040;  // positions 0..1024 are read; the rest continue each shape
constexpr int32_t kPitchStepCount = 642;   // 64 steps per volt over 0..10 volts, plus one past the top

// Entry i of envelope type t + 1.
extern const float kEnvelopeData[kEnvelopeTypeCount][kEnvelopeLength];
// 2^(i/64 - 5).
extern const double kPitchData[kPitchStepCount];

}  // namespace granulator::tables
