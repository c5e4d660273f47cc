// Power of two of a pitch voltage, as the converter computes it: split the voltage into its nearest
// integer n (halfway values to the even one) and a fraction f in [-0.5, 0.5], evaluate a cubic (fast)
// or quintic (accurate) polynomial for 2^f by Horner's rule in single precision, and scale the result
// exactly by 2^n. Host-free, so that tests and benchmarks can use the same arithmetic.
//
// Every line assumes round-to-nearest: the caller sets that mode for the block.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline float fastPolynomial(float f) {
  return ((0.055922132f * f + 0.242899776f) * f + 0.693126261f) * f + 0.999922335f;
}

inline float accuratePolynomial(float f) {
  return ((((0.00141666667f * f + 0.0097546624f) * f + 0.0554979295f) * f + 0.240202159f) * f + 0.693144083f) * f +
         1.00000024f;
}

// 2^e as a float for -126 <= e <= 127, built from its exponent bits. Any other e gives some other
// float without undefined behaviour; that only happens for a NaN voltage, whose result is NaN anyway.
inline float powerOfTwoBits(int32_t e) {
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
  // Both tests fail for a NaN, which stays NaN (as with the min and max instructions of the block loop).
  x = -kLimit > x ? -kLimit : x;
  x = kLimit < x ? kLimit : x;
  const float shifted = x + kRoundShift;
  const float n = shifted - kRoundShift;
  const float f = x - n;
  const float q = Accurate ? accuratePolynomial(f) : fastPolynomial(f);

  uint32_t shiftedBits;
  std::memcpy(&shiftedBits, &shifted, sizeof shiftedBits);
  const int32_t e = static_cast<int32_t>(shiftedBits - kRoundShiftBits);  // n, -200 <= n <= 200
  // Two exact powers: q times the first stays a normal number, the second rounds once, as q * 2^n would.
  const int32_t e1 = e >> 1;
  const int32_t e2 = e - e1;
  return (q * powerOfTwoBits(e1)) * powerOfTwoBits(e2);
}

#if defined(__SSE2__)
// Four samples at once, operation for operation the scalar form above. minps and maxps return their
// second operand when either is NaN, so with the limit first a NaN passes through as it does there.
template <bool Accurate>
inline __m128 powerOfTwo4(__m128 v) {
  __m128 x = _mm_mul_ps(v, _mm_set1_ps(10.0f));
  x = _mm_max_ps(_mm_set1_ps(-kLimit), x);
  x = _mm_min_ps(_mm_set1_ps(kLimit), x);
  const __m128 shifted = _mm_add_ps(x, _mm_set1_ps(kRoundShift));
  const __m128 n = _mm_sub_ps(shifted, _mm_set1_ps(kRoundShift));
  const __m128 f = _mm_sub_ps(x, n);
  __m128 q;
  if (Accurate) {
    q = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.00141666667f), f), _mm_set1_ps(0.0097546624f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(0.0554979295f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(0.240202159f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(0.693144083f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(1.00000024f));
  } else {
    q = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.055922132f), f), _mm_set1_ps(0.242899776f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(0.693126261f));
    q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(0.999922335f));
  }
  const __m128i e = _mm_sub_epi32(_mm_castps_si128(shifted), _mm_set1_epi32(static_cast<int32_t>(kRoundShiftBits)));
  const __m128i e1 = _mm_srai_epi32(e, 1);
  const __m128i e2 = _mm_sub_epi32(e, e1);
  const __m128i bias = _mm_set1_epi32(127);
  const __m128 p1 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(e1, bias), 23));
  const __m128 p2 = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(e2, bias), 23));
  return _mm_mul_ps(_mm_mul_ps(q, p1), p2);
}
#endif

// One block of the conversion: out[i] = p2(in[i]) * scale. in and out may be the same buffer.
template <bool Accurate>
inline void convertBlock(const float* in, float* out, int32_t count, float scale) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 s = _mm_set1_ps(scale);
  for (; i + 4 <= count; i += 4) _mm_storeu_ps(out + i, _mm_mul_ps(powerOfTwo4<Accurate>(_mm_loadu_ps(in + i)), s));
#endif
  for (; i < count; ++i) out[i] = powerOfTwo<Accurate>(in[i]) * scale;
}

}  // namespace voltstofreq
