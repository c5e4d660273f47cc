// What the user manual tells a musician about the filter, checked through the host boundary: in the
// "Q" resonance mode a Resonance below 0.01 V, its 0 V default included, leaves the filter almost
// silent, while 1 V (Q 1) passes a tone at the cutoff at about its own level.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/instance.h"
#include "test_support.h"

namespace {

enum Pin { Signal = 0, Pitch = 1, Resonance = 2, FreqScale = 3, ResoIs = 4, Lowpass = 5, Bandpass = 7, Resolution = 9 };

constexpr double kPi = 3.14159265358979323846;

// RMS of the lowpass and bandpass outputs for a 440 Hz, 5 V sine at a 440 Hz cutoff (Pitch 5 V),
// over the second half second, the first left for the filter to settle.
struct Levels {
  double lowpass, bandpass, input;
};
Levels levels(float resonanceVolts) {
  const auto lib = testsupport::deliverable("svfilter");
  host::ModuleInstance m(lib, host::InstanceOptions{44100.0f, 256});
  m.setValue(FreqScale, 0);
  m.setChoice(ResoIs, "Q");
  m.setValue(Resolution, 4);
  m.open();
  m.fill(Pitch, 0.5f);
  m.fill(Resonance, resonanceVolts * 0.1f);
  m.sendStatus(Signal, PinStatus::Running);
  double low = 0.0, band = 0.0, in = 0.0;
  const int blocks = 172;  // a little over a second
  for (int b = 0; b < blocks; ++b) {
    float* signal = m.buffer(Signal);
    for (int i = 0; i < 256; ++i)
      signal[i] = 0.5f * static_cast<float>(std::sin(2.0 * kPi * 440.0 * (b * 256 + i) / 44100.0));
    m.process(0, 256);
    if (b < blocks / 2) continue;
    for (int i = 0; i < 256; ++i) {
      low += m.buffer(Lowpass)[i] * m.buffer(Lowpass)[i];
      band += m.buffer(Bandpass)[i] * m.buffer(Bandpass)[i];
      in += signal[i] * signal[i];
    }
  }
  return {std::sqrt(low), std::sqrt(band), std::sqrt(in)};
}

}  // namespace

TEST(SvfManual, QModeWithResonanceBelowTenMillivoltsIsAlmostSilent) {
  const auto lib = testsupport::deliverable("svfilter");
  ASSERT_EQ(std::stof(lib->pins().at(Resonance).defaultValue), 0.0f) << "the manual warns of the 0 V default";
  for (const float volts : {0.0f, 0.005f}) {
    const Levels l = levels(volts);
    EXPECT_LT(l.lowpass, 0.003 * l.input) << volts << " V";
    EXPECT_LT(l.bandpass, 0.003 * l.input) << volts << " V";
  }
  const Levels q1 = levels(1.0f);  // Q 1: about the tone's own level at the cutoff
  EXPECT_GT(q1.lowpass, 0.7 * q1.input);
  EXPECT_GT(q1.bandpass, 0.7 * q1.input);
}
