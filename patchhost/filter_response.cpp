#include "filter_response.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/patch.h"
#include "host/host_error.h"

namespace host {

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

// The impulse comes a block into the recording: a module that settles its controls on the first
// samples measures the same, and a magnitude does not change with the delay.
constexpr size_t kImpulseAt = 256;

// A patch that plays a unit impulse into one filter per cutoff setting and records the impulse and
// every filter's outputs, `length` samples from the impulse on.
PatchDescription responsePatch(const FilterResponseOptions& options, size_t length) {
  auto impulse = std::make_shared<AudioData>();
  impulse->sampleRate = options.sampleRate;
  impulse->channels = 1;
  impulse->frames = static_cast<int64_t>(length + kImpulseAt);
  impulse->samples.assign(length + kImpulseAt, 0.0f);
  impulse->samples[kImpulseAt] = voltsToStream(1.0);

  PatchDescription d;
  d.sampleRate = options.sampleRate;
  d.blockSize = 256;
  d.duration = static_cast<double>(length + kImpulseAt) / options.sampleRate;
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
  return d;
}

// The response patch rendered into memory.
MemorySink renderResponse(const FilterResponseOptions& options, size_t length) {
  const PatchDescription d = responsePatch(options, length);
  Patch patch(d);
  if (patch.totalSamples() != static_cast<int64_t>(length + kImpulseAt))
    throw HostError("the response render is " + std::to_string(patch.totalSamples()) + " samples, not " +
                    std::to_string(length + kImpulseAt));
  MemorySink sink;
  sink.data.resize(d.outputs.size());
  for (size_t o = 0; o < d.outputs.size(); ++o) sink.data[o].resize(d.outputs[o].signals.size());
  RenderOptions render;
  patch.render(&sink, render);
  return sink;
}

// Whether every filter output has died away to 1e-6 of its peak over its last eighth.
bool decayed(const MemorySink& recorded, size_t length) {
  for (size_t o = 1; o < recorded.data.size(); ++o) {
    for (const auto& signal : recorded.data[o]) {
      float peak = 0.0f, tail = 0.0f;
      for (size_t i = kImpulseAt; i < signal.size(); ++i) {
        const float v = std::fabs(signal[i]);
        peak = std::max(peak, v);
        if (i >= signal.size() - length / 8) tail = std::max(tail, v);
      }
      if (!(tail <= 1e-6f * peak)) return false;
    }
  }
  return true;
}

// The gains of each filter output over the impulse's own spectrum.
FilterResponse responseFrom(const MemorySink& sink, const FilterResponseOptions& options, size_t length) {
  // Everything from the impulse on, without a window: the response has died away by the end (the
  // transform takes the segment as one period of a periodic signal, so what is left would fold back).
  const auto spectrumOf = [&](const std::vector<float>& signal) {
    return magnitudeSpectrum(signal.data() + kImpulseAt, length);
  };

  FilterResponse r;
  r.sampleRate = static_cast<double>(static_cast<float>(options.sampleRate));  // as the engine counts it
  r.resonanceVolts = options.resonanceVolts;
  const std::vector<double> in = spectrumOf(sink.data[0][0]);
  r.frequency.resize(in.size());
  for (size_t b = 0; b < in.size(); ++b)
    r.frequency[b] = r.sampleRate * static_cast<double>(b) / static_cast<double>(length);
  for (size_t k = 0; k < options.pitchVolts.size(); ++k) {
    FilterResponse::Curve curve;
    curve.pitchVolts = options.pitchVolts[k];
    for (int o = 0; o < FilterResponse::kOutputs; ++o) {
      const std::vector<double> out = spectrumOf(sink.data[k + 1][static_cast<size_t>(o)]);
      curve.gainDb[o].resize(out.size());
      for (size_t b = 0; b < out.size(); ++b) curve.gainDb[o][b] = in[b] > 0.0 ? ratioToDb(out[b] / in[b]) : -300.0;
    }
    r.curves.push_back(std::move(curve));
  }
  return r;
}

}  // namespace

FilterResponse measureFilterResponse(const FilterResponseOptions& options) {
  if (options.length < 64) throw HostError("a filter response needs at least 64 samples");
  if (!(options.sampleRate > 0.0)) throw HostError("a filter response needs a positive sample rate");
  if (options.pitchVolts.empty()) throw HostError("a filter response needs at least one cutoff setting");
  // A resonant setting rings for long: the render is doubled until every output has died away to
  // 1e-6 of its peak over its last eighth, up to 2^22 samples.
  size_t length = options.length;
  MemorySink sink = renderResponse(options, length);
  while (!decayed(sink, length) && length < (size_t{1} << 22)) {
    length *= 2;
    sink = renderResponse(options, length);
  }
  return responseFrom(sink, options, length);
}

}  // namespace host
