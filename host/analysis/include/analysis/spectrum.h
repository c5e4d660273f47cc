// Measuring recorded signals (64-bit Linux builds, with FFTW): magnitude spectra, which channels
// sound (and so get a spectrum plot), and a filter's magnitude response measured by driving the
// module through the patch engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace host {

// A one-sided magnitude spectrum in volts: amplitude[i] is the peak amplitude, in volts, that a sine
// centred on frequency[i] would have to show this much (Hann-windowed, so a sine between two bins
// reads up to 1.4 dB low).
struct Spectrum {
  double binHz = 0.0;
  std::vector<double> frequency;  // Hz, 0 to half the sample rate
  std::vector<double> amplitude;  // volts, peak

  // dB re 1 V peak, floored at -300 dB for a silent bin.
  double decibels(size_t bin) const;
  // The bin of the largest amplitude at or above `fromHz` (the DC bin is skipped by default).
  size_t peakBin(double fromHz = 1e-9) const;
};

// Welch's estimate of one channel of stream samples (1.0 = 10 V): Hann segments of `segment` samples
// (the whole signal when it is shorter), overlapping by half, their powers averaged. Fewer than 16
// samples give an empty spectrum.
Spectrum amplitudeSpectrum(const std::vector<float>& stream, double sampleRate, size_t segment = 8192);

// Whether a channel sounds, as opposed to carrying control voltages: it changes on at least half of
// its samples and crosses its mean at least 40 times a second and at least 8 times in all (a tone of
// 20 Hz or above does; a slow LFO, a ramp, a gate, a stepped sequence or a handful of samples does not).
// A channel with a non-finite sample does not.
bool soundsLikeAudio(const std::vector<float>& stream, double sampleRate);

// The four outputs of a state-variable filter, measured.
struct FilterResponse {
  static constexpr int kOutputs = 4;
  static const char* const kOutputNames[kOutputs];  // "Lowpass", "Highpass", "Bandpass", "Bandreject"
  struct Curve {
    double pitchVolts = 0.0;
    std::vector<double> gainDb[kOutputs];  // by bin of `frequency`
  };
  double sampleRate = 0.0;
  double resonanceVolts = 0.0;
  std::vector<double> frequency;  // Hz, bins 0 to half the sample rate
  std::vector<Curve> curves;      // one per cutoff setting

  // Gain of one output of one curve at the bin nearest `hz`.
  double gainAt(size_t curve, int output, double hz) const;
};

struct FilterResponseOptions {
  std::string library = "svfilter";  // a deliverable name or a path, as in a patch
  std::string pluginDir;
  std::vector<double> pitchVolts = {3.0, 5.0, 7.0};  // 1 V/octave: 110 Hz, 440 Hz, 1760 Hz
  double resonanceVolts = 0.0;                       // "1 Volt/4 dB": 0 V is a Q of about 0.7
  double sampleRate = 44100.0;
  size_t length = 65536;  // samples of impulse response taken at least (more while it still rings)
};

// Renders a patch of one filter instance per cutoff setting ("1 Volt/Octave", Pitch and Resonance
// constant), each fed a host recording holding one impulse of 1 V on Signal, records the impulse and
// the four outputs, and divides each output's spectrum by the impulse's. Throws HostError (a library
// without these pins is refused by the engine, naming the pin).
FilterResponse measureFilterResponse(const FilterResponseOptions& options);

}  // namespace host
