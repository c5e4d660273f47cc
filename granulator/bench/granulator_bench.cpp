// The granulator's process call through the host boundary beside a bare loop doing the same grain
// work on its own buffers: ring write, grain clock and restart every 20 ms, envelope lookup with
// interpolation, interpolated ring read, output and latency writes. Grain Size 20 ms, Grain Rate
// 20 ms, Sine envelope, a ratio between table steps so that every read interpolates. Each
// repetition times both sides; the reported ratio is the median of the per-repetition ratios.
//
//   FixedPitch:    processFixedPitch with constant Pitch.
//   VariablePitch: processVariablePitch with Pitch changing on every sample (a new table lookup per
//                  sample), against the same bare loop.
//   FixedPitchBesideOneVoice: processFixedPitch as in FixedPitch, against the least a grain voice
//                  can do: the input into a power-of-two ring, one grain read at a double-precision
//                  position with linear interpolation, times a linearly interpolated 1024-point
//                  envelope table, a new grain when the last one ends. No clock, no latency, no
//                  input watched.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/instance.h"
#include "side_by_side.h"
#include "tables/grain_tables_data.h"

namespace {

constexpr float kRate = 44100.0f;
constexpr int32_t kGrain = 882;                // 20 ms at 44100 Hz
constexpr double kRatio = 1.0905077326652577;  // 2^(8/64): Pitch 5.125 V

// The grain work with nothing else: the clock, the restart, the envelope position (K - D) x E in
// double, the two interpolations, the writes. No input is watched for changes and no value is
// guarded.
struct BareGrains {
  std::vector<float> storage;
  float* ring = nullptr;
  int32_t mask = 32767;
  int32_t writePos = 0;
  const float* envelope = granulator::tables::kEnvelopeData[0];
  double readPos = 0.0;
  double increment = kRatio;
  float clock = kRate;
  float clockStep = 50.0f;  // 100 / Grain Rate 2.0
  double period = kRate;
  double phase = 0.0;
  double envelopeStep = 1024.0 / (kGrain * 50.0);
  int32_t remaining = 0;
  int32_t distance = static_cast<int32_t>(kGrain * kRatio);
  float latency = 0.0f;

  BareGrains() : storage(32768 + 64, 0.0f), ring(storage.data() + 32) {}
};

__attribute__((noinline, aligned(64))) void bareGrains(BareGrains& s, const float* in, float* out, float* lat,
                                                       int32_t n) {
  float* const ring = s.ring;
  const int32_t mask = s.mask;
  const float* const env = s.envelope;
  const double increment = s.increment, period = s.period, phase = s.phase, envelopeStep = s.envelopeStep;
  const float clockStep = s.clockStep, latency = s.latency;
  int32_t wp = s.writePos, remaining = s.remaining;
  double readPos = s.readPos;
  float clock = s.clock;
  for (int32_t i = 0; i < n; ++i) {
    ring[wp] = in[i];
    wp = (wp + 1) & mask;
    double k = clock;
    if (phase + period <= k) {
      clock = static_cast<float>(k - period);
      k = clock;
      readPos = static_cast<double>((wp - s.distance) & mask);
      remaining = kGrain;
    }
    float o = 0.0f;
    if (remaining > 0) {
      --remaining;
      const auto e = static_cast<float>((k - phase) * envelopeStep);
      const auto ek = static_cast<int32_t>(e);
      const float ef = e - static_cast<float>(ek);
      const int32_t slot = ek & 1023;
      const double gain = env[slot] + (static_cast<double>(env[slot + 1]) - env[slot]) * ef;
      const double r = readPos;
      readPos = r + increment;
      const auto j = static_cast<int32_t>(r);
      const int32_t rs = j & mask;
      const double v = ring[rs] + (static_cast<double>(ring[(rs + 1) & mask]) - ring[rs]) * (r - j);
      o = static_cast<float>(v * gain);
    }
    out[i] = o;
    lat[i] = latency;
    clock += clockStep;
  }
  s.writePos = wp;
  s.remaining = remaining;
  s.readPos = readPos;
  s.clock = clock;
}

// The one-voice kernel: a grain of kGrain samples follows the last one at once.
struct OneVoice {
  std::vector<float> storage;
  float* ring = nullptr;
  int32_t mask = 32767;
  int32_t writePos = 0;
  const float* envelope = granulator::tables::kEnvelopeData[0];
  double readPos = 0.0;
  double increment = kRatio;
  float envelopePos = 0.0f;
  float envelopeStep = 1024.0f / kGrain;
  int32_t remaining = 0;
  int32_t distance = static_cast<int32_t>(kGrain * kRatio);

