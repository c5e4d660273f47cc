// The converter through the host boundary. The expected numbers come from a model below that
// evaluates the conversion in single precision on its own terms (std::nearbyint for the rounding,
// std::ldexp for the scaling, the coefficients read from their quoted decimals), so a fault in the
// module's bit tricks or constants shows as a mismatch.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "host/instance.h"
#include "modulekit/module_base.h"
#include "test_support.h"

namespace {

using testsupport::kInf;
using testsupport::kNaN;

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("voltstofreq"); }

using testsupport::bitsOf;

// Equal bits, or both NaN.
::testing::AssertionResult sameFloat(float expected, float actual) {
  if (bitsOf(expected) == bitsOf(actual) || (std::isnan(expected) && std::isnan(actual)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << std::hexfloat << expected << " got " << actual
                                       << std::defaultfloat << " (" << expected << " vs " << actual << ")";
}

enum Unit : int16_t { Hz = 0, kHz = 1 };
enum Precision : int16_t { Fast = 0, Accurate = 1 };

// The polynomials' coefficients in decimal as they are quoted, the highest power first; each
// coefficient is the single-precision number nearest to its decimal (what std::strtof gives).
const char* const kFastQuoted[] = {"0.055922132", "0.242899776", "0.693126261", "0.999922335"};
const char* const kAccurateQuoted[] = {"0.00141666667", "0.0097546624", "0.0554979295",
                                       "0.240202159",   "0.693144083",  "1.00000024"};

template <size_t N>
std::vector<float> nearestFloats(const char* const (&decimals)[N]) {
  std::vector<float> v;
  for (const char* d : decimals) v.push_back(std::strtof(d, nullptr));
  return v;
}

const std::vector<float>& coefficients(int precision) {
  static const std::vector<float> fast = nearestFloats(kFastQuoted), accurate = nearestFloats(kAccurateQuoted);
  return precision == Fast ? fast : accurate;
}

// Horner's rule from the highest coefficient down, each product and sum a float.
float modelPolynomial(float f, int precision) {
  const std::vector<float>& c = coefficients(precision);
  float q = c[0];
  for (size_t k = 1; k < c.size(); ++k) q = q * f + c[k];
  return q;
}

// The output scales, quoted as 1.375 (Hz) and 0.001375 (kHz).
float modelScale(int unit) { return std::strtof(unit == Hz ? "1.375" : "0.001375", nullptr); }

// The output for one stream value, evaluated in round-to-nearest.
float model(float v, int unit, int precision) {
  const float scale = modelScale(unit);
  const float x = v * 10.0f;
  if (std::isnan(x)) return kNaN;
  if (x > 1000.0f) return kInf;
  if (x < -1000.0f) return 0.0f;
  const float n = std::nearbyint(x);
  const float q = modelPolynomial(x - n, precision);
  const double exact = std::ldexp(static_cast<double>(q), static_cast<int>(n));  // exact in double
  // Rounding to float; the midpoint between FLT_MAX and 2^128 and above goes to infinity.
  const float p2 = exact >= 0x1.ffffffp127 ? kInf : static_cast<float>(exact);
  return p2 * scale;
}

struct Converter {
  explicit Converter(int16_t unit = kHz, int16_t precision = Accurate, int32_t blockSize = 256)
      : m(library(), host::InstanceOptions{44100.0f, blockSize}) {
    m.setLogging(true);
    volts = m.pin("Volts");
    freq = m.pin("Freq");
    unitPin = m.pin("Freq Unit");
    precisionPin = m.pin("Precision");
    m.setValue(unitPin, unit);
    m.setValue(precisionPin, precision);
    m.open();
  }
  // Converts `in` (at most one block) with one process call; returns the outputs.
  std::vector<float> run(const std::vector<float>& in) {
    std::copy(in.begin(), in.end(), m.buffer(volts));
    m.process(0, static_cast<int32_t>(in.size()));
    return std::vector<float>(m.buffer(freq), m.buffer(freq) + in.size());
  }
  float run(float v) { return run(std::vector<float>{v})[0]; }

  host::ModuleInstance m;
  int32_t volts, freq, unitPin, precisionPin;
};

}  // namespace

TEST(VoltsToFreq, IdentityAndPins) {
  auto lib = library();
  testsupport::expectIdentity(*lib, "tv:Volts2Freq", "Tavrisk Volts2Freq", 2230);
  // What the host must read, in the kit's own pin-description form.
  const modulekit::PinSpec expected[] = {
      {"Volts", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Freq", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Freq Unit", PinDirection::Parameter, PinDatatype::Choice, "1", "Hz,kHz", 0},
      {"Precision", PinDirection::Parameter, PinDatatype::Choice, "1", "Fast,Accurate", 0},
  };
  testsupport::expectPins(*lib, expected);
  host::ModuleInstance m(library());
  EXPECT_EQ(m.record()->tag, 0x5DDDF06Du);
}

// The values a user reads off the output: 13.75 Hz at 0 V, 440 Hz at 5 V, 14080 Hz at 10 V, each
// within its polynomial's error, a thousandth of them in kHz.
TEST(VoltsToFreq, QuotedValues) {
  struct Case {
    float v;
    int16_t precision;
    double hz;     // as quoted, in the Hz stream scale
    double digit;  // one unit of the last quoted digit
  };
  const Case cases[] = {
      {0.0f, Fast, 1.37489, 1e-5},      {0.0f, Accurate, 1.3750003, 1e-7}, {0.5f, Fast, 43.9966, 1e-4},
      {0.5f, Accurate, 44.00001, 1e-5}, {1.0f, Fast, 1407.89, 1e-2},       {1.0f, Accurate, 1408.0003, 1e-4},
  };
  for (const Case& c : cases) {
    for (int16_t unit : {Hz, kHz}) {
      SCOPED_TRACE(::testing::Message() << "v=" << c.v << " precision=" << c.precision << " unit=" << unit);
      Converter conv(unit, c.precision);
      const float out = conv.run(c.v);
      EXPECT_TRUE(sameFloat(model(c.v, unit, c.precision), out));
      const double quoted = unit == Hz ? c.hz : c.hz / 1000.0;
      const double tolerance = unit == Hz ? c.digit : c.digit / 1000.0;
      EXPECT_NEAR(out, quoted, tolerance);
    }
  }
}

// f = 0 at every whole voltage, so whole voltages differ by exact factors of two, over the whole
// range where both neighbours are normal numbers; below 0 V they keep halving.
TEST(VoltsToFreq, WholeVoltagesDifferByExactFactorsOfTwo) {
  for (int16_t precision : {Fast, Accurate}) {
    for (int16_t unit : {Hz, kHz}) {
      SCOPED_TRACE(::testing::Message() << "precision=" << precision << " unit=" << unit);
      Converter conv(unit, precision);
      std::vector<float> in;
      for (int k = -115; k <= 126; ++k) in.push_back(static_cast<float>(k) / 10.0f);
      const std::vector<float> out = conv.run(in);
      for (size_t i = 0; i + 1 < in.size(); ++i) {
        EXPECT_EQ(out[i + 1], 2.0f * out[i]) << "at " << in[i] * 10.0f << " V";
        EXPECT_TRUE(sameFloat(model(in[i], unit, precision), out[i]));
      }
      const float atZero = out[115];
      EXPECT_EQ(atZero, coefficients(precision).back() * modelScale(unit));  // q(0), the constant term
    }
  }
}

// The largest relative error of q against 2^f over -0.5 <= f <= 0.5, read off the module's Hz output
// (which adds at most one rounding of the 1.375 product, 6e-8).
TEST(VoltsToFreq, PolynomialErrorOverTheInterval) {
  struct Case {
    int16_t precision;
    double low, high;
  };
  for (const Case c : {Case{Fast, 1.25e-4, 1.35e-4}, Case{Accurate, 1.45e-6, 1.7e-6}}) {
    SCOPED_TRACE(c.precision);
    Converter conv(Hz, c.precision);
    double worst = 0.0;
    const int steps = 20000;
    std::vector<float> in;
    for (int i = 0; i <= steps; ++i) {
      in.push_back(static_cast<float>(-0.05 + 0.1 * i / steps));
      if (in.size() == 256 || i == steps) {
        const std::vector<float> out = conv.run(in);
        for (size_t j = 0; j < in.size(); ++j) {
          const double x = in[j] * 10.0f;
          worst = std::max(worst, std::fabs(out[j] / 1.375 / std::exp2(x) - 1.0));
        }
        in.clear();
      }
    }
    EXPECT_GT(worst, c.low);
    EXPECT_LT(worst, c.high);
  }
}

// Whatever the host's rounding mode, a block converts in round-to-nearest and the host finds its
// own mode again afterwards. 0.15 is the hard case: 0.15f * 10 is a tie that round-to-nearest takes
// to 1.5 and then to n = 2, where upward rounding would give 1.5000001 and n = 2 with another f.
TEST(VoltsToFreq, RoundingModeIsNearestInsideAndRestoredAfter) {
  const std::vector<float> in = {0.15f, 0.05f, 0.25f, -0.05f, -0.15f, 0.1234567f, -0.3333333f, 0.987654f, -1.7f, 0.45f};
  for (int16_t precision : {Fast, Accurate}) {
    std::vector<float> expected;
    for (float v : in) expected.push_back(model(v, Hz, precision));
    for (int mode : {FE_UPWARD, FE_TOWARDZERO, FE_DOWNWARD, FE_TONEAREST}) {
      SCOPED_TRACE(::testing::Message() << "precision=" << precision << " mode=" << mode);
      Converter conv(Hz, precision);
      std::copy(in.begin(), in.end(), conv.m.buffer(conv.volts));
      ASSERT_EQ(std::fesetround(mode), 0);
      conv.m.process(0, static_cast<int32_t>(in.size()));
      conv.m.process(0, static_cast<int32_t>(in.size()));  // twice: the restored mode must hold up
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(after, mode);
      for (size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(sameFloat(expected[i], conv.m.buffer(conv.freq)[i])) << in[i];
    }
  }
#if defined(__SSE2__)
  // A host that sets only the SSE rounding field (fegetround reads the x87 word here): the block still
  // rounds to nearest, and the host's whole MXCSR, flags included, is as it left it.
  for (unsigned field : {0x2000u, 0x4000u, 0x6000u}) {
    SCOPED_TRACE(field);
    Converter conv(Hz, Accurate);
    std::copy(in.begin(), in.end(), conv.m.buffer(conv.volts));
    const unsigned saved = _mm_getcsr();
    const unsigned host = (saved & ~0x6000u) | field;
    _mm_setcsr(host);
    conv.m.process(0, static_cast<int32_t>(in.size()));
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & ~0x3Fu, host & ~0x3Fu);  // the exception flags may have gained bits
    EXPECT_EQ(after & host & 0x3Fu, host & 0x3Fu);
    for (size_t i = 0; i < in.size(); ++i)
      EXPECT_TRUE(sameFloat(model(in[i], Hz, Accurate), conv.m.buffer(conv.freq)[i]));
  }
#endif
  // Fixture check: the model itself must see the difference, or the test proves nothing.
  volatile float tie = 0.15f;
  std::fesetround(FE_UPWARD);
  const float upward = tie * 10.0f;
  std::fesetround(FE_TONEAREST);
  EXPECT_NE(upward, 1.5f);
}

// Voltages beyond the float exponent range give infinity or zero, NaN gives NaN, and everything in
// between, including the overflow edge and the subnormal tail, is the correctly rounded q * 2^n.
TEST(VoltsToFreq, ExtremeInputs) {
  const float huge = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    float v;
    float hz;  // expected in Hz, or NaN for "as the model"
  };
  const Case cases[] = {
      {kNaN, kNaN},   {-kNaN, kNaN},   {kInf, kInf},   {-kInf, 0.0f},  {1e30f, kInf},  {-1e30f, 0.0f},
      {huge, kInf},   {-huge, 0.0f},   {20.0f, kInf},  {-20.0f, 0.0f}, {tiny, 0.0f},   {-0.0f, 0.0f},
      {12.7f, 0.0f},  {12.75f, 0.0f},  {12.8f, 0.0f},  {12.85f, 0.0f}, {-12.6f, 0.0f}, {-14.5f, 0.0f},
      {-14.9f, 0.0f}, {-14.95f, 0.0f}, {-15.0f, 0.0f}, {-15.2f, 0.0f},
  };
  // Blocks run four samples at a time with a one-by-one tail: each case goes through every lane and
  // the tail by shifting the table behind 0 to 3 leading samples.
  for (int16_t precision : {Fast, Accurate}) {
    for (int16_t unit : {Hz, kHz}) {
      for (size_t lead = 0; lead < 4; ++lead) {
        Converter conv(unit, precision);
        std::vector<float> in(lead, 0.3f);
        for (const Case& c : cases) in.push_back(c.v);
        const std::vector<float> all = conv.run(in);
        const std::vector<float> out(all.begin() + lead, all.end());
        for (size_t i = 0; i < out.size(); ++i) {
          const float v = cases[i].v;
          SCOPED_TRACE(::testing::Message()
                       << "v=" << v << " precision=" << precision << " unit=" << unit << " lead=" << lead);
          EXPECT_TRUE(sameFloat(model(v, unit, precision), out[i]));
          if (!std::isfinite(v) || std::fabs(v) >= 20.0f) {
            EXPECT_TRUE(sameFloat(cases[i].hz, out[i]));
          }
        }
        if (unit == Hz) {
          EXPECT_TRUE(std::isinf(out[14])) << "12.8 V in Hz overflows";
          EXPECT_GT(out[18], 0.0f) << "-14.9 V still reaches the subnormals";
          EXPECT_LT(out[18], std::numeric_limits<float>::min());
        }
      }
    }
  }
}

