// Playback cost per output sample of a 60-second stereo 24-bit file in the page cache, through the
// host's process call, beside what a user would write instead: libsndfile reading 1024 frames at a
// time, with linear interpolation at the same positions. Increments 1.0 and 1.37 forward, 1.0 in
// reverse; both sides loop over the whole file.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/library.h"

namespace {

constexpr int32_t kFileRate = 44100;
constexpr int32_t kSeconds = 60;
constexpr int32_t kBlock = 256;

const std::string& benchFile() {
  static const std::string path = [] {
    const std::string p = "/tmp/waveplayer_bench_60s_24bit.wav";
    SF_INFO info{};
    info.samplerate = kFileRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      std::abort();
    }
    std::vector<float> block(2 * 4096);
    int64_t frame = 0;
    for (int64_t left = int64_t{kFileRate} * kSeconds; left > 0;) {
      const int64_t n = left < 4096 ? left : 4096;
      for (int64_t i = 0; i < n; ++i, ++frame) {
        block[2 * i] = static_cast<float>(0.7 * std::sin(frame * 0.031));
        block[2 * i + 1] = static_cast<float>(0.5 * std::sin(frame * 0.017 + 1.0));
      }
      sf_writef_float(f, block.data(), n);
      left -= n;
    }
    sf_close(f);
    return p;
  }();
  return path;
}

struct Setup {
  double increment;
  bool reverse;
};
const Setup kSetups[] = {{1.0, false}, {1.37, false}, {1.0, true}};

// ---- the module, through the host ----
void BM_WavePlayer(benchmark::State& state) {
  const Setup s = kSetups[state.range(0)];
  auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "waveplayer"));
  host::InstanceOptions o;
  // The rate ratio makes the increment: file rate / host rate at Pitch 5 V.
  o.sampleRate = static_cast<float>(kFileRate / s.increment);
  o.blockSize = kBlock;
  host::ModuleInstance m(lib, o);
  m.open();
  const int32_t gate = m.pin("Gate"), rewind = m.pin("Rewind"), file = m.pin("Wave File in");
  m.setValue(m.pin("Direction"), s.reverse ? 1 : 0);
  m.sendStatus(m.pin("Direction"), PinStatus::OneShot);
  m.setText(file, benchFile());
  m.sendStatus(file, PinStatus::OneShot);
  m.fill(gate, 1.0f);
  m.fill(rewind, 1.0f);
  m.process(0, 1);  // rewind to the start (or, in reverse, the end)
  m.fill(rewind, 0.0f);
  float* left = m.buffer(m.pin("Output L"));
  for (auto _ : state) {
    m.process(0, kBlock);
    benchmark::DoNotOptimize(left[kBlock - 1]);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// ---- libsndfile, 1024 frames at a time, linear interpolation ----
void BM_Libsndfile(benchmark::State& state) {
  const Setup s = kSetups[state.range(0)];
  SF_INFO info{};
  SNDFILE* f = sf_open(benchFile().c_str(), SFM_READ, &info);
  if (f == nullptr) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const double last = static_cast<double>(info.frames - 1);
  std::vector<float> window(2 * 1024);
  int64_t first = 0, count = 0;  // frames first .. first + count - 1 are in the window
  std::vector<float> outL(kBlock), outR(kBlock);
  double position = s.reverse ? last : 0.0;
  const double step = s.reverse ? -s.increment : s.increment;
  for (auto _ : state) {
    for (int32_t i = 0; i < kBlock; ++i) {
      if (!s.reverse && position >= last) position = 0.0;
      if (s.reverse && position <= 0.0) position = last;
      const int64_t n = static_cast<int64_t>(position);
      const double fr = position - static_cast<double>(n);
      if (n < first || n + 1 >= first + count) {
        first = s.reverse ? (n > 1022 ? n - 1022 : 0) : n;
        sf_seek(f, first, SEEK_SET);
        count = sf_readf_float(f, window.data(), 1024);
      }
      const int64_t k = n - first;
      const float* a = &window[2 * k];
      outL[i] = static_cast<float>(a[0] + (a[2] - a[0]) * fr);
      outR[i] = static_cast<float>(a[1] + (a[3] - a[1]) * fr);
      position += step;
    }
    benchmark::DoNotOptimize(outL[kBlock - 1]);
    benchmark::DoNotOptimize(outR[kBlock - 1]);
  }
  sf_close(f);
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// Side by side per setup: 0 forward 1.0, 1 forward 1.37, 2 reverse 1.0.
BENCHMARK(BM_WavePlayer)->Arg(0);
BENCHMARK(BM_Libsndfile)->Arg(0);
BENCHMARK(BM_WavePlayer)->Arg(1);
BENCHMARK(BM_Libsndfile)->Arg(1);
BENCHMARK(BM_WavePlayer)->Arg(2);
BENCHMARK(BM_Libsndfile)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
