// The filter through the host boundary. The expected samples come from an oracle written below from
// the filter's rules in double precision, compared within a stated tolerance; coefficients read off
// the outputs are checked against the reference values to the digits they are known. Two runs of
// the module that must agree (a step that comes too late to be seen, a recovered filter beside a
// fresh one) are compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "host/instance.h"
#include "test_support.h"
#include "modulekit/module_base.h"
#include "svf_core.h"

namespace {

using testsupport::kInf;
using testsupport::kNaN;

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("svfilter"); }

enum Scale : int16_t { Octave = 0, Kilohertz = 1 };
enum Reso : int16_t { Decibel = 0, QMode = 1 };

constexpr double kPi = 3.14159265358979323846;

// ---- the oracle: the filter's rules in double precision ----
// The module rounds every intermediate to single precision and uses its constants to seven digits;
// the oracle rounds nothing but the pitch in volts (a float by definition) and uses e, ln 2 and
// ln 10 in full, so its coefficients agree with the module's to a few parts in 10^6 and its outputs,
// over the runs below, to the tolerance of `closeTo`.
double P(double y) { return ((((y + 5.0) * y + 20.0) * y + 60.0) * y + 120.0) * y + 120.0; }

// e^x from three Taylor pieces about 1, 3.5 and 6.
double E(double x) {
  if (x < 2.5) return std::exp(1.0) / 120.0 * P(x - 1.0);
  if (x < 5.0) return std::exp(3.5) / 120.0 * P(x - 3.5);
  return std::exp(6.0) / 120.0 * P(x - 6.0);
}

// 440 Hz * 2^(t - 5) from pieces about 1, 5 and 8 V: 27.5, 440 and 3520 Hz.
double octaveHz(float sample) {
  const double t = static_cast<float>(10.0 * sample);
  const double ln2 = std::log(2.0);
  if (t > 7.5) return 3520.0 / 120.0 * P((t - 8.0) * ln2);
  if (t >= 3.5) return 440.0 / 120.0 * P((t - 5.0) * ln2);
  return 27.5 / 120.0 * P((t - 1.0) * ln2);
}

double kilohertzHz(float sample) {
  const double f = 10000.0 * sample;
  return f >= 0.1 ? f : 0.1;
}

// Damping: the voltage as Q, or 10^((3 - 4 V) / 20) through E, for the finite controls the oracle
// is used with.
double dampingOf(float r, int16_t mode) {
  if (mode == QMode) return r >= 0.001f ? 1.0 / (10.0 * r) : 999.99994;
  if (r >= 1.5f) return 0.001412539;
  const double y = (0.15 - 2.0 * r) * std::log(10.0);
  return y > 0.0 ? E(y) : E(y + 10.0) * std::exp(-10.0);
}

double fmaxOf(double q) { return std::min((std::sqrt(q * q + 8.0) - q) / 2.0, 1.4 / (q + 0.4)); }

struct Model {
  Model(float rate, int16_t scale, int16_t mode, int16_t resolution)
      : step(2.0 * kPi / rate), scale(scale), mode(mode), resolution(resolution) {}

  // Allows F below 0 only when asked, to show what the unguarded recurrence does.
  double coefficient() const {
    double f = std::min(frequency * step, fmax);
    if (!allowNegativeF && !(f >= 0.0)) f = 0.0;
    return f;
  }

  void sample(float s, float p, float r, double out[4]) {
    if (--countdown == 0) {
      if (p != rememberedPitch && p == p) {
        frequency = scale == Octave ? octaveHz(p) : kilohertzHz(p);
        F = coefficient();
        rememberedPitch = p;
      }
      if (r != rememberedResonance && r == r) {
        q = dampingOf(r, mode);
        fmax = fmaxOf(q);
        rememberedResonance = r;
        F = coefficient();
      }
      countdown = resolution;
    }
    low = low + F * band;
    high = s - low - q * band;
    band = band + F * high;
    out[0] = low;
    out[1] = high;
    out[2] = band;
    out[3] = high + low;
  }
  void forget() { rememberedPitch = rememberedResonance = -9999.0f; }

  double step;
  int16_t scale, mode, resolution;
  bool allowNegativeF = false;
  double low = 0, band = 0, high = 0;
  double F = 0.0, q = dampingOf(0.0f, Decibel), fmax = fmaxOf(dampingOf(0.0f, Decibel)), frequency = 0.0;
  float rememberedPitch = -9999.0f, rememberedResonance = -9999.0f;
  int countdown = 1;
};

// Four output streams, sample by sample (the module's floats held exactly).
struct Outputs {
  std::vector<double> lp, hp, bp, br;
  template <class T>
  void push(const T o[4]) {
    lp.push_back(o[0]);
    hp.push_back(o[1]);
    bp.push_back(o[2]);
    br.push_back(o[3]);
  }
  size_t size() const { return lp.size(); }
};

