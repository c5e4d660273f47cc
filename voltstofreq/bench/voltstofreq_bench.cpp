// The converter through the host boundary beside two loops a user could write instead: the same
// polynomial without the host (the module's own cost above the arithmetic), and std::exp2f. Each
// pair is timed alternately in every repetition; `make bench` prints the medians.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench_module.h"
#include "side_by_side.h"
#include "voltstofreq_core.h"

namespace {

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

// A bare loop over its own buffers: the polynomial alone, or std::exp2f.
enum class Bare { Fast, Accurate, Exp2f };

void runBare(Bare kind, Buffers& b, int32_t n) {
  benchmark::DoNotOptimize(b.in);
  switch (kind) {
    case Bare::Fast: voltstofreq::convertBlock<false>(b.in, b.out, n, voltstofreq::kScaleHz); break;
    case Bare::Accurate: voltstofreq::convertBlock<true>(b.in, b.out, n, voltstofreq::kScaleHz); break;
    case Bare::Exp2f:
      for (int32_t i = 0; i < n; ++i) b.out[i] = std::exp2f(b.in[i] * 10.0f) * voltstofreq::kScaleHz;
      break;
  }
  benchmark::DoNotOptimize(b.out[n - 1]);
  benchmark::ClobberMemory();
}

// The module at a precision (0 "Fast", 1 "Accurate") beside one bare loop.
void besideBare(benchmark::State& state, int16_t precision, Bare kind) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  bench::BenchModule m("voltstofreq", n);
  m.setValue(m.pin("Freq Unit"), 0);
  m.setValue(m.pin("Precision"), precision);
  m.open();
  m.sendStatus(m.pin("Volts"), PinStatus::Running);
  fillPitches(m.buffer(m.pin("Volts")), n);
  float* out = m.buffer(m.pin("Freq"));
  Buffers b(n);
  bench::runBlocksSideBySide(
      state, n,
      [&] {
        m.process(0, n);
        benchmark::DoNotOptimize(out[n - 1]);
        benchmark::ClobberMemory();
      },
      [&] { runBare(kind, b, n); });
}

void fast(benchmark::State& state) { besideBare(state, 0, Bare::Fast); }
void accurate(benchmark::State& state) { besideBare(state, 1, Bare::Accurate); }
void accurateBesideExp2f(benchmark::State& state) { besideBare(state, 1, Bare::Exp2f); }

}  // namespace

BENCHMARK(fast)->Name("Fast")->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(accurate)->Name("Accurate")->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(accurateBesideExp2f)->Name("Accurate/vs_exp2f")->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
