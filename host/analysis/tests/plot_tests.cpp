// Spectra, the audio rule, the filter response measured through the module, PNG plots and
// `patchhost validate`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "analysis/spectrum.h"
#include "engine/sources.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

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
    const host::Spectrum s = host::amplitudeSpectrum(oscillator(host::Waveform::Sine, c.hz, c.volts, c.rate, c.seconds), c.rate);
    ASSERT_FALSE(s.amplitude.empty());
    EXPECT_NEAR(s.frequency.back(), c.rate / 2.0, s.binHz);
    const size_t peak = s.peakBin();
    EXPECT_NEAR(s.frequency[peak], c.hz, s.binHz);
    // Hann: at most 1.4 dB low between bins, never high.
    const double expected = 20.0 * std::log10(c.volts);
    EXPECT_LE(s.decibels(peak), expected + 0.05);
    EXPECT_GE(s.decibels(peak), expected - 1.5);
    // Nothing else: an octave away the level is far down.
    const size_t octaveDown = static_cast<size_t>(std::lround(c.hz / 2.0 / s.binHz));
    EXPECT_LT(s.decibels(octaveDown), expected - 60.0);
  }
}

TEST(Spectrum, TooShortOrRatelessGivesNothing) {
  EXPECT_TRUE(host::amplitudeSpectrum(std::vector<float>(15, 0.5f), 44100.0).amplitude.empty());
  EXPECT_TRUE(host::amplitudeSpectrum(std::vector<float>(1000, 0.5f), 0.0).amplitude.empty());
  // A constant is all DC, read as its level in volts.
  const host::Spectrum dc = host::amplitudeSpectrum(std::vector<float>(4096, 0.3f), 44100.0);
  EXPECT_NEAR(dc.amplitude[0], 3.0, 1e-6);
  // The window spreads it into the first bin only.
  EXPECT_LT(dc.decibels(dc.peakBin(2.0 * dc.binHz)), -100.0);
}

TEST(Spectrum, OnlyChannelsThatSoundCountAsAudio) {
  const double rate = 44100.0;
  auto noise = host::makeNoise(5.0, 0.0, 1);
  auto constant = host::makeConstant(3.0);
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
  nan[100] = std::nanf("");
  EXPECT_FALSE(host::soundsLikeAudio(nan, rate));
}

// The filter measured once through the module for the tests below.
const host::FilterResponse& measured() {
  static const host::FilterResponse r = [] {
    host::FilterResponseOptions o;
    o.pluginDir = KELVANE_PLUGIN_DIR;
    o.pitchVolts = {3.0, 5.0, 7.0};
    return host::measureFilterResponse(o);
  }();
  return r;
}

double nominalCutoff(double volts) { return 440.0 * std::pow(2.0, volts - 5.0); }

enum { Low, High, Band, Reject };

TEST(FilterResponse, LowpassFallsAndHighpassRisesAboveAndBelowTheCutoff) {
  const host::FilterResponse& r = measured();
  ASSERT_EQ(r.curves.size(), 3u);
  for (size_t k = 0; k < r.curves.size(); ++k) {
    const double fc = nominalCutoff(r.curves[k].pitchVolts);
    SCOPED_TRACE(testing::Message() << "cutoff " << fc << " Hz");
    // Lowpass: flat well below, then falling, octave by octave, by close to 12 dB.
    EXPECT_NEAR(r.gainAt(k, Low, fc / 8.0), 0.0, 0.5);
    EXPECT_GT(r.gainAt(k, Low, 2.0 * fc), r.gainAt(k, Low, 4.0 * fc) + 6.0);
    EXPECT_LT(r.gainAt(k, Low, 4.0 * fc), -18.0);
    // Highpass: the mirror image.
    EXPECT_NEAR(r.gainAt(k, High, 8.0 * fc), 0.0, 2.5);
    EXPECT_LT(r.gainAt(k, High, fc / 4.0) + 6.0, r.gainAt(k, High, fc / 2.0));
    EXPECT_LT(r.gainAt(k, High, fc / 4.0), -18.0);
    // Bandpass: down on both sides, three octaves away by well over 9 dB.
    EXPECT_LT(r.gainAt(k, Band, fc / 8.0), r.gainAt(k, Band, fc) - 9.0);
    EXPECT_LT(r.gainAt(k, Band, fc * 8.0), r.gainAt(k, Band, fc) - 9.0);
    // Band-reject: a deep notch near the cutoff, flat far from it.
    double deepest = 0.0, at = 0.0;
    for (double hz = fc / 2.0; hz < 2.0 * fc; hz *= 1.002) {
      if (r.gainAt(k, Reject, hz) < deepest) {
        deepest = r.gainAt(k, Reject, hz);
        at = hz;
      }
    }
    EXPECT_LT(deepest, -25.0);
    EXPECT_NEAR(at / fc, 1.0, 0.2);
    EXPECT_NEAR(r.gainAt(k, Reject, fc / 8.0), 0.0, 1.0);
  }
  // Two volts up is two octaves up: the lowpass's -6 dB point moves by a factor of about 4.
  std::vector<double> corner;
  for (size_t k = 0; k < r.curves.size(); ++k) {
    double hz = 10.0;
    while (hz < r.sampleRate / 2.0 && r.gainAt(k, Low, hz) > -6.0) hz *= 1.001;
    corner.push_back(hz);
  }
  EXPECT_NEAR(corner[1] / corner[0], 4.0, 0.6);
  EXPECT_NEAR(corner[2] / corner[1], 4.0, 0.8);
}

