#include "analysis/spectrum.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <type_traits>

#include "host/library.h"
#include "engine/patch.h"

namespace host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A real-to-complex transform of n points, its buffers owned by FFTW (aligned for its SIMD code).
class RealTransform {
 public:
  explicit RealTransform(size_t n)
      : n_(n), in_(fftw_alloc_real(n)), out_(fftw_alloc_complex(n / 2 + 1)) {
    if (in_ == nullptr || out_ == nullptr) throw HostError("out of memory for a transform of " + std::to_string(n) + " points");
    plan_.reset(fftw_plan_dft_r2c_1d(static_cast<int>(n), in_.get(), out_.get(), FFTW_ESTIMATE));
    if (plan_ == nullptr) throw HostError("FFTW could not plan a transform of " + std::to_string(n) + " points");
  }

  double* input() { return in_.get(); }
  size_t bins() const { return n_ / 2 + 1; }
  void run() { fftw_execute(plan_.get()); }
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

double toDb(double ratio) { return ratio > 1e-15 ? 20.0 * std::log10(ratio) : -300.0; }

}  // namespace

double Spectrum::decibels(size_t bin) const { return toDb(amplitude.at(bin)); }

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
  if (count < 16 || !(sampleRate > 0.0)) return s;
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
  for (size_t start = 0; start + n <= count; start += hop) {
    for (size_t i = 0; i < n; ++i) fft.input()[i] = 10.0 * static_cast<double>(stream[start + i]) * window[i];
    fft.run();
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
    if (now != 0 && side != 0 && now != side) ++crossings;
    if (now != 0) side = now;
  }
  // A few periods at least, so that a handful of samples is not a tone.
  const double seconds = static_cast<double>(count) / sampleRate;
  return crossings >= 8 && static_cast<double>(crossings) >= 40.0 * seconds;
}

const char* const FilterResponse::kOutputNames[FilterResponse::kOutputs] = {"Lowpass", "Highpass", "Bandpass",
                                                                            "Bandreject"};

double FilterResponse::gainAt(size_t curve, int output, double hz) const {
  if (frequency.size() < 2) throw HostError("an empty filter response");
  const double binHz = frequency[1] - frequency[0];
  const double b = std::round(hz / binHz);
  const size_t bin = b <= 0.0 ? 0 : std::min(frequency.size() - 1, static_cast<size_t>(std::min(b, 1e15)));
  return curves.at(curve).gainDb[output].at(bin);
}

namespace {

// Keeps the recorded outputs in memory: channel c of output o in data[o][c].
struct MemorySink : OutputSink {
  std::vector<std::vector<std::vector<float>>> data;
  void write(size_t output, const float* interleaved, int32_t frames, int32_t channels) override {
    auto& out = data[output];
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t c = 0; c < channels; ++c) out[static_cast<size_t>(c)].push_back(interleaved[f * channels + c]);
  }
};

}  // namespace

