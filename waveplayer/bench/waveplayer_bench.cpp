// Playback cost per output sample of a 60-second stereo 24-bit file in the page cache, through the
// host's process call in blocks of 256, beside two loops a user might write instead:
//
//   BesideMemoryLoop  linear interpolation over the same frames held in memory as two float arrays
//                     (the whole file decoded beforehand): the cost of the arithmetic alone;
//   BesideLibsndfile  libsndfile reading 1024 frames at a time into a window, with the same
//                     interpolation.
//
// Both loops interpolate as the player does (float frames, double position and weight, float
// result), visit the same positions and loop over the whole file; they write Output L and R only,
// where the player also writes File Pos and Play Length and fades at the loop points. Setups:
// increment 1.0 and 1.37 forward, 1.0 in reverse. Each repetition times the player and the loop
// alternately; the reported ratio is the median of the per-repetition ratios.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/instance.h"
#include "host/library.h"
#include "side_by_side.h"

namespace {

constexpr int32_t kFileRate = 44100;
constexpr int32_t kSeconds = 60;
constexpr int32_t kBlock = 256;
constexpr int32_t kBlocksPerRepetition = 16;

// The file, written once per run under a name of this process's own and removed at exit.
class BenchFile {
 public:
  BenchFile() : path("/tmp/waveplayer_bench_" + std::to_string(getpid()) + ".wav") {
    SF_INFO info{};
    info.samplerate = kFileRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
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
  }
  ~BenchFile() { std::remove(path.c_str()); }
  const std::string path;
};

const std::string& benchFile() {
  static const BenchFile file;
  return file.path;
}

struct Setup {
  double increment;
  bool reverse;
};
const Setup kSetups[] = {{1.0, false}, {1.37, false}, {1.0, true}};

// ---- the player, through the host ----
class Player {
 public:
  explicit Player(const Setup& s) {
    static auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, "waveplayer"));
    host::InstanceOptions o;
    // The rate ratio makes the increment: file rate / host rate at Pitch 5 V.
    o.sampleRate = static_cast<float>(kFileRate / s.increment);
    o.blockSize = kBlock;
    m = std::make_unique<host::ModuleInstance>(lib, o);
    m->setLogging(false);
    m->open();
    const int32_t gate = m->pin("Gate"), rewind = m->pin("Rewind"), file = m->pin("Wave File in");
    m->setValue(m->pin("Direction"), s.reverse ? 1 : 0);
    m->sendStatus(m->pin("Direction"), PinStatus::OneShot);
    m->setText(file, benchFile());
    m->sendStatus(file, PinStatus::OneShot);
    m->fill(gate, 1.0f);
    m->fill(rewind, 1.0f);
    m->process(0, 1);  // rewind to the start (or, in reverse, the end)
    m->fill(rewind, 0.0f);
    left = m->buffer(m->pin("Output L"));
  }
  void run() {
    for (int32_t b = 0; b < kBlocksPerRepetition; ++b) m->process(0, kBlock);
    benchmark::DoNotOptimize(left[kBlock - 1]);
  }

 private:
  std::unique_ptr<host::ModuleInstance> m;
  float* left = nullptr;
};

// One block of linear interpolation from two float arrays, looping over frames 0 .. last.
// The arrays hold one frame more than the file (a copy of the last), for the reverse pass's first
// sample at the last frame.
template <bool Reverse>
__attribute__((noinline, aligned(64))) double interpolateBlock(const float* left, const float* right, double last,
                                                               double position, double step, float* outL, float* outR,
                                                               int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (!Reverse && position >= last) position = 0.0;
    if (Reverse && position <= 0.0) position = last;
    const int32_t k = static_cast<int32_t>(position);
    const double f = position - k;
    outL[i] = static_cast<float>(left[k] + (left[k + 1] - left[k]) * f);
    outR[i] = static_cast<float>(right[k] + (right[k + 1] - right[k]) * f);
    position += step;
  }
  return position;
}

