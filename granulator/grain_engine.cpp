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

template <bool VariablePitch>
void GrainEngine::process(const GrainInputs& in, float* output, float* latency, int32_t count,
                          GrainSettings settings) {
  if (count <= 0) return;
  std::fill(output, output + count, 0.0f);

  const float* const input = in.input;
  const float* const pitchIn = in.pitch;
  const float* const rateIn = in.grainRate;
  float* const ring = buffer;
  const int32_t ringMask = mask;
  const double* const table = steps;
  const double limit = rate;

  // Locals for the state the loop touches on every sample: stores to the output streams could
  // otherwise alias the members and force them through memory. A grain start, which is rare, goes
  // through the members. The float state converts exactly to double, so the double copies below
  // give the same results as converting on every sample.
  int32_t writePos = writePosition;
  float lastP = lastPitch;
  double r = ratio;
  float k = clock;
  float lastG = lastGrainRate;
  float inc = increment;
  double d = phase;
  double threshold = d + static_cast<double>(period);
  double step = envelopeStep;
  float lat = latencyValue;
  Grain g = grain;

  for (int32_t n = 0; n < count; ++n) {
    ring[writePos] = input[n];
    writePos = (writePos + 1) & ringMask;

    const float p = pitchIn[n];
    if (!(p == lastP)) {
      lastP = p;
      r = pitchRatio(table, p);
    }

    double kd = k;
    if (__builtin_expect(threshold <= kd, 0)) {
      clock = k;
      startGrain<VariablePitch>(in, n, r, writePos, settings);
      k = clock;
      kd = k;
      inc = increment;
      d = phase;
      threshold = d + static_cast<double>(period);
      step = envelopeStep;
      lat = latencyValue;
      g = grain;
    }

    if (g.sounding()) {
      const auto e = static_cast<float>((kd - d) * step);
      output[n] = VariablePitch ? g.nextGrainSample(e, r) : g.nextGrainSample(e);
    }

    latency[n] = lat;

    const float rateValue = rateIn[n];
    if (!(rateValue == lastG)) {
      double next = static_cast<double>(rateNumerator) / static_cast<double>(rateValue);
      if (next > limit) next = limit;
      inc = static_cast<float>(next);
      increment = inc;
      lastG = rateValue;
    }

    // A float sum rounds exactly like the double sum rounded to float.
    k = k + inc;
  }

  writePosition = writePos;
  lastPitch = lastP;
  ratio = r;
  clock = k;
  lastGrainRate = lastG;
  grain = g;
}

template void GrainEngine::process<false>(const GrainInputs&, float*, float*, int32_t, GrainSettings);
template void GrainEngine::process<true>(const GrainInputs&, float*, float*, int32_t, GrainSettings);

}  // namespace granulator