FilterResponse measureFilterResponse(const FilterResponseOptions& options) {
  if (options.length < 64) throw HostError("a filter response needs at least 64 samples");
  if (!(options.sampleRate > 0.0)) throw HostError("a filter response needs a positive sample rate");
  if (options.pitchVolts.empty()) throw HostError("a filter response needs at least one cutoff setting");
  // The impulse comes a block into the recording: a module that settles its controls on the first
  // samples measures the same, and a magnitude does not change with the delay.
  const size_t impulseAt = 256;
  // A resonant setting rings for long: the render is doubled until every output has died away to
  // 1e-6 of its peak over its last eighth, up to 2^22 samples.
  const auto run = [&](size_t length) {
    auto impulse = std::make_shared<AudioData>();
    impulse->sampleRate = options.sampleRate;
    impulse->channels = 1;
    impulse->frames = static_cast<int64_t>(length + impulseAt);
    impulse->samples.assign(length + impulseAt, 0.0f);
    impulse->samples[impulseAt] = voltsToStream(1.0);

    PatchDescription d;
    d.sampleRate = options.sampleRate;
    d.blockSize = 256;
    d.duration = static_cast<double>(length + impulseAt) / options.sampleRate;
    d.pluginDir = options.pluginDir;
    PatchSource source;
    source.name = "impulse";
    source.type = PatchSource::Type::Recording;
    source.recording = impulse;
    d.sources.push_back(source);
    PatchOutput input;
    input.signals = {"impulse"};
    d.outputs.push_back(input);
    for (size_t k = 0; k < options.pitchVolts.size(); ++k) {
      PatchModule m;
      m.name = "filter" + std::to_string(k);
      m.library = options.library;
      m.place = "filter " + std::to_string(k);
      m.settings = {{"Freq Scale", PatchValue::of("1 Volt/Octave"), m.place},
                    {"Reso is", PatchValue::of("1 Volt/4 dB"), m.place},
                    {"Pitch", PatchValue::of(options.pitchVolts[k]), m.place},
                    {"Resonance", PatchValue::of(options.resonanceVolts), m.place}};
      d.modules.push_back(m);
      d.wires.push_back({"impulse", m.name + ".Signal", m.place});
      PatchOutput out;
      for (const char* name : FilterResponse::kOutputNames) out.signals.push_back(m.name + "." + name);
      d.outputs.push_back(out);
    }

    Patch patch(d, false);
    if (patch.totalSamples() != static_cast<int64_t>(length + impulseAt))
      throw HostError("the response render is " + std::to_string(patch.totalSamples()) + " samples, not " +
                      std::to_string(length + impulseAt));
    MemorySink sink;
    sink.data.resize(d.outputs.size());
    for (size_t o = 0; o < d.outputs.size(); ++o) sink.data[o].resize(d.outputs[o].signals.size());
    RenderOptions render;
    patch.render(&sink, render);
    return sink;
  };
  size_t length = options.length;
  MemorySink sink = run(length);
  const auto decayed = [&](const MemorySink& recorded) {
    for (size_t o = 1; o < recorded.data.size(); ++o) {
      for (const auto& signal : recorded.data[o]) {
        float peak = 0.0f, tail = 0.0f;
        for (size_t i = impulseAt; i < signal.size(); ++i) {
          const float v = std::fabs(signal[i]);
          peak = std::max(peak, v);
          if (i >= signal.size() - length / 8) tail = std::max(tail, v);
        }
        if (!(tail <= 1e-6f * peak)) return false;
      }
    }
    return true;
  };
  while (!decayed(sink) && length < (size_t{1} << 22)) {
    length *= 2;
    sink = run(length);
  }

  // Everything from the impulse on, without a window: the response has died away by the end (the
  // transform takes the segment as one period of a periodic signal, so what is left would fold back).
  RealTransform fft(length);
  const auto spectrumOf = [&](const std::vector<float>& signal) {
    for (size_t i = 0; i < length; ++i) fft.input()[i] = static_cast<double>(signal[impulseAt + i]);
    fft.run();
    std::vector<double> magnitude(fft.bins());
    for (size_t b = 0; b < magnitude.size(); ++b) magnitude[b] = std::sqrt(fft.power(b));
    return magnitude;
  };

  FilterResponse r;
  r.sampleRate = static_cast<double>(static_cast<float>(options.sampleRate));  // as the engine counts it
  r.resonanceVolts = options.resonanceVolts;
  const std::vector<double> in = spectrumOf(sink.data[0][0]);
  r.frequency.resize(in.size());
  for (size_t b = 0; b < in.size(); ++b) r.frequency[b] = r.sampleRate * static_cast<double>(b) / static_cast<double>(length);
  for (size_t k = 0; k < options.pitchVolts.size(); ++k) {
    FilterResponse::Curve curve;
    curve.pitchVolts = options.pitchVolts[k];
    for (int o = 0; o < FilterResponse::kOutputs; ++o) {
      const std::vector<double> out = spectrumOf(sink.data[k + 1][static_cast<size_t>(o)]);
      curve.gainDb[o].resize(out.size());
      for (size_t b = 0; b < out.size(); ++b) curve.gainDb[o][b] = in[b] > 0.0 ? toDb(out[b] / in[b]) : -300.0;
    }
    r.curves.push_back(std::move(curve));
  }
  return r;
}

}  // namespace host