TEST(VoltsToFreq, StatusForwardingAndSleep) {
  Converter conv(Hz, Accurate, 1024);
  host::ModuleInstance& m = conv.m;
  const ProcessFunction continuous = m.processFunction();
  EXPECT_EQ(m.processFunctionChanges(), 1);

  m.setBlockStartClock(5000);
  m.sendStatusAt(conv.volts, PinStatus::Running, 5010);
  ASSERT_EQ(m.statusReports().size(), 1u);
  EXPECT_EQ(m.statusReports()[0].pin, conv.freq);
  EXPECT_EQ(m.statusReports()[0].status, PinStatus::Running);
  EXPECT_EQ(m.statusReports()[0].clock, 5010u);
  EXPECT_EQ(m.processFunction(), continuous);
  EXPECT_EQ(m.processFunctionChanges(), 1);
  m.runBlocks(3);
  EXPECT_EQ(m.sleepRequests(), 0);

  // Stopped 300 samples into a block: 724 samples there, the rest of the 1024 in the next block.
  m.clearLog();
  m.queueStatus(conv.volts, PinStatus::Stopped, m.blockStartClock() + 300);
  m.runBlock();
  ASSERT_EQ(m.statusReports().size(), 1u);
  EXPECT_EQ(m.statusReports()[0].status, PinStatus::Stopped);
  EXPECT_EQ(m.statusReports()[0].hostClock, m.blockStartClock() - 1024 + 300);
  EXPECT_NE(m.processFunction(), continuous);
  EXPECT_EQ(m.processFunctionChanges(), 1);
  EXPECT_EQ(m.sleepRequests(), 0);
  m.runBlock();
  EXPECT_EQ(m.sleepRequests(), 1);
  EXPECT_TRUE(m.asleep());
  m.runBlock();  // asleep: no process call, no request
  EXPECT_EQ(m.sleepRequests(), 1);
  m.process(0, 16);  // called anyway: asks again
  EXPECT_EQ(m.sleepRequests(), 2);

  // OneShot counts as not running; Running again brings back the continuous function.
  m.clearLog();
  m.sendStatus(conv.volts, PinStatus::OneShot);
  EXPECT_EQ(m.statusReports().back().status, PinStatus::OneShot);
  EXPECT_EQ(m.processFunctionChanges(), 0);
  m.sendStatus(conv.volts, PinStatus::Running);
  EXPECT_EQ(m.processFunction(), continuous);
  EXPECT_EQ(m.processFunctionChanges(), 1);

  // A Precision status change re-evaluates the input like any pin but Freq Unit.
  m.clearLog();
  m.sendStatus(conv.precisionPin, PinStatus::OneShot);
  ASSERT_EQ(m.statusReports().size(), 1u);
  EXPECT_EQ(m.statusReports()[0].status, PinStatus::Running);
}