// ---- the same frames in memory ----
class MemoryLoop {
 public:
  explicit MemoryLoop(const Setup& s) : reverse(s.reverse), step(s.reverse ? -s.increment : s.increment) {
    SF_INFO info{};
    SNDFILE* f = sf_open(benchFile().c_str(), SFM_READ, &info);
    if (f == nullptr) std::abort();
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    left.resize(static_cast<size_t>(got) + 1);
    right.resize(static_cast<size_t>(got) + 1);
    for (sf_count_t i = 0; i < got; ++i) {
      left[i] = interleaved[2 * i];
      right[i] = interleaved[2 * i + 1];
    }
    left[got] = left[got - 1];
    right[got] = right[got - 1];
    last = static_cast<double>(got - 1);
    position = reverse ? last : 0.0;
  }
  void run() {
    for (int32_t b = 0; b < kBlocksPerRepetition; ++b) {
      position = reverse ? interpolateBlock<true>(left.data(), right.data(), last, position, step, outL, outR, kBlock)
                         : interpolateBlock<false>(left.data(), right.data(), last, position, step, outL, outR, kBlock);
    }
    benchmark::DoNotOptimize(outL[kBlock - 1]);
    benchmark::DoNotOptimize(outR[kBlock - 1]);
  }

 private:
  bool reverse;
  double step;
  std::vector<float> left, right;
  double last = 0.0;
  double position = 0.0;
  alignas(64) float outL[kBlock] = {};
  alignas(64) float outR[kBlock] = {};
};

// ---- libsndfile, 1024 frames at a time ----
class LibsndfileLoop {
 public:
  explicit LibsndfileLoop(const Setup& s) : reverse(s.reverse), step(s.reverse ? -s.increment : s.increment) {
    SF_INFO info{};
    f = sf_open(benchFile().c_str(), SFM_READ, &info);
    if (f == nullptr) std::abort();
    last = static_cast<double>(info.frames - 1);
    position = reverse ? last : 0.0;
  }
  ~LibsndfileLoop() { sf_close(f); }
  void run() {
    for (int32_t b = 0; b < kBlocksPerRepetition; ++b) {
      for (int32_t i = 0; i < kBlock; ++i) {
        if (!reverse && position >= last) position = 0.0;
        if (reverse && position <= 0.0) position = last;
        const int64_t n = static_cast<int64_t>(position);
        const double fr = position - static_cast<double>(n);
        // Frames first .. first + count - 1 are in the window. (At the last frame, the first sample of
        // a reverse pass, the neighbour read is a stale slot: one sample per pass.)
        if (n < first || n + 1 >= first + count) {
          first = reverse ? (n > 1022 ? n - 1022 : 0) : n;
          sf_seek(f, first, SEEK_SET);
          count = sf_readf_float(f, window, 1024);
        }
        const float* a = &window[2 * (n - first)];
        outL[i] = static_cast<float>(a[0] + (a[2] - a[0]) * fr);
        outR[i] = static_cast<float>(a[1] + (a[3] - a[1]) * fr);
        position += step;
      }
    }
    benchmark::DoNotOptimize(outL[kBlock - 1]);
    benchmark::DoNotOptimize(outR[kBlock - 1]);
  }

 private:
  SNDFILE* f = nullptr;
  bool reverse;
  double step;
  double last = 0.0;
  double position = 0.0;
  int64_t first = 0, count = 0;
  float window[2 * 1024] = {};
  float outL[kBlock] = {};
  float outR[kBlock] = {};
};

template <class Loop>
void playerBeside(benchmark::State& state) {
  const Setup& s = kSetups[state.range(0)];
  Player player(s);
  Loop loop(s);
  bench::runSideBySide(
      state, double{kBlock} * kBlocksPerRepetition, [&] { player.run(); }, [&] { loop.run(); });
}

void BesideMemoryLoop(benchmark::State& state) { playerBeside<MemoryLoop>(state); }
void BesideLibsndfile(benchmark::State& state) { playerBeside<LibsndfileLoop>(state); }

// Setups: 0 forward 1.0, 1 forward 1.37, 2 reverse 1.0.
BENCHMARK(BesideMemoryLoop)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BesideLibsndfile)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
