// The pieces of the grain engine that the host boundary cannot show on their own: the envelope
// lookup and the shared tables, the random source, the index arithmetic for values that no integer
// can hold, and runs of the engine itself with a seed of the test's choosing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "envelope_tables.h"
#include "grain_engine.h"
#include "grain_random.h"
#include "modulekit/shared_table.h"
#include "test_support.h"

using namespace granulator;

namespace {

using testsupport::kInf;
using testsupport::kNaN;

using EnvelopeShare = modulekit::SharedTable<EnvelopeTables>;

// The shared tables, as an instance takes them.
struct TablesHeld {
  const EnvelopeTables& tables = EnvelopeShare::acquire();
  double gain(int32_t type, float position) const { return envelopeGain(tables, type, position); }
};

}  // namespace

TEST(EnvelopeGain, QuotedValues) {
  TablesHeld held;
  const double gaussEnd = std::exp(-4.5);  // about 0.0111
  struct Case {
    int32_t type;
    float position;
    double expected;
    double tolerance;
  } cases[] = {
      {1, 0.0f, 0.0, 1e-7},
      {1, 1024.0f, 0.0, 1e-7},
      {1, 512.0f, 1.0, 0.0},
      {2, 0.0f, gaussEnd, 1e-7},
      {2, 1024.0f, gaussEnd, 1e-7},
      {2, 512.0f, 1.0, 0.0},
      {3, 0.0f, gaussEnd, 1e-7},
      {3, 1024.0f, gaussEnd, 1e-7},
      {3, 512.0f, 1.0, 0.0},
      {4, 0.0f, 0.0, 0.0},
      {4, 512.0f, 1.0, 0.0},
      {5, 0.0f, 0.0, 0.0},
      {5, 512.0f, 1.0, 0.0},
      {5, 256.0f, 0.5, 0.0},
      {6, 0.0f, 0.0, 0.0},
      {6, 512.0f, 1.0, 0.0},
      {6, 153.6f, 0.5, 1e-6},
      // None, and every value outside the list, is a constant 1.
      {0, 300.0f, 1.0, 0.0},
      {7, 300.0f, 1.0, 0.0},
      {-1, 3.0f, 1.0, 0.0},
      {32767, 0.0f, 1.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(held.gain(c.type, c.position), c.expected, c.tolerance) << "type " << c.type << " at " << c.position;

  for (int32_t x = 308; x <= 716; ++x) ASSERT_EQ(held.gain(3, static_cast<float>(x)), 1.0) << x;
  EXPECT_LT(held.gain(3, 307.0f), 1.0);
  EXPECT_LT(held.gain(3, 717.0f), 1.0);
}

TEST(EnvelopeGain, PositionsOutsideAGrain) {
  TablesHeld held;
  for (int32_t type = 1; type <= 6; ++type) {
    const double atZero = held.gain(type, 0.0f);
    // Interpolation between entries, and the wrap at 1024 with the same fraction.
    const float* t = held.tables.of(type);
    EXPECT_DOUBLE_EQ(held.gain(type, 0.5f), 0.5 * (static_cast<double>(t[0]) + t[1])) << type;
    EXPECT_EQ(held.gain(type, 1024.5f), held.gain(type, 0.5f)) << type;
    EXPECT_EQ(held.gain(type, 2048.0f + 100.25f), held.gain(type, 100.25f)) << type;
    // Below 0, not a number and infinity read the start of the envelope.
    for (float p : {-0.5f, -1e30f, -kInf, kNaN, kInf}) EXPECT_EQ(held.gain(type, p), atZero) << type << " " << p;
    // Beyond the 32-bit range the wrap is exact: 2^31 + 768 lands on slot 768.
    EXPECT_EQ(held.gain(type, 2147484416.0f), held.gain(type, 768.0f)) << type;
  }
}

TEST(EnvelopeTables, OneCopyForEveryInstance) {
  const EnvelopeTables* first = &EnvelopeShare::acquire();
  EXPECT_EQ(&EnvelopeShare::acquire(), first) << "a second instance got tables of its own";
  EXPECT_EQ(envelopeGain(*first, 2, 512.0f), 1.0);
  // The committed values, behind a flat table for None and every value outside the list.
  // Every table, one after the other, to the bit.
  const float* committed = &tables::kEnvelopeData[0][0];
  const size_t values = sizeof tables::kEnvelopeData / sizeof(float);
  for (size_t i = 0; i < values; ++i) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, &first->of(1)[i], sizeof a);
    std::memcpy(&b, &committed[i], sizeof b);
    ASSERT_EQ(a, b) << i;
  }
  for (int32_t type : {0, 7, -1, 32767})
    for (int32_t i = 0; i < kEnvelopeLength; ++i) ASSERT_EQ(first->of(type)[i], 1.0f) << type << " " << i;
}

