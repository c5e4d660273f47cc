// The grain engine, free of the host: a ring buffer recording the input without pause, the clock
// that starts a grain at intervals set by Grain Rate, and the one grain, which reads the buffer from
// a point behind the recording at a speed set by Pitch, for a duration set by Grain Size, shaped by
// an envelope. Exactly one grain sounds at a time: a new start replaces the grain in progress.
//
// Numbers: the state keeps the widths below (float or double); every expression is evaluated in
// double and rounded to float only where it is stored in a float. Every conversion to an integer
// truncates toward zero; values that the integer cannot hold (not-a-number, infinities, huge
// values) take the documented fallbacks instead of being converted.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "envelope_tables.h"
#include "grain_random.h"
#include "modulekit/interpolation.h"

namespace granulator {

constexpr int32_t kPitchSteps = tables::kPitchStepCount;  // pitchTable entries
constexpr int32_t kRingLimit = 1 << 28;                   // most samples a ring buffer is sized for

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

// Ring slot and fraction for read position r: slot = trunc(r) AND mask, fraction = r - trunc(r),
// for positions beyond the 32-bit range, reduced exactly modulo the buffer size. A position that is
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

// Ring buffer value at read position r, |r| < 2^31, interpolated linearly in double.
inline double ringValueInRange(const float* buffer, int32_t mask, double r) {
  const auto j = static_cast<int32_t>(r);
  const int32_t k = j & mask;
  return modulekit::lerp<double>(buffer[k], buffer[(k + 1) & mask], r - static_cast<double>(j));
}

// The ratio at x = 640 x Pitch for |x| < 2^31: the step m = trunc(x) limited to 0..640, linear
// with the fraction x - trunc(x) as computed, so values beyond the table extrapolate by at most one
// step's fraction.
inline double pitchStep(const double* table, double x) {
  auto m = static_cast<int32_t>(x);
  const double d = x - static_cast<double>(m);
  if (m < 0) m = 0;
  if (m > 640) m = 640;
  return modulekit::lerp(table[m], table[m + 1], d);
}

// Whether 640 x pitch (exact in double) lies inside the 32-bit range, |640 p| < 2^31: for a float,
// |p| <= 3355443 (the next float up, 3355443.25, is beyond 2^31 / 640 = 3355443.2). One integer
// comparison of the bit pattern; not-a-number and infinities lie above.
inline bool hasStep(float pitch) {
  uint32_t bits;
  std::memcpy(&bits, &pitch, sizeof bits);
  return (bits & 0x7FFFFFFFu) <= 0x4A4CCCCCu;  // 3355443.0f
}

// Playback ratio for a Pitch stream value (1 volt per octave, 0.5 = 5 volts = ratio 1), linear
// between the steps of `table`. Beyond the 32-bit range the fraction is 0 for huge values and
// not-a-number for infinities and NaN.
inline double pitchRatio(const double* table, float pitch) {
  const double x = static_cast<double>(pitch) * 640.0;
  if (__builtin_expect(std::fabs(x) < 2147483648.0, 1)) return pitchStep(table, x);
  const int32_t m = x > 0.0 ? 640 : 0;
  return modulekit::lerp(table[m], table[m + 1], x - std::trunc(x));
}

// The ring buffer the input is recorded into: mask + 1 samples, a power of two, every index taken
// modulo the size with the mask.
struct Ring {
  float* samples;
  int32_t mask;
};

// How a grain sample reads the ring buffer and the envelope.
enum class GrainRead {
  Guarded,       // any read and envelope position: positions beyond the 32-bit range are reduced
  InRange,       // positions known beforehand to stay in range: no guards
  InRangeSteady  // the same with a deviation of 0 from a position not below 0, where r + R + 0 = r + R
};

// The one grain: where it reads, how fast, for how long and with which envelope. It reads the ring
// buffer it is handed, so a reallocated buffer is read from the next sample on. A small value: a
// run of samples works on a copy in locals and gives it back at its end.
class Grain {
 public:
  // Replaces the grain in progress: `length` samples from `readPosition`, advancing by
  // `baseIncrement` (or the current ratio) plus `deviation` per sample.
  void start(const float* envelope, double readPosition, double baseIncrement, float deviation, int32_t length) {
    envelope_ = envelope;
    readPosition_ = readPosition;
    baseIncrement_ = baseIncrement;
    deviation_ = deviation;
    remaining_ = length;
  }

