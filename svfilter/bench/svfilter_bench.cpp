// The filter through the host boundary beside a bare loop of its recurrence (three multiply-adds and
// four stores a sample). Compare the medians of interleaved repetitions:
//   svfilter_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/instance.h"
#include "svf_core.h"

namespace {

std::shared_ptr<host::ModuleLibrary> library() {
  static auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "svfilter"));
  return lib;
}

void fillSaw(float* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = 0.5f * (2.0f * static_cast<float>(i % 101) / 101.0f - 1.0f);
}

struct Module {
  Module(int32_t n, int16_t resolution) : m(library(), host::InstanceOptions{44100.0f, n}) {
    m.setValue(m.pin("Resolution"), resolution);
    m.setLogging(false);
    m.open();
    m.sendStatus(m.pin("Signal"), PinStatus::Running);
    fillSaw(m.buffer(m.pin("Signal")), n);
    m.fill(m.pin("Pitch"), 0.5f);
    m.fill(m.pin("Resonance"), 0.1f);
    out = m.buffer(m.pin("Bandreject"));
  }
  host::ModuleInstance m;
  float* out;
};

// Static controls at Resolution 4: the coefficients are computed once, the looks find no change.
void moduleStatic(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Module mod(n, 4);
  for (auto _ : state) {
    mod.m.process(0, n);
    benchmark::DoNotOptimize(mod.out[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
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
  for (auto _ : state) {
    mod.m.process(0, n);
    benchmark::DoNotOptimize(mod.out[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A signal that decays to silence: one impulse, then zeros. At 440 Hz the states of the recurrence
// never quite reach 0 but keep cycling among subnormal numbers, which the processor handles slowly
// unless the host runs with flush-to-zero and denormals-are-zero (state.range(1) = 1). The first
// 16384 samples, before the timing, bring the states there.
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
  for (auto _ : state) {
    mod.m.process(0, n);
    benchmark::DoNotOptimize(mod.out[n - 1]);
    benchmark::ClobberMemory();
  }
  _mm_setcsr(saved);
  state.SetItemsProcessed(state.iterations() * n);
}

// The recurrence alone: the same three multiply-adds and four stores, no host, no control looks.
void bareRecurrence(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<float> storage(static_cast<size_t>(5 * n + 1024));
  float* sig = storage.data() + 16;  // buffers a few cache lines apart, not 4 KiB multiples
  float* lp = sig + n + 48;
  float* hp = lp + n + 48;
  float* bp = hp + n + 48;
  float* br = bp + n + 48;
  fillSaw(sig, n);
  const float q = svf::damping(0.1f, 0);
  const float f = svf::coefficient(svf::octaveFrequency(0.5f), svf::kTwoPi / 44100.0f, svf::maxCoefficient(q));
  float low = 0.0f, band = 0.0f, high = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sig);
    float lo = low, bd = band, hi = high;
    for (int32_t i = 0; i < n; ++i) {
      svf::step(lo, bd, hi, sig[i], f, q);
      lp[i] = lo;
      hp[i] = hi;
      bp[i] = bd;
      br[i] = hi + lo;
    }
    low = lo;
    band = bd;
    high = hi;
    benchmark::DoNotOptimize(br[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(moduleStatic)->Name("Module/Static/Res4")->Arg(256)->Arg(1024);
BENCHMARK(bareRecurrence)->Name("Bare/Recurrence")->Arg(256)->Arg(1024);
BENCHMARK(moduleModulated)->Name("Module/Modulated/Res1")->Arg(256)->Arg(1024);
BENCHMARK(moduleDecay)->Name("Module/Decay")->ArgNames({"n", "daz"})->Args({256, 0})->Args({256, 1})->Args({1024, 0})->Args({1024, 1});

BENCHMARK_MAIN();