  OneVoice() : storage(32768 + 64, 0.0f), ring(storage.data() + 32) {}
};

__attribute__((noinline, aligned(64))) void oneVoice(OneVoice& s, const float* in, float* out, int32_t n) {
  float* const ring = s.ring;
  const int32_t mask = s.mask;
  const float* const env = s.envelope;
  const double increment = s.increment;
  const float envelopeStep = s.envelopeStep;
  int32_t wp = s.writePos, remaining = s.remaining;
  double readPos = s.readPos;
  float e = s.envelopePos;
  for (int32_t i = 0; i < n; ++i) {
    ring[wp] = in[i];
    wp = (wp + 1) & mask;
    if (remaining == 0) {
      readPos = static_cast<double>((wp - s.distance) & mask);
      e = 0.0f;
      remaining = kGrain;
    }
    --remaining;
    const auto ek = static_cast<int32_t>(e);
    const float ef = e - static_cast<float>(ek);
    const int32_t slot = ek & 1023;
    const double gain = env[slot] + (static_cast<double>(env[slot + 1]) - env[slot]) * ef;
    e += envelopeStep;
    const double r = readPos;
    readPos = r + increment;
    const auto j = static_cast<int32_t>(r);
    const int32_t rs = j & mask;
    const double v = ring[rs] + (static_cast<double>(ring[(rs + 1) & mask]) - ring[rs]) * (r - j);
    out[i] = static_cast<float>(v * gain);
  }
  s.writePos = wp;
  s.remaining = remaining;
  s.readPos = readPos;
  s.envelopePos = e;
}

enum class Kernel { Bare, OneVoice };

void GranulatorBesideKernel(benchmark::State& state, bool variable, Kernel kernel) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  static auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "granulator"));
  host::InstanceOptions o;
  o.sampleRate = kRate;
  o.blockSize = block;
  host::ModuleInstance m(lib, o);
  m.setLogging(false);
  m.setValue(m.pin("Envelope Type"), 1);
  m.setValue(m.pin("Grain Pitch"), variable ? 1 : 0);
  m.open();
  m.sendStatus(m.pin("Input"), PinStatus::Running);

  float* in = m.buffer(m.pin("Input"));
  for (int32_t i = 0; i < block; ++i) in[i] = static_cast<float>(i % 101) * 0.01f - 0.5f;
  float* pitch = m.buffer(m.pin("Pitch"));
  for (int32_t i = 0; i < block; ++i)
    pitch[i] = variable ? 0.5125f + 0.01f * static_cast<float>(std::sin(0.05 * i)) : 0.5125f;
  m.fill(m.pin("Grain Size (ms)"), 2.0f);
  m.fill(m.pin("Grain Rate (ms)"), 2.0f);

  // The bare loop gets its own buffers, a few cache lines apart, so neither side aliases by chance.
  BareGrains bare;
  OneVoice voice;
  std::vector<float> bareIn(block + 64), bareOut(block + 128), bareLat(block + 192);
  std::copy(in, in + block, bareIn.begin() + 16);

  const int32_t reps = std::max(1, 65536 / block);
  const int32_t outputPin = m.pin("Output");
  bench::runSideBySide(
      state, static_cast<double>(reps) * block,
      [&] {
        for (int32_t r = 0; r < reps; ++r) m.process(0, block);
        benchmark::DoNotOptimize(m.buffer(outputPin)[block - 1]);
      },
      [&] {
        if (kernel == Kernel::Bare) {
          for (int32_t r = 0; r < reps; ++r)
            bareGrains(bare, bareIn.data() + 16, bareOut.data() + 40, bareLat.data() + 88, block);
        } else {
          for (int32_t r = 0; r < reps; ++r) oneVoice(voice, bareIn.data() + 16, bareOut.data() + 40, block);
        }
        benchmark::DoNotOptimize(bareOut[40 + block - 1]);
      });
}

void FixedPitch(benchmark::State& state) { GranulatorBesideKernel(state, false, Kernel::Bare); }
void VariablePitch(benchmark::State& state) { GranulatorBesideKernel(state, true, Kernel::Bare); }
void FixedPitchBesideOneVoice(benchmark::State& state) { GranulatorBesideKernel(state, false, Kernel::OneVoice); }

BENCHMARK(FixedPitch)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(VariablePitch)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(FixedPitchBesideOneVoice)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
