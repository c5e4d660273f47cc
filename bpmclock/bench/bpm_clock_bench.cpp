// The clock's time per 256-sample block through the host boundary at 120 beats per minute, with
// the transport playing and moving on between blocks as a host's does. At 1 and 4 pulses per beat
// most blocks have no edge and the outputs are settled (nothing is written); at 64 pulses per beat
// there are one or two edges in every block. A bare loop that writes the four outputs once per
// sample runs beside it for scale, the two timed alternately in every repetition.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_module.h"
#include "side_by_side.h"

namespace {

constexpr int32_t kBlock = 256;

__attribute__((noinline, aligned(64))) void bareFill(float* const* out, int32_t n, const float* values) {
  for (int k = 0; k < 4; ++k)
    for (int32_t i = 0; i < n; ++i) out[k][i] = values[k];
}

void ClockPerBlock(benchmark::State& state) {
  bench::BenchModule m("bpmclock", kBlock);
  m.setValue(4, static_cast<double>(state.range(0)));
  TimeInfo info;
  std::memset(&info, 0, sizeof info);
  info.tempo = 120.0;
  info.flags = TimeInfoFlag::TransportRunning;
  m.setTimeInfo(&info);
  m.open();
  const double beatsPerBlock = 120.0 / 60.0 / 44100.0 * kBlock;
  int64_t blocks = 0;
  auto run = [&](int32_t count) {
    for (int32_t r = 0; r < count; ++r) {
      info.position = beatsPerBlock * static_cast<double>(blocks++);
      m.process(0, kBlock);
      m.advanceBlock();
    }
  };
  run(4096);  // settle

  std::vector<float> bare(4 * (kBlock + 64));
  float* outs[4];
  for (int k = 0; k < 4; ++k) outs[k] = bare.data() + k * (kBlock + 64) + 16;
  const float values[4] = {0.5f, 0.0f, 12.0f, 1.0f};

  constexpr int32_t kReps = 256;
  bench::runSideBySide(
      state, static_cast<double>(kReps) * kBlock,
      [&] {
        run(kReps);
        benchmark::DoNotOptimize(m.buffer(0)[kBlock - 1]);
      },
      [&] {
        for (int32_t r = 0; r < kReps; ++r) bareFill(outs, kBlock, values);
        benchmark::DoNotOptimize(outs[0][kBlock - 1]);
      });
}

BENCHMARK(ClockPerBlock)->ArgName("pulses_per_beat")->Arg(1)->Arg(4)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
