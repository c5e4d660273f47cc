// Measuring recorded signals (64-bit Linux builds, with FFTW): magnitude spectra, which channels
// sound (and so get a spectrum plot), and the record of a filter's measured magnitude response.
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

// The magnitude of the discrete Fourier transform of `length` samples, taken as one period and not
// windowed, bins 0 to length / 2. Throws HostError when FFTW cannot make the transform.
std::vector<double> magnitudeSpectrum(const float* samples, size_t length);

// A ratio of amplitudes in dB, floored at -300 dB.
double ratioToDb(double ratio);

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

}  // namespace host
