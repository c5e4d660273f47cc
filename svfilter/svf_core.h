// The state-variable filter, host-free: the polynomial exponential, the two pitch-to-frequency
// rules, the two damping rules, the limit of the frequency coefficient and the per-sample
// recurrence, and `Filter`, which runs them over the buffers and settings each call passes.
// Everything is single precision; each named intermediate is a float.
#pragma once

#include <cmath>
#include <cstdint>

namespace svf {

// 2 pi in single precision; the angular step is this over the sample rate.
inline constexpr float kTwoPi = 6.2831855f;
// Remembered control value that no real input matches, forcing a recomputation at the next look.
inline constexpr float kForgotten = -9999.0f;

// Damping is kept finite and positive whatever the resonance input: q = 0 (an infinite Q) would
// leave the recurrence undamped, and a q whose square overflows would turn the limit of F into NaN.
// The ceiling is the largest q whose q * q + 8 is still finite.
inline constexpr float kMinDamping = 1.17549435e-38f;  // smallest normal float
inline constexpr float kMaxDamping = 1.8e19f;

// 120 times the fifth-order Taylor polynomial of e^y, by Horner's rule.
inline float polyExp(float y) { return ((((y + 5.0f) * y + 20.0f) * y + 60.0f) * y + 120.0f) * y + 120.0f; }

// e^x from three polynomial pieces centred on 1, 3.5 and 6; about 20 % low at 10, and that is the
// behaviour of the damping map.
inline float dampingExp(float x) {
  if (x < 2.5f) return 0.0226523f * polyExp(x - 1.0f);
  if (x < 5.0f) return 0.2759621f * polyExp(x - 3.5f);
  return 3.3619065f * polyExp(x - 6.0f);
}

// "1 Volt/Octave": 440 Hz * 2^(t - 5) for t volts, from three pieces centred on 1, 5 and 8 V. Not
// clamped: below about -2.15 V the polynomial, and so the frequency, is negative.
inline float octaveFrequency(float pitch) {
  const float t = 10.0f * pitch;
  if (t > 7.5f) return 29.333332f * polyExp((t - 8.0f) * 0.6931472f);
  if (t >= 3.5f) return 3.6666665f * polyExp((t - 5.0f) * 0.6931472f);
  return 0.22916666f * polyExp((t - 1.0f) * 0.6931472f);
}

// "1 Volt/kHz": 1 V is 1000 Hz, and never below 0.1 Hz (a NaN gives 0.1 Hz too).
inline float kilohertzFrequency(float pitch) {
  const float frequency = 10000.0f * pitch;
  return frequency >= 0.1f ? frequency : 0.1f;
}

// Damping q (the inverse of the filter Q) from a resonance sample.
//   mode 1 ("Q"): the voltage is Q.
//   otherwise ("1 Volt/4 dB"): q = 10^((3 - 4 V) / 20), +3 dB of damping at 0 V, 4 dB less per volt.
inline float damping(float resonance, int16_t resoMode) {
  float q;
  if (resoMode == 1) {
    q = resonance >= 0.001f ? 1.0f / (10.0f * resonance) : 999.99994f;
  } else if (resonance >= 1.5f) {
    q = 0.001412539f;
  } else {
    const float y = (0.15f - 2.0f * resonance) * 2.3025851f;
    // e^-10 as a double constant: the product is formed in double and rounded to float once.
    q = y > 0.0f ? dampingExp(y) : static_cast<float>(static_cast<double>(dampingExp(y + 10.0f)) * 4.539993e-05);
  }
  if (!(q >= kMinDamping)) q = kMinDamping;
  if (!(q <= kMaxDamping)) q = kMaxDamping;
  return q;
}

// Largest stable F for damping q: the smaller of A and B, taken without a branch.
inline float maxCoefficient(float q) {
  const float a = (std::sqrt(q * q + 8.0f) - q) / 2.0f;
  const float b = 1.4f / (q + 0.4f);
  return ((b + a) - std::fabs(b - a)) / 2.0f;
}

// Frequency coefficient 2 pi f / rate, at most fmax and never below 0: a negative F (from a pitch
// below about -2.15 V) or a NaN one would make the recurrence grow without bound.
inline float coefficient(float frequency, float angularStep, float fmax) {
  float f = frequency * angularStep;
  if (f > fmax) f = fmax;
  if (!(f >= 0.0f)) f = 0.0f;
  return f;
}

// One sample of the recurrence: the new low from the old band, the high from the new low and the
// old band, the new band from the new high. The outputs are low, high, band and high + low.
inline void step(float& low, float& band, float& high, float signal, float f, float q) {
  low = low + f * band;
  high = signal - low - q * band;
  band = band + f * high;
}

// The four output buffers: lowpass, highpass, bandpass and band-reject (high + low).
struct Responses {
  float* lowpass;
  float* highpass;
  float* bandpass;
  float* bandreject;
  void write(int32_t i, float low, float band, float high) const {
    lowpass[i] = low;
    highpass[i] = high;
    bandpass[i] = band;
    bandreject[i] = high + low;
  }
};

// The input buffers of one call: the signal and the two control streams, read from their first
// entry on.
struct Inputs {
  const float* signal;
  const float* pitch;
  const float* resonance;
};

// The two settings the filter reads, as they stand for the call: the reso mode (1 "Q", otherwise
// "1 Volt/4 dB") and the Resolution, the number of samples between two looks at the controls.
struct Settings {
  int16_t resoMode;
  int16_t resolution;
};

// One filter: three states, the two coefficients and what they were computed from. The controls are
// looked at every Resolution samples, and a coefficient is recomputed only when its control changed.
class Filter {
 public:
  // Until the first look finds a usable control value the filter is closed (F = 0) with the damping
  // of a 0 V resonance: quiet and stable, also when the first control values are NaN.
  Filter() : q_(damping(0.0f, 0)), fmax_(maxCoefficient(q_)) {}
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Takes the sample rate; the first sample processed looks at the controls and computes both
  // coefficients. The states carry over.
  void init(float sampleRate) {
    angularStep_ = sampleRate > 0.0f ? kTwoPi / sampleRate : 0.0f;  // no rate: a closed filter, not a division by 0
    forgetControls();
    updateCountdown_ = 1;
  }

