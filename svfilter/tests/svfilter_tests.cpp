// The filter through the host boundary. Its response is checked against the closed-form transfer
// function of the recurrence (the z-transform of the three difference equations at e^jw, with F and
// q from the reference values), measured with sines and impulses; its coefficients against the
// pitch and damping rules written below in double precision; its control schedule against runs of
// the module whose controls change only at the looks. Two runs of the module that must agree are
// compared bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "host/instance.h"
#include "modulekit/module_base.h"
#include "svf_core.h"
#include "test_support.h"

namespace {

using testsupport::kInf;
using testsupport::kNaN;

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("svfilter"); }

enum Scale : int16_t { Octave = 0, Kilohertz = 1 };
enum Reso : int16_t { Decibel = 0, QMode = 1 };

constexpr double kPi = 3.14159265358979323846;

// The angular step 2 pi / rate.
double angularStep(double rate) { return 2.0 * kPi / rate; }

// ---- the coefficient rules in double precision ----
// The module rounds every intermediate to single precision and uses its constants to seven digits;
// these round nothing but the pitch in volts (a float by definition) and use e, ln 2 and ln 10 in
// full, so they agree with the module's coefficients to a few parts in 10^6.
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

// Damping: the voltage as Q, or 10^((3 - 4 V) / 20) through E, for finite controls.
double dampingOf(float r, int16_t mode) {
  if (mode == QMode) return r >= 0.001f ? 1.0 / (10.0 * r) : 999.99994;
  if (r >= 1.5f) return 0.001412539;
  const double y = (0.15 - 2.0 * r) * std::log(10.0);
  return y > 0.0 ? E(y) : E(y + 10.0) * std::exp(-10.0);
}

double fmaxOf(double q) { return std::min((std::sqrt(q * q + 8.0) - q) / 2.0, 1.4 / (q + 0.4)); }

// ---- the transfer function of the recurrence ----
// With constant F and q the recurrence
//   low[n] = low[n-1] + F band[n-1],  high[n] = x[n] - low[n] - q band[n-1],  band[n] = band[n-1] + F high[n]
// transforms, with u = 1 - z^-1, into L u = F z^-1 B, H = X - L - q z^-1 B and B u = F H, so that
//   B / X = F u / D,  L / X = F^2 z^-1 / D,  H / X = u^2 / D,  with D = u^2 + q F z^-1 u + F^2 z^-1,
// and the band-reject output is H + L.
struct Response {
  std::complex<double> out[4];  // lowpass, highpass, bandpass, bandreject
};

Response transfer(double F, double q, double w) {
  const std::complex<double> zi = std::polar(1.0, -w);
  const std::complex<double> u = 1.0 - zi;
  const std::complex<double> d = u * u + q * F * zi * u + F * F * zi;
  const std::complex<double> lp = F * F * zi / d, hp = u * u / d;
  return {{lp, hp, F * u / d, hp + lp}};
}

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

// The measured response beside the transfer function: each output within kTolerance of the
// expected complex gain, relative to that gain's magnitude (and never finer than kTolerance
// absolute). The reference values carry six digits and the states are single precision, which
// keeps the measured gains within about 10^-5 of the transfer function at the Q values used; a
// recurrence in another order, or a coefficient off by a per cent, moves them by far more.
constexpr double kTolerance = 1e-3;
::testing::AssertionResult matches(const Response& expected, const std::complex<double> (&measured)[4]) {
  for (int k = 0; k < 4; ++k) {
    const double bound = kTolerance * std::max(std::abs(expected.out[k]), 1.0);
    if (!(std::abs(measured[k] - expected.out[k]) <= bound))
      return ::testing::AssertionFailure()
             << kOutputNames[k] << ": expected " << expected.out[k] << ", measured " << measured[k];
  }
  return ::testing::AssertionSuccess();
}

// sum y[from + n] e^(-jw (from + n)) over n = 0 .. count - 1, for each output.
void project(const Outputs& o, size_t from, size_t count, double w, std::complex<double> (&sums)[4]) {
  const std::vector<double>* outs[4] = {&o.lp, &o.hp, &o.bp, &o.br};
  for (int k = 0; k < 4; ++k) {
    sums[k] = 0.0;
    for (size_t n = from; n < from + count; ++n) sums[k] += (*outs[k])[n] * std::polar(1.0, -w * n);
  }
}