// Control and signal streams for a run; a stream shorter than the signal repeats its last value.
struct Inputs {
  std::vector<float> signal, pitch, resonance;
  float at(const std::vector<float>& v, size_t i) const { return i < v.size() ? v[i] : v.back(); }
};

Outputs runModel(Model& model, const Inputs& in) {
  Outputs out;
  for (size_t i = 0; i < in.signal.size(); ++i) {
    double o[4];
    model.sample(in.signal[i], in.at(in.pitch, i), in.at(in.resonance, i), o);
    out.push(o);
  }
  return out;
}

// ---- the module ----
struct Filter {
  explicit Filter(int16_t scale = Octave, int16_t mode = Decibel, int16_t resolution = 4, float rate = 44100.0f,
                  int32_t blockSize = 256)
      : m(library(), host::InstanceOptions{rate, blockSize}) {
    m.setLogging(true);
    signal = m.pin("Signal");
    pitch = m.pin("Pitch");
    resonance = m.pin("Resonance");
    freqScale = m.pin("Freq Scale");
    resoIs = m.pin("Reso is");
    resolutionPin = m.pin("Resolution");
    outs[0] = m.pin("Lowpass");
    outs[1] = m.pin("Highpass");
    outs[2] = m.pin("Bandpass");
    outs[3] = m.pin("Bandreject");
    m.setValue(freqScale, scale);
    m.setValue(resoIs, mode);
    m.setValue(resolutionPin, resolution);
    m.open();
  }

  // Feeds the inputs block by block through direct process calls of whole blocks.
  Outputs run(const Inputs& in) {
    Outputs out;
    const size_t n = static_cast<size_t>(m.blockSize());
    for (size_t start = 0; start < in.signal.size(); start += n) {
      const size_t count = std::min(n, in.signal.size() - start);
      for (size_t i = 0; i < count; ++i) {
        m.buffer(signal)[i] = in.signal[start + i];
        m.buffer(pitch)[i] = in.at(in.pitch, start + i);
        m.buffer(resonance)[i] = in.at(in.resonance, start + i);
      }
      m.process(0, static_cast<int32_t>(count));
      for (size_t i = 0; i < count; ++i) {
        const float o[4] = {m.buffer(outs[0])[i], m.buffer(outs[1])[i], m.buffer(outs[2])[i], m.buffer(outs[3])[i]};
        out.push(o);
      }
      m.advanceBlock();
    }
    return out;
  }

  host::ModuleInstance m;
  int32_t signal, pitch, resonance, freqScale, resoIs, resolutionPin;
  int32_t outs[4];
};

using testsupport::bitsOf;

const char* const kOutputNames[4] = {"Lowpass", "Highpass", "Bandpass", "Bandreject"};

// Two runs of the module that must agree bit for bit (NaN with NaN).
::testing::AssertionResult sameOutputs(const Outputs& expected, const Outputs& actual) {
  if (expected.size() != actual.size()) return ::testing::AssertionFailure() << "lengths differ";
  const std::vector<double>* e[4] = {&expected.lp, &expected.hp, &expected.bp, &expected.br};
  const std::vector<double>* a[4] = {&actual.lp, &actual.hp, &actual.bp, &actual.br};
  for (size_t i = 0; i < expected.size(); ++i) {
    for (int k = 0; k < 4; ++k) {
      const double x = (*e[k])[i], y = (*a[k])[i];
      if (bitsOf(x) != bitsOf(y) && !(std::isnan(x) && std::isnan(y)))
        return ::testing::AssertionFailure() << kOutputNames[k] << "[" << i << "]: expected " << x << " got " << y;
    }
  }
  return ::testing::AssertionSuccess();
}