TEST(GrainRandom, CoversBothEndsUniformly) {
  GrainRandom random;
  random.seed(1234567);
  constexpr int kBins = 16;
  constexpr int kDraws = 1 << 20;
  std::vector<int> bins(kBins, 0);
  bool sawZero = false, sawOne = false;
  for (int i = 0; i < kDraws; ++i) {
    const float u = random.unit();
    ASSERT_GE(u, 0.0f);
    ASSERT_LE(u, 1.0f);
    sawZero |= u == 0.0f;
    sawOne |= u == 1.0f;
    ++bins[std::min(kBins - 1, static_cast<int>(u * kBins))];
  }
  EXPECT_TRUE(sawZero);
  EXPECT_TRUE(sawOne);
  // Chi-square with 15 degrees of freedom: 37.7 is the 0.1 % critical value.
  const double expected = static_cast<double>(kDraws) / kBins;
  double chi2 = 0.0;
  for (int b : bins) chi2 += (b - expected) * (b - expected) / expected;
  EXPECT_LT(chi2, 37.7);
  // 32767 maps to exactly 1 through the single-precision reciprocal.
  EXPECT_EQ(32767.0f * GrainRandom::kInverse, 1.0f);
}

TEST(GrainRandom, SeedRestartsTheSequence) {
  GrainRandom a, b;
  a.seed(1766400000);
  b.seed(1766400000);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next15(), b.next15());
  b.seed(1766400001);
  int same = 0;
  for (int i = 0; i < 100; ++i) same += a.next15() == b.next15();
  EXPECT_LT(same, 5);
}

TEST(RingSize, PowerOfTwoAboveTheLengthWithinTenSeconds) {
  const float denormal = std::numeric_limits<float>::denorm_min();
  struct Case {
    float rate, ms;
    int32_t size;
  } cases[] = {
      {44100.0f, 0.0f, 2},       {44100.0f, 500.0f, 32768},  {44100.0f, 10000.0f, 524288}, {44100.0f, 20000.0f, 524288},
      {44100.0f, 0.02f, 2},      {48000.0f, 1000.0f, 65536}, {1000.0f, 4096.0f, 8192},     {1000.0f, 4095.0f, 4096},
      {44100.0f, 1e30f, 524288}, {44100.0f, kInf, 524288},   {44100.0f, kNaN, 2},          {44100.0f, -5.0f, 2},
      {44100.0f, -kInf, 2},      {44100.0f, denormal, 2},    {192000.0f, 1e9f, 2097152},   {8000.0f, 500.0f, 4096},
      {kNaN, 500.0f, 2},         {-44100.0f, 500.0f, 2},     {kInf, 500.0f, 1 << 29},
  };
  for (const Case& c : cases) EXPECT_EQ(ringSizeFor(c.rate, c.ms), c.size) << c.rate << " Hz, " << c.ms << " ms";
}