  bool sounding() const { return remaining_ >= 1; }
  int32_t remaining() const { return remaining_; }
  double baseIncrement() const { return baseIncrement_; }
  // A deviation of 0 adds nothing: from a read position not below 0, moving by a positive ratio,
  // r + R + 0 is r + R exactly.
  bool steady() const { return deviation_ == 0.0f && readPosition_ >= 0.0; }
  // Whether the read position stays within `bound` over `length` samples moving by at most `speed`
  // (besides the deviation) per sample.
  bool readsWithin(double bound, int32_t length, double speed) const {
    const double perSample = speed + std::fabs(static_cast<double>(deviation_));
    return std::fabs(readPosition_) + static_cast<double>(length) * perSample <= bound;
  }

  // One enveloped sample at envelope position e, the speed fixed at the grain's start; counts the
  // sample off the grain's length. Call only while sounding().
  float nextGrainSample(const Ring& ring, float e) { return counted(ring, e, baseIncrement_); }
  // The same with the speed following the current pitch ratio.
  float nextGrainSample(const Ring& ring, float e, double ratio) { return counted(ring, e, ratio); }

  // One sample of a stretch whose read and envelope positions are known to stay in range; the
  // stretch counts its samples off with countOff at its end.
  template <GrainRead Read>
  float sampleInRange(const Ring& ring, float e, double increment) {
    const double r = advance<Read>(increment);
    return static_cast<float>(ringValueInRange(ring.samples, ring.mask, r) * envelopeGainInRange(envelope_, e));
  }
  void countOff(int32_t samples) { remaining_ -= samples; }

 private:
  // The read uses the position before the advance by the increment plus the deviation.
  template <GrainRead Read>
  double advance(double increment) {
    const double r = readPosition_;
    readPosition_ = Read == GrainRead::InRangeSteady ? r + increment : r + increment + static_cast<double>(deviation_);
    return r;
  }

  float counted(const Ring& ring, float e, double increment) {
    --remaining_;
    const double r = advance<GrainRead::Guarded>(increment);
    return static_cast<float>(readAt(ring, r) * envelopeGain(envelope_, e));
  }

  // Interpolated ring buffer value at read position r; silence for a position that is not finite.
  static double readAt(const Ring& ring, double r) {
    if (__builtin_expect(std::fabs(r) < 2147483648.0, 1)) return ringValueInRange(ring.samples, ring.mask, r);
    int32_t k;
    double f;
    if (!ringSlotWide(r, ring.mask, k, f)) return 0.0;
    return modulekit::lerp<double>(ring.samples[k], ring.samples[(k + 1) & ring.mask], f);
  }

  const float* envelope_ = nullptr;  // the table of the Envelope Type taken at the start
  double readPosition_ = 0.0;        // in samples; not wrapped itself, wrapped when used
  double baseIncrement_ = 1.0;
  int32_t remaining_ = 0;
  float deviation_ = 0.0f;
};

// The input streams of a run of samples, each pointing at the run's first sample.
struct GrainInputs {
  const float* input;
  const float* pitch;
  const float* grainSize;
  const float* grainRate;
  const float* pitchVar;
  const float* grainSizeVar;
  const float* grainRateVar;
  const float* phaseShift;
};

// What a grain start takes from the Choice settings.
struct GrainSettings {
  int32_t envelopeType;
  int32_t glissFactor;  // 1 to 128; used by the variable-pitch run only
};

class GrainEngine {
 public:
  // The engine's part of open. Takes the sample rate F and its derived constants, sets the grain
  // clock and period to F (so the first sample starts a grain) and makes a fresh grain; records
  // into `samples`. The ring buffer (mask + 1 samples, a power of two), the pitch steps
  // (kPitchSteps doubles) and the envelopes stay the caller's and must outlive the engine's use.
  void init(float sampleRate, float* samples, int32_t ringMask, const double* pitchSteps,
            const EnvelopeTables& envelopeTables);
  void seed(uint64_t value) { random.seed(value); }
  // A reallocated (cleared) ring buffer: the write position is kept modulo its size, and the grain
  // in progress goes on reading, now from the new buffer.
  void attachBuffer(float* samples, int32_t ringMask);
  // Everything a run needs exists (a failed allocation leaves the caller silent).
  bool ready() const { return ring.samples != nullptr && steps != nullptr && envelopes != nullptr; }

