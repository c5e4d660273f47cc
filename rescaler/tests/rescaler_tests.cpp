// The rescaler through the host boundary.
#include <gtest/gtest.h>

#include <cmath>

#include "host/instance.h"
#include "test_support.h"

namespace {

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("rescaler"); }

enum Pin { Input, Output, InLow, InHigh, OutLow, OutHigh };

struct Rescaler {
  explicit Rescaler(int32_t blockSize = 256) : m(library(), host::InstanceOptions{44100.0f, blockSize}) {
    m.setLogging(true);
    m.open();
  }
  void range(float inLow, float inHigh, float outLow, float outHigh) {
    m.setValue(InLow, inLow);
    m.setValue(InHigh, inHigh);
    m.setValue(OutLow, outLow);
    m.setValue(OutHigh, outHigh);
  }
  float map(float x) {
    m.buffer(Input)[5] = x;
    m.process(5, 1);
    return m.buffer(Output)[5];
  }
  host::ModuleInstance m;
};

// The straight line through (In Low, Out Low) and (In High, Out High), in double precision and in
// volts: a sample x is 10 x volts. An empty or NaN input range gives the constant Out Low.
double line(double x, double inLow, double inHigh, double outLow, double outHigh) {
  const double span = inHigh - inLow;
  if (span == 0.0 || std::isnan(span)) return outLow * 0.1;
  return ((10.0 * x - inLow) * (outHigh - outLow) / span + outLow) * 0.1;
}

// The module works in single precision: the span, the slope, two scaled offsets, a subtraction, a
// multiplication and an addition, each rounded once. So it may differ from the line by a few
// roundings of the largest terms: 4 units of 2^-24 of (|x| + |In Low / 10|) * |slope| + |Out Low / 10|.
::testing::AssertionResult onTheLine(float got, float x, float inLow, float inHigh, float outLow, float outHigh) {
  const double want = line(x, inLow, inHigh, outLow, outHigh);
  const double span = static_cast<double>(inHigh) - inLow;
  const double slope = (span == 0.0 || std::isnan(span)) ? 0.0 : (static_cast<double>(outHigh) - outLow) / span;
  const double tolerance =
      4.0 * 0x1p-24 * ((std::fabs(x) + std::fabs(inLow * 0.1)) * std::fabs(slope) + std::fabs(outLow * 0.1));
  if (std::fabs(got - want) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "x=" << x << ": got " << got << ", the line gives " << want << " (tolerance "
                                       << tolerance << ")";
}

}  // namespace