TEST(RingSlot, ReducesEveryPositionIntoTheBuffer) {
  // The reduction for positions beyond the 32-bit range; it agrees with truncation and the mask
  // wherever both apply.
  const int32_t mask = 4095;
  struct Case {
    double r;
    int32_t slot;
    double fraction;
    bool readable;
  } cases[] = {
      {10.25, 10, 0.25, true},
      {4096.5, 0, 0.5, true},
      {-1.5, 4095, -0.5, true},  // trunc(-1.5) = -1, masked to 4095; the fraction stays negative
      {-4097.0, 4095, 0.0, true},
      {2147483648.0 + 7.0, 7, 0.0, true},
      {-2147483648.0 - 5.0, 4091, 0.0, true},
      {1e30, 0, 0.0, true},  // a multiple of 2^47
      {std::nan(""), 0, 0.0, false},
      {HUGE_VAL, 0, 0.0, false},
      {-HUGE_VAL, 0, 0.0, false},
  };
  for (const Case& c : cases) {
    int32_t slot = -1;
    double fraction = -9.0;
    EXPECT_EQ(ringSlotWide(c.r, mask, slot, fraction), c.readable) << c.r;
    EXPECT_EQ(slot, c.slot) << c.r;
    EXPECT_EQ(fraction, c.fraction) << c.r;
  }
}

TEST(RingSlot, ReadsInsideTheRangeInterpolate) {
  std::vector<float> ring(4096);
  for (int32_t i = 0; i < 4096; ++i) ring[i] = static_cast<float>(i);
  struct Case {
    double r;
    double value;
  } cases[] = {
      {10.25, 10.25},    {4096.5, 0.5}, {4095.5, 2047.5},  // halfway from the last slot back to the first
      {-1.5, 6142.5},                                      // slot 4095 with the fraction -0.5: 4095 + (0 - 4095) x -0.5
      {-4097.0, 4095.0},
  };
  for (const Case& c : cases) EXPECT_EQ(ringValueInRange(ring.data(), 4095, c.r), c.value) << c.r;
}

TEST(Counts, OnlyValuesAnInt32Holds) {
  struct Case {
    double v;
    bool ok;
    int32_t count;
  } cases[] = {
      {882.9, true, 882},
      {-3.7, true, -3},
      {2147483647.9, true, 2147483647},
      {-2147483648.9, true, INT32_MIN},
      {2147483648.0, false, 0},
      {-2147483649.0, false, 0},
      {1e30, false, 0},
      {std::nan(""), false, 0},
      {HUGE_VAL, false, 0},
  };
  for (const Case& c : cases) {
    int32_t out = 0;
    EXPECT_EQ(toCount(c.v, out), c.ok) << c.v;
    EXPECT_EQ(out, c.count) << c.v;
  }
}

