// Power of two of a pitch voltage, as the converter computes it: split the voltage into its nearest
// integer n (halfway values to the even one) and a fraction f in [-0.5, 0.5], evaluate a cubic (fast)
// or quintic (accurate) polynomial for 2^f by Horner's rule in single precision, and scale the result
// exactly by 2^n. Host-free, so that tests and benchmarks can use the same arithmetic.
//
// Every line assumes round-to-nearest: the caller sets that mode for the block.
#pragma once

#include <cstdint>
#include <cstring>

namespace voltstofreq {

// Output scale per Freq Unit: 13.75 Hz at 0 V, read as 1 V/Hz or 1 V/kHz in the 1.0 = 10 V stream scale.
inline constexpr float kScaleHz = 1.375f;
inline constexpr float kScaleKilohertz = 0.001375f;

inline float outputScale(int16_t freqUnit) { return freqUnit == 0 ? kScaleHz : kScaleKilohertz; }

// 1.5 * 2^23: adding it leaves the units bit as the last bit of the sum, so the addition itself
// rounds to an integer (half to even), and the sum's low bits hold that integer.
inline constexpr float kRoundShift = 12582912.0f;
inline constexpr uint32_t kRoundShiftBits = 0x4B400000u;

// Beyond +-200 octaves every result is infinity or zero whatever the fraction, so the voltage is
// clamped there; that keeps the integer part exact in the rounding trick and the exponent in range.
inline constexpr float kLimit = 200.0f;
inline constexpr int32_t kLimitInt = 200;

inline float fastPolynomial(float f) {
  return ((0.055922132f * f + 0.242899776f) * f + 0.693126261f) * f + 0.999922335f;
}

inline float accuratePolynomial(float f) {
  return ((((0.00141666667f * f + 0.0097546624f) * f + 0.0554979295f) * f + 0.240202159f) * f + 0.693144083f) * f +
         1.00000024f;
}

// 2^e for -126 <= e <= 127, built from its exponent bits.
inline float exactPowerOfTwo(int32_t e) {
  const uint32_t bits = static_cast<uint32_t>(e + 127) << 23;
  float result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// p2 for a stream value v (v = 0.1 per volt). NaN gives NaN, large voltages infinity, very negative
// ones zero (through the subnormals), and no value is ever converted to an integer by a cast.
template <bool Accurate>
inline float powerOfTwo(float v) {
  float x = v * 10.0f;
  x = x < -kLimit ? -kLimit : x;  // a NaN fails both tests and stays NaN
  x = x > kLimit ? kLimit : x;
  const float shifted = x + kRoundShift;
  const float n = shifted - kRoundShift;
  const float f = x - n;
  const float q = Accurate ? accuratePolynomial(f) : fastPolynomial(f);

  uint32_t bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  int32_t e = static_cast<int32_t>(bits - kRoundShiftBits);  // n itself for any number; garbage for NaN
  e = e < -kLimitInt ? -kLimitInt : e;                       // ...which this keeps in range (q is NaN then)
  e = e > kLimitInt ? kLimitInt : e;
  // Two exact powers: q times the first stays a normal number, the second rounds once, as q * 2^n would.
  const int32_t e1 = e / 2;
  const int32_t e2 = e - e1;
  return (q * exactPowerOfTwo(e1)) * exactPowerOfTwo(e2);
}

// One block of the conversion: out[i] = p2(in[i]) * scale. in and out may be the same buffer.
template <bool Accurate>
inline void convertBlock(const float* in, float* out, int32_t count, float scale) {
  for (int32_t i = 0; i < count; ++i) out[i] = powerOfTwo<Accurate>(in[i]) * scale;
}

}  // namespace voltstofreq