// A Freq Unit change only rescales, from the next sample processed: no status goes out, no function
// changes. The scale always matches the unit in force, also before any Freq Unit event and when the
// host writes the member without one.
TEST(VoltsToFreq, FreqUnitRescalesFromTheNextSample) {
  const std::vector<float> in(256, 0.5f);
  {
    Converter conv(Hz, Accurate);  // Hz set before open, no event
    conv.m.sendStatus(conv.volts, PinStatus::Running);
    conv.m.clearLog();
    std::copy(in.begin(), in.end(), conv.m.buffer(conv.volts));
    conv.m.process(0, 100);
    conv.m.setValue(conv.unitPin, kHz);
    conv.m.sendStatus(conv.unitPin, PinStatus::OneShot);
    EXPECT_TRUE(conv.m.statusReports().empty());
    EXPECT_EQ(conv.m.processFunctionChanges(), 0);
    conv.m.process(100, 156);
    const float* out = conv.m.buffer(conv.freq);
    EXPECT_TRUE(sameFloat(model(0.5f, Hz, Accurate), out[0]));
    EXPECT_TRUE(sameFloat(model(0.5f, Hz, Accurate), out[99]));
    EXPECT_TRUE(sameFloat(model(0.5f, kHz, Accurate), out[100]));
    EXPECT_TRUE(sameFloat(model(0.5f, kHz, Accurate), out[255]));
    EXPECT_NEAR(out[99] / out[100], 1000.0, 1e-3);
  }
  {
    Converter conv(kHz, Fast);  // the defaults
    EXPECT_TRUE(sameFloat(model(0.5f, kHz, Fast), conv.run(0.5f)));
    conv.m.setValue(conv.unitPin, Hz);  // no event at all
    EXPECT_TRUE(sameFloat(model(0.5f, Hz, Fast), conv.run(0.5f)));
    conv.m.setValue(conv.precisionPin, Accurate);  // Precision takes effect with the next block
    EXPECT_TRUE(sameFloat(model(0.5f, Hz, Accurate), conv.run(0.5f)));
  }
}