// The module against the oracle: every sample of each output within kTolerance of that output's
// largest magnitude over the run. Coefficients a few parts in 10^6 apart and single-precision
// states drift apart slowly; over these runs (at most a few thousand samples) that stays within
// about 10^-5 of the peak even at the highest Q (about 700), while a wrong constant, rule or order
// of the recurrence moves the response by far more.
constexpr double kTolerance = 1e-4;
::testing::AssertionResult closeTo(const Outputs& oracle, const Outputs& actual) {
  if (oracle.size() != actual.size()) return ::testing::AssertionFailure() << "lengths differ";
  const std::vector<double>* e[4] = {&oracle.lp, &oracle.hp, &oracle.bp, &oracle.br};
  const std::vector<double>* a[4] = {&actual.lp, &actual.hp, &actual.bp, &actual.br};
  for (int k = 0; k < 4; ++k) {
    double peak = 0.0;
    for (double x : *e[k]) peak = std::max(peak, std::fabs(x));
    for (size_t i = 0; i < oracle.size(); ++i) {
      const double x = (*e[k])[i], y = (*a[k])[i];
      if (!(std::fabs(x - y) <= kTolerance * peak))
        return ::testing::AssertionFailure() << kOutputNames[k] << "[" << i << "]: oracle " << x << ", module " << y
                                             << " (peak " << peak << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// First sample at which any output differs; the length when none does.
size_t firstDifference(const Outputs& a, const Outputs& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (bitsOf(a.lp[i]) != bitsOf(b.lp[i]) || bitsOf(a.hp[i]) != bitsOf(b.hp[i]) || bitsOf(a.bp[i]) != bitsOf(b.bp[i]))
      return i;
  return a.size();
}

std::vector<float> impulse(size_t n) {
  std::vector<float> v(n, 0.0f);
  v[0] = 1.0f;
  return v;
}

std::vector<float> saw(size_t n, float period = 97.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.5f * (2.0f * std::fmod(static_cast<float>(i), period) / period - 1.0f);
  return v;
}

bool allFinite(const Outputs& o) {
  for (size_t i = 0; i < o.size(); ++i)
    if (!std::isfinite(o.lp[i]) || !std::isfinite(o.hp[i]) || !std::isfinite(o.bp[i]) || !std::isfinite(o.br[i]))
      return false;
  return true;
}

}  // namespace

TEST(Svf, IdentityAndPins) {
  auto lib = library();
  testsupport::expectIdentity(*lib, "tv:SVF", "Tavrisk SVF", 2230);
  const std::string about = lib->identity().about;
  EXPECT_EQ(about.rfind("Tavrisk State Variable Filter v1.0\n\nSee included .txt for info.\n\nContact:\n  ", 0), 0u);
  // What the host must read, in the kit's own pin-description form.
  const modulekit::PinSpec expected[] = {
      {"Signal", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
      {"Resonance", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Freq Scale", PinDirection::Parameter, PinDatatype::Choice, nullptr, "1 Volt/Octave,1 Volt/kHz", 0},
      {"Reso is", PinDirection::Parameter, PinDatatype::Choice, "0", "1 Volt/4 dB,Q", 0},
      {"Lowpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Highpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Bandpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Bandreject", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Resolution", PinDirection::Parameter, PinDatatype::Choice, "4",
       "Samplerate=1,Samplerate/2=2,Samplerate/4=4,Samplerate/8=8", 0},
  };
  testsupport::expectPins(*lib, expected);
  const std::vector<host::ChoiceItem>& items = lib->pins()[9].choices;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].value, 8);
  host::ModuleInstance m(library());
  EXPECT_EQ(m.record()->tag, 0x000004B8u);
}

// The impulse response shows F directly: from zero states, Bandpass[0] = F * 1. At 192 kHz with a
// 10 V Q (q = 0.1, Fmax 1.365) even 10 V stays below the limit, so F / step gives the frequency.
TEST(Svf, OctaveReferenceFrequencies) {
  struct Case {
    float volts;
    double hz;
    double digit;  // one unit of the last quoted digit
  };
  const Case cases[] = {{0.0f, 13.746, 1e-3},  {1.0f, 27.5, 0.1},     {3.0f, 109.66, 1e-2}, {4.0f, 219.94, 1e-2},
                        {5.0f, 440.0, 0.1},    {7.5f, 2467.3, 0.1},   {7.6f, 2667.7, 0.1},  {10.0f, 14037.0, 1.0}};
  const float rate = 192000.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    const float sample = c.volts / 10.0f;
    EXPECT_NEAR(octaveHz(sample), c.hz, c.digit);
    Filter filter(Octave, QMode, 4, rate);
    Model model(rate, Octave, QMode, 4);
    const Inputs in{impulse(64), {sample}, {1.0f}};
    const Outputs out = filter.run(in);
    EXPECT_TRUE(closeTo(runModel(model, in), out));
    EXPECT_LT(out.bp[0], fmaxOf(0.1f));
    EXPECT_NEAR(out.bp[0] / model.step, c.hz, c.digit + c.hz * 1e-6);
  }
  // The middle piece ends at 7.5 V inclusive, the lower one at 3.5 V exclusive; 0.35f * 10 rounds
  // to 3.5 in single precision, where the lower piece would be 0.4 % off.
  for (float sample : {0.75f, 0.35f}) {
    SCOPED_TRACE(sample);
    const double t = static_cast<float>(10.0 * sample);
    const double middle = 440.0 / 120.0 * P((t - 5.0) * std::log(2.0));
    Filter filter(Octave, QMode, 4, rate);
    const double hz = filter.run(Inputs{impulse(4), {sample}, {1.0f}}).bp[0] / (2.0 * kPi / rate);
    EXPECT_NEAR(hz, middle, 1e-5 * middle);
  }
  EXPECT_GT(std::fabs(27.5 * P(2.5 * std::log(2.0)) / (440.0 * P(-1.5 * std::log(2.0))) - 1.0), 4e-3);
}

TEST(Svf, KilohertzFrequencies) {
  EXPECT_NEAR(kilohertzHz(0.1f), 1000.0, 1e-4);
  const float rate = 192000.0f;
  for (float sample : {0.1f, 0.0f, -0.3f, 0.5f}) {
    SCOPED_TRACE(sample);
    Filter filter(Kilohertz, QMode, 4, rate);
    filter.m.sendStatus(filter.signal,
                        PinStatus::Running);  // the first status change selects the kHz variant
    Model model(rate, Kilohertz, QMode, 4);
    model.forget();
    const Inputs in{impulse(32), {sample}, {1.0f}};
    const Outputs out = filter.run(in);
    EXPECT_TRUE(closeTo(runModel(model, in), out));
    const double hz = sample > 0.0f ? 10000.0 * sample : 0.1;
    EXPECT_NEAR(out.bp[0] / model.step, hz, hz * 1e-6);
  }
}

// At 44100 Hz: step 0.00014247587, and 5 V gives 440 Hz and F = 0.0626894.
TEST(Svf, CoefficientAt440Hz) {
  Model model(44100.0f, Octave, Decibel, 4);
  EXPECT_NEAR(model.step, 0.00014247587, 1e-6 * 0.00014247587);
  Filter filter;
  const Inputs in{impulse(256), {0.5f}, {0.0f}};
  const Outputs out = filter.run(in);
  EXPECT_TRUE(closeTo(runModel(model, in), out));
  EXPECT_NEAR(octaveHz(0.5f), 440.0, 0.1);
  EXPECT_NEAR(out.bp[0], 0.0626894, 1e-7);
}

// Damping values of both modes. Pitch 10 V asks for more than any limit allows, so Bandpass[0] is
// Fmax itself; the next sample carries q.
TEST(Svf, DampingReferenceValues) {
  struct Case {
    int16_t mode;
    float volts;
    double q, qDigit;
    double fmax, fmaxDigit;  // fmaxDigit 0: not quoted
  };
  const Case cases[] = {
      {Decibel, 0.0f, 1.41226, 1e-5, 0.772515, 1e-6}, {Decibel, 1.0f, 0.715546, 1e-6, 0, 0},
      {Decibel, 5.0f, 0.138689, 1e-6, 0, 0},          {Decibel, 10.0f, 0.0141254, 1e-7, 0, 0},
      {Decibel, 15.0f, 0.001412539, 1e-9, 0, 0},      {Decibel, 25.0f, 0.001412539, 1e-9, 0, 0},
      {Decibel, -1.0f, 2.23872, 1e-5, 0, 0},          {QMode, 1.0f, 1.0, 0, 1.0, 1e-7},
      {QMode, 2.0f, 0.5, 0, 0, 0},                    {QMode, 0.5f, 2.0, 0, 0.583333, 1e-6},
      {QMode, 0.005f, 999.99994, 0, 0.0013994, 1e-7}, {QMode, -3.0f, 999.99994, 0, 0.0013994, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode=" << c.mode << " volts=" << c.volts);
    const float r = c.volts / 10.0f;
    const double q = dampingOf(r, c.mode);
    EXPECT_NEAR(q, c.q, c.qDigit + 1e-7 * c.q) << "the oracle";
    Filter filter(Octave, c.mode);
    Model model(44100.0f, Octave, c.mode, 4);
    const Inputs in{impulse(300), {1.0f}, {r}};
    const Outputs out = filter.run(in);
    EXPECT_TRUE(closeTo(runModel(model, in), out));
    // From zero states: Bandpass[0] = F, and Lowpass[1] + Highpass[1] = F*F - F*F - q*F = -q*F.
    EXPECT_NEAR(out.bp[0], fmaxOf(q), 1e-5 * fmaxOf(q));
    EXPECT_NEAR(-(out.lp[1] + out.hp[1]) / out.bp[0], c.q, c.qDigit + 1e-4 * c.q);
    if (c.fmaxDigit != 0) {
      EXPECT_NEAR(out.bp[0], c.fmax, c.fmaxDigit);
    }
  }
}

// With 0 V resonance in the dB mode at 44100 Hz, F reaches Fmax at about 5422 Hz.
TEST(Svf, CoefficientLimitNear5422Hz) {
  const double fmax = fmaxOf(dampingOf(0.0f, Decibel));
  Model model(44100.0f, Octave, Decibel, 4);
  EXPECT_NEAR(fmax / model.step, 5422.0, 1.0);
  auto firstF = [](float volts) {
    Filter filter;
    return filter.run(Inputs{impulse(4), {volts / 10.0f}, {0.0f}}).bp[0];
  };
  EXPECT_LT(firstF(8.6f), fmax * (1.0 - 1e-3));  // about 5322 Hz
  EXPECT_NEAR(firstF(8.65f), fmax, 1e-5 * fmax);  // about 5510 Hz
  EXPECT_EQ(firstF(8.65f), firstF(10.0f));
}

// Impulse responses of a few cutoffs in both resonance modes and both scales, bit for bit against
// the recurrence, over several blocks; and silence in, silence out.
TEST(Svf, ImpulseResponsesFollowTheRecurrence) {
  struct Case {
    int16_t scale, mode;
    float pitch, reso;
  };
  const Case cases[] = {
      {Octave, Decibel, 0.1f, 0.0f},   {Octave, Decibel, 0.4f, 0.1f},  {Octave, Decibel, 0.7f, 0.5f},
      {Octave, Decibel, 0.9f, 0.25f},  {Octave, QMode, 0.3f, 0.2f},    {Octave, QMode, 0.6f, 0.05f},
      {Octave, QMode, 0.78f, 1.0f},    {Kilohertz, Decibel, 0.2f, 0.3f}, {Kilohertz, QMode, 0.05f, 0.07f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale=" << c.scale << " mode=" << c.mode << " pitch=" << c.pitch
                                      << " reso=" << c.reso);
    Filter filter(c.scale, c.mode);
    filter.m.sendStatus(filter.signal, PinStatus::Running);
    Model model(44100.0f, c.scale, c.mode, 4);
    const Inputs in{impulse(1024), {c.pitch}, {c.reso}};
    const Outputs out = filter.run(in);
    EXPECT_TRUE(closeTo(runModel(model, in), out));
    EXPECT_NE(out.lp[300], 0.0f);
  }
  Filter quiet;
  const Outputs silent = quiet.run(Inputs{std::vector<float>(512, 0.0f), {0.5f}, {0.2f}});
  for (size_t i = 0; i < silent.size(); ++i) {
    ASSERT_EQ(bitsOf(silent.lp[i]) | bitsOf(silent.hp[i]) | bitsOf(silent.bp[i]) | bitsOf(silent.br[i]), 0u) << i;
  }
}

// Controls are read only at the looks (sample 0 after open, then every Resolution samples): a pitch
// step lands at the first look at or after it, at most Resolution - 1 samples late; a pitch or
// resonance pulse that is over before the next look changes nothing.
TEST(Svf, ResolutionSchedule) {
  const size_t n = 96;
  for (int16_t resolution : {1, 2, 4, 8}) {
    Filter steady(Octave, Decibel, resolution, 44100.0f, 32);
    const Inputs still{saw(n), {0.2f}, {0.1f}};
    const Outputs reference = steady.run(still);
    for (size_t k : {size_t(33), size_t(40), size_t(47), size_t(50)}) {
      SCOPED_TRACE(::testing::Message() << "resolution=" << resolution << " step at " << k);
      Inputs stepped = still;
      stepped.pitch.assign(n, 0.2f);
      for (size_t i = k; i < n; ++i) stepped.pitch[i] = 0.6f;
      Filter filter(Octave, Decibel, resolution, 44100.0f, 32);
      const Outputs out = filter.run(stepped);
      Model model(44100.0f, Octave, Decibel, resolution);
      EXPECT_TRUE(closeTo(runModel(model, stepped), out));
      const size_t look = (k + resolution - 1) / resolution * resolution;
      EXPECT_EQ(firstDifference(reference, out), look);
      EXPECT_LT(look - k, static_cast<size_t>(resolution));
    }
  }
  // Resolution 8: looks at 0, 8, 16, ...; pulses on samples 9..15 are never seen.
  Filter steady(Octave, Decibel, 8);
  const Inputs still{saw(64), {0.3f}, {0.1f}};
  const Outputs reference = steady.run(still);
  Inputs pulsed = still;
  pulsed.pitch.assign(64, 0.3f);
  pulsed.resonance.assign(64, 0.1f);
  for (size_t i = 9; i < 16; ++i) {
    pulsed.pitch[i] = 0.9f;
    pulsed.resonance[i] = 0.6f;
  }
  Filter filter(Octave, Decibel, 8);
  EXPECT_TRUE(sameOutputs(reference, filter.run(pulsed)));
}

// A new Resolution takes effect when the running countdown next reaches 0.
TEST(Svf, ResolutionChangeWaitsForTheRunningCountdown) {
  Inputs in{saw(64), std::vector<float>(64, 0.2f), {0.1f}};
  for (size_t i = 0; i < 64; ++i) in.pitch[i] = 0.2f + 0.01f * static_cast<float>(i);
  Filter filter(Octave, Decibel, 8, 44100.0f, 20);
  Model model(44100.0f, Octave, Decibel, 8);
  Outputs out = filter.run(Inputs{std::vector<float>(in.signal.begin(), in.signal.begin() + 20),
                                  std::vector<float>(in.pitch.begin(), in.pitch.begin() + 20), {0.1f}});
  filter.m.setValue(filter.resolutionPin, 2);
  const Outputs rest = filter.run(Inputs{std::vector<float>(in.signal.begin() + 20, in.signal.end()),
                                         std::vector<float>(in.pitch.begin() + 20, in.pitch.end()), {0.1f}});
  Outputs expected;
  for (size_t i = 0; i < 64; ++i) {
    if (i == 20) model.resolution = 2;
    double o[4];
    model.sample(in.signal[i], in.pitch[i], 0.1f, o);
    expected.push(o);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const double o[4] = {rest.lp[i], rest.hp[i], rest.bp[i], rest.br[i]};
    out.push(o);
  }
  EXPECT_TRUE(closeTo(expected, out));
}

// Freq Scale picks the variant only at a status change: after open the octave rule runs whatever
// the setting; a change while Signal streams switches at once, and while it does not it ends in the
// matching run-down function with a fresh block-size countdown.
TEST(Svf, VariantSelection) {
  const float rate = 192000.0f;
  const Inputs kick{impulse(8), {0.1f}, {1.0f}};  // 1 V: 27.5 Hz by octaves, 1000 Hz by kHz
  Filter f(Kilohertz, QMode, 4, rate, 256);
  Model model(rate, Octave, QMode, 4);
  std::set<ProcessFunction> seen = {f.m.processFunction()};
  const Outputs opened = f.run(kick);
  EXPECT_TRUE(closeTo(runModel(model, kick), opened)) << "opened, no status change yet: octave";
  EXPECT_NEAR(opened.bp[0] / model.step, 27.5, 1e-3);

  // Streaming: a Freq Scale change switches to kHz at once; the next look recomputes F.
  f.m.sendStatus(f.signal, PinStatus::Running);
  f.m.setValue(f.freqScale, Octave);
  f.m.sendStatus(f.freqScale, PinStatus::OneShot);
  f.m.clearLog();
  f.m.setValue(f.freqScale, Kilohertz);
  f.m.sendStatus(f.freqScale, PinStatus::OneShot);
  EXPECT_EQ(f.m.processFunctionChanges(), 1);
  EXPECT_EQ(f.m.sleepRequests(), 0);
  seen.insert(f.m.processFunction());
  ASSERT_EQ(f.m.statusReports().size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(f.m.statusReports()[k].pin, f.outs[k]);
    EXPECT_EQ(f.m.statusReports()[k].status, PinStatus::Running);
  }
  model.scale = Kilohertz;
  model.forget();
  const Inputs quiet{std::vector<float>(8, 0.0f), {0.1f}, {1.0f}};
  EXPECT_TRUE(closeTo(runModel(model, quiet), f.run(quiet)));
  EXPECT_NEAR(model.F / model.step, 1000.0, 1e-3);

  // Not streaming: octave run-down, then a change to kHz gives two notifications and kHz run-down
  // with a fresh countdown of one block.
  f.m.sendStatus(f.signal, PinStatus::Stopped);
  f.m.setValue(f.freqScale, Octave);
  f.m.sendStatus(f.freqScale, PinStatus::OneShot);
  seen.insert(f.m.processFunction());
  f.m.process(0, 200);  // part of the countdown spent
  f.m.clearLog();
  f.m.setValue(f.freqScale, Kilohertz);
  f.m.sendStatus(f.freqScale, PinStatus::OneShot);
  EXPECT_EQ(f.m.processFunctionChanges(), 2);
  seen.insert(f.m.processFunction());
  f.m.process(0, 255);
  EXPECT_EQ(f.m.sleepRequests(), 0) << "the countdown started afresh at 256";
  f.m.process(0, 1);
  EXPECT_EQ(f.m.sleepRequests(), 1);
  EXPECT_EQ(seen.size(), 4u) << "four distinct process functions";
}

// Only Signal decides: the outputs report its status even when Pitch alone streams; Stopped with a
// block of 1024 sleeps at the end of the block holding the 1024th sample after the change.
TEST(Svf, StatusForwardingAndSleep) {
  Filter f(Octave, Decibel, 4, 44100.0f, 1024);
  const ProcessFunction opened = f.m.processFunction();
  f.m.setBlockStartClock(2048);
  f.m.sendStatusAt(f.pitch, PinStatus::Running, 2100);
  ASSERT_EQ(f.m.statusReports().size(), 4u);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(f.m.statusReports()[k].pin, f.outs[k]);
    EXPECT_EQ(f.m.statusReports()[k].status, PinStatus::Stopped);
    EXPECT_EQ(f.m.statusReports()[k].clock, 2100u);
  }
  EXPECT_NE(f.m.processFunction(), opened);  // run-down

  f.m.sendStatus(f.signal, PinStatus::Running);
  EXPECT_EQ(f.m.processFunction(), opened);
  f.m.runBlock();
  f.m.clearLog();
  f.m.queueStatus(f.signal, PinStatus::Stopped, f.m.blockStartClock() + 500);
  f.m.runBlock();
  ASSERT_EQ(f.m.statusReports().size(), 4u);
  EXPECT_EQ(f.m.statusReports()[3].status, PinStatus::Stopped);
  EXPECT_EQ(f.m.sleepRequests(), 0);
  f.m.runBlock();
  EXPECT_EQ(f.m.sleepRequests(), 1);
  f.m.runBlock();  // asleep
  EXPECT_EQ(f.m.sleepRequests(), 1);
  f.m.process(0, 64);
  EXPECT_EQ(f.m.sleepRequests(), 2);

  f.m.clearLog();
  f.m.sendStatus(f.signal, PinStatus::OneShot);
  EXPECT_EQ(f.m.statusReports()[0].status, PinStatus::OneShot);
}

// A status change makes the next look recompute both coefficients, so a new "Reso is" applies there
// even though the resonance value itself did not change; without an event it waits.
TEST(Svf, StatusChangeForcesRecomputation) {
  const Inputs kick{impulse(16), {0.5f}, {0.1f}};
  const Inputs rest{std::vector<float>(16, 0.0f), {0.5f}, {0.1f}};
  Filter f(Octave, Decibel, 1);
  Model model(44100.0f, Octave, Decibel, 1);
  EXPECT_TRUE(closeTo(runModel(model, kick), f.run(kick)));
  f.m.setValue(f.resoIs, QMode);  // no event: the remembered resonance still matches
  model.mode = QMode;
  EXPECT_TRUE(closeTo(runModel(model, rest), f.run(rest)));
  EXPECT_GT(std::fabs(model.q - 1.0), 0.1);
  f.m.sendStatus(f.resoIs, PinStatus::OneShot);
  model.forget();
  EXPECT_TRUE(closeTo(runModel(model, kick), f.run(kick)));
  EXPECT_NEAR(model.q, 1.0, 1e-7);
}

// Below about -2.15 V the octave rule gives a negative frequency (the value stands), but F stops at
// 0: with a negative F the recurrence grows until the states are infinite, then NaN, for good.
TEST(Svf, NegativeFrequencyKeepsTheFilterClosed) {
  EXPECT_LT(octaveHz(-0.22f), 0.0f);
  EXPECT_GT(octaveHz(-0.22f), -1.0f);
  const size_t n = 44100;
  Inputs low{saw(n), {-0.6f}, {0.0f}};

  Model unguarded(44100.0f, Octave, Decibel, 4);
  unguarded.allowNegativeF = true;
  EXPECT_FALSE(allFinite(runModel(unguarded, low))) << "the fixture must show the fault";

  Filter f;
  const Outputs out = f.run(low);
  EXPECT_TRUE(allFinite(out));
  EXPECT_EQ(f.run(Inputs{impulse(4), {-0.22f}, {0.0f}}).bp[0], 0.0f);
  for (size_t i = 0; i < n; i += 97) EXPECT_EQ(out.bp[i], 0.0f);

  // Back at 5 V it filters again, exactly as the recurrence from its current states.
  Model model(44100.0f, Octave, Decibel, 4);
  runModel(model, low);
  runModel(model, Inputs{impulse(4), {-0.22f}, {0.0f}});
  const Inputs back{saw(2048), {0.5f}, {0.0f}};
  const Outputs again = f.run(back);
  EXPECT_TRUE(closeTo(runModel(model, back), again));
  EXPECT_NE(again.bp[2000], 0.0f);
}

// Whatever Pitch and Resonance carry, F stays in [0, Fmax] and q finite and positive, so the outputs
// stay finite for a bounded signal; a NaN control at the very first look gives a closed filter
// (Lowpass and Bandpass 0, Highpass the signal) instead of an indeterminate one.
TEST(Svf, ExtremeControlsKeepTheFilterFinite) {
  const float extremes[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 3.4e38f, -3.4e38f, 0.0f, 0.05f};
  for (int16_t scale : {Octave, Kilohertz}) {
    for (int16_t mode : {Decibel, QMode}) {
      for (float p : extremes) {
        for (float r : extremes) {
          SCOPED_TRACE(::testing::Message() << "scale=" << scale << " mode=" << mode << " pitch=" << p << " reso=" << r);
          for (bool firstLook : {true, false}) {
            Filter f(scale, mode, 1);
            if (scale == Kilohertz) f.m.sendStatus(f.signal, PinStatus::Running);
            if (!firstLook) f.run(Inputs{saw(64), {0.5f}, {0.1f}});
            const Outputs kick = f.run(Inputs{impulse(2), {p}, {r}});
            const Outputs out = f.run(Inputs{saw(768), {p}, {r}});
            ASSERT_TRUE(allFinite(kick));
            ASSERT_TRUE(allFinite(out));
            if (firstLook) {
              // From zero states: Bandpass[0] is F, and -(Highpass[1] + Lowpass[1]) is about q * F.
              const float F = kick.bp[0];
              EXPECT_GE(F, 0.0f);
              EXPECT_LE(F, 1.4143f);
              if (F > 1e-6f) {
                EXPECT_GE(-(kick.hp[1] + kick.lp[1]) / F, 0.0f);
              }
              if (std::isnan(p)) {
                EXPECT_EQ(F, 0.0f);
                EXPECT_EQ(out.lp[100], 0.0f);
                EXPECT_EQ(out.hp[100], saw(768)[100]);
              }
            }
          }
        }
      }
    }
  }
}

// An infinite or NaN signal makes the states non-finite; they are cleared by the start of the next
// block, from where the filter runs as a fresh one would.
TEST(Svf, NonFiniteSignalIsClearedByTheNextBlock) {
  for (float bad : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(bad);
    Filter f;
    Inputs first{saw(256), {0.5f}, {0.1f}};
    first.signal[10] = bad;
    const Outputs broken = f.run(first);
    EXPECT_FALSE(std::isfinite(broken.bp[200]));
    const Inputs next{saw(512, 61.0f), {0.5f}, {0.1f}};
    const Outputs recovered = f.run(next);
    EXPECT_TRUE(allFinite(recovered));
    // A fresh filter with the same coefficients, looking at the same phase (256 is a multiple of 4).
    Filter fresh;
    EXPECT_TRUE(sameOutputs(fresh.run(next), recovered));
  }
}

// What the boundary cannot show: q itself. For every resonance value the damping is finite and
// positive and its limit finite, in both modes; an infinite Q gives the smallest positive damping.
TEST(SvfCore, DampingStaysFiniteAndPositive) {
  const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 3.4e38f, -3.4e38f, -1e7f, 0.0f, 1e-30f};
  for (int16_t mode : {int16_t(Decibel), int16_t(QMode), int16_t(7)}) {
    for (float r : values) {
      SCOPED_TRACE(::testing::Message() << "mode=" << mode << " r=" << r);
      const float q = svf::damping(r, mode);
      EXPECT_TRUE(std::isfinite(q));
      EXPECT_GT(q, 0.0f);
      const float fmax = svf::maxCoefficient(q);
      EXPECT_TRUE(std::isfinite(fmax));
      EXPECT_GE(fmax, 0.0f);
      for (float frequency : {kNaN, kInf, -kInf, -5.0f, 440.0f}) {
        const float F = svf::coefficient(frequency, 1.4247587e-4f, fmax);
        EXPECT_GE(F, 0.0f);
        EXPECT_LE(F, fmax);
      }
    }
  }
  EXPECT_EQ(svf::damping(kInf, QMode), std::numeric_limits<float>::min());
  // Where the rules give a finite positive q, it is theirs.
  EXPECT_NEAR(svf::damping(-0.1f, Decibel), dampingOf(-0.1f, Decibel), 1e-5 * dampingOf(-0.1f, Decibel));
  EXPECT_NEAR(svf::damping(1e30f, QMode), 1e-31, 1e-37);
}