TEST(PitchRatio, LimitsTheStepNotTheRawValue) {
  std::vector<double> table(kPitchSteps);
  for (int32_t i = 0; i < kPitchSteps; ++i) table[i] = tables::kPitchData[i];
  const double* t = table.data();
  // One table step is a factor 2^(1/64); the Pitch values are k / 1024, so that 640 x Pitch, the
  // step and its fraction, is exact.
  const double stepFactor = std::pow(2.0, 1.0 / 64.0) - 1.0;
  struct Case {
    float pitch;
    double expected;
  } cases[] = {
      {0.0f, 1.0 / 32.0},
      {0.5f, 1.0},
      {1.0f, 32.0},
      {513.0f / 1024.0f, 1.0 + stepFactor * 0.625},          // between steps 320 and 321
      {1074.0f / 1024.0f, 32.0 + 32.0 * stepFactor * 0.25},  // above 10 V: step 671 held at 640
      {1088.0f / 1024.0f, 32.0},                             // a whole step above the top
      {-1.0f / 1024.0f, (1.0 - stepFactor * 0.625) / 32.0},  // just below 0 V: one step down at most
      {-1.0f, 1.0 / 32.0},                                   // a whole step below 0: no fraction
      {1e30f, 32.0},  // beyond the 32-bit range: the top step, the fraction of a whole number
      {-1e30f, 1.0 / 32.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(pitchRatio(t, c.pitch), c.expected, 1e-13) << c.pitch;
  EXPECT_TRUE(std::isnan(pitchRatio(t, kNaN)));
  EXPECT_TRUE(std::isnan(pitchRatio(t, kInf)));
  EXPECT_TRUE(std::isnan(pitchRatio(t, -kInf)));
}

TEST(PitchSteps, StepRangeInOneIntegerComparison) {
  // hasStep says whether 640 x Pitch has a 32-bit step; the reference is the double comparison.
  const float top = 3355443.0f;  // 640 x 3355443 = 2147483520; the next float up is past 2^31 / 640
  for (float p : {0.0f, -0.0f, 0.5f, -3.0f, top, -top, std::nextafter(top, kInf), -std::nextafter(top, kInf), 1e30f,
                  kInf, -kInf, kNaN, std::numeric_limits<float>::denorm_min()})
    EXPECT_EQ(hasStep(p), std::fabs(static_cast<double>(p) * 640.0) < 2147483648.0) << p;
}

// ---- runs of any length ----

namespace {

// One engine working in buffers of its own, fed from precomputed streams in runs of given lengths.
struct EngineRun {
  struct Streams {
    std::vector<float> input, pitch, grainSize, grainRate, pitchVar, grainSizeVar, grainRateVar, phaseShift;
  };

  EngineRun(float rate, int32_t ringSize, const EnvelopeTables& envelopes)
      : ring(static_cast<size_t>(ringSize), 0.0f), steps(tables::kPitchData, tables::kPitchData + kPitchSteps) {
    engine.init(rate, ring.data(), ringSize - 1, steps.data(), envelopes);
    engine.seed(20261224);
  }

  // Runs the streams through in runs of lengths[0], lengths[1], ... (repeated).
  template <bool VariablePitch>
  void play(const Streams& s, const std::vector<int32_t>& lengths, GrainSettings settings) {
    const auto total = static_cast<int32_t>(s.input.size());
    output.assign(static_cast<size_t>(total), -7.0f);
    latency.assign(static_cast<size_t>(total), -7.0f);
    for (int32_t at = 0, i = 0; at < total; ++i) {
      const int32_t n = std::min(lengths[i % lengths.size()], total - at);
      const GrainInputs in = {&s.input[at],    &s.pitch[at],        &s.grainSize[at],    &s.grainRate[at],
                              &s.pitchVar[at], &s.grainSizeVar[at], &s.grainRateVar[at], &s.phaseShift[at]};
      engine.template process<VariablePitch>(in, &output[at], &latency[at], n, settings);
      at += n;
    }
  }

  std::vector<float> ring;
  std::vector<double> steps;
  GrainEngine engine;
  std::vector<float> output, latency;
};

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(EngineRuns, RunLengthChangesNoBit) {
  // A run of one sample is all checked work; longer runs take the stretches between grain events.
  // Both must give the same bits, whatever the streams do.
  TablesHeld held;
  struct Case {
    const char* what;
    bool variable;
    int32_t envelope;
    std::function<void(int32_t, EngineRun::Streams&)> at;  // sets sample i of the streams
  } cases[] = {
      {"steady fixed pitch", false, 1, [](int32_t, EngineRun::Streams&) {}},
      {"random variation", false, 2,
       [](int32_t, EngineRun::Streams& s) {
         s.pitchVar.back() = 0.05f;
         s.grainSizeVar.back() = 0.5f;
         s.grainRateVar.back() = 0.5f;
       }},
      {"fixed pitch, Pitch moving: each grain takes the ratio at its start", false, 1,
       [](int32_t i, EngineRun::Streams& s) {
         s.pitch.back() = (i / 500) % 4 == 3 ? ((i / 37) % 2 ? 0.0f : -0.0f)
                                             : 0.45f + 0.1f * static_cast<float>(std::sin(0.003 * i));
         if (i % 1331 == 0) s.pitch.back() = kNaN;
       }},
      {"silent stretches, Pitch moving", false, 2,
       [](int32_t i, EngineRun::Streams& s) {
         s.grainSize.back() = 0.5f;
         s.pitch.back() = 0.5f + 0.01f * static_cast<float>((i / 97) % 7);
       }},
      {"pitch moving every sample", true, 1,
       [](int32_t i, EngineRun::Streams& s) {
         s.pitch.back() = 0.5125f + 0.01f * static_cast<float>(std::sin(0.05 * i));
       }},
      {"pitch moving, with variation", true, 4,
       [](int32_t i, EngineRun::Streams& s) {
         s.pitch.back() = 0.45f + 0.1f * static_cast<float>(std::sin(0.001 * i));
         s.pitchVar.back() = 0.08f;
       }},
      {"rate, size and phase changing; grains cut off", false, 5,
       [](int32_t i, EngineRun::Streams& s) {
         s.grainRate.back() = (i / 700) % 3 == 0 ? 1.3f : (i / 700) % 3 == 1 ? 2.1f : 0.9f;
         s.grainSize.back() = 2.5f;
         s.phaseShift.back() = (i / 1500) % 3 == 1 ? 0.4f : (i / 1500) % 3 == 2 ? -0.0f : 0.0f;
       }},
      {"short grains and silence", true, 6,
       [](int32_t i, EngineRun::Streams& s) { s.grainSize.back() = (i / 2000) % 2 ? 0.0f : 0.4f; }},
      {"a negative rate and a zero rate", false, 3,
       [](int32_t i, EngineRun::Streams& s) {
         s.grainRate.back() = i % 5000 < 300 ? -2.0f : i % 5000 < 330 ? 0.0f : 2.0f;
       }},
      {"the clock running back inside a grain", true, 1,
       [](int32_t i, EngineRun::Streams& s) { s.grainRate.back() = i >= 4420 && i < 4800 ? -2.0f : 2.0f; }},
      {"backward reads", false, 1, [](int32_t, EngineRun::Streams& s) { s.pitchVar.back() = 3.0f; }},
      {"pitch beyond the steps and not a number", true, 2,
       [](int32_t i, EngineRun::Streams& s) {
         const float values[] = {0.6f, 1e30f, 0.55f, kNaN, 0.5f, -kInf, 2e9f, 0.52f};
         s.pitch.back() = values[(i / 900) % 8] + (i % 2 ? 0.0f : 1e-4f);
       }},
  };
  constexpr int32_t kSamples = 20000;
  for (const Case& c : cases) {
    EngineRun::Streams s;
    for (int32_t i = 0; i < kSamples; ++i) {
      s.input.push_back(static_cast<float>((i * 7919) % 2001 - 1000) * 0.0005f);
      s.pitch.push_back(0.5125f);
      s.grainSize.push_back(2.0f);
      s.grainRate.push_back(2.0f);
      for (auto* v : {&s.pitchVar, &s.grainSizeVar, &s.grainRateVar, &s.phaseShift}) v->push_back(0.0f);
      c.at(i, s);
    }
    const GrainSettings settings = {c.envelope, 4};
    EngineRun checked(44100.0f, 32768, held.tables), blocks(44100.0f, 32768, held.tables),
        uneven(44100.0f, 32768, held.tables);
    if (c.variable) {
      checked.play<true>(s, {1}, settings);
      blocks.play<true>(s, {256}, settings);
      uneven.play<true>(s, {1000, 3, 17, 4096, 1, 64}, settings);
    } else {
      checked.play<false>(s, {1}, settings);
      blocks.play<false>(s, {256}, settings);
      uneven.play<false>(s, {1000, 3, 17, 4096, 1, 64}, settings);
    }
    EXPECT_GT(std::count_if(checked.output.begin(), checked.output.end(), [](float v) { return v != 0.0f; }), 1000)
        << c.what;
    EXPECT_TRUE(sameBits(blocks.output, checked.output)) << c.what;
    EXPECT_TRUE(sameBits(blocks.latency, checked.latency)) << c.what;
    EXPECT_TRUE(sameBits(uneven.output, checked.output)) << c.what;
    EXPECT_TRUE(sameBits(uneven.latency, checked.latency)) << c.what;
  }
}
