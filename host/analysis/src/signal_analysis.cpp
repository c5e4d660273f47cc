/*
 * Turns blocks of samples into spectra and judges whether a stream sounds like audio. The Fourier
 * work goes through one FFTW wrapper: fill its input, run it, then read the power per bin. One
 * path takes a single unwindowed transform and returns raw magnitudes. The other averages
 * windowed, half-overlapping segments and scales the result to volts. Lookups by bin or frequency
 * then read such results in decibels.
 */
#include "analysis/signal_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <type_traits>

#include "host/library.h"

namespace host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A real-to-complex transform of n points, its buffers owned by FFTW (aligned for its SIMD code).
class RealTransform {
 public:
  explicit RealTransform(size_t n) : n_(n), in_(fftw_alloc_real(n)), out_(fftw_alloc_complex(n / 2 + 1)) {
    if (in_ == nullptr || out_ == nullptr)
      throw HostError("out of memory for a transform of " + std::to_string(n) + " points");
    // FFTW_ESTIMATE picks a plan without timing trial transforms, so building one per call stays
    // cheap.
    plan_.reset(fftw_plan_dft_r2c_1d(static_cast<int>(n), in_.get(), out_.get(), FFTW_ESTIMATE));
    if (plan_ == nullptr) throw HostError("FFTW could not plan a transform of " + std::to_string(n) + " points");
  }

  double* input() { return in_.get(); }
  size_t bins() const { return n_ / 2 + 1; }
  void run() { fftw_execute(plan_.get()); }
  // Squared and unscaled, as FFTW does not normalise; callers take the root and divide.
  double power(size_t bin) const { return out_[bin][0] * out_[bin][0] + out_[bin][1] * out_[bin][1]; }

 private:
  struct Free {
    void operator()(void* p) const { fftw_free(p); }
  };
  struct DestroyPlan {
    void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
  };
  size_t n_;
  // The plan, declared last, is destroyed before the buffers it was made for.
  std::unique_ptr<double[], Free> in_;
  std::unique_ptr<fftw_complex[], Free> out_;
  std::unique_ptr<std::remove_pointer_t<fftw_plan>, DestroyPlan> plan_;
};

}  // namespace

// The floor meets the formula at 1e-15, which is -300 dB, so zero never reaches the logarithm.
double ratioToDb(double ratio) { return ratio > 1e-15 ? 20.0 * std::log10(ratio) : -300.0; }

std::vector<double> magnitudeSpectrum(const float* samples, size_t length) {
  RealTransform fft(length);
  for (size_t i = 0; i < length; ++i) fft.input()[i] = static_cast<double>(samples[i]);
  fft.run();
  std::vector<double> magnitude(fft.bins());
  for (size_t b = 0; b < magnitude.size(); ++b) magnitude[b] = std::sqrt(fft.power(b));
  return magnitude;
}

double Spectrum::decibels(size_t bin) const { return ratioToDb(amplitude.at(bin)); }

// Starting below zero lets a silent bin win, and ties keep the lower bin. If no bin reaches fromHz
// the result is 0.
size_t Spectrum::peakBin(double fromHz) const {
  size_t best = 0;
  double bestValue = -1.0;
  for (size_t i = 0; i < amplitude.size(); ++i) {
    if (frequency[i] < fromHz) continue;
    if (amplitude[i] > bestValue) {
      bestValue = amplitude[i];
      best = i;
    }
  }
  return best;
}

Spectrum amplitudeSpectrum(const std::vector<float>& stream, double sampleRate, size_t segment) {
  Spectrum s;
  const size_t count = stream.size();
  // The negated comparison also turns away a NaN rate.
  if (count < 16 || !(sampleRate > 0.0)) return s;
  // As count is at least 16, n never exceeds it, so at least one segment runs and the average
  // below never divides by zero.
  const size_t n = std::max<size_t>(16, std::min(segment, count));
  const size_t hop = n / 2;

  std::vector<double> window(n);
  double windowSum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    window[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
    windowSum += window[i];
  }

  RealTransform fft(n);
  std::vector<double> power(fft.bins(), 0.0);
  size_t segments = 0;
  // A tail too short for a segment is left out: 1000 samples with n = 256 give six segments,
  // ending at sample 896.
  for (size_t start = 0; start + n <= count; start += hop) {
    for (size_t i = 0; i < n; ++i) fft.input()[i] = 10.0 * static_cast<double>(stream[start + i]) * window[i];
    fft.run();
    // Powers are summed rather than complex values, so phase differences between segments cannot
    // cancel a tone.
    for (size_t b = 0; b < power.size(); ++b) power[b] += fft.power(b);
    ++segments;
  }

  s.binHz = sampleRate / static_cast<double>(n);
  s.frequency.resize(power.size());
  s.amplitude.resize(power.size());
  for (size_t b = 0; b < power.size(); ++b) {
    s.frequency[b] = s.binHz * static_cast<double>(b);
    // A sine of amplitude A at a bin centre puts A * sum(w) / 2 into that bin and as much into its
    // mirror; DC and the Nyquist bin have no mirror.
    const bool edge = b == 0 || (n % 2 == 0 && b == power.size() - 1);
    const double magnitude = std::sqrt(power[b] / static_cast<double>(segments));
    s.amplitude[b] = magnitude * (edge ? 1.0 : 2.0) / windowSum;
  }
  return s;
}

bool soundsLikeAudio(const std::vector<float>& stream, double sampleRate) {
  const size_t count = stream.size();
  if (count < 16 || !(sampleRate > 0.0)) return false;
  size_t changes = 0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(stream[i])) return false;
    sum += stream[i];
    if (i > 0 && stream[i] != stream[i - 1]) ++changes;
  }
  // Stepped signals stop here: 1000 samples need at least 500 changes.
  if (changes * 2 < count - 1) return false;
  // Crossings of the mean with a 1 mV band around it, so that rounding noise on a steady level does
  // not count.
  const double mean = sum / static_cast<double>(count);
  const double band = 1e-4;
  int side = 0;
  size_t crossings = 0;
  for (float v : stream) {
    const double d = static_cast<double>(v) - mean;
    const int now = d > band ? 1 : d < -band ? -1 : 0;
    // Samples inside the band leave side alone, so a slow pass through it still counts once.
    if (now != 0 && side != 0 && now != side) ++crossings;
    if (now != 0) side = now;
  }
  // A few periods at least, so that a handful of samples is not a tone.
  const double seconds = static_cast<double>(count) / sampleRate;
  // A sine crosses twice per period, so 40 crossings a second means about 20 Hz.
  return crossings >= 8 && static_cast<double>(crossings) >= 40.0 * seconds;
}

const char* const FilterResponse::kOutputNames[FilterResponse::kOutputs] = {"Lowpass", "Highpass", "Bandpass",
                                                                            "Bandreject"};

double FilterResponse::gainAt(size_t curve, int output, double hz) const {
  if (frequency.size() < 2) throw HostError("an empty filter response");
  const double binHz = frequency[1] - frequency[0];
  const double b = std::round(hz / binHz);
  // Capping before the cast keeps a huge quotient within size_t's range. With 10 Hz bins, 447 Hz
  // reads bin 45.
  const size_t bin = b <= 0.0 ? 0 : std::min(frequency.size() - 1, static_cast<size_t>(std::min(b, 1e15)));
  return curves.at(curve).gainDb[output].at(bin);
}

}  // namespace host
