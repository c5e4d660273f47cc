// A chain of rescalers, each listening to the one before it, rendered for 0.01 s. Every status report
// is passed on downstream, so at the start a chain of n modules carries about n^2 / 2 status
// changes: the engine's cost per event decides how the render grows with n. The three lengths are
// rendered one after the other inside every repetition and the figure to read is the median of the
// per-repetition ratios of the 1000-chain to the 400-chain (n^2 events alone make that 6.25).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine/patch.h"

namespace {

host::PatchDescription chain(int32_t length) {
  host::PatchDescription d;
  d.sampleRate = 44100.0;
  d.blockSize = 256;
  d.duration = 0.01;
  d.pluginDir = KELVANE_PLUGIN_DIR;
  host::PatchSource osc;
  osc.name = "osc";
  osc.type = host::PatchSource::Type::Sine;
  osc.oscillator.frequency = 220.0;
  d.sources.push_back(osc);
  std::string from = "osc";
  for (int32_t i = 0; i < length; ++i) {
    host::PatchModule m;
    m.name = "r" + std::to_string(i);
    m.library = "rescaler";
    d.modules.push_back(m);
    d.wires.push_back({from, m.name + ".Input", {}});
    from = m.name + ".Output";
  }
  return d;
}

// Seconds to render one chain (its construction and opening not counted).
double renderSeconds(const host::PatchDescription& d) {
  host::Patch patch(d);
  const auto t0 = std::chrono::steady_clock::now();
  patch.render(nullptr);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

void RescalerChains(benchmark::State& state) {
  const std::vector<int32_t> lengths{100, 400, 1000};
  std::vector<host::PatchDescription> patches;
  for (int32_t n : lengths) patches.push_back(chain(n));
  std::vector<double> total(lengths.size(), 0.0), ratios;
  for (auto _ : state) {
    std::vector<double> s;
    for (const auto& d : patches) s.push_back(renderSeconds(d));
    for (size_t i = 0; i < s.size(); ++i) total[i] += s[i];
    ratios.push_back(s[2] / s[1]);
  }
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  const double runs = static_cast<double>(state.iterations());
  for (size_t i = 0; i < lengths.size(); ++i)
    state.counters["ms_" + std::to_string(lengths[i])] = 1000.0 * total[i] / runs;
  state.counters["ratio_1000_400"] = ratios[ratios.size() / 2];
}
BENCHMARK(RescalerChains)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