// The engine on its own, over buffers of the caller's: it reads the caller's pointers at every call,
// so a buffer moved between two calls is written where it now is; the response is the oracle's.
TEST(SvfCore, FilterRunsOverTheCallersBuffers) {
  const size_t n = 512;
  std::vector<float> signal = impulse(n), pitch(n, 0.5f), resonance(n, 0.1f);
  std::vector<float> first[4], second[4];
  float* in[3] = {signal.data(), pitch.data(), resonance.data()};
  float* out[4];
  for (int k = 0; k < 4; ++k) {
    first[k].assign(n, kNaN);
    second[k].assign(n, kNaN);
    out[k] = first[k].data();
  }
  const int16_t resoMode = Decibel, resolution = 4;
  svf::Filter filter;
  filter.init(44100.0f, svf::Buffers{&in[0], &in[1], &in[2], &out[0], &out[1], &out[2], &out[3]},
              svf::Settings{&resoMode, &resolution});
  filter.process<svf::octaveFrequency>(0, 256);
  for (int k = 0; k < 4; ++k) out[k] = second[k].data();
  filter.process<svf::octaveFrequency>(256, 256);

  Outputs got;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<float>* from = i < 256 ? first : second;
    const double o[4] = {from[0][i], from[1][i], from[2][i], from[3][i]};
    got.push(o);
    ASSERT_TRUE(std::isnan((i < 256 ? second : first)[0][i])) << "written outside the call's buffer at " << i;
  }
  Model model(44100.0f, Octave, Decibel, 4);
  EXPECT_TRUE(closeTo(runModel(model, Inputs{signal, pitch, resonance}), got));
}