// F and q read back from the outputs at sample n >= 1 through the recurrence:
// low[n] - low[n-1] = F band[n-1] and x[n] - low[n] - high[n] = q band[n-1].
double coefficientAt(const Outputs& o, size_t n) { return (o.lp[n] - o.lp[n - 1]) / o.bp[n - 1]; }
double dampingAt(const Outputs& o, const std::vector<float>& signal, size_t n) {
  return (signal[n] - o.lp[n] - o.hp[n]) / o.bp[n - 1];
}

// The controls as the looks at `looks` (ascending, the first 0) see them: each value held from one
// look to the next. A filter that looks at every sample sees in these what one that looks only at
// `looks` sees in the original controls.
Inputs heldAtLooks(const Inputs& in, const std::vector<size_t>& looks) {
  Inputs held = in;
  held.pitch.resize(in.signal.size());
  held.resonance.resize(in.signal.size());
  size_t next = 0, look = 0;
  for (size_t i = 0; i < in.signal.size(); ++i) {
    if (next < looks.size() && looks[next] == i) look = looks[next++];
    held.pitch[i] = in.at(in.pitch, look);
    held.resonance[i] = in.at(in.resonance, look);
  }
  return held;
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
  const Case cases[] = {{0.0f, 13.746, 1e-3}, {1.0f, 27.5, 0.1},   {3.0f, 109.66, 1e-2}, {4.0f, 219.94, 1e-2},
                        {5.0f, 440.0, 0.1},   {7.5f, 2467.3, 0.1}, {7.6f, 2667.7, 0.1},  {10.0f, 14037.0, 1.0}};
  const float rate = 192000.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volts);
    const float sample = c.volts / 10.0f;
    EXPECT_NEAR(octaveHz(sample), c.hz, c.digit) << "fixture check: the rule as written here";
    Filter filter(Octave, QMode, 4, rate);
    const Outputs out = filter.run(Inputs{impulse(4), {sample}, {1.0f}});
    EXPECT_LT(out.bp[0], fmaxOf(0.1f));
    EXPECT_NEAR(out.bp[0] / angularStep(rate), c.hz, c.digit + c.hz * 1e-6);
    EXPECT_NEAR(out.bp[0] / angularStep(rate), octaveHz(sample), octaveHz(sample) * 1e-6);
  }
  // The middle piece ends at 7.5 V inclusive, the lower one at 3.5 V exclusive; 0.35f * 10 rounds
  // to 3.5 in single precision, where the lower piece would be 0.4 % off.
  for (float sample : {0.75f, 0.35f}) {
    SCOPED_TRACE(sample);
    const double t = static_cast<float>(10.0 * sample);
    const double middle = 440.0 / 120.0 * P((t - 5.0) * std::log(2.0));
    Filter filter(Octave, QMode, 4, rate);
    const double hz = filter.run(Inputs{impulse(4), {sample}, {1.0f}}).bp[0] / angularStep(rate);
    EXPECT_NEAR(hz, middle, 1e-5 * middle);
  }
  // Fixture check: the two pieces are far enough apart at 3.5 V for the case above to tell them apart.
  EXPECT_GT(std::fabs(27.5 * P(2.5 * std::log(2.0)) / (440.0 * P(-1.5 * std::log(2.0))) - 1.0), 4e-3);
}

TEST(Svf, KilohertzFrequencies) {
  const float rate = 192000.0f;
  for (float sample : {0.1f, 0.0f, -0.3f, 0.5f}) {
    SCOPED_TRACE(sample);
    Filter filter(Kilohertz, QMode, 4, rate);
    filter.m.sendStatus(filter.signal,
                        PinStatus::Running);  // the first status change selects the kHz variant
    const Outputs out = filter.run(Inputs{impulse(4), {sample}, {1.0f}});
    const double hz = sample > 0.0f ? 10000.0 * sample : 0.1;
    EXPECT_NEAR(out.bp[0] / angularStep(rate), hz, hz * 1e-6);
  }
}

