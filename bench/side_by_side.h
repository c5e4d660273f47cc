// Times a module's process call and its bare kernel alternately inside every repetition of a
// Google Benchmark state. Interleaving keeps both sides under the same machine load; the reported
// ratio is the median of the per-repetition ratios, which shrugs off a busy neighbour.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

// `moduleRun` and `bareRun` each do one repetition's work over `samplesPerRepetition` samples.
template <class ModuleRun, class BareRun>
void runSideBySide(benchmark::State& state, double samplesPerRepetition, ModuleRun moduleRun, BareRun bareRun) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double moduleNs = 0, bareNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    moduleRun();
    const auto t1 = Clock::now();
    bareRun();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::nano>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::nano>(t2 - t1).count();
    moduleNs += a;
    bareNs += b;
    ratios.push_back(a / b);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  const double samples = static_cast<double>(state.iterations()) * samplesPerRepetition;
  state.counters["module_ns_per_sample"] = moduleNs / samples;
  state.counters["bare_ns_per_sample"] = bareNs / samples;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(samples));
}

// The same for work done a block at a time: in every repetition each side runs its block as often as
// it takes to cover 65536 samples (at least once).
template <class ModuleBlock, class BareBlock>
void runBlocksSideBySide(benchmark::State& state, int32_t blockSize, ModuleBlock moduleBlock, BareBlock bareBlock) {
  const int32_t reps = std::max(1, 65536 / blockSize);
  runSideBySide(
      state, static_cast<double>(reps) * blockSize,
      [&] {
        for (int32_t r = 0; r < reps; ++r) moduleBlock();
      },
      [&] {
        for (int32_t r = 0; r < reps; ++r) bareBlock();
      });
}

}  // namespace bench
