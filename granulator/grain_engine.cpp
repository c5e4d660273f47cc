#include "grain_engine.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace granulator {

void GrainEngine::init(float sampleRate, float* samples, int32_t ringMask, const double* pitchSteps,
                       const EnvelopeTables& envelopeTables) {
  grain = Grain{};
  attachBuffer(samples, ringMask);
  envelopes = &envelopeTables;
  steps = pitchSteps;

  rate = sampleRate;
  rateHundredth = static_cast<float>(static_cast<double>(rate) / 100.0);
  halfRate = static_cast<float>(static_cast<double>(rate) / 2.0);
  inverseRate = static_cast<float>(1.0 / static_cast<double>(rate));
  clock = rate;
  period = rate;
}

void GrainEngine::attachBuffer(float* samples, int32_t ringMask) {
  ring = {samples, ringMask};
  writePosition &= ringMask;
}

// The thirteen steps of a grain start at sample i, replacing grain g. The caller has recorded this
// sample (s.writePos is the position after it); the clock and increment are the run's.
template <bool VariablePitch>
void GrainEngine::startGrain(const GrainInputs& in, int32_t i, RunState& s, Grain& g, GrainSettings settings) {
  s.clock = static_cast<float>(static_cast<double>(s.clock) - period);
  phase = static_cast<float>(static_cast<double>(in.phaseShift[i]) * halfRate);

  const double u1 = random.unit();
  rateNumerator = static_cast<float>(100.0 + 50.0 * static_cast<double>(in.grainRateVar[i]) * (2.0 * u1 - 1.0));
  s.increment = static_cast<float>(limitedIncrement(rateNumerator, in.grainRate[i]));

  const double u2 = random.unit();
  const float length = static_cast<float>((1.0 + static_cast<double>(in.grainSizeVar[i]) * (2.0 * u2 - 1.0)) *
                                          static_cast<double>(in.grainSize[i]) * static_cast<double>(rateHundredth));
  envelopeStep = static_cast<float>(1024.0 / (static_cast<double>(length) * static_cast<double>(s.increment)));

  const double u3 = random.unit();
  const auto deviation = static_cast<float>(static_cast<double>(in.pitchVar[i]) * (2.0 * u3 - 1.0));

  const double gliss = VariablePitch ? static_cast<double>(settings.glissFactor) : 1.0;
  int32_t distance = 0;
  int32_t remaining = 0;
  // A length or distance without a 32-bit count (not a number, infinite, huge) makes a grain that
  // does not sound; it still ends the grain before it.
  if (!toCount(static_cast<double>(length) * s.ratio * gliss, distance) ||
      !toCount(static_cast<double>(length), remaining)) {
    distance = 0;
    remaining = 0;
  }
  // Unsigned arithmetic: the difference wraps exactly like the mask does.
  const uint32_t start =
      (static_cast<uint32_t>(s.writePos) - static_cast<uint32_t>(distance)) & static_cast<uint32_t>(ring.mask);
  g.start(envelopes->of(settings.envelopeType), static_cast<double>(start), s.ratio, deviation, remaining);
  latencyValue = static_cast<float>(static_cast<double>(distance) * static_cast<double>(inverseRate) * 100.0);
}

namespace {

// Read positions and envelope positions within this bound convert to int32 without a check.
constexpr double kSafeRange = 1073741824.0;  // 2^30
// Every finite Pitch gives a ratio in (0, kRatioBound): at most T[641] plus one step's fraction.
// The sounding runs rely on it only for values of 640 x Pitch inside the 32-bit range.
constexpr double kRatioBound = 34.0;

}  // namespace

// Block processing. A checked sample, which does every step with every guard and may start a
// grain, is followed by a run up to the next grain start or the end of the block, as long as it
// can go without guards: a silent run while no grain sounds, a sounding one while the grain
// sounds, Grain Rate stays and the read and envelope positions are known beforehand to stay in
// range. Otherwise the next sample is checked again. Output (where silent) and Latency, constant
// within a run, are filled after it.
template <bool VariablePitch>
void GrainEngine::process(const GrainInputs& in, float* output, float* latency, int32_t count, GrainSettings settings) {
  int32_t n = 0;
  while (n < count) {
    n = run<VariablePitch, Run::Checked>(in, output, latency, n, n + 1, settings);
    const int32_t from = n;
    if (!grain.sounding()) {
      n = run<VariablePitch, Run::Silent>(in, output, latency, n, count, settings);
      std::fill(output + from, output + n, 0.0f);
    } else {
      // A new Grain Rate value (the clock's speed, which the positions' range depends on) is taken
      // by a checked sample.
      const int32_t end = rateHolds(in.grainRate, n, grain.remaining() < count - n ? n + grain.remaining() : count);
      if (!stretchInRange<VariablePitch>(end - n)) continue;  // sample by sample, each one checked
      n = sounding<VariablePitch>(in, output, latency, n, end, settings);
    }
    std::fill(latency + from, latency + n, latencyValue);
  }
}

// A sounding run of the kind the grain and the phase offset allow.
template <bool VariablePitch>
int32_t GrainEngine::sounding(const GrainInputs& in, float* output, float* latency, int32_t n, int32_t end,
                              GrainSettings settings) {
  uint32_t phaseBits;
  std::memcpy(&phaseBits, &phase, sizeof phaseBits);
  const bool noPhase = phaseBits == 0;  // +0 only
  if (grain.steady())
    return noPhase ? run<VariablePitch, Run::Sounding, true>(in, output, latency, n, end, settings)
                   : run<VariablePitch, Run::Sounding, false>(in, output, latency, n, end, settings);
  return noPhase ? run<VariablePitch, Run::SoundingDeviated, true>(in, output, latency, n, end, settings)
                 : run<VariablePitch, Run::SoundingDeviated, false>(in, output, latency, n, end, settings);
}