// At 44100 Hz: step 0.00014247587, and 5 V gives 440 Hz and F = 0.0626894.
TEST(Svf, CoefficientAt440Hz) {
  EXPECT_NEAR(angularStep(44100.0), 0.00014247587, 1e-6 * 0.00014247587) << "fixture check";
  Filter filter;
  const Outputs out = filter.run(Inputs{impulse(4), {0.5f}, {0.0f}});
  EXPECT_NEAR(octaveHz(0.5f), 440.0, 0.1) << "fixture check";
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
      {Decibel, 0.0f, 1.41226, 1e-5, 0.772515, 1e-6},
      {Decibel, 1.0f, 0.715546, 1e-6, 0, 0},
      {Decibel, 5.0f, 0.138689, 1e-6, 0, 0},
      {Decibel, 10.0f, 0.0141254, 1e-7, 0, 0},
      {Decibel, 15.0f, 0.001412539, 1e-9, 0, 0},
      {Decibel, 25.0f, 0.001412539, 1e-9, 0, 0},
      {Decibel, -1.0f, 2.23872, 1e-5, 0, 0},
      {QMode, 1.0f, 1.0, 0, 1.0, 1e-7},
      {QMode, 2.0f, 0.5, 0, 0, 0},
      {QMode, 0.5f, 2.0, 0, 0.583333, 1e-6},
      {QMode, 0.005f, 999.99994, 0, 0.0013994, 1e-7},
      {QMode, -3.0f, 999.99994, 0, 0.0013994, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode=" << c.mode << " volts=" << c.volts);
    const float r = c.volts / 10.0f;
    const double q = dampingOf(r, c.mode);
    EXPECT_NEAR(q, c.q, c.qDigit + 1e-7 * c.q) << "fixture check: the rule as written here";
    Filter filter(Octave, c.mode);
    const Outputs out = filter.run(Inputs{impulse(4), {1.0f}, {r}});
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
  EXPECT_NEAR(fmax / angularStep(44100.0), 5422.0, 1.0) << "fixture check";
  auto firstF = [](float volts) {
    Filter filter;
    return filter.run(Inputs{impulse(4), {volts / 10.0f}, {0.0f}}).bp[0];
  };
  EXPECT_LT(firstF(8.6f), fmax * (1.0 - 1e-3));   // about 5322 Hz
  EXPECT_NEAR(firstF(8.65f), fmax, 1e-5 * fmax);  // about 5510 Hz
  EXPECT_EQ(firstF(8.65f), firstF(10.0f));
}

// A settled sine through the module: each output's complex gain, measured over whole periods,
// is the transfer function's at that frequency, for F and q from the reference values (440 Hz at
// 5 V, F = 0.0626894; 1 V/kHz exact; the quoted damping of each mode), below, at and above the
// cutoff.
TEST(Svf, SineResponseMatchesTheTransferFunction) {
  struct Case {
    int16_t scale, mode;
    float pitch, reso;
    double F, q;
  };
  const double kHzF = angularStep(44100.0) * 1000.0;
  const Case cases[] = {
      {Octave, Decibel, 0.5f, 0.0f, 0.0626894, 1.41226},  {Octave, Decibel, 0.5f, 0.1f, 0.0626894, 0.715546},
      {Octave, Decibel, 0.5f, 0.5f, 0.0626894, 0.138689}, {Octave, QMode, 0.5f, 0.1f, 0.0626894, 1.0},
      {Octave, QMode, 0.5f, 0.05f, 0.0626894, 2.0},       {Kilohertz, QMode, 0.1f, 0.2f, kHzF, 0.5},
      {Kilohertz, Decibel, 0.1f, 0.5f, kHzF, 0.138689},
  };
  const size_t settle = 4096, n = 8192;
  const float amplitude = 0.5f;
  for (const Case& c : cases) {
    const double cutoffBin = c.F / (2.0 * kPi) * n;
    for (double ratio : {0.5, 1.0, 2.0}) {
      const double bin = std::round(cutoffBin * ratio);
      const double w = 2.0 * kPi * bin / n;
      SCOPED_TRACE(::testing::Message() << "scale=" << c.scale << " mode=" << c.mode << " pitch=" << c.pitch
                                        << " reso=" << c.reso << " w=" << w);
      Inputs in{std::vector<float>(settle + n), {c.pitch}, {c.reso}};
      for (size_t i = 0; i < in.signal.size(); ++i) in.signal[i] = amplitude * static_cast<float>(std::cos(w * i));
      Filter filter(c.scale, c.mode);
      filter.m.sendStatus(filter.signal, PinStatus::Running);
      const Outputs out = filter.run(in);
      std::complex<double> gain[4];
      project(out, settle, n, w, gain);
      for (auto& g : gain) g *= 2.0 / (amplitude * n);
      EXPECT_TRUE(matches(transfer(c.F, c.q, w), gain));
    }
  }
}

// Impulse responses of a few cutoffs in both resonance modes and both scales, over several blocks:
// F and q read off the first two samples follow the rules, and the response, summed into its
// spectrum once it has died away, is the transfer function for those F and q. Silence in, silence
// out.
TEST(Svf, ImpulseResponsesMatchTheTransferFunction) {
  struct Case {
    int16_t scale, mode;
    float pitch, reso;
  };
  const Case cases[] = {
      {Octave, Decibel, 0.1f, 0.0f},  {Octave, Decibel, 0.4f, 0.1f},    {Octave, Decibel, 0.7f, 0.5f},
      {Octave, Decibel, 0.9f, 0.25f}, {Octave, QMode, 0.3f, 0.2f},      {Octave, QMode, 0.6f, 0.05f},
      {Octave, QMode, 0.78f, 1.0f},   {Kilohertz, Decibel, 0.2f, 0.3f}, {Kilohertz, QMode, 0.05f, 0.07f},
  };
  const size_t n = 32768;  // the slowest case (27.5 Hz, q 1.41) decays by e^-90 over it
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scale=" << c.scale << " mode=" << c.mode << " pitch=" << c.pitch
                                      << " reso=" << c.reso);
    Filter filter(c.scale, c.mode);
    filter.m.sendStatus(filter.signal, PinStatus::Running);
    const Outputs out = filter.run(Inputs{impulse(n), {c.pitch}, {c.reso}});
    const double F = out.bp[0];
    const double q = -(out.lp[1] + out.hp[1]) / F;
    const double hz = c.scale == Octave ? octaveHz(c.pitch) : kilohertzHz(c.pitch);
    const double qRule = dampingOf(c.reso, c.mode);
    EXPECT_NEAR(F, std::min(hz * angularStep(44100.0), fmaxOf(qRule)), 1e-5 * F);
    EXPECT_NEAR(q, qRule, 1e-4 * qRule);
    for (double w : {0.3 * F, F, 2.0 * F, 1.0}) {
      SCOPED_TRACE(w);
      std::complex<double> spectrum[4];
      project(out, 0, n, w, spectrum);
      EXPECT_TRUE(matches(transfer(F, q, w), spectrum));
    }
  }
  Filter quiet;
  const Outputs silent = quiet.run(Inputs{std::vector<float>(512, 0.0f), {0.5f}, {0.2f}});
  for (size_t i = 0; i < silent.size(); ++i) {
    ASSERT_EQ(bitsOf(silent.lp[i]) | bitsOf(silent.hp[i]) | bitsOf(silent.bp[i]) | bitsOf(silent.br[i]), 0u) << i;
  }
}

