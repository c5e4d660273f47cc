#include "grain_engine.h"

#include <algorithm>

namespace granulator {

void GrainEngine::init(float sampleRate, float* ring, int32_t ringMask, const double* pitchSteps,
                       const EnvelopeTables& envelopeTables) {
  grain = Grain{};
  attachBuffer(ring, ringMask);
  envelopes = &envelopeTables;
  steps = pitchSteps;

  rate = sampleRate;
  rateHundredth = static_cast<float>(static_cast<double>(rate) / 100.0);
  halfRate = static_cast<float>(static_cast<double>(rate) / 2.0);
  inverseRate = static_cast<float>(1.0 / static_cast<double>(rate));
  clock = rate;
  period = rate;
}

void GrainEngine::attachBuffer(float* ring, int32_t ringMask) {
  buffer = ring;
  mask = ringMask;
  writePosition &= mask;
  grain.attach(ring, ringMask);
}

// The thirteen steps of a grain start at sample i. The caller has recorded this sample (writePos
// is the position after it) and stored its clock in the member.
template <bool VariablePitch>
void GrainEngine::startGrain(const GrainInputs& in, int32_t i, double currentRatio, int32_t writePos,
                             GrainSettings settings) {
  clock = static_cast<float>(static_cast<double>(clock) - period);
  phase = static_cast<float>(static_cast<double>(in.phaseShift[i]) * halfRate);

  const double u1 = random.unit();
  rateNumerator = static_cast<float>(100.0 + 50.0 * static_cast<double>(in.grainRateVar[i]) * (2.0 * u1 - 1.0));
  double inc = static_cast<double>(rateNumerator) / static_cast<double>(in.grainRate[i]);
  if (inc > rate) inc = rate;
  increment = static_cast<float>(inc);

  const double u2 = random.unit();
  const float length = static_cast<float>((1.0 + static_cast<double>(in.grainSizeVar[i]) * (2.0 * u2 - 1.0)) *
                                          static_cast<double>(in.grainSize[i]) * static_cast<double>(rateHundredth));
  envelopeStep = static_cast<float>(1024.0 / (static_cast<double>(length) * static_cast<double>(increment)));

  const double u3 = random.unit();
  const auto deviation = static_cast<float>(static_cast<double>(in.pitchVar[i]) * (2.0 * u3 - 1.0));

  const double gliss = VariablePitch ? static_cast<double>(settings.glissFactor) : 1.0;
  int32_t distance = 0;
  int32_t remaining = 0;
  // A length or distance without a 32-bit count (not a number, infinite, huge) makes a grain that
  // does not sound; it still ends the grain before it.
  if (!toCount(static_cast<double>(length) * currentRatio * gliss, distance) ||
      !toCount(static_cast<double>(length), remaining)) {
    distance = 0;
    remaining = 0;
  }
  // Unsigned arithmetic: the difference wraps exactly like the mask does.
  const uint32_t start = (static_cast<uint32_t>(writePos) - static_cast<uint32_t>(distance)) &
                         static_cast<uint32_t>(mask);
  grain.start(envelopes->of(settings.envelopeType), static_cast<double>(start), currentRatio, deviation, remaining);
  latencyValue = static_cast<float>(static_cast<double>(distance) * static_cast<double>(inverseRate) * 100.0);
}

namespace {

// Read positions and envelope positions within this bound convert to int32 without a check.
constexpr double kSafeRange = 1073741824.0;  // 2^30
// Every finite Pitch gives a ratio in (0, kRatioBound): at most T[641] plus one step's fraction.
// The stretches rely on it only for values of 640 x Pitch inside the 32-bit range.
constexpr double kRatioBound = 34.0;

}  // namespace

// Block processing. Every sample is one of three kinds:
//  - a checked sample, which does every step with every guard and may start a grain;
//  - a sample of a sounding stretch: the grain sounds throughout, no grain starts, Grain Rate
//    stays, and the read and envelope positions are known beforehand to stay in range, so they
//    convert without guards;
//  - a sample of a silent stretch: no grain sounds and none starts.
// A stretch runs from a checked sample to the next grain start or the end of the run; a sounding
// one also ends with the grain, at a new Grain Rate value (the clock's speed, which its range
// depends on) and, for variable pitch, at a Pitch without a 32-bit step. Output (where silent) and
// Latency, constant within a stretch, are filled after it. Pitch and Grain Rate are still compared
// on every sample and the clock still runs sample by sample, so every stretch sample does the same
// arithmetic as a checked one. The clock test comes first in a stretch sample: recording and Pitch
// do not touch the clock.
template <bool VariablePitch>
void GrainEngine::process(const GrainInputs& in, float* output, float* latency, int32_t count,
                          GrainSettings settings) {
  int32_t n = 0;
  while (n < count) {
    checkedSample<VariablePitch>(in, output, latency, n, settings);
    ++n;
    const int32_t from = n;
    if (!grain.sounding()) {
      n = silentStretch(in, n, count);
      std::fill(output + from, output + n, 0.0f);
    } else {
      const int32_t end = grain.remaining_ < count - n ? n + grain.remaining_ : count;
      if (!stretchInRange<VariablePitch>(end - n)) continue;  // sample by sample, each one checked
      // A deviation of 0 adds nothing: from a read position not below 0, moving by a positive
      // ratio, r + R + 0 is r + R exactly.
      if (grain.deviation_ == 0.0f && grain.readPosition_ >= 0.0)
        n = soundingStretch<VariablePitch, false>(in, output, n, end);
      else
        n = soundingStretch<VariablePitch, true>(in, output, n, end);
      grain.remaining_ -= n - from;
    }
    std::fill(latency + from, latency + n, latencyValue);
  }
}

// Grain Rate: a new increment only when the value changes.
inline bool GrainEngine::watchRate(float rateValue, float& lastRate, float& inc) const {
  if (rateValue == lastRate) return false;
  double next = static_cast<double>(rateNumerator) / static_cast<double>(rateValue);
  if (next > rate) next = rate;
  inc = static_cast<float>(next);
  lastRate = rateValue;
  return true;
}

template <bool VariablePitch>
void GrainEngine::checkedSample(const GrainInputs& in, float* output, float* latency, int32_t n,
                                GrainSettings settings) {
  buffer[writePosition] = in.input[n];
  writePosition = (writePosition + 1) & mask;

  const float p = in.pitch[n];
  if (!(p == lastPitch)) {
    lastPitch = p;
    ratio = pitchRatio(steps, p);
  }

  if (static_cast<double>(phase) + static_cast<double>(period) <= static_cast<double>(clock))
    startGrain<VariablePitch>(in, n, ratio, writePosition, settings);

  float sample = 0.0f;
  if (grain.sounding()) {
    const auto e = static_cast<float>((static_cast<double>(clock) - static_cast<double>(phase)) *
                                      static_cast<double>(envelopeStep));
    sample = VariablePitch ? grain.nextGrainSample(e, ratio) : grain.nextGrainSample(e);
  }
  output[n] = sample;
  latency[n] = latencyValue;
  watchRate(in.grainRate[n], lastGrainRate, increment);
  // A float sum rounds exactly like the double sum rounded to float.
  clock = clock + increment;
}

template <bool VariablePitch>
bool GrainEngine::stretchInRange(int32_t length) const {
  // The read position moves by at most `speed` per sample. The clock does not fall (I >= 0) and
  // stays below the threshold, so the envelope position rises from (K - D) x E >= 0 and stays
  // below (threshold - D) x E. Not-a-number fails every comparison.
  const double d = phase;
  const double threshold = d + static_cast<double>(period);
  const double step = envelopeStep;
  const double base = grain.baseIncrement_;
  const double speed = (VariablePitch ? kRatioBound : base) + std::fabs(static_cast<double>(grain.deviation_));
  return std::fabs(grain.readPosition_) + static_cast<double>(length) * speed <= kSafeRange &&
         (VariablePitch ? ratio > 0.0 && ratio <= kRatioBound : base > 0.0) && increment >= 0.0f && step >= 0.0 &&
         static_cast<double>(clock) - d >= 0.0 && (threshold - d) * step <= kSafeRange;
}

int32_t GrainEngine::silentStretch(const GrainInputs& in, int32_t n, int32_t end) {
  const float* const input = in.input;
  const float* const pitchIn = in.pitch;
  const float* const rateIn = in.grainRate;
  float* const ring = buffer;
  const int32_t ringMask = mask;
  const double threshold = static_cast<double>(phase) + static_cast<double>(period);
  StretchState s = takeStretchState();
  for (; n < end; ++n) {
    if (threshold <= static_cast<double>(s.clock)) break;
    const float p = pitchIn[n];
    if (__builtin_expect(!(p == s.lastPitch), 0)) {
      s.lastPitch = p;
      s.ratio = pitchRatio(steps, p);
    }
    ring[s.writePos] = input[n];
    s.writePos = (s.writePos + 1) & ringMask;
    watchRate(rateIn[n], s.lastGrainRate, s.increment);
    s.clock = s.clock + s.increment;
  }
  keepStretchState(s);
  return n;
}

template <bool VariablePitch, bool Deviation>
int32_t GrainEngine::soundingStretch(const GrainInputs& in, float* output, int32_t n, int32_t end) {
  const float* const input = in.input;
  const float* const pitchIn = in.pitch;
  const float* const rateIn = in.grainRate;
  float* const ring = buffer;  // the grain reads the same buffer: attachBuffer gives it to both
  const int32_t ringMask = mask;
  const double* const table = steps;
  const float* const envelope = grain.envelope_;
  const double base = grain.baseIncrement_;
  const double deviation = grain.deviation_;
  const double d = phase;
  const double threshold = d + static_cast<double>(period);
  const double step = envelopeStep;
  StretchState s = takeStretchState();
  double position = grain.readPosition_;
  for (; n < end; ++n) {
    const double kn = s.clock;
    if (threshold <= kn) break;
    const float p = pitchIn[n];
    if (__builtin_expect(!(p == s.lastPitch), VariablePitch)) {
      if (VariablePitch) {
        // The read follows this ratio: only values with a 32-bit step, whose ratios lie in
        // (0, kRatioBound); the checked sample takes any other.
        if (!hasStep(p)) break;
        s.ratio = pitchStep(table, static_cast<double>(p) * 640.0);
      } else {
        s.ratio = pitchRatio(table, p);  // for the next grain start
      }
      s.lastPitch = p;
    }
    ring[s.writePos] = input[n];
    s.writePos = (s.writePos + 1) & ringMask;

    const double gain = envelopeGainInRange(envelope, static_cast<float>((kn - d) * step));
    const double at = position;
    position = at + (VariablePitch ? s.ratio : base);
    if (Deviation) position = position + deviation;
    output[n] = static_cast<float>(ringValueInRange(ring, ringMask, at) * gain);

    const bool rateChanged = watchRate(rateIn[n], s.lastGrainRate, s.increment);
    s.clock = s.clock + s.increment;
    if (__builtin_expect(rateChanged, 0)) {
      ++n;
      break;
    }
  }
  keepStretchState(s);
  grain.readPosition_ = position;
  return n;
}

template void GrainEngine::process<false>(const GrainInputs&, float*, float*, int32_t, GrainSettings);
template void GrainEngine::process<true>(const GrainInputs&, float*, float*, int32_t, GrainSettings);

}  // namespace granulator
