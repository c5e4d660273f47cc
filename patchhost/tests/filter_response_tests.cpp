// The filter's response measured through the module (`patchhost response`).
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "filter_response.h"
#include "test_support.h"

namespace {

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

}  // namespace
