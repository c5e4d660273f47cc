// The filter through the host boundary beside a bare loop of its recurrence (three multiply-adds and
// four stores a sample), the two timed alternately in every repetition; `make bench` prints the
// medians.
#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench_module.h"
#include "side_by_side.h"
#include "svf_core.h"

namespace {

void fillSaw(float* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = 0.5f * (2.0f * static_cast<float>(i % 101) / 101.0f - 1.0f);
}

struct Module {
  Module(int32_t n, int16_t resolution) : m("svfilter", n) {
    m.setValue(m.pin("Resolution"), resolution);
    m.open();
    m.sendStatus(m.pin("Signal"), PinStatus::Running);
    fillSaw(m.buffer(m.pin("Signal")), n);
    m.fill(m.pin("Pitch"), 0.5f);
    m.fill(m.pin("Resonance"), 0.1f);
    out = m.buffer(m.pin("Bandreject"));
  }
  bench::BenchModule m;
  float* out;
};

// The recurrence alone: the same three multiply-adds and four stores, no host, no control looks.
struct BareRecurrence {
  explicit BareRecurrence(int32_t n) : n(n), storage(static_cast<size_t>(5 * n + 1024)) {
    sig = storage.data() + 16;  // buffers a few cache lines apart, not 4 KiB multiples
    out.lowpass = sig + n + 48;
    out.highpass = out.lowpass + n + 48;
    out.bandpass = out.highpass + n + 48;
    out.bandreject = out.bandpass + n + 48;
    fillSaw(sig, n);
    q = svf::damping(0.1f, 0);
    f = svf::coefficient(svf::octaveFrequency(0.5f), svf::kTwoPi / 44100.0f, svf::maxCoefficient(q));
  }
  void run() {
    benchmark::DoNotOptimize(sig);
    float lo = low, bd = band, hi = high;
    const svf::Responses o = out;
    for (int32_t i = 0; i < n; ++i) {
      svf::step(lo, bd, hi, sig[i], f, q);
      o.write(i, lo, bd, hi);
    }
    low = lo;
    band = bd;
    high = hi;
    benchmark::DoNotOptimize(o.bandreject[n - 1]);
    benchmark::ClobberMemory();
  }
  int32_t n;
  std::vector<float> storage;
  float* sig;
  svf::Responses out{};
  float q, f;
  float low = 0.0f, band = 0.0f, high = 0.0f;
};

// The module's blocks beside as many blocks of the bare recurrence.
void besideBare(benchmark::State& state, Module& mod, int32_t n) {
  BareRecurrence bare(n);
  bench::runBlocksSideBySide(
      state, n,
      [&] {
        mod.m.process(0, n);
        benchmark::DoNotOptimize(mod.out[n - 1]);
        benchmark::ClobberMemory();
      },
      [&] { bare.run(); });
}

// Static controls at Resolution 4: the coefficients are computed once, the looks find no change.
void moduleStatic(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Module mod(n, 4);
  besideBare(state, mod, n);
}

// Pitch and resonance change every sample at Resolution 1: every sample recomputes the frequency,
// the damping (with its square root) and F.
void moduleModulated(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Module mod(n, 1);
  float* pitch = mod.m.buffer(mod.m.pin("Pitch"));
  float* reso = mod.m.buffer(mod.m.pin("Resonance"));
  for (int32_t i = 0; i < n; ++i) {
    pitch[i] = 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(n);
    reso[i] = 0.05f + 0.5f * static_cast<float>((i * 7) % n) / static_cast<float>(n);
  }
  besideBare(state, mod, n);
}

// A signal that decays to silence: one impulse, then zeros. At 440 Hz the states of the recurrence
// never quite reach 0 but keep cycling among subnormal numbers, which the processor handles slowly
// unless the host runs with flush-to-zero and denormals-are-zero (state.range(1) = 1, for both
// sides). The first 16384 samples, before the timing, bring the states there.
void moduleDecay(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const bool denormalsToZero = state.range(1) != 0;
  Module mod(n, 4);
  float* sig = mod.m.buffer(mod.m.pin("Signal"));
  const unsigned saved = _mm_getcsr();
  if (denormalsToZero) _mm_setcsr(saved | 0x8040u);
  for (int32_t i = 0; i < n; ++i) sig[i] = 0.0f;
  sig[0] = 1.0f;
  mod.m.process(0, n);
  sig[0] = 0.0f;
  for (int32_t done = n; done < 16384; done += n) mod.m.process(0, n);
  besideBare(state, mod, n);
  _mm_setcsr(saved);
}

}  // namespace

BENCHMARK(moduleStatic)->Name("Static/Res4")->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(moduleModulated)->Name("Modulated/Res1")->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(moduleDecay)
    ->Name("Decay")
    ->ArgNames({"n", "daz"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