// Controls are read only at the looks (sample 0 after open, then every Resolution samples): the
// module with controls that change at every sample gives, bit for bit, what a module looking at
// every sample gives for the same controls held from one look to the next. A pitch step lands at
// the first look at or after it, at most Resolution - 1 samples late; a pitch or resonance pulse
// that is over before the next look changes nothing.
TEST(Svf, ResolutionSchedule) {
  const size_t n = 96;
  for (int16_t resolution : {1, 2, 4, 8}) {
    SCOPED_TRACE(::testing::Message() << "resolution=" << resolution);
    Inputs moving{saw(n), std::vector<float>(n), std::vector<float>(n)};
    for (size_t i = 0; i < n; ++i) {
      moving.pitch[i] = 0.2f + 0.004f * static_cast<float>(i);
      moving.resonance[i] = 0.05f + 0.003f * static_cast<float>((i * 7) % 13);
    }
    std::vector<size_t> looks;
    for (size_t i = 0; i < n; i += resolution) looks.push_back(i);
    Filter scheduled(Octave, Decibel, resolution, 44100.0f, 32);
    Filter everySample(Octave, Decibel, 1, 44100.0f, 32);
    EXPECT_TRUE(sameOutputs(everySample.run(heldAtLooks(moving, looks)), scheduled.run(moving)));

    Filter steady(Octave, Decibel, resolution, 44100.0f, 32);
    const Inputs still{saw(n), {0.2f}, {0.1f}};
    const Outputs reference = steady.run(still);
    for (size_t k : {size_t(33), size_t(40), size_t(47), size_t(50)}) {
      SCOPED_TRACE(::testing::Message() << "step at " << k);
      Inputs stepped = still;
      stepped.pitch.assign(n, 0.2f);
      for (size_t i = k; i < n; ++i) stepped.pitch[i] = 0.6f;
      Filter filter(Octave, Decibel, resolution, 44100.0f, 32);
      const Outputs out = filter.run(stepped);
      const size_t look = (k + resolution - 1) / resolution * resolution;
      EXPECT_EQ(firstDifference(reference, out), look);
      EXPECT_LT(look - k, static_cast<size_t>(resolution));
      EXPECT_NEAR(coefficientAt(out, look + 1) / angularStep(44100.0), octaveHz(0.6f), 1e-3 * octaveHz(0.6f));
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

// A new Resolution takes effect when the running countdown next reaches 0: at 8, the looks are at
// 0, 8 and 16; set to 2 at sample 20, the next look is still the one at 24, then every 2 samples.
TEST(Svf, ResolutionChangeWaitsForTheRunningCountdown) {
  Inputs in{saw(64), std::vector<float>(64, 0.2f), {0.1f}};
  for (size_t i = 0; i < 64; ++i) in.pitch[i] = 0.2f + 0.01f * static_cast<float>(i);
  Filter filter(Octave, Decibel, 8, 44100.0f, 20);
  Outputs out = filter.run(Inputs{std::vector<float>(in.signal.begin(), in.signal.begin() + 20),
                                  std::vector<float>(in.pitch.begin(), in.pitch.begin() + 20),
                                  {0.1f}});
  filter.m.setValue(filter.resolutionPin, 2);
  const Outputs rest = filter.run(Inputs{std::vector<float>(in.signal.begin() + 20, in.signal.end()),
                                         std::vector<float>(in.pitch.begin() + 20, in.pitch.end()),
                                         {0.1f}});
  for (size_t i = 0; i < rest.size(); ++i) {
    const double o[4] = {rest.lp[i], rest.hp[i], rest.bp[i], rest.br[i]};
    out.push(o);
  }
  std::vector<size_t> looks = {0, 8, 16};
  for (size_t i = 24; i < 64; i += 2) looks.push_back(i);
  Filter everySample(Octave, Decibel, 1, 44100.0f, 20);
  EXPECT_TRUE(sameOutputs(everySample.run(heldAtLooks(in, looks)), out));
}

// Freq Scale picks the variant only at a status change: after open the octave rule runs whatever
// the setting; a change while Signal streams switches at once, and while it does not it ends in the
// matching run-down function with a fresh block-size countdown.
TEST(Svf, VariantSelection) {
  const float rate = 192000.0f;
  const Inputs kick{impulse(8), {0.1f}, {1.0f}};  // 1 V: 27.5 Hz by octaves, 1000 Hz by kHz
  Filter f(Kilohertz, QMode, 4, rate, 256);
  std::set<ProcessFunction> seen = {f.m.processFunction()};
  const Outputs opened = f.run(kick);
  EXPECT_NEAR(opened.bp[0] / angularStep(rate), 27.5, 1e-3) << "opened, no status change yet: octave";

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
  // The look at the end of the kick (sample 8 = 0 of this run) brings the kHz frequency.
  const Inputs quiet{std::vector<float>(8, 0.0f), {0.1f}, {1.0f}};
  const Outputs switched = f.run(quiet);
  for (size_t n = 1; n < 8; ++n) EXPECT_NEAR(coefficientAt(switched, n) / angularStep(rate), 1000.0, 0.1) << n;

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
// even though the resonance value itself did not change; without an event it waits. The damping is
// read back from the outputs: 1 V is q = 0.715546 by decibels and q = 1 as Q.
TEST(Svf, StatusChangeForcesRecomputation) {
  const Inputs kick{impulse(16), {0.5f}, {0.1f}};
  const Inputs rest{std::vector<float>(16, 0.0f), {0.5f}, {0.1f}};
  Filter f(Octave, Decibel, 1);
  const Outputs first = f.run(kick);
  EXPECT_NEAR(-(first.lp[1] + first.hp[1]) / first.bp[0], 0.715546, 1e-5);
  f.m.setValue(f.resoIs, QMode);  // no event: the remembered resonance still matches
  const Outputs waiting = f.run(rest);
  for (size_t n = 1; n < 16; ++n) EXPECT_NEAR(dampingAt(waiting, rest.signal, n), 0.715546, 1e-4) << n;
  f.m.sendStatus(f.resoIs, PinStatus::OneShot);
  const Outputs recomputed = f.run(rest);
  for (size_t n = 1; n < 16; ++n) EXPECT_NEAR(dampingAt(recomputed, rest.signal, n), 1.0, 1e-4) << n;
}

// Below about -2.15 V the octave rule gives a negative frequency (the value stands), but F stops at
// 0: with a negative F the recurrence grows until the states are infinite, then NaN, for good.
TEST(Svf, NegativeFrequencyKeepsTheFilterClosed) {
  // Fixture check: -2.2 V is a small negative frequency by the rule.
  EXPECT_LT(octaveHz(-0.22f), 0.0f);
  EXPECT_GT(octaveHz(-0.22f), -1.0f);
  const size_t n = 44100;
  Inputs low{saw(n), {-0.6f}, {0.0f}};

  // Fixture check: the recurrence itself, with the negative F this pitch gives, runs away.
  {
    const double F = octaveHz(-0.6f) * angularStep(44100.0), q = dampingOf(0.0f, Decibel);
    float lo = 0.0f, bd = 0.0f, hi = 0.0f;
    for (float x : low.signal) svf::step(lo, bd, hi, x, static_cast<float>(F), static_cast<float>(q));
    EXPECT_LT(F, 0.0);
    EXPECT_FALSE(std::isfinite(lo) && std::isfinite(bd) && std::isfinite(hi)) << "the fixture must show the fault";
  }

  Filter f;
  const Outputs out = f.run(low);
  EXPECT_TRUE(allFinite(out));
  EXPECT_EQ(f.run(Inputs{impulse(4), {-0.22f}, {0.0f}}).bp[0], 0.0f);
  for (size_t i = 0; i < n; i += 97) EXPECT_EQ(out.bp[i], 0.0f);

  // Back at 5 V it filters again from its current states, with the 440 Hz coefficient.
  const Inputs back{saw(2048), {0.5f}, {0.0f}};
  const Outputs again = f.run(back);
  EXPECT_TRUE(allFinite(again));
  EXPECT_NE(again.bp[2000], 0.0f);
  EXPECT_NEAR(coefficientAt(again, 2000), 0.0626894, 1e-5);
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
          SCOPED_TRACE(::testing::Message()
                       << "scale=" << scale << " mode=" << mode << " pitch=" << p << " reso=" << r);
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

// The engine on its own: buffers and settings are the call's. Two calls over halves, each with
// output buffers of its own, write only their own buffers and give what one call over the whole
// gives; a call with other settings runs with them at its next look.
TEST(SvfCore, FilterTakesItsBuffersAndSettingsPerCall) {
  const size_t n = 512;
  const std::vector<float> signal = saw(n), pitch(n, 0.5f), resonance(n, 0.1f);
  const svf::Inputs whole{signal.data(), pitch.data(), resonance.data()};
  std::vector<float> expected[4], halves[2][4];
  for (int k = 0; k < 4; ++k) {
    expected[k].assign(n, kNaN);
    for (auto& half : halves) half[k].assign(n, kNaN);
  }
  auto responses = [](std::vector<float>* v, size_t from) {
    return svf::Responses{v[0].data() + from, v[1].data() + from, v[2].data() + from, v[3].data() + from};
  };
  const svf::Settings settings{Decibel, 4};
  svf::Filter one;
  one.init(44100.0f);
  one.process<svf::octaveFrequency>(whole, responses(expected, 0), settings, static_cast<int32_t>(n));

  svf::Filter two;
  two.init(44100.0f);
  two.process<svf::octaveFrequency>(whole, responses(halves[0], 0), settings, 256);
  const svf::Inputs second{signal.data() + 256, pitch.data() + 256, resonance.data() + 256};
  two.process<svf::octaveFrequency>(second, responses(halves[1], 256), settings, 256);
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) {
      const size_t mine = i < 256 ? 0 : 1;
      ASSERT_EQ(bitsOf(halves[mine][k][i]), bitsOf(expected[k][i])) << kOutputNames[k] << "[" << i << "]";
      ASSERT_TRUE(std::isnan(halves[1 - mine][k][i])) << "written outside the call's buffer at " << i;
    }
  }

  // The same resonance as Q from the next call on, once the remembered value is forgotten: q = 1.
  std::vector<float> after[4];
  for (auto& v : after) v.assign(n, kNaN);
  const std::vector<float> quiet(n, 0.0f);
  two.forgetControls();
  two.process<svf::octaveFrequency>(svf::Inputs{quiet.data(), pitch.data(), resonance.data()}, responses(after, 0),
                                    svf::Settings{QMode, 4}, 16);
  Outputs got;
  for (size_t i = 0; i < 16; ++i) {
    const double o[4] = {after[0][i], after[1][i], after[2][i], after[3][i]};
    got.push(o);
  }
  for (size_t i = 1; i < 16; ++i) EXPECT_NEAR(dampingAt(got, quiet, i), 1.0, 1e-4) << i;
}