// The first sample from n on (up to `end`) whose Grain Rate differs from the last one: not equal,
// or not a number. Four at a time where SSE2 is there (its not-equal is true for not-a-number).
int32_t GrainEngine::rateHolds(const float* rateIn, int32_t n, int32_t end) const {
  const float last = lastGrainRate;
#if defined(__SSE2__)
  const __m128 l = _mm_set1_ps(last);
  while (end - n >= 4 && _mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(rateIn + n), l)) == 0) n += 4;
#endif
  while (n < end && rateIn[n] == last) ++n;
  return n;
}

// Grain Rate: a new increment only when the value changes.
inline bool GrainEngine::watchRate(float rateValue, float& lastRate, float& inc) const {
  if (rateValue == lastRate) return false;
  inc = static_cast<float>(limitedIncrement(rateNumerator, rateValue));
  lastRate = rateValue;
  return true;
}

// Each sample: the clock test (a run other than Checked ends where a grain starts; recording and
// Pitch do not touch the clock, so it can come first), Pitch, recording, the grain start (Checked
// only), the grain's output, Latency (Checked only; runs leave it to the caller), Grain Rate (a
// sounding run is given samples whose Grain Rate stays) and the clock.
//
// Pitch is compared on every sample wherever the grain follows it. Elsewhere the ratio is used only
// at the next grain start, whose checked sample compares Pitch itself, so a run compares only its
// last value: the last change within the run compares equal to it, and values that compare equal
// give the same ratio (0 and -0 alike).
template <bool VariablePitch, GrainEngine::Run Kind, bool NoPhase>
int32_t GrainEngine::run(const GrainInputs& in, float* output, float* latency, int32_t n, int32_t end,
                         GrainSettings settings) {
  constexpr bool checked = Kind == Run::Checked;
  constexpr bool sounding = Kind == Run::Sounding || Kind == Run::SoundingDeviated;
  constexpr bool pitchEverySample = checked || (VariablePitch && sounding);
  constexpr GrainRead read = Kind == Run::Sounding ? GrainRead::InRangeSteady : GrainRead::InRange;
  const float* const input = in.input;
  const float* const pitchIn = in.pitch;
  const float* const rateIn = in.grainRate;
  const Ring r = ring;
  const double d = phase;
  const double threshold = d + static_cast<double>(period);
  const double step = envelopeStep;
  // With no phase offset the threshold 0 + Q is Q, and (K - 0) x E, the exact product of two
  // floats in double, rounds to the float product K x E: the same bits without leaving float.
  const float periodF = period, stepF = envelopeStep;
  RunState s = takeRunState();
  Grain g = grain;
  const int32_t from = n;
  for (; n < end; ++n) {
    const double kn = s.clock;
    if (!checked && (NoPhase ? periodF <= s.clock : threshold <= kn)) break;
    if constexpr (pitchEverySample) {
      const float p = pitchIn[n];
      // A sounding run follows only values with a 32-bit step, whose ratios lie in (0, kRatioBound);
      // the checked sample takes any other.
      if (!checked && __builtin_expect(!(p == s.lastPitch), 1) && !hasStep(p)) break;
      watchPitch(p, s);
    }
    r.samples[s.writePos] = input[n];
    s.writePos = (s.writePos + 1) & r.mask;

    if constexpr (checked) {
      float sample = 0.0f;
      if (threshold <= kn) {
        startGrain<VariablePitch>(in, n, s, g, settings);
      }
      if (g.sounding()) {
        const auto e = static_cast<float>((static_cast<double>(s.clock) - static_cast<double>(phase)) *
                                          static_cast<double>(envelopeStep));
        sample = VariablePitch ? g.nextGrainSample(r, e, s.ratio) : g.nextGrainSample(r, e);
      }
      output[n] = sample;
      latency[n] = latencyValue;
    } else if constexpr (sounding) {
      const float e = NoPhase ? s.clock * stepF : static_cast<float>((kn - d) * step);
      output[n] = g.template sampleInRange<read>(r, e, VariablePitch ? s.ratio : g.baseIncrement());
    }

    if constexpr (!sounding) watchRate(rateIn[n], s.lastGrainRate, s.increment);
    // A float sum rounds exactly like the double sum rounded to float.
    s.clock = s.clock + s.increment;
  }
  if (!pitchEverySample && n > from) watchPitch(pitchIn[n - 1], s);
  if (sounding) g.countOff(n - from);
  keepRunState(s);
  grain = g;
  return n;
}

template <bool VariablePitch>
bool GrainEngine::stretchInRange(int32_t length) const {
  // The read position moves by at most `speed` per sample. The clock does not fall (I >= 0) and
  // stays below the threshold, so the envelope position rises from (K - D) x E >= 0 and stays
  // below (threshold - D) x E. Not-a-number fails every comparison.
  const double d = phase;
  const double threshold = d + static_cast<double>(period);
  const double step = envelopeStep;
  const double base = grain.baseIncrement();
  return grain.readsWithin(kSafeRange, length, VariablePitch ? kRatioBound : base) &&
         (VariablePitch ? ratio > 0.0 && ratio <= kRatioBound : base > 0.0) && increment >= 0.0f && step >= 0.0 &&
         static_cast<double>(clock) - d >= 0.0 && (threshold - d) * step <= kSafeRange;
}

template void GrainEngine::process<false>(const GrainInputs&, float*, float*, int32_t, GrainSettings);
template void GrainEngine::process<true>(const GrainInputs&, float*, float*, int32_t, GrainSettings);

}  // namespace granulator