TEST(Rescaler, IdentityAndPins) {
  const auto& lib = *library();
  testsupport::expectIdentity(lib, "Rescaler", "Tavrisk Rescaler v1.0", 2230);
  EXPECT_EQ(lib.identity().about.rfind(
                "Tavrisk Rescaler v1.0\n\nRescales incoming signal in the In Low - In High range to\n"
                "Out Low - Out High range.\n\nExample:\nIn Low = -5\nIn High = 5\nOut Low = 0\n"
                "Out High = 10\nThis rescales the output of a basic Oscillator to the\n0-10 Volt range.\n\n",
                0),
            0u);
  const modulekit::PinSpec pins[] = {{"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
                                     {"Output", PinDirection::Out, PinDatatype::Stream, "0", nullptr, 0},
                                     {"In Low", PinDirection::Parameter, PinDatatype::Float, "-5", nullptr, 0},
                                     {"In High", PinDirection::Parameter, PinDatatype::Float, "5", nullptr, 0},
                                     {"Out Low", PinDirection::Parameter, PinDatatype::Float, "0", nullptr, 0},
                                     {"Out High", PinDirection::Parameter, PinDatatype::Float, "10", nullptr, 0}};
  testsupport::expectPins(lib, pins);
}

TEST(Rescaler, MapsRangesExactly) {
  struct Case {
    float inLow, inHigh, outLow, outHigh, x, expected;
  };
  const Case cases[] = {
      {-5, 5, 0, 10, -0.5f, 0.0f}, {-5, 5, 0, 10, 0.0f, 0.5f},
      {-5, 5, 0, 10, 0.5f, 1.0f},  {-5, 5, 0, 10, 1.0f, 1.5f},  // beyond the range: extrapolated, not clipped
      {0, 10, 10, 0, 0.0f, 1.0f},  {0, 10, 10, 0, 1.0f, 0.0f},  // inverted
      {2, 2, 3, 9, 0.7f, 0.3f},                                 // empty input range: Out Low x 0.1 whatever the input
      {2, 2, 3, 9, -100.0f, 0.3f},
  };
  for (const Case& c : cases) {
    Rescaler r;
    r.range(c.inLow, c.inHigh, c.outLow, c.outHigh);
    const float got = r.map(c.x);
    // Every term of these cases is exact in single precision but the 0.1 scaling.
    EXPECT_FLOAT_EQ(got, c.expected) << c.inLow << " " << c.inHigh << " " << c.outLow << " " << c.outHigh
                                     << " x=" << c.x;
  }
}

TEST(Rescaler, FollowsTheLineOverAwkwardRangesAndOnlyInTheCalledRange) {
  Rescaler r;
  const float nan = testsupport::kNaN;
  const float ranges[][4] = {
      {-3.3f, 7.1f, 0.25f, -9.75f}, {1e-3f, 2e-3f, -1e3f, 1e3f}, {0, nan, 1, 2}, {-5, 5, 0, 1e38f}};
  for (const auto& g : ranges) {
    r.range(g[0], g[1], g[2], g[3]);
    float* in = r.m.buffer(Input);
    float* out = r.m.buffer(Output);
    for (int i = 0; i < 256; ++i) {
      in[i] = (i - 128) * 0.0123f;
      out[i] = -42.0f;
    }
    r.m.process(17, 100);
    for (int i = 0; i < 256; ++i) {
      if (i < 17 || i >= 117) {
        EXPECT_EQ(out[i], -42.0f) << i;
      } else {
        EXPECT_TRUE(onTheLine(out[i], in[i], g[0], g[1], g[2], g[3])) << i;
      }
    }
    r.m.process(3, 0);  // an empty call writes nothing
    r.m.process(3, -5);
    EXPECT_EQ(out[3], -42.0f);
  }
}

TEST(Rescaler, SettingChangeTakesEffectInTheNextCall) {
  Rescaler r;
  EXPECT_FLOAT_EQ(r.map(0.0f), 0.5f);
  r.m.setValue(OutLow, 2.0f);
  EXPECT_FLOAT_EQ(r.map(0.0f), 0.6f);
}

TEST(Rescaler, StatusTableAndProcessFunctions) {
  struct Case {
    int32_t inputStatus;
    float inputValue;
    int32_t sent;
    bool runDown;
  };
  const float nan = testsupport::kNaN;
  const Case cases[] = {
      {PinStatus::Stopped, 0.0f, PinStatus::OneShot, true},   {PinStatus::Stopped, 0.25f, PinStatus::Stopped, true},
      {PinStatus::Stopped, nan, PinStatus::OneShot, true},    {PinStatus::OneShot, 0.0f, PinStatus::OneShot, true},
      {PinStatus::OneShot, 0.25f, PinStatus::OneShot, true},  {PinStatus::Running, 0.0f, PinStatus::Running, false},
      {PinStatus::Running, 0.25f, PinStatus::Running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputStatus * 10 + c.sent);
    Rescaler r;
    const ProcessFunction continuous = r.m.processFunction();
    r.m.fill(Input, c.inputValue);
    r.m.setBlockStartClock(1000);
    r.m.clearLog();
    r.m.sendStatusAt(Input, c.inputStatus, 1003);
    ASSERT_EQ(r.m.statusReports().size(), 1u);
    EXPECT_EQ(r.m.statusReports()[0].pin, Output);
    EXPECT_EQ(r.m.statusReports()[0].status, c.sent);
    EXPECT_EQ(r.m.statusReports()[0].clock, 1003u);
    EXPECT_EQ(r.m.processFunction() != continuous, c.runDown);
    EXPECT_EQ(r.m.processFunctionChanges(), c.runDown ? 1 : 0);
  }
}

TEST(Rescaler, RunningTwiceNotifiesOnceAndSettingPinsReevaluateTheInput) {
  Rescaler r;
  r.m.clearLog();
  r.m.sendStatus(Input, PinStatus::Stopped);
  r.m.sendStatus(Input, PinStatus::Running);
  r.m.sendStatus(Input, PinStatus::Running);
  EXPECT_EQ(r.m.processFunctionChanges(), 2);
  ASSERT_EQ(r.m.statusReports().size(), 3u);
  EXPECT_EQ(r.m.statusReports()[2].status, PinStatus::Running);
  // A change on a setting pin looks at the Input again: still Running.
  r.m.sendStatus(OutHigh, PinStatus::OneShot);
  EXPECT_EQ(r.m.statusReports().back().status, PinStatus::Running);
  EXPECT_EQ(r.m.processFunctionChanges(), 2);
}

TEST(Rescaler, RunsDownToSleepAfterOneBlockSize) {
  Rescaler r(1024);
  r.m.fill(Input, 0.3f);
  r.m.sendStatus(Input, PinStatus::Stopped);
  for (int call = 1; call <= 6; ++call) {
    r.m.process((call - 1) % 4 * 256, 256);
    EXPECT_EQ(r.m.sleepRequests(), call < 4 ? 0 : call - 3) << call;
  }
  // The run-down still rescales.
  EXPECT_FLOAT_EQ(r.m.buffer(Output)[100], 0.8f);
  // Asleep: the host stops calling until an event wakes the module.
  EXPECT_TRUE(r.m.asleep());
  r.m.sendStatus(Input, PinStatus::Running);
  EXPECT_FALSE(r.m.asleep());
  r.m.runBlocks(3);
  EXPECT_EQ(r.m.sleepRequests(), 3);
}
