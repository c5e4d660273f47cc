// The rescaler's process call through the host boundary beside a bare affine loop over the same
// buffers, interleaved in one run. Each repetition times both; the reported ratio is the median of
// the per-repetition ratios, which shrugs off a busy neighbour on a shared machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_module.h"
#include "side_by_side.h"

namespace {

__attribute__((noinline, aligned(64))) void bareAffine(const float* in, float* out, int32_t n, float inOff, float k,
                                                       float outOff) {
  for (int32_t i = 0; i < n; ++i) out[i] = (in[i] - inOff) * k + outOff;
}

void RescalerBesideBareLoop(benchmark::State& state) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  bench::BenchModule m("rescaler", block);
  m.open();
  m.sendStatus(0, PinStatus::Running);
  float* in = m.buffer(0);
  for (int32_t i = 0; i < block; ++i) in[i] = static_cast<float>(i % 97) * 0.01f - 0.5f;
  // The bare loop gets its own buffers, a few cache lines apart, so neither side aliases by chance.
  std::vector<float> bareIn(block + 64), bareOut(block + 128);
  std::copy(in, in + block, bareIn.begin() + 16);
  const float inOff = -5.0f * 0.1f, k = 10.0f / 10.0f, outOff = 0.0f;

  bench::runBlocksSideBySide(
      state, block, [&] { m.process(0, block); },
      [&] { bareAffine(bareIn.data() + 16, bareOut.data() + 40, block, inOff, k, outOff); });
  benchmark::DoNotOptimize(m.buffer(1)[block - 1]);
  benchmark::DoNotOptimize(bareOut[40 + block - 1]);
}

BENCHMARK(RescalerBesideBareLoop)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
