// Spectra and the rule that tells audio from control signals.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "analysis/signal_analysis.h"
#include "engine/sources.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// One call from clock 0 covers the whole length, so a source is rendered once here: its clocks may
// only move forward. Samples are in stream units, so 5 V comes out as 0.5.
std::vector<float> render(host::Source& source, size_t count) {
  std::vector<float> out(count);
  source.render(out.data(), 0, static_cast<int32_t>(count));
  return out;
}

std::vector<float> oscillator(host::Waveform w, double hz, double volts, double rate, double seconds) {
  host::OscillatorSettings s;
  s.frequency = hz;
  s.amplitude = volts;
  auto source = host::makeOscillator(w, s, rate);
  // Rounded, not truncated: 0.05 s at 8000 Hz must give 400 samples even if the product lands just
  // below 400.
  return render(*source, static_cast<size_t>(std::lround(seconds * rate)));
}

TEST(Spectrum, AHostSinePeaksAtItsFrequencyAndAmplitude) {
  struct Case {
    double hz, volts, rate, seconds;
  } cases[] = {
      {440.0, 5.0, 44100.0, 1.0},
      {1000.0, 1.0, 48000.0, 0.5},
      {3000.0, 2.0, 8000.0, 0.05},   // 400 samples: one segment, shorter than the usual
      {15000.0, 0.1, 44100.0, 0.3},  // -20 dB, near the top
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz, " << c.volts << " V, " << c.rate << " Hz rate");
    const host::Spectrum s =
        host::amplitudeSpectrum(oscillator(host::Waveform::Sine, c.hz, c.volts, c.rate, c.seconds), c.rate);
    // Stops the test here, since back() and the peak lookup below need at least one bin.
    ASSERT_FALSE(s.amplitude.empty());
    EXPECT_NEAR(s.frequency.back(), c.rate / 2.0, s.binHz);
    const size_t peak = s.peakBin();
    // A tone between two bins peaks in a neighbouring one, so the peak may be up to one bin width
    // off.
    EXPECT_NEAR(s.frequency[peak], c.hz, s.binHz);
    // Hann: at most 1.4 dB low between bins, never high.
    const double expected = 20.0 * std::log10(c.volts);
    // Levels are in dB relative to 1 V: 5 V is expected at about 13.98 dB, 0.1 V at -20 dB.
    EXPECT_LE(s.decibels(peak), expected + 0.05);
    EXPECT_GE(s.decibels(peak), expected - 1.5);
    // Nothing else: an octave away the level is far down.
    const size_t octaveDown = static_cast<size_t>(std::lround(c.hz / 2.0 / s.binHz));
    // 60 dB down is a thousandth of the amplitude: for the 5 V sine at 440 Hz, the bin nearest 220
    // Hz must stay below 5 mV.
    EXPECT_LT(s.decibels(octaveDown), expected - 60.0);
  }
}

TEST(Spectrum, TooShortOrRatelessGivesNothing) {
  EXPECT_TRUE(host::amplitudeSpectrum(std::vector<float>(15, 0.5f), 44100.0).amplitude.empty());
  // Long enough this time, so the zero rate alone must empty the result.
  EXPECT_TRUE(host::amplitudeSpectrum(std::vector<float>(1000, 0.5f), 0.0).amplitude.empty());
  // A constant is all DC, read as its level in volts.
  const host::Spectrum dc = host::amplitudeSpectrum(std::vector<float>(4096, 0.3f), 44100.0);
  // 0.3 in stream units is 3.0 V, and bin 0 must read exactly that, not twice it.
  EXPECT_NEAR(dc.amplitude[0], 3.0, 1e-6);
  // The window spreads it into the first bin only.
  EXPECT_LT(dc.decibels(dc.peakBin(2.0 * dc.binHz)), -100.0);
}

// The sines put the limit between 10 and 30 Hz, but frequency is not the whole rule: the 50 Hz
// square is still refused for its steps.
TEST(Spectrum, OnlyChannelsThatSoundCountAsAudio) {
  const double rate = 44100.0;
  auto noise = host::makeNoise(5.0, 0.0, 1);
  auto constant = host::makeConstant(3.0);
  // Spans the full 44100 samples rendered below, so it climbs throughout and never settles at 8 V.
  auto ramp = host::makeRamp(-2.0, 8.0, 44100);
  struct Case {
    const char* what;
    std::vector<float> signal;
    bool audio;
  } cases[] = {
      {"saw 110 Hz", oscillator(host::Waveform::Saw, 110.0, 5.0, rate, 1.0), true},
      {"sine 30 Hz", oscillator(host::Waveform::Sine, 30.0, 5.0, rate, 1.0), true},
      {"noise", render(*noise, 44100), true},
      {"sine LFO 10 Hz", oscillator(host::Waveform::Sine, 10.0, 5.0, rate, 1.0), false},
      {"sine LFO 0.5 Hz", oscillator(host::Waveform::Sine, 0.5, 5.0, rate, 1.0), false},
      {"square 50 Hz (stepped)", oscillator(host::Waveform::Square, 50.0, 5.0, rate, 1.0), false},
      {"constant", render(*constant, 44100), false},
      {"ramp", render(*ramp, 44100), false},
      {"empty", {}, false},
      {"a handful of samples", {0.1f, -0.1f, 0.1f, -0.1f, 0.1f, -0.1f}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::soundsLikeAudio(c.signal, rate), c.audio) << c.what;
  std::vector<float> nan = oscillator(host::Waveform::Saw, 110.0, 5.0, rate, 1.0);
  // The same saw passes as audio in the first case, so this one bad sample among 44100 must decide
  // the answer.
  nan[100] = std::nanf("");
  EXPECT_FALSE(host::soundsLikeAudio(nan, rate));
}

}  // namespace
