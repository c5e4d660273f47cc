// The granulator driven through the host as Kelvane drives it. Wherever timing or values must be
// exact, the three variation inputs stay at 0, which makes every grain deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "host/instance.h"
#include "test_support.h"

namespace {

using testsupport::kInf;
using testsupport::kNaN;
constexpr double kRampStep = 1.0 / (1 << 20);  // a ramp input of i * 2^-20 is exact in float

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("granulator"); }

using Signal = std::function<float(int64_t)>;

// One granulator instance with a signal per stream input and a record of both outputs.
class Rig {
 public:
  explicit Rig(float rate = 44100.0f, int32_t block = 256) : m(library(), host::InstanceOptions{rate, block, 0}) {
    m.setLogging(true);
  }

  // Settings before open: a Choice by value, Max Buffer (ms) as a number.
  Rig& setting(const char* pin, double value) {
    m.setValue(m.pin(pin), value);
    return *this;
  }
  Rig& signal(const char* pin, Signal s) {
    signals[m.pin(pin)] = std::move(s);
    return *this;
  }
  Rig& constant(const char* pin, float v) {
    return signal(pin, [v](int64_t) { return v; });
  }
  Rig& open() {
    m.open();
    return *this;
  }

  // Runs `samples` samples in blocks with direct process calls, appending to out and latency.
  void run(int64_t samples) {
    const int32_t block = m.blockSize();
    const int32_t outPin = m.pin("Output"), latPin = m.pin("Latency (ms)");
    while (samples > 0) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(samples, block));
      for (auto& [pin, s] : signals) {
        float* b = m.buffer(pin);
        for (int32_t i = 0; i < n; ++i) b[i] = s(clock + i);
      }
      float* o = m.buffer(outPin);
      float* l = m.buffer(latPin);
      if (splitCalls) {
        processInTwoCalls(o, l, n);
      } else {
        m.process(0, n);
      }
      out.insert(out.end(), o, o + n);
      latency.insert(latency.end(), l, l + n);
      clock += n;
      samples -= n;
    }
  }

  // Samples where a run of non-zero output begins.
  std::vector<int64_t> onsets(int64_t from) const {
    std::vector<int64_t> r;
    for (int64_t n = std::max<int64_t>(from, 1); n < static_cast<int64_t>(out.size()); ++n)
      if (out[n] != 0.0f && out[n - 1] == 0.0f) r.push_back(n);
    return r;
  }

  host::ModuleInstance m;
  std::map<int32_t, Signal> signals;
  std::vector<float> out, latency;
  int64_t clock = 0;
  // Each block in two process calls, as the host splits a block at an event, into output buffers
  // that hold a marker beforehand; every write outside the called range counts in strayWrites.
  bool splitCalls = false;
  int64_t strayWrites = 0;

 private:
  void processInTwoCalls(float* o, float* l, int32_t n) {
    const int32_t block = m.blockSize();
    const int32_t half = n / 2;
    std::fill(o, o + block, marker());
    std::fill(l, l + block, marker());
    const auto countStrays = [&](int32_t from, int32_t to) {
      for (int32_t i = from; i < to; ++i) strayWrites += !sameBits(o[i], marker()) + !sameBits(l[i], marker());
    };
    m.process(0, half);
    countStrays(half, block);
    const std::vector<float> first(o, o + half), firstLatency(l, l + half);
    m.process(half, n - half);
    countStrays(n, block);
    for (int32_t i = 0; i < half; ++i) strayWrites += !sameBits(o[i], first[i]) + !sameBits(l[i], firstLatency[i]);
  }

  static bool sameBits(float a, float b) {
    uint32_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
  }
  // A quiet NaN with a payload of its own, which no arithmetic here produces.
  static float marker() {
    const uint32_t bits = 0x7FC0DEADu;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
};

Signal ramp() {
  return [](int64_t i) { return static_cast<float>(static_cast<double>(i) * kRampStep); };
}
Signal impulseAt(int64_t at, float v = 1.0f) {
  return [at, v](int64_t i) { return i == at ? v : 0.0f; };
}