TEST(FilterResponse, AResonantFilterIsMeasuredUntilItHasRungOut) {
  // Resonance 14 V (1 Volt/4 dB): a Q near 450, ringing for seconds at 110 Hz.
  host::FilterResponseOptions o;
  o.pluginDir = KELVANE_PLUGIN_DIR;
  o.pitchVolts = {3.0};
  o.resonanceVolts = 14.0;
  const host::FilterResponse r = host::measureFilterResponse(o);
  const double binHz = r.frequency[1] - r.frequency[0];
  EXPECT_LT(binHz, o.sampleRate / 65536.0 / 4.0);  // the render was lengthened
  double peak = -300.0, at = 0.0;
  for (size_t b = 1; b < r.frequency.size() && r.frequency[b] < 400.0; ++b)
    if (r.curves[0].gainDb[Band][b] > peak) {
      peak = r.curves[0].gainDb[Band][b];
      at = r.frequency[b];
    }
  EXPECT_NEAR(at, 110.0, 2.0);
  EXPECT_GT(peak, 45.0);  // the gain at resonance is about Q: 53 dB
}

TEST(FilterResponse, ALibraryWithoutTheFilterPinsIsRefused) {
  host::FilterResponseOptions o;
  o.pluginDir = KELVANE_PLUGIN_DIR;
  o.library = "rescaler";
  EXPECT_THROW(host::measureFilterResponse(o), std::runtime_error);
  o.library = "svfilter";
  o.pitchVolts.clear();
  EXPECT_THROW(host::measureFilterResponse(o), std::runtime_error);
}

using testsupport::CommandResult;

// patchhost with `args`, after `environment` (variable assignments for the shell).
CommandResult run(const std::string& args, const std::string& environment = "") {
  return testsupport::runCommand(environment + " " + std::string(PATCHHOST) + " " + args);
}

struct Png {
  bool valid = false;
  uint32_t width = 0, height = 0;
  uintmax_t bytes = 0;
};

// The signature and the header chunk's size.
Png readPng(const fs::path& path) {
  Png png;
  std::ifstream f(path, std::ios::binary);
  unsigned char head[24] = {};
  if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return png;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto be32 = [&](int at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) | (uint32_t{head[at + 2]} << 8) | head[at + 3];
  };
  png.valid = std::equal(signature, signature + 8, head) && std::string(reinterpret_cast<char*>(head + 12), 4) == "IHDR";
  png.width = be32(16);
  png.height = be32(20);
  png.bytes = fs::file_size(path);
  return png;
}

class Plots : public ::testing::Test {
 protected:
  void SetUp() override { dir = scratch.path(); }
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  // Files in the folder other than these, such as temporaries left behind.
  std::vector<std::string> others(const std::vector<std::string>& expected) const {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
  }
  void expectPlot(const std::string& name, uint32_t width, uint32_t minHeight, uint32_t maxHeight) {
    SCOPED_TRACE(name);
    const Png png = readPng(dir / name);
    EXPECT_TRUE(png.valid);
    EXPECT_EQ(png.width, width);
    EXPECT_GE(png.height, minHeight);
    EXPECT_LE(png.height, maxHeight);
    EXPECT_GT(png.bytes, 5000u);  // axes, labels and a curve, not an empty frame
    EXPECT_LT(png.bytes, 2000000u);
  }

  testsupport::ScratchFolder scratch{"plots"};
  fs::path dir;
};