  // `count` samples: records Input, starts grains, writes Output (0 where no grain sounds) and
  // Latency (ms). VariablePitch: the speed follows Pitch during each grain and the read start is
  // moved back by the gliss factor.
  template <bool VariablePitch>
  void process(const GrainInputs& in, float* output, float* latency, int32_t count, GrainSettings settings);

 private:
  // What a run of samples does besides recording and the grain clock.
  enum class Run {
    Checked,          // one sample with every guard; may start a grain
    Silent,           // no grain sounds and none starts
    Sounding,         // the grain sounds throughout and none starts; positions in range
    SoundingDeviated  // the same with a deviation added at every step
  };

  // What a run moves on, held in locals for its length (stores to Output could otherwise alias the
  // members) and given back at its end.
  struct RunState {
    int32_t writePos;
    float lastPitch;
    double ratio;
    float clock;
    float lastGrainRate;
    float increment;
  };
  RunState takeRunState() const { return {writePosition, lastPitch, ratio, clock, lastGrainRate, increment}; }
  void keepRunState(const RunState& s) {
    writePosition = s.writePos;
    lastPitch = s.lastPitch;
    ratio = s.ratio;
    clock = s.clock;
    lastGrainRate = s.lastGrainRate;
    increment = s.increment;
  }

  // Samples n.. up to `end` as `Kind` says: every step of each sample in its order. A run other
  // than Checked ends before a sample that starts a grain and, for variable pitch while a grain
  // sounds, before a Pitch without a 32-bit step; returns the first sample not done. Output is
  // written where a grain sounds (Silent leaves it to the caller), Latency only by Checked.
  // NoPhase: the phase offset is +0 (taken only by sounding runs).
  template <bool VariablePitch, Run Kind, bool NoPhase = false>
  [[gnu::noinline]] int32_t run(const GrainInputs& in, float* output, float* latency, int32_t n, int32_t end,
                                GrainSettings settings);
  // A sounding run of the kind the grain and the phase offset allow.
  template <bool VariablePitch>
  int32_t sounding(const GrainInputs& in, float* output, float* latency, int32_t n, int32_t end,
                   GrainSettings settings);
  template <bool VariablePitch>
  [[gnu::noinline]] void startGrain(const GrainInputs& in, int32_t i, RunState& s, Grain& g, GrainSettings settings);
  // Whether the read and envelope positions of the next `length` sounding samples stay in range.
  template <bool VariablePitch>
  bool stretchInRange(int32_t length) const;
  // The first sample from n on (up to `end`) with a Grain Rate other than the last one.
  int32_t rateHolds(const float* rateIn, int32_t n, int32_t end) const;
  bool watchRate(float rateValue, float& lastRate, float& inc) const;
  // The grain clock's increment: the rate numerator over Grain Rate, limited to the sample rate. A
  // Grain Rate of 0 gives the limit whatever the signs (-0, or a numerator below 0 from a large
  // Grain Rate Var): its quotient would be -infinity, and the clock would never climb again.
  double limitedIncrement(float numerator, float grainRate) const {
    if (grainRate == 0.0f) return rate;
    const double inc = static_cast<double>(numerator) / static_cast<double>(grainRate);
    return inc > rate ? rate : inc;
  }
  void watchPitch(float p, RunState& s) const {
    if (!(p == s.lastPitch)) {
      s.lastPitch = p;
      s.ratio = pitchRatio(steps, p);
    }
  }

  // Ring buffer.
  Ring ring = {nullptr, 4095};
  int32_t writePosition = 0;

  // Pitch.
  const double* steps = nullptr;
  float lastPitch = 5.0f;
  double ratio = 1.0;

  // Grain clock: a grain starts when clock reaches phase + period.
  float clock = 0.0f;
  float period = 0.0f;
  float phase = 0.0f;
  float rateNumerator = 1.0f;
  float increment = 1.0f;
  float lastGrainRate = 0.0f;
  float envelopeStep = 0.0f;
  float latencyValue = 0.0f;

  // Sample-rate constants taken at open.
  float rate = 44100.0f;
  float halfRate = 22050.0f;
  float rateHundredth = 441.0f;
  float inverseRate = 0.0f;

  const EnvelopeTables* envelopes = nullptr;
  Grain grain;
  GrainRandom random;
};

}  // namespace granulator
