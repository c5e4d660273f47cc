// The sequencer's process call through the host boundary beside a bare loop that reads its four
// inputs and writes its four outputs once per sample, interleaved in one run. Blocks of 256 samples
// with a clock edge every 100 samples: the clock signal spans 25 blocks (6400 samples, 64 edges) and
// before each block the host points the Clock member at the next 256 of them, as a host writes the
// buffer addresses of wired inputs; the other buffers are the host's own block buffers. The reported
// ratio is the median of the per-repetition ratios, which shrugs off a busy neighbour on a shared
// machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_module.h"
#include "side_by_side.h"

namespace {

constexpr int32_t kBlock = 256;
constexpr int32_t kBlocks = 25;
constexpr int32_t kSpan = kBlock * kBlocks;
constexpr int32_t kEdgeEvery = 100;

enum Pin { Transpose = 0, ClockIn = 1, Reset = 2, Cycle = 3, Output = 36, OutputA = 37, Running = 38, Progress = 39 };

struct Buffers {
  const float* in[4];
  float* out[4];
};

// Four reads and four writes per sample, nothing else.
__attribute__((noinline, aligned(64))) void bareLoop(const Buffers& b, int32_t n) {
  const float* t = b.in[0];
  const float* c = b.in[1];
  const float* r = b.in[2];
  const float* y = b.in[3];
  float* o0 = b.out[0];
  float* o1 = b.out[1];
  float* o2 = b.out[2];
  float* o3 = b.out[3];
  for (int32_t i = 0; i < n; ++i) {
    o0[i] = t[i];
    o1[i] = c[i];
    o2[i] = r[i];
    o3[i] = y[i];
  }
}

void SequencerBesideBareLoop(benchmark::State& state) {
  bench::BenchModule m("stepsequencer", kBlock);
  m.open();
  m.sendStatus(ClockIn, PinStatus::Running);
  std::vector<float> clockSignal(kSpan);
  for (int32_t i = 0; i < kSpan; ++i) clockSignal[i] = i % kEdgeEvery < 10 ? 0.5f : 0.0f;
  for (int32_t i = 0; i < kBlock; ++i) {
    m.buffer(Transpose)[i] = static_cast<float>(i % 37) * 0.01f;
    m.buffer(Reset)[i] = 0.0f;
    m.buffer(Cycle)[i] = 0.1f;
  }
  PinProperties clockPin{};
  m.dispatch(DispatcherOpcode::GetPinProperties, ClockIn, 0, &clockPin);
  float** const clockMember = static_cast<float**>(clockPin.variable);

  // The bare loop gets its own buffers, a few cache lines apart, so neither side aliases by chance.
  std::vector<float> bareClock(clockSignal);
  std::vector<float> bareIn(4 * (kBlock + 64)), bareOut(4 * (kBlock + 64) + 32);
  Buffers bare;
  const int ins[4] = {Transpose, ClockIn, Reset, Cycle};
  for (int k = 0; k < 4; ++k) {
    float* dst = bareIn.data() + k * (kBlock + 64) + 16;
    std::copy(m.buffer(ins[k]), m.buffer(ins[k]) + kBlock, dst);
    bare.in[k] = dst;
    bare.out[k] = bareOut.data() + k * (kBlock + 64) + 40;
  }

  constexpr int32_t kReps = 8;
  bench::runSideBySide(
      state, static_cast<double>(kReps) * kSpan,
      [&] {
        for (int32_t r = 0; r < kReps; ++r)
          for (int32_t b = 0; b < kBlocks; ++b) {
            *clockMember = clockSignal.data() + b * kBlock;
            m.process(0, kBlock);
          }
        benchmark::DoNotOptimize(m.buffer(Output)[kBlock - 1]);
      },
      [&] {
        for (int32_t r = 0; r < kReps; ++r)
          for (int32_t b = 0; b < kBlocks; ++b) {
            bare.in[1] = bareClock.data() + b * kBlock;
            bareLoop(bare, kBlock);
          }
        benchmark::DoNotOptimize(bare.out[0][kBlock - 1]);
      });
}

BENCHMARK(SequencerBesideBareLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