const char* kPatch = R"({
  "sampleRate": 44100, "duration": 1.0,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5},
              "lfo": {"type": "sine", "frequency": 0.5, "amplitude": 5}},
  "modules": {"r": {"library": "rescaler", "settings": {"In Low": -5, "In High": 5, "Out Low": 0, "Out High": 10}}},
  "wires": [["lfo", "r.Input"]],
  "outputs": [{"file": "sound.wav", "signals": ["osc", "r.Output"]}, {"file": "control.wav", "signal": "r.Output"}]
})";

TEST_F(Plots, RenderPlotsWaveformsOfEveryFileAndSpectraOfAudio) {
  const std::string patch = write("p.json", kPatch);
  const CommandResult r = run("render " + patch + " --plot --plugins " + KELVANE_PLUGIN_DIR);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("plot: "), std::string::npos) << r.output;
  expectPlot("sound_waveform.png", 1200, 400, 600);  // two panels
  expectPlot("sound_spectrum.png", 1200, 400, 800);
  expectPlot("control_waveform.png", 1200, 200, 400);
  // The control voltage alone has no spectrum; nothing temporary is left.
  EXPECT_EQ(others({"p.json", "sound.wav", "control.wav", "sound_waveform.png", "sound_spectrum.png",
                    "control_waveform.png"}),
            std::vector<std::string>{});

  // `plot` on the files alone draws the same set again.
  for (const char* f : {"sound_waveform.png", "sound_spectrum.png", "control_waveform.png"}) fs::remove(dir / f);
  const CommandResult p = run("plot " + (dir / "sound.wav").string() + " " + (dir / "control.wav").string());
  ASSERT_EQ(p.status, 0) << p.output;
  expectPlot("sound_waveform.png", 1200, 400, 600);
  expectPlot("sound_spectrum.png", 1200, 400, 800);
  expectPlot("control_waveform.png", 1200, 200, 400);
  EXPECT_FALSE(fs::exists(dir / "control_spectrum.png"));
}

TEST_F(Plots, FailuresSayWhyAndLeaveNoPartialImage) {
  const std::string patch = write("p.json", kPatch);
  ASSERT_EQ(run("render " + patch + " --plugins " + KELVANE_PLUGIN_DIR).status, 0);
  // A plotting program that fails: an error naming the image, and no image, partial or whole.
  const CommandResult failing = run("plot " + (dir / "sound.wav").string(), "KELVANE_GNUPLOT=false");
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.output.find("sound_waveform.png: false failed"), std::string::npos) << failing.output;
  const CommandResult missing = run("plot " + (dir / "sound.wav").string(), "KELVANE_GNUPLOT=/nonexistent/gnuplot");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot run /nonexistent/gnuplot"), std::string::npos) << missing.output;
  EXPECT_EQ(others({"p.json", "sound.wav", "control.wav"}), std::vector<std::string>{});

  const CommandResult noFile = run("plot " + (dir / "nosuch.wav").string());
  EXPECT_EQ(noFile.status, 1);
  EXPECT_NE(noFile.output.find("nosuch.wav: cannot read the sound file"), std::string::npos) << noFile.output;
}

TEST_F(Plots, ResponseCommandPlotsTheMeasuredFilter) {
  const CommandResult r = run("response --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
  ASSERT_EQ(r.status, 0) << r.output;
  expectPlot("svfilter_response.png", 1200, 900, 900);
  const CommandResult wrong = run("response rescaler --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("Signal"), std::string::npos) << wrong.output;
  for (const char* volts : {"nan", "inf", "-1e30", "10.5"}) {
    const CommandResult refused =
        run(std::string("response --resonance ") + volts + " --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
    EXPECT_NE(refused.status, 0) << volts;
    EXPECT_NE(refused.output.find("Resonance takes -10 to 10 volts"), std::string::npos) << refused.output;
  }
}

TEST(PatchHostValidate, HandsTheLibraryToTheValidatorAndReturnsItsStatus) {
  const std::string plugins = std::string(" --plugins ") + KELVANE_PLUGIN_DIR;
  const CommandResult ok = run("validate rescaler --seed 1" + plugins);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find(" 0 failed"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("seed 1"), std::string::npos) << ok.output;

  const CommandResult json = run("validate --json rescaler --seed 1 --check pin-table" + plugins);
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(json.output.rfind("{", 0), 0u) << json.output;

  // A library that cannot be loaded fails its checks; an unknown name or option is a usage error.
  EXPECT_EQ(run("validate /nonexistent/lib.so --seed 1 --timeout 5").status, 1);
  const CommandResult unknown = run("validate nosuch" + plugins);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("\"rescaler\""), std::string::npos) << unknown.output;
  EXPECT_EQ(run("validate rescaler --bogus" + plugins).status, 2);
}

}  // namespace