// Latency (ms) shows a read distance of `a` samples: a / F seconds, 1 volt per millisecond, so
// 100 a / F in the stream scale. Within single-precision rounding, far closer than one sample.
::testing::AssertionResult latencyShows(float latency, int64_t a, float rate) {
  const double expected = 100.0 * static_cast<double>(a) / static_cast<double>(rate);
  if (std::fabs(latency - expected) <= 4e-7 * std::fabs(expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Latency " << latency << " is not " << a << " samples at " << rate << " Hz ("
                                       << expected << ")";
}

}  // namespace

// ---- identity and pins ----

TEST(GranulatorIdentity, IdNameAndHelpText) {
  const auto& id = library()->identity();
  EXPECT_EQ(id.id, "QM_Granulator");
  EXPECT_EQ(id.name, "QMGranulator 1.1+");
  EXPECT_EQ(id.sdkVersion, 2230);
  EXPECT_EQ(id.about.rfind("QM_Granulator v1.1\n", 0), 0u);
  for (const char* text : {"Quick Help:", "Summary: Single-stream quasi-synchronous granulator.",
                           "Inputs:", "Outputs:", "Parameters:", "Pitch shift, 1 volt/octave, 5 volts = no change",
                           "Range: 0 (for 0\xBA) to 10 (for 180\xBA)", "Max Buffer (ms)", "Grain Pitch"})
    EXPECT_NE(id.about.find(text), std::string::npos) << text;
  EXPECT_LT(id.about.find("Quick Help:"), id.about.find("Summary:"));
  EXPECT_EQ(id.about.find("\xC2\xBA"), std::string::npos) << "degree sign must be the single byte 0xBA";
  Rig rig;
  EXPECT_EQ(rig.m.record()->tag, 0xEBC38B10u);
}

TEST(GranulatorIdentity, FifteenPins) {
  const modulekit::PinSpec expected[] = {
      {"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
      {"Grain Size (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0},
      {"Grain Rate (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0},
      {"Pitch Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Grain Size Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Grain Rate Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Phase Shift", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Off/On", PinDirection::In, PinDatatype::Choice, "1", "off,on", 0},
      {"Envelope Type", PinDirection::In, PinDatatype::Choice, "1",
       "None, Sine, Gaussian, quasi-Gaussian, Rectified Sine, Triangle, Trapezoid", 0},
      {"Gliss Allowance", PinDirection::In, PinDatatype::Choice, "1", "0=1,1=2,2=4,3=8,4=16,5=32,6=64,7=128", 0},
      {"Latency (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Max Buffer (ms)", PinDirection::Parameter, PinDatatype::Float, "500", nullptr, 0},
      {"Grain Pitch", PinDirection::Parameter, PinDatatype::Choice, "0", "Fixed,Variable", 0},
  };
  const auto& pins = library()->pins();
  testsupport::expectPins(*library(), expected);
  // Gliss Allowance: labels 0..7 carry the factors 1..128.
  const auto& gliss = pins[10].choices;
  ASSERT_EQ(gliss.size(), 8u);
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(gliss[i].value, 1 << i);

  Rig rig;
  PinProperties p;
  for (int32_t index : {15, 16, -1, 1000})
    EXPECT_EQ(rig.m.dispatch(DispatcherOpcode::GetPinProperties, index, 0, &p), 0) << index;
}

// ---- pitch and buffer ----

// F = 25600 makes F/100 = 256, so a Grain Size of 80 ms is exactly 2048 samples and the read
// distance trunc(2048 R) shows any error in R below a whole ratio.
TEST(GranulatorPitch, RatiosAtZeroFiveAndTenVolts) {
  struct Case {
    float pitch;
    int64_t distance;
  } cases[] = {{0.0f, 64}, {0.5f, 2048}, {1.0f, 65536}};
  for (const Case& c : cases) {
    Rig rig(25600.0f);
    rig.constant("Pitch", c.pitch).constant("Grain Size (ms)", 8.0f).open();
    rig.run(16);
    for (float l : rig.latency) ASSERT_TRUE(latencyShows(l, c.distance, 25600.0f)) << c.pitch;
  }
}

// A fixed-pitch grain reads a ramp with the ratio as its slope: between the table's steps the ratio
// is interpolated linearly.
TEST(GranulatorPitch, InterpolatesBetweenTableSteps) {
  const double t320 = 1.0, t321 = std::pow(2.0, 321.0 / 64.0 - 5.0);
  const float pitch = static_cast<float>(320.25 / 640.0);
  const double d = static_cast<double>(pitch) * 640.0 - 320.0;
  const double expected = t320 + (t321 - t320) * d;
  Rig rig;
  rig.signal("Input", ramp())
      .constant("Pitch", pitch)
      .constant("Grain Size (ms)", 2.0f)
      .constant("Grain Rate (ms)", 4.0f);
  rig.setting("Envelope Type", 0).open();
  rig.run(1764 + 882);
  // The grain started at 1764 reads 882 samples; its slope over the whole grain is R.
  const double slope = (rig.out[1764 + 881] - rig.out[1764]) / (881 * kRampStep);
  EXPECT_NEAR(slope, expected, 2e-6);
  EXPECT_GT(std::fabs(slope - t320), 20 * 2e-6) << "no interpolation";
}

TEST(GranulatorBuffer, SizeFromMaxBuffer) {
  // A grain longer than the ring buffer reads wrapped content: with a ramp input its lag behind the
  // recording is (A - 1) mod S, which shows the buffer size S.
  struct Case {
    float maxMs;
    float grainMs;  // also the rate, so the second grain starts at once after the first
    int64_t samples;
    int64_t lag;
  } cases[] = {
      {0.0f, 2.0f, 200, 87 % 2},                      // 2 samples
      {500.0f, 1000.0f, 44100 + 100, 44099 % 32768},  // 32768
      // The float clock lands the second 12 s grain near, not exactly at, 529200: look well inside it.
      {10000.0f, 12000.0f, 529200 + 6000, 529199 % 524288},  // 441000 samples: 524288
      {20000.0f, 12000.0f, 529200 + 6000, 529199 % 524288},  // limited to ten seconds
      // Lengths no buffer can have: the minimum, or ten seconds.
      {kNaN, 2.0f, 200, 87 % 2},
      {-5.0f, 2.0f, 200, 87 % 2},
      {1e30f, 12000.0f, 529200 + 6000, 529199 % 524288},
  };
  for (const Case& c : cases) {
    Rig rig(44100.0f, 4096);
    rig.signal("Input", ramp())
        .constant("Grain Size (ms)", c.grainMs * 0.1f)
        .constant("Grain Rate (ms)", c.grainMs * 0.1f);
    rig.setting("Envelope Type", 0).setting("Max Buffer (ms)", c.maxMs).open();
    rig.run(c.samples);
    const int64_t n = c.samples - 50;
    EXPECT_EQ(static_cast<int64_t>(n - std::llround(rig.out[n] / kRampStep)), c.lag) << c.maxMs << " ms";
  }
}

// ---- grain timing ----

TEST(GranulatorTiming, StartsEveryRateIntervalEvenBetweenSamples) {
  // Grain Rate 2.5 ms at 44100 Hz: one start every 110.25 samples, at ceil(k x 110.25).
  Rig rig;
  rig.constant("Input", 0.5f).constant("Grain Size (ms)", 0.05f).constant("Grain Rate (ms)", 0.25f);
  rig.setting("Envelope Type", 0).open();
  rig.run(44100);
  const auto starts = rig.onsets(100);
  ASSERT_EQ(starts.size(), 399u);
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t k = static_cast<int64_t>(i) + 1;
    ASSERT_EQ(starts[i], (441 * k + 3) / 4) << "grain " << k;
  }
}

TEST(GranulatorTiming, PhaseShiftOfTenVoltsDelaysByHalfAnInterval) {
  Rig rig;
  rig.constant("Input", 0.5f).constant("Grain Size (ms)", 0.05f).constant("Grain Rate (ms)", 0.25f);
  rig.constant("Phase Shift", 1.0f).setting("Envelope Type", 0).open();
  rig.run(4410);
  const auto starts = rig.onsets(100);
  ASSERT_GE(starts.size(), 30u);
  // The offset taken at the first start delays the next one by 55.125 samples; the intervals stay.
  for (size_t i = 0; i < starts.size(); ++i) {
    const int64_t k = static_cast<int64_t>(i) + 1;
    ASSERT_EQ(starts[i], (882 * k + 441 + 7) / 8) << "grain " << k;
  }
}

TEST(GranulatorTiming, RateZeroStartsAGrainOnEverySample) {
  // Pitch 6 V (ratio 2), 2 ms grains: a grain read on from its start would advance 2 samples per
  // sample; restarted every sample, each output is the first sample of a new grain, 175 behind.
  Rig rig;
  rig.signal("Input", ramp())
      .constant("Pitch", 0.6f)
      .constant("Grain Size (ms)", 0.2f)
      .constant("Grain Rate (ms)", 0.0f);
  rig.setting("Envelope Type", 0).open();
  rig.run(1000);
  for (int64_t n = 175; n < 1000; ++n) ASSERT_EQ(rig.out[n], static_cast<float>((n - 175) * kRampStep)) << n;
}

TEST(GranulatorTiming, ARateOfMinusZeroIsARateOfZero) {
  // -0 V on Grain Rate (a rescaled or inverted zero) starts a grain on every sample as 0 V does; it
  // must not send the grain clock to minus infinity, from where no grain would ever start again.
  for (float zero : {0.0f, -0.0f}) {
    SCOPED_TRACE(zero);
    Rig rig;
    rig.constant("Input", 0.5f).constant("Grain Size (ms)", 0.05f);
    rig.signal("Grain Rate (ms)", [zero](int64_t i) { return i < 1000 ? zero : 2.0f; });
    rig.setting("Envelope Type", 0).open();
    rig.run(4000);
    const auto starts = rig.onsets(100);
    ASSERT_FALSE(starts.empty());
    EXPECT_GT(starts.back(), 2000);  // grains go on starting at the 20 ms rate after the stretch
  }
}

TEST(GranulatorTiming, NegativeRateStopsStartsUntilTheClockClimbsBack) {
  // 20 ms grains start every 882 samples; 500 samples of a negative rate run the clock back by as
  // much as it climbs in 500, so the start due at 1764 comes 1000 samples late.
  Rig rig;
  rig.constant("Input", 0.5f).constant("Grain Size (ms)", 0.05f);
  rig.signal("Grain Rate (ms)", [](int64_t i) { return i >= 1000 && i < 1500 ? -2.0f : 2.0f; });
  rig.setting("Envelope Type", 0).open();
  rig.run(4000);
  const auto starts = rig.onsets(100);
  EXPECT_EQ(starts, (std::vector<int64_t>{882, 2764, 3646}));
}

TEST(GranulatorTiming, LongGrainIsCutOffByTheNextStart) {
  // 40 ms triangle grains every 20 ms: each reaches the middle of its envelope and is replaced by
  // a new grain that starts from gain 0.
  Rig rig;
  rig.constant("Input", 0.5f).constant("Grain Size (ms)", 4.0f).constant("Grain Rate (ms)", 2.0f);
  rig.setting("Envelope Type", 5).open();
  rig.run(882 * 6);
  for (int64_t k = 3; k < 6; ++k) {
    EXPECT_NEAR(rig.out[882 * k - 1], 0.5 * (881.0 / 882.0), 1e-3) << k;
    EXPECT_EQ(rig.out[882 * k], 0.0f) << k;
  }
}

// ---- envelopes through the module ----

TEST(GranulatorEnvelopes, ShapesOnAConstantInput) {
  const double pi = 3.14159265358979323846;
  auto gauss = [](double y) { return std::exp(-0.5 * (y - 512.0) * (y - 512.0) * 9.0 / 262144.0); };
  std::function<double(double)> shapes[7] = {
      [](double) { return 1.0; },
      [pi](double x) { return (1.0 - std::cos(2.0 * pi * x / 1024.0)) / 2.0; },
      gauss,
      [gauss](double x) {
        return x <= 307.2 ? gauss(x * 5.0 / 3.0) : x < 716.8 ? 1.0 : gauss(512.0 + (x - 716.8) * 5.0 / 3.0);
      },
      [pi](double x) { return std::sin(pi * x / 1024.0); },
      [](double x) { return x < 512.0 ? 2.0 * x / 1024.0 : 2.0 - 2.0 * x / 1024.0; },
      [](double x) { return x <= 307.2  ? x / 1024.0 * 10.0 / 3.0
                            : x < 716.8 ? 1.0
                                        : (1.0 - x / 1024.0) * 10.0 / 3.0; },
  };
  for (int32_t type = 0; type <= 6; ++type) {
    Rig rig;
    rig.constant("Input", 0.5f).setting("Envelope Type", type).open();
    rig.run(882 * 3);
    // The third grain: envelope position m x 1024 / 882 at its m-th sample.
    const float step = static_cast<float>(1024.0 / (882.0 * 50.0));
    for (int64_t m = 0; m < 882; ++m) {
      // The shape at the table's whole positions, interpolated in between.
      const double position = static_cast<float>(static_cast<double>(m) * 50.0 * step);
      const double k = std::floor(position), f = position - k;
      const double gain = shapes[type](k) + (shapes[type](k + 1.0) - shapes[type](k)) * f;
      ASSERT_NEAR(rig.out[1764 + m], 0.5 * gain, 1e-6) << "type " << type << " at " << m;
    }
  }
}

TEST(GranulatorEnvelopes, TablesOutliveTheFirstOfTwoInstances) {
  auto first = std::make_unique<Rig>();
  first->open();
  Rig second;
  second.constant("Input", 0.5f).setting("Envelope Type", 2).open();
  second.run(882);
  first.reset();
  second.run(882 * 2);
  EXPECT_NEAR(second.out[1764], 0.5 * std::exp(-4.5), 1e-6);
  EXPECT_NEAR(second.out[1764 + 441], 0.5, 1e-6);
}

TEST(GranulatorEnvelopes, OpenAndCloseOnSeveralThreadsAtOnce) {
  // Each thread opens, plays and closes instances in a loop while the others do the same; every
  // instance must read intact tables from its first grain to its last.
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  library();
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&go, &wrong, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Rig rig(44100.0f, 64 + t);
        rig.constant("Input", 0.5f).setting("Envelope Type", 2).open();
        rig.run(882 * 2 + 442);
        // The third grain's first sample and its middle: the Gaussian at its end and at its top.
        if (std::fabs(rig.out[1764] - 0.5 * std::exp(-4.5)) > 1e-6 || std::fabs(rig.out[1764 + 441] - 0.5) > 1e-6)
          ++wrong;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- random variation ----

TEST(GranulatorRandom, InstancesOpenedInTheSameSecondPlayDifferentGrains) {
  // A stereo pair and more: each opened instance seeds its own random source, so sizes, starts and
  // read speeds of their grains differ even when every input is the same.
  constexpr int kInstances = 4;
  std::vector<std::unique_ptr<Rig>> rigs;
  for (int attempt = 0; attempt < 5; ++attempt) {
    rigs.clear();
    const std::time_t before = std::time(nullptr);
    for (int i = 0; i < kInstances; ++i) {
      rigs.push_back(std::make_unique<Rig>());
      rigs.back()->signal("Input", ramp()).constant("Grain Size (ms)", 1.0f).constant("Grain Rate (ms)", 1.5f);
      rigs.back()->constant("Pitch Var", 0.05f).constant("Grain Size Var", 0.5f).constant("Grain Rate Var", 0.5f);
      rigs.back()->open();
    }
    if (std::time(nullptr) == before) break;
  }
  for (auto& rig : rigs) rig->run(44100);
  for (int a = 0; a < kInstances; ++a) {
    for (int b = a + 1; b < kInstances; ++b) {
      EXPECT_NE(rigs[a]->out, rigs[b]->out) << "instances " << a << " and " << b << " play the same grains";
      EXPECT_NE(rigs[a]->onsets(0), rigs[b]->onsets(0)) << "instances " << a << " and " << b;
    }
  }
}

// ---- reading behind the recording ----

TEST(GranulatorReading, FixedPitchNeverOvertakesTheRecording) {
  // The grain starting at s reads the L x R samples recorded before s, from A = trunc(882 R) back:
  // an impulse recorded at s + 1 - A + m R is read at grain sample m. Ratios 1/32, 1 and 32 are the
  // exact ones a float Pitch can give.
  struct Case {
    float pitch;
    double ratio;
    int64_t distance;
    int64_t m;
  } cases[] = {{0.5f, 1.0, 882, 500}, {1.0f, 32.0, 28224, 500}, {0.0f, 1.0 / 32.0, 27, 512}};
  const int64_t s = 882 * 15;
  for (const Case& c : cases) {
    const auto p = static_cast<int64_t>(s + 1 - c.distance + c.ratio * c.m);
    Rig rig;
    rig.constant("Pitch", c.pitch).signal("Input", impulseAt(p)).setting("Envelope Type", 0).open();
    rig.run(s + 882);
    EXPECT_TRUE(latencyShows(rig.latency[s], c.distance, 44100.0f));
    for (int64_t n = s; n < s + 882; ++n) {
      // At 1/32 the reads between recorded samples interpolate.
      const double expected = std::max(0.0, 1.0 - std::fabs(static_cast<double>(n - s - c.m)) * c.ratio);
      ASSERT_EQ(rig.out[n], static_cast<float>(c.ratio < 1.0 ? expected : n == s + c.m)) << c.ratio << " at " << n;
    }
  }
  // Whatever the ratio at or above 1, nothing recorded after the start is read.
  for (float pitch : {0.5f, 0.6f, 0.65f, 1.0f}) {
    Rig rig;
    rig.constant("Pitch", pitch).signal("Input", [s](int64_t i) { return i > s ? 1.0f : 0.0f; });
    rig.setting("Envelope Type", 0).open();
    rig.run(s + 882);
    for (int64_t n = s; n < s + 882; ++n) ASSERT_EQ(rig.out[n], 0.0f) << pitch << " at " << n;
  }
}

TEST(GranulatorReading, VariablePitchFollowsPitchAndUsesTheGlissFactor) {
  // Latency: A = trunc(L x R x G) with G the Gliss Allowance value; label "3" is the factor 8, which
  // only the variable-pitch function uses. Pitch rises to 6 V in the middle of the grain at s.
  const int64_t s = 882 * 9;
  for (int mode : {0, 1}) {
    Rig rig;
    rig.signal("Input", ramp()).setting("Envelope Type", 0).setting("Grain Pitch", mode);
    rig.signal("Pitch", [s](int64_t i) { return i < s + 400 ? 0.5f : 0.6f; });
    rig.m.setChoice(rig.m.pin("Gliss Allowance"), "3");
    rig.open();
    rig.m.sendStatus(rig.m.pin("Input"), PinStatus::Running);
    rig.run(s + 882);
    EXPECT_TRUE(latencyShows(rig.latency[s], mode ? 882 * 8 : 882, 44100.0f)) << mode;
    const auto slopeAt = [&](int64_t n) { return (rig.out[n + 1] - rig.out[n]) / kRampStep; };
    EXPECT_NEAR(slopeAt(s + 300), 1.0, 1e-3) << mode;
    EXPECT_NEAR(slopeAt(s + 600), mode ? 2.0 : 1.0, 1e-3) << mode;
  }
}

TEST(GranulatorReading, LatencyUsesTheRateTakenAtOpen) {
  // A grain of 10.5 samples at 44100 Hz reads from 10 samples back; at 48000 Hz it would be 11
  // samples of a shorter period.
  Rig rig;
  rig.constant("Input", 0.5f).constant("Grain Size (ms)", 10.5f / 441.0f).open();
  // A later sample rate changes only what a buffer resize computes, not the grain constants.
  rig.m.dispatch(DispatcherOpcode::SetSampleRate, 0, 0, nullptr, 48000.0f);
  rig.run(900);
  EXPECT_TRUE(latencyShows(rig.latency[0], 10, 44100.0f));
  EXPECT_TRUE(latencyShows(rig.latency[899], 10, 44100.0f));
}

// ---- off, status and sleep ----

TEST(GranulatorStatus, OffWritesZerosRecordsNothingAndLeavesLatency) {
  // Same inputs with and without an off stretch in the middle: once back on, the output continues
  // exactly as if the off stretch had not happened.
  const int32_t offPin = library()->findPin("Off/On")->hostPin;
  Rig with(44100.0f, 100), without(44100.0f, 100);
  for (Rig* r : {&with, &without}) r->signal("Input", ramp()).open();
  with.run(1000);
  without.run(1000);
  with.m.setValue(offPin, 0);
  const int32_t latPin = with.m.pin("Latency (ms)");
  std::fill(with.m.buffer(latPin), with.m.buffer(latPin) + 100, 7.0f);
  with.signals[with.m.pin("Input")] = [](int64_t) { return 0.9f; };
  with.run(300);
  for (size_t n = 1000; n < 1300; ++n) ASSERT_EQ(with.out[n], 0.0f);
  for (size_t n = 1000; n < 1300; ++n) ASSERT_EQ(with.latency[n], 7.0f);
  with.m.setValue(offPin, 1);
  // The clocks differ by the off stretch; feed both the same ramp from here on.
  with.signals[with.m.pin("Input")] = [](int64_t i) { return static_cast<float>((i - 300) * kRampStep); };
  with.run(3000);
  without.run(3000);
  for (size_t n = 0; n < 3000; ++n) ASSERT_EQ(with.out[1300 + n], without.out[1000 + n]) << n;
}

TEST(GranulatorStatus, HighestInputStatusGoesToBothOutputs) {
  struct Case {
    const char* pin;
    int32_t status;
    int32_t reported;
  } cases[] = {
      {"Input", PinStatus::Running, PinStatus::Running},
      {"Pitch", PinStatus::Running, PinStatus::Running},
      {"Phase Shift", PinStatus::Running, PinStatus::Running},
      {"Gliss Allowance", PinStatus::Running, PinStatus::Running},
      {"Input", PinStatus::OneShot, PinStatus::OneShot},
      {"Input", PinStatus::Stopped, PinStatus::Stopped},
      {"Max Buffer (ms)", PinStatus::Running, PinStatus::Stopped},
      {"Grain Pitch", PinStatus::Running, PinStatus::Stopped},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.open();
    rig.m.clearLog();
    rig.m.sendStatusAt(rig.m.pin(c.pin), c.status, 1000);
    const auto& reports = rig.m.statusReports();
    ASSERT_EQ(reports.size(), 2u) << c.pin;
    EXPECT_EQ(reports[0].pin, 11) << c.pin;
    EXPECT_EQ(reports[1].pin, 12) << c.pin;
    for (const auto& r : reports) {
      EXPECT_EQ(r.status, c.reported) << c.pin;
      EXPECT_EQ(r.clock, 1000u) << c.pin;
    }
    // Each output asks for the sample clock just before its report.
    std::vector<int32_t> opcodes;
    for (const auto& call : rig.m.calls())
      if (call.opcode == static_cast<int32_t>(HostOpcode::GetSampleClock) ||
          call.opcode == static_cast<int32_t>(HostOpcode::SetPinStatus))
        opcodes.push_back(call.opcode);
    EXPECT_EQ(opcodes, (std::vector<int32_t>{3, 0, 3, 0})) << c.pin;
  }
}

TEST(GranulatorStatus, SelectsTheProcessFunction) {
  Rig fixed, variable;
  fixed.open();
  variable.setting("Grain Pitch", 1).open();
  // Open always selects the fixed-pitch function.
  const ProcessFunction fixedFn = fixed.m.processFunction();
  EXPECT_EQ(variable.m.processFunction(), fixedFn);

  variable.m.sendStatus(variable.m.pin("Input"), PinStatus::Running);
  const ProcessFunction variableFn = variable.m.processFunction();
  EXPECT_NE(variableFn, fixedFn);
  fixed.m.sendStatus(fixed.m.pin("Input"), PinStatus::Running);
  EXPECT_EQ(fixed.m.processFunction(), fixedFn);

  // Off with a running input, and no running input, both select silence.
  fixed.m.setValue(fixed.m.pin("Off/On"), 0);
  fixed.m.sendStatus(fixed.m.pin("Envelope Type"), PinStatus::Stopped);
  const ProcessFunction silenceFn = fixed.m.processFunction();
  EXPECT_NE(silenceFn, fixedFn);
  EXPECT_NE(silenceFn, variableFn);
  variable.m.sendStatus(variable.m.pin("Input"), PinStatus::Stopped);
  EXPECT_EQ(variable.m.processFunction(), silenceFn);

  // Grain Pitch is read at the status change.
  fixed.m.setValue(fixed.m.pin("Off/On"), 1);
  fixed.m.setValue(fixed.m.pin("Grain Pitch"), 1);
  fixed.m.sendStatus(fixed.m.pin("Pitch"), PinStatus::Running);
  EXPECT_EQ(fixed.m.processFunction(), variableFn);
}

TEST(GranulatorStatus, SilenceSleepsAfterTwoBlockSizes) {
  struct Case {
    int32_t eventOffset;  // where in the first block the last input stops
    int32_t sleepBlock;   // the block at whose end the first sleep request goes out
  } cases[] = {{0, 2}, {10, 3}, {63, 3}};
  for (const Case& c : cases) {
    Rig rig(44100.0f, 64);
    rig.constant("Input", 0.5f).open();
    const int32_t in = rig.m.pin("Input"), outPin = rig.m.pin("Output"), latPin = rig.m.pin("Latency (ms)");
    rig.m.sendStatus(in, PinStatus::Running);
    rig.m.runBlocks(4);
    rig.m.queueStatus(in, PinStatus::Stopped, rig.m.blockStartClock() + c.eventOffset);
    std::fill(rig.m.buffer(latPin), rig.m.buffer(latPin) + 64, 3.0f);
    int32_t block = 1;
    for (; block <= 4 && rig.m.sleepRequests() == 0; ++block) {
      std::fill(rig.m.buffer(outPin), rig.m.buffer(outPin) + 64, 9.0f);
      rig.m.runBlock();
      for (int32_t i = c.eventOffset; i < 64; ++i) ASSERT_EQ(rig.m.buffer(outPin)[i], 0.0f);
    }
    EXPECT_EQ(block - 1, c.sleepBlock) << c.eventOffset;
    EXPECT_TRUE(rig.m.asleep());
    // Latency is left alone while silent.
    for (int32_t i = c.eventOffset; i < 64; ++i) EXPECT_EQ(rig.m.buffer(latPin)[i], 3.0f);
    // Every later block asks again.
    rig.m.process(0, 64);
    rig.m.process(0, 17);
    EXPECT_EQ(rig.m.sleepRequests(), 3);
  }
}

TEST(GranulatorStatus, EveryStatusChangeRestartsTheCountdown) {
  Rig rig(44100.0f, 64);
  rig.open();
  const int32_t in = rig.m.pin("Input");
  rig.m.sendStatus(in, PinStatus::Stopped);
  rig.m.runBlock();
  rig.m.sendStatus(rig.m.pin("Pitch"),
                   PinStatus::Stopped);  // silence already selected: the count starts again
  rig.m.runBlock();
  EXPECT_EQ(rig.m.sleepRequests(), 0);
  rig.m.runBlock();
  EXPECT_EQ(rig.m.sleepRequests(), 1);
}

TEST(GranulatorStatus, NewMaxBufferClearsTheRecording) {
  Rig rig;
  rig.constant("Input", 0.5f).setting("Envelope Type", 0).open();
  rig.run(2000);  // the grain started at 1764 plays on to 2645
  ASSERT_EQ(rig.out[1999], 0.5f);
  rig.m.setValue(rig.m.pin("Max Buffer (ms)"), 500.0);
  rig.m.sendStatus(rig.m.pin("Max Buffer (ms)"), PinStatus::Stopped);
  // The status change also selected silence; keep streaming.
  rig.m.sendStatus(rig.m.pin("Input"), PinStatus::Running);
  rig.run(2000);
  for (int64_t n = 2000; n < 2646; ++n) ASSERT_EQ(rig.out[n], 0.0f) << n;  // the rest of the grain reads silence
  // The grain from 2646 reads 882 samples back: silence up to the clear, then the new recording.
  for (int64_t n = 2646; n < 2646 + 882; ++n) ASSERT_EQ(rig.out[n], n - 2646 + 1765 < 2000 ? 0.0f : 0.5f) << n;
}

// ---- values a patch can send ----

TEST(GranulatorRobustness, ShortOrUnrepresentableGrainsDoNotSound) {
  struct Case {
    const char* pin;
    float normal;
    float value;
  } cases[] = {
      {"Grain Size (ms)", 2.0f, kNaN}, {"Grain Size (ms)", 2.0f, kInf}, {"Grain Size (ms)", 2.0f, 1e30f},
      {"Grain Size (ms)", 2.0f, 0.0f},  // shorter than a sample, like any L below 1
      {"Grain Size (ms)", 2.0f, 5e6f},  // 2.2e9 samples: beyond a 32-bit count
      {"Pitch", 0.5f, kNaN},           {"Pitch", 0.5f, kInf},           {"Pitch", 0.5f, -kInf},
      {"Grain Size Var", 0.0f, 1e30f},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.constant("Input", 0.5f).setting("Envelope Type", 0);
    rig.signal(c.pin, [&c](int64_t i) { return i < 1800 ? c.normal : c.value; });
    rig.open();
    rig.run(882 * 4);
    ASSERT_EQ(rig.out[1799], 0.5f) << c.pin << " " << c.value;
    // The start at 2646 takes the value: that grain is silent and ends the one before it.
    for (int64_t n = 2646; n < 882 * 4; ++n) ASSERT_EQ(rig.out[n], 0.0f) << c.pin << " " << c.value << " at " << n;
    EXPECT_EQ(rig.latency[2646], 0.0f);
  }
}

TEST(GranulatorRobustness, PitchBeyondTheTableKeepsTheTopStep) {
  for (float pitch : {1e30f, 2e9f, 1.0f}) {
    Rig rig;
    rig.constant("Pitch", pitch).open();
    rig.run(4);
    EXPECT_TRUE(latencyShows(rig.latency[0], 882 * 32, 44100.0f)) << pitch;
  }
}

// Outputs within their range and every value a number, except where a value that is not one was
// recorded: it passes through the grain arithmetic unchecked.
void expectSane(const Rig& rig, bool inputNotFinite, const std::string& what) {
  EXPECT_EQ(rig.strayWrites, 0) << what << ": writes outside the called range";
  const auto finite = [](float v) { return std::isfinite(v); };
  EXPECT_TRUE(std::all_of(rig.latency.begin(), rig.latency.end(), finite)) << what;
  if (!inputNotFinite) {
    EXPECT_TRUE(std::all_of(rig.out.begin(), rig.out.end(), finite)) << what;
  }
}

TEST(GranulatorRobustness, AnyValueOnAnyInput) {
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, denormal, -denormal, 0.0f, -3.0f};
  const char* streams[] = {"Input",     "Pitch",          "Grain Size (ms)", "Grain Rate (ms)",
                           "Pitch Var", "Grain Size Var", "Grain Rate Var",  "Phase Shift"};
  const float rates[] = {8000.0f, 44100.0f, 192000.0f};
  const int32_t blocks[] = {1, 17, 4096};
  int combination = 0;
  for (float v : values) {
    for (const char* pin : streams) {
      for (int mode : {0, 1}) {
        const int c = combination++;
        Rig rig(rates[c % 3], blocks[(c / 3) % 3]);
        rig.splitCalls = true;
        // Short grains at a fast rate so that many grain starts take the value.
        rig.signal("Input", ramp()).constant("Grain Size (ms)", 0.3f).constant("Grain Rate (ms)", 0.2f);
        rig.constant("Pitch Var", 0.05f).constant("Grain Size Var", 0.5f).constant("Grain Rate Var", 0.5f);
        rig.setting("Grain Pitch", mode).setting("Gliss Allowance", 128).setting("Envelope Type", 1 + c % 6);
        rig.signal(pin, [v](int64_t i) { return (i / 300) % 2 ? v : 0.3f; });
        rig.open();
        rig.m.sendStatus(rig.m.pin("Input"), PinStatus::Running);
        rig.run(4000);
        expectSane(rig, pin == std::string("Input") && !std::isfinite(v),
                   std::string(pin) + " " + std::to_string(v) + (mode ? " variable" : " fixed"));
      }
    }
    // Max Buffer (ms), then back to a normal size while grains play.
    Rig rig;
    rig.splitCalls = true;
    rig.signal("Input", ramp()).setting("Max Buffer (ms)", v).open();
    rig.run(3000);
    for (float ms : {500.0f, v}) {
      rig.m.setValue(rig.m.pin("Max Buffer (ms)"), ms);
      rig.m.sendStatus(rig.m.pin("Max Buffer (ms)"), PinStatus::Running);
      rig.m.sendStatus(rig.m.pin("Input"), PinStatus::Running);
      rig.run(1000);
    }
    expectSane(rig, false, "Max Buffer (ms) " + std::to_string(v));
  }
}

TEST(GranulatorRobustness, ChoicesOutsideTheirLists) {
  struct Case {
    const char* pin;
    double value;
  } cases[] = {
      {"Envelope Type", 7},   {"Envelope Type", -1},     {"Envelope Type", 32767},
      {"Gliss Allowance", 0}, {"Gliss Allowance", -128}, {"Gliss Allowance", 32767},
      {"Off/On", -1},         {"Grain Pitch", 5},        {"Grain Pitch", -32768},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.signal("Input", ramp()).setting(c.pin, c.value).open();
    rig.m.sendStatus(rig.m.pin("Input"), PinStatus::Running);
    rig.run(3000);
    // Off/On -1 is on, a Grain Pitch other than 0 is Variable, and a gliss factor matters only
    // there: every case plays grains of what was recorded.
    const float top = static_cast<float>(3000 * kRampStep);
    EXPECT_TRUE(std::all_of(rig.out.begin(), rig.out.end(), [top](float v) { return v >= 0.0f && v <= top; }))
        << c.pin << " " << c.value;
    EXPECT_GT(std::count_if(rig.out.begin(), rig.out.end(), [](float v) { return v != 0.0f; }), 1000)
        << c.pin << " " << c.value;
    if (std::string(c.pin) == "Envelope Type") {  // behaves like None: the grain reads unshaped
      EXPECT_EQ(rig.out[1764 + 10], static_cast<float>((1764 + 10 - 881) * kRampStep));
    }
  }
}

TEST(GranulatorRobustness, HugePitchVarWrapsTheReadPosition) {
  // Deviations far beyond the 32-bit range: the read position is reduced into the buffer.
  Rig rig;
  rig.signal("Input", ramp()).constant("Pitch Var", 1e30f).setting("Envelope Type", 0).open();
  rig.run(3000);
  for (float v : rig.out) ASSERT_TRUE(v >= 0.0f && v < 0.01f) << v;
}

// ---- against the description ----

// The grain engine written out from its description, for inputs without random variation (every
// draw is then multiplied by 0): each step of a sample in its order and at its width, nothing taken
// from the module. Envelopes None (0) and Triangle (5), whose table values are exact.
class GrainModel {
 public:
  GrainModel(float rate, float maxBufferMs, int32_t envelopeType) : type(envelopeType), F(rate) {
    int32_t n = static_cast<int32_t>(static_cast<double>(rate) * static_cast<double>(maxBufferMs) * 0.001);
    if (n < 1) n = 1;
    int32_t size = 2;
    while (size <= n) size *= 2;
    ring.assign(static_cast<size_t>(size), 0.0f);
    mask = size - 1;
    for (int32_t i = 0; i < 642; ++i) T[i] = std::pow(2.0, i * 0.015625 - 5.0);
    F2 = static_cast<float>(static_cast<double>(F) / 2.0);
    F100 = static_cast<float>(static_cast<double>(F) / 100.0);
    invF = static_cast<float>(1.0 / static_cast<double>(F));
    K = F;
    Q = F;
  }

  struct In {
    float input, pitch, size, rate, phase;
  };

  // One sample: returns Output and sets `latencyOut`.
  float step(const In& x, float& latencyOut) {
    ring[static_cast<size_t>(w)] = x.input;
    w = (w + 1) & mask;
    if (!(x.pitch == lastPitch)) {
      lastPitch = x.pitch;
      const double v = static_cast<double>(x.pitch) * 640.0;
      auto m = static_cast<int64_t>(std::trunc(v));
      const double d = v - static_cast<double>(m);
      m = std::clamp<int64_t>(m, 0, 640);
      R = T[m] + (T[m + 1] - T[m]) * d;
    }
    if (static_cast<double>(D) + static_cast<double>(Q) <= static_cast<double>(K)) {
      K = static_cast<float>(static_cast<double>(K) - static_cast<double>(Q));
      D = static_cast<float>(static_cast<double>(x.phase) * static_cast<double>(F2));
      W = 100.0f;
      double i = static_cast<double>(W) / static_cast<double>(x.rate);
      if (i > static_cast<double>(F)) i = F;
      I = static_cast<float>(i);
      const float L = static_cast<float>(1.0 * static_cast<double>(x.size) * static_cast<double>(F100));
      E = static_cast<float>(1024.0 / (static_cast<double>(L) * static_cast<double>(I)));
      const auto A = static_cast<int64_t>(std::trunc(static_cast<double>(L) * R * 1.0));
      readPos = static_cast<double>((w - A) & mask);
      baseInc = R;
      remaining = static_cast<int64_t>(std::trunc(static_cast<double>(L)));
      latency = static_cast<float>(static_cast<double>(A) * static_cast<double>(invF) * 100.0);
    }
    float out = 0.0f;
    if (remaining >= 1) {
      --remaining;
      const auto e = static_cast<float>((static_cast<double>(K) - static_cast<double>(D)) * static_cast<double>(E));
      out = grainSample(e);
    }
    latencyOut = latency;
    if (!(x.rate == lastRate)) {
      double i = static_cast<double>(W) / static_cast<double>(x.rate);
      if (i > static_cast<double>(F)) i = F;
      I = static_cast<float>(i);
      lastRate = x.rate;
    }
    K = static_cast<float>(static_cast<double>(K) + static_cast<double>(I));
    return out;
  }

  float K = 0, Q = 0, D = 0, I = 1.0f, E = 0;

 private:
  float table(int32_t i) const {
    const float u = static_cast<float>(i) * (1.0f / 1024.0f);
    return i < 512 ? 2.0f * u : 2.0f - 2.0f * u;
  }
  float grainSample(float e) {
    double gain = 1.0;
    if (type == 5) {
      float p = e < 0.0f || std::isnan(e) ? 0.0f : e;
      const auto k = static_cast<int64_t>(std::trunc(p));
      const float f = p - static_cast<float>(k);
      const int64_t slot = k & 1023;
      const double a = table(slot), b = table(slot + 1);
      gain = a + (b - a) * static_cast<double>(f);
    }
    const double r = readPos;
    readPos = r + baseInc + 0.0;
    const auto j = static_cast<int64_t>(std::trunc(r));
    const int64_t k = j & mask;
    const double value = ring[k] + (static_cast<double>(ring[(k + 1) & mask]) - ring[k]) * (r - static_cast<double>(j));
    return static_cast<float>(value * gain);
  }

  std::vector<float> ring;
  int32_t mask = 0, w = 0;
  double T[642];
  int32_t type;
  float F, F2 = 0, F100 = 0, invF = 0;
  float lastPitch = 5.0f, lastRate = 0.0f, W = 1.0f, latency = 0.0f;
  double R = 1.0, readPos = 0.0, baseInc = 1.0;
  int64_t remaining = 0;
};

// A stretch of Grain Rate 0 (a grain on every sample) ending at sample 3500, then a negative or a
// positive rate, then 4 ms: 5 ms Triangle grains at fixed pitch in blocks of 100, at 96 kHz and at
// 44.1 kHz. After the stretch the first grain starts at 3500, with the increment of the new rate
// (limited to F only while the rate is 0) in its envelope step and a clock of K - Q: every output
// and latency bit is the model's, from the first sample to the last.
TEST(GranulatorModel, RateZeroStretchThenAnyRate) {
  struct Case {
    float rate;
    float after;  // Grain Rate from 3500 to 3700
    float pitch;
  } cases[] = {{96000.0f, -0.4f, 0.5f},   {96000.0f, 0.4f, 0.5f},  {96000.0f, -0.3f, 0.5f}, {96000.0f, 0.3f, 0.5f},
               {96000.0f, 1.0f, 0.6123f}, {44100.0f, -0.4f, 0.5f}, {44100.0f, 0.3f, 0.5f},  {44100.0f, -0.3f, 0.55f}};
  constexpr int64_t kSamples = 12000;
  for (const Case& c : cases) {
    const auto rateAt = [&c](int64_t i) { return i < 1000 ? 0.4f : i < 3500 ? 0.0f : i < 3700 ? c.after : 0.4f; };
    const auto inputAt = [](int64_t i) { return static_cast<float>((i * 7919) % 2001 - 1000) * 0.0005f; };
    Rig rig(c.rate, 100);
    rig.signal("Input", inputAt).constant("Pitch", c.pitch).constant("Grain Size (ms)", 0.5f);
    rig.signal("Grain Rate (ms)", rateAt).setting("Envelope Type", 5).open();
    rig.run(kSamples);
    GrainModel model(c.rate, 500.0f, 5);
    int64_t sounding = 0;
    for (int64_t n = 0; n < kSamples; ++n) {
      float latency;
      const float out = model.step({inputAt(n), c.pitch, 0.5f, rateAt(n), 0.0f}, latency);
      ASSERT_EQ(testsupport::bitsOf(rig.out[n]), testsupport::bitsOf(out))
          << c.rate << " Hz, then " << c.after << ": Output at " << n << " is " << rig.out[n] << ", not " << out;
      ASSERT_EQ(testsupport::bitsOf(rig.latency[n]), testsupport::bitsOf(latency)) << c.rate << " Hz at " << n;
      sounding += n >= 3500 && out != 0.0f;
    }
    EXPECT_GT(sounding, 3000) << c.rate << " Hz, then " << c.after;
  }
}