  // Makes the next look recompute both coefficients, whatever the controls carry then.
  void forgetControls() {
    rememberedPitch_ = kForgotten;
    rememberedResonance_ = kForgotten;
  }

  // Filters `size` samples of `in` into `out`, frequencies by FrequencyRule. The buffers and the
  // settings are the caller's for this call only.
  template <float (*FrequencyRule)(float)>
  void process(const Inputs& in, const Responses& out, const Settings& settings, int32_t size);

 private:
  float low_ = 0.0f;
  float band_ = 0.0f;
  float high_ = 0.0f;
  float F_ = 0.0f;
  float q_;
  float fmax_;
  float angularStep_ = 0.0f;
  float frequency_ = 0.0f;
  float rememberedPitch_ = kForgotten;
  float rememberedResonance_ = kForgotten;
  int16_t updateCountdown_ = 1;
};

template <float (*FrequencyRule)(float)>
void Filter::process(const Inputs& in, const Responses& out, const Settings& settings, int32_t size) {
  // States made infinite or NaN by the signal are cleared here, so the filter recovers with its
  // input; finite states carry over untouched.
  if (!(std::isfinite(low_) && std::isfinite(band_) && std::isfinite(high_))) low_ = band_ = high_ = 0.0f;
  if (size <= 0) return;

  // Locals, so that the stores to the output buffers cannot be taken to touch the states.
  float lo = low_, bd = band_, hi = high_;
  float f = F_, damp = q_;
  int32_t countdown = updateCountdown_;
  const float* const sig = in.signal;
  const float* const pit = in.pitch;
  const float* const res = in.resonance;
  const Responses o = out;
  const int16_t resoMode = settings.resoMode;
  // A Resolution outside its list (0 or negative) looks at every sample rather than never.
  const int16_t resolution = settings.resolution >= 1 ? settings.resolution : 1;

  for (int32_t i = 0; i < size; ++i) {
    if (--countdown <= 0) {
      // A comparison with a NaN counts as no change, so a NaN control keeps the last coefficients.
      const float p = pit[i];
      if (p < rememberedPitch_ || p > rememberedPitch_) {
        frequency_ = FrequencyRule(p);
        f = coefficient(frequency_, angularStep_, fmax_);
        rememberedPitch_ = p;
      }
      const float r = res[i];
      if (r < rememberedResonance_ || r > rememberedResonance_) {
        damp = damping(r, resoMode);
        fmax_ = maxCoefficient(damp);
        rememberedResonance_ = r;
        f = coefficient(frequency_, angularStep_, fmax_);
      }
      countdown = resolution;
    }
    step(lo, bd, hi, sig[i], f, damp);
    o.write(i, lo, bd, hi);
  }

  low_ = lo;
  band_ = bd;
  high_ = hi;
  F_ = f;
  q_ = damp;
  updateCountdown_ = static_cast<int16_t>(countdown);
}

}  // namespace svf
