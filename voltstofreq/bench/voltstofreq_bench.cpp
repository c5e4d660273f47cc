// The converter through the host boundary beside two loops a user could write instead: the same
// polynomial without the host (the module's own cost above the arithmetic), and std::exp2f.
// Compare the medians of interleaved repetitions:
//   voltstofreq_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "host/instance.h"
#include "voltstofreq_core.h"

namespace {

std::shared_ptr<host::ModuleLibrary> library() {
  static auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "voltstofreq"));
  return lib;
}

// Pitches over -2 V .. 10 V, so that the integer part and the fraction both move.
void fillPitches(float* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = -0.2f + 1.2f * static_cast<float>((i * 37) % n) / static_cast<float>(n);
}

// Two buffers a few cache lines apart, so that their addresses do not differ by a multiple of 4 KiB.
struct Buffers {
  explicit Buffers(int32_t n) : storage(static_cast<size_t>(2 * n + 512)) {
    in = storage.data() + 64;
    out = in + n + 192;
    fillPitches(in, n);
  }
  std::vector<float> storage;
  float* in;
  float* out;
};

template <int16_t Precision>
void moduleConvert(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  host::ModuleInstance m(library(), host::InstanceOptions{44100.0f, n});
  m.setValue(m.pin("Freq Unit"), 0);
  m.setValue(m.pin("Precision"), Precision);
  m.setLogging(false);
  m.open();
  m.sendStatus(m.pin("Volts"), PinStatus::Running);
  fillPitches(m.buffer(m.pin("Volts")), n);
  float* out = m.buffer(m.pin("Freq"));
  for (auto _ : state) {
    m.process(0, n);
    benchmark::DoNotOptimize(out[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <bool Accurate>
void barePolynomial(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.in);
    voltstofreq::convertBlock<Accurate>(b.in, b.out, n, voltstofreq::kScaleHz);
    benchmark::DoNotOptimize(b.out[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void libraryExp2(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  Buffers b(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.in);
    for (int32_t i = 0; i < n; ++i) b.out[i] = std::exp2f(b.in[i] * 10.0f) * voltstofreq::kScaleHz;
    benchmark::DoNotOptimize(b.out[n - 1]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(moduleConvert<0>)->Name("Module/Fast")->Arg(256)->Arg(1024);
BENCHMARK(barePolynomial<false>)->Name("Bare/Fast")->Arg(256)->Arg(1024);
BENCHMARK(moduleConvert<1>)->Name("Module/Accurate")->Arg(256)->Arg(1024);
BENCHMARK(barePolynomial<true>)->Name("Bare/Accurate")->Arg(256)->Arg(1024);
BENCHMARK(libraryExp2)->Name("StdExp2f")->Arg(256)->Arg(1024);

BENCHMARK_MAIN();
