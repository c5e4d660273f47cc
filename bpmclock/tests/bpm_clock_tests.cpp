// The tempo clock through the host boundary, driven by a transport that moves on between blocks as
// a host's does: `position` is the musical position of buffer position 0 of each block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "host/instance.h"
#include "test_support.h"

namespace {

std::shared_ptr<host::ModuleLibrary> library() { return testsupport::deliverable("bpmclock"); }

enum Pin { PulseOut = 0, BarStart = 1, TempoOut = 2, TransportRun = 3, PulseDivide = 4 };

constexpr double kNaN = testsupport::kNaNd;
constexpr double kInf = testsupport::kInfd;

// One change of an output's buffer contents, at an absolute host clock.
struct Change {
  int64_t clock;
  float value;
};

struct BpmClock {
  explicit BpmClock(int divide = 4, int32_t blockSize = 256, float sampleRate = 44100.0f)
      : m(library(), host::InstanceOptions{sampleRate, blockSize}), rate(sampleRate) {
    m.setLogging(true);
    std::memset(&info, 0, sizeof info);
    m.setValue(PulseDivide, divide);
    m.setTimeInfo(&info);
  }

  // The transport from the next block on: `position` beats at the next block's start.
  void transport(double newTempo, bool isPlaying, double position) {
    tempo = newTempo;
    playing = isPlaying;
    anchorClock = m.blockStartClock();
    anchorPosition = position;
  }
  double positionAt(int64_t clock) const {
    return playing ? anchorPosition + tempo / 60.0 / rate * static_cast<double>(clock - anchorClock) : anchorPosition;
  }
  void describe() {
    info.tempo = tempo;
    info.flags = playing ? TimeInfoFlag::TransportRunning : 0;
    info.position = positionAt(m.blockStartClock());
  }

  // Whole blocks as the host runs them, the transport written before each.
  void run(int blocks) {
    if (!m.isOpen()) m.open();
    for (int b = 0; b < blocks; ++b) {
      describe();
      const int64_t start = m.blockStartClock();
      m.runBlock();
      scan(start, 0, m.blockSize());
    }
  }
  // One block in calls of the given sizes (which add up to the block size).
  void runSplit(const std::vector<int32_t>& calls) {
    if (!m.isOpen()) m.open();
    describe();
    const int64_t start = m.blockStartClock();
    int32_t at = 0;
    for (int32_t c : calls) {
      m.process(at, c);
      at += c;
    }
    scan(start, 0, at);
    m.advanceBlock();
  }
  void scan(int64_t blockStart, int32_t from, int32_t to) {
    for (int pin = 0; pin < 4; ++pin) {
      const float* b = m.buffer(pin);
      for (int32_t i = from; i < to; ++i) {
        if (b[i] != last[pin]) {
          changes[pin].push_back({blockStart + i, b[i]});
          last[pin] = b[i];
        }
      }
    }
  }
  std::vector<int64_t> edges(int pin = PulseOut) const {
    std::vector<int64_t> v;
    for (const Change& c : changes[pin]) v.push_back(c.clock);
    return v;
  }
  std::vector<int64_t> rises(int pin) const {
    std::vector<int64_t> v;
    for (const Change& c : changes[pin])
      if (c.value != 0.0f) v.push_back(c.clock);
    return v;
  }
  static std::vector<int64_t> intervals(const std::vector<int64_t>& e) {
    std::vector<int64_t> v;
    for (size_t i = 1; i < e.size(); ++i) v.push_back(e[i] - e[i - 1]);
    return v;
  }

  host::ModuleInstance m;
  TimeInfo info;
  float rate;
  double tempo = 120.0;
  bool playing = false;
  int64_t anchorClock = 0;
  double anchorPosition = 0.0;
  float last[4] = {0, 0, 0, 0};
  std::vector<Change> changes[4];
};

}  // namespace

TEST(BpmClock, IdentityAndPins) {
  const auto& lib = *library();
  testsupport::expectIdentity(lib, "BPM Clock2", "Kelvane BPM Clock V2", 2230);
  EXPECT_FALSE(lib.identity().about.empty());
  EXPECT_EQ(lib.identity().about.find('\n'), std::string::npos);

  const modulekit::PinSpec pins[] = {
      {"Pulse Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Bar Start", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Tempo Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Transport Run", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Pulse Divide", PinDirection::In, PinDatatype::Choice, "4",
       "64=64,32=32,24=24,16=16,12=12,8=8,6=6,4=4,3=3,2=2,1=1", 0},
  };
  testsupport::expectPins(lib, pins);
  const auto& d = lib.pins()[4];
  const int values[] = {64, 32, 24, 16, 12, 8, 6, 4, 3, 2, 1};
  ASSERT_EQ(d.choices.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(d.choices[i].value, values[i]);

  BpmClock c;
  EXPECT_EQ(c.m.record()->tag, 0x6ACC0000u);
  PinProperties p{};
  EXPECT_EQ(c.m.dispatch(DispatcherOpcode::GetPinProperties, 5, 0, &p), 0);
}

// 120 beats per minute at 44100 Hz and 4 pulses per beat: h = 2756.25 samples, so the edges come
// 2757, 2756, 2756, 2756 samples apart, over and over; Bar Start is high through the first pulse of
// every sixteen. With the transport stopped the clock runs free: wherever the host's position
// wanders, nothing is corrected.
TEST(BpmClock, IntervalSequenceAndBarStarts) {
  for (const bool wander : {false, true}) {
    BpmClock c(4);
    c.transport(120.0, false, 0.0);
    c.m.open();
    for (int b = 0; b < 500; ++b) {
      if (wander) c.transport(120.0, false, b * 0.37 - 40.0);
      c.run(1);
    }
    const auto e = c.edges();
    ASSERT_GE(e.size(), 40u);
    EXPECT_EQ(e[0], 0);
    const int64_t pattern[] = {2757, 2756, 2756, 2756};
    const auto iv = BpmClock::intervals(e);
    for (size_t i = 0; i < iv.size(); ++i) ASSERT_EQ(iv[i], pattern[i % 4]) << "interval " << i << " wander " << wander;
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(c.changes[PulseOut][i].value, i % 2 == 0 ? 0.5f : 0.0f);

    // Bar Start rises with pulses 0, 16, 32, ... and falls with their falling edges.
    const auto& bars = c.changes[BarStart];
    ASSERT_GE(bars.size(), 4u);
    for (size_t k = 0; k < bars.size(); ++k) {
      EXPECT_EQ(bars[k].clock, e[(k / 2) * 32 + k % 2]) << k;
      EXPECT_EQ(bars[k].value, k % 2 == 0 ? 0.5f : 0.0f);
    }
    for (const Change& t : c.changes[TransportRun]) EXPECT_EQ(t.value, 0.0f) << "never playing";
    ASSERT_EQ(c.changes[TempoOut].size(), 1u);
    EXPECT_EQ(c.changes[TempoOut][0].value, 12.0f);
  }
}

// So high a tempo that h is below 2: an edge every 2 samples, one pulse every 4.
TEST(BpmClock, TwoSampleFloor) {
  for (const double tempo : {20000.0, 1e9, 1e300}) {
    BpmClock c(64);
    c.transport(tempo, false, 0.0);
    c.run(8);
    const auto iv = BpmClock::intervals(c.edges());
    ASSERT_EQ(iv.size(), 8u * 256 / 2 - 1);
    for (int64_t d : iv) ASSERT_EQ(d, 2) << tempo;
  }
}

// With the transport playing, the clock steers its phase to the host's position at the first edge
// of a block. The host jumps by `jump` beats between two blocks; the edge after the first edge that
// sees it moves by the whole error. At Pulse Divide 2 the same 0.3 beat is more than one interval,
// and the 2-sample floor takes over. Errors beyond half a beat are folded.
TEST(BpmClock, PhaseAlignment) {
  struct Case {
    int divide;
    double jump;
    int64_t nextInterval;  // from the aligning edge to the next one
  };
  const Case cases[] = {
      {1, 0.3, 11025 - 6615},   // 0.3 beat = 6615 samples earlier
      {1, -0.3, 11025 + 6615},  // a host behind delays the edge
      {1, 0.8, 11025 + 4410},   // folded to -0.2 beat
      {1, -0.9, 11025 - 2205},  // folded to +0.1 beat
      {2, 0.3, 2},
  };
  for (const Case& k : cases) {
    BpmClock c(k.divide);
    c.transport(120.0, true, 0.0);
    c.run(100);
    const int64_t jumpClock = c.m.blockStartClock();
    c.transport(120.0, true, c.positionAt(jumpClock) + k.jump);
    c.run(400);
    const auto e = c.edges();
    size_t i = 0;
    while (e[i] < jumpClock) ++i;
    ASSERT_LT(i + 1, e.size());
    // Before the jump the clock sat on the host's grid; the aligning edge itself is where the
    // schedule put it.
    EXPECT_NEAR(static_cast<double>(e[i + 1] - e[i]), static_cast<double>(k.nextInterval), 1.0)
        << "divide " << k.divide << " jump " << k.jump;
    if (k.divide == 1) {
      // From then on every edge lies on the host's half-beat grid, within a sample.
      const double samplesPerHalfBeat = 11025.0;
      for (size_t j = i + 1; j < e.size(); ++j) {
        const double halfBeats = c.positionAt(e[j]) * 2.0;
        EXPECT_NEAR(halfBeats, std::round(halfBeats), 1.0 / samplesPerHalfBeat) << "edge " << j << " jump " << k.jump;
      }
    }
  }
}

// Lowering Pulse Divide while the transport plays: until the next rising edge the pulse count still
// holds a count of the old divide, which can put the measured error several beats out. Folding
// whole beats away keeps the correction within half a beat, so the pulses go on (taking all those
// beats off a single interval would silence the clock for several beats) and lock to the host again.
TEST(BpmClock, LoweringPulseDivideWhilePlaying) {
  struct Case {
    float rate;
    int from, to;
    int firstBlock, lastBlock;  // the change comes before each of these blocks in turn
  };
  const Case cases[] = {{44100.0f, 64, 4, 100, 116}, {8000.0f, 64, 1, 28, 50}, {8000.0f, 24, 2, 28, 50}};
  for (const Case& k : cases) {
    const double samplesPerBeat = k.rate * 0.5;  // 120 bpm
    const double samplesPerEdge = samplesPerBeat / (2 * k.to);
    for (int changeBlock = k.firstBlock; changeBlock < k.lastBlock; ++changeBlock) {
      BpmClock c(k.from, 256, k.rate);
      c.transport(120.0, true, 0.0);
      c.run(changeBlock);
      const int64_t changeClock = c.m.blockStartClock();
      c.m.setValue(PulseDivide, k.to);
      c.run(static_cast<int>(12 * samplesPerBeat / 256));
      const auto e = c.edges();
      size_t i = 0;
      while (e[i] < changeClock) ++i;
      // At most one interval of the new divide plus a beat of correction, never several beats.
      for (size_t j = i + 1; j < e.size(); ++j)
        ASSERT_LE(static_cast<double>(e[j] - e[j - 1]), std::ceil(samplesPerEdge) + samplesPerBeat)
            << k.rate << " Hz, " << k.from << " to " << k.to << ", change at block " << changeBlock << ", edge " << j;
      // Two beats later every edge is on the host's grid of the new divide, within a sample and a half.
      int onGrid = 0;
      for (size_t j = i; j < e.size(); ++j) {
        if (e[j] < changeClock + 2 * samplesPerBeat) continue;
        const double halfPulses = c.positionAt(e[j]) * 2 * k.to;
        EXPECT_NEAR(halfPulses, std::round(halfPulses), 2 * k.to * 1.5 / samplesPerBeat)
            << k.rate << " Hz, " << k.from << " to " << k.to << ", change at block " << changeBlock << ", edge " << j;
        ++onGrid;
      }
      EXPECT_GE(onGrid, 8 * 2 * k.to) << k.rate << " Hz, change at block " << changeBlock;
    }
  }
}

namespace {

// The schedule as a stand-alone model, for the transport the BpmClock rig gives: one call per block,
// the position read at the block's first edge. `wholeBeats` folds the phase error into half a beat
// either way however many beats it is out; otherwise one beat is added or taken off at most.
struct ClockModel {
  explicit ClockModel(bool wholeBeats) : foldWholeBeats(wholeBeats) {}

  void block(int32_t n, int64_t start, double rate, double tempo, double position) {
    int32_t left = n;
    bool read = false;
    float h = 0.0f;
    for (;;) {
      const int32_t step = std::min(countdown, left);
      left -= step;
      countdown -= step;
      if (left == 0) return;
      const int32_t done = n - left;
      if (!high) {
        pulses = (pulses + 1) % divide;
        if (pulses == 0) beats = (beats + 1) % 4;
      }
      high = !high;
      edges.push_back(start + done);
      if (!read) {
        read = true;
        const double m = tempo / (rate * 60.0);
        h = 0.5f / static_cast<float>(divide * m);
        const double pos = position + m * done;
        beats = static_cast<int32_t>(pos);
        float a = static_cast<float>(pulses) + (high ? 0.0f : 0.5f);
        a = a - carry * 0.5f / h;
        const float b = a / static_cast<float>(divide);
        float error = static_cast<float>((pos - std::floor(pos)) - b);
        if (foldWholeBeats) {
          while (error < -0.5f) error += 1.0f;
          while (error > 0.5f) error -= 1.0f;
        } else {
          if (error < -0.5f) error += 1.0f;
          if (error > 0.5f) error -= 1.0f;
        }
        carry = carry - 2.0f * static_cast<float>(divide) * error * h;
      }
      carry = std::max(carry + h, 2.0f);
      countdown = static_cast<int32_t>(std::ceil(carry));
      carry = carry - static_cast<float>(countdown);
    }
  }

  bool foldWholeBeats;
  int32_t divide = 1;
  float carry = 0.0f;
  int32_t countdown = 0, pulses = -1, beats = -1;
  bool high = false;
  std::vector<int64_t> edges;
};

}  // namespace

// Why whole beats are folded: Pulse Divide lowered from 64 to 1 at 8 kHz, 120 bpm (4000 samples a
// beat), the transport playing, before block 42 (clock 10752). That block's first edge, at 10782, is
// a falling one, so the pulse count still holds 44, a count of the old divide, and the error measured
// there is some 44 beats. Folding away one beat at most would take the other 43 off a single interval:
// the next edge at 184000, the clock silent for 43 beats. Folding whole beats brings it on the host's
// next half beat, 12000, and the clock runs on at one pulse a beat.
TEST(BpmClock, LoweringPulseDivideFoldsWholeBeats) {
  constexpr int32_t kBlock = 256;
  constexpr int kChangeBlock = 42, kBlocks = 800;
  BpmClock c(64, kBlock, 8000.0f);
  ClockModel whole(true), single(false);
  c.transport(120.0, true, 0.0);
  for (int b = 0; b < kBlocks; ++b) {
    if (b == kChangeBlock) c.m.setValue(PulseDivide, 1);
    const int divide = b < kChangeBlock ? 64 : 1;
    whole.divide = single.divide = divide;
    const int64_t start = c.m.blockStartClock();
    for (ClockModel* model : {&whole, &single}) model->block(kBlock, start, 8000.0, 120.0, c.positionAt(start));
    c.run(1);
  }
  // The model's schedule is the module's, edge for edge.
  EXPECT_EQ(c.edges(), whole.edges);

  const int64_t change = kChangeBlock * kBlock;
  const auto nextAfter = [change](const std::vector<int64_t>& e) {
    return *std::find_if(e.begin(), e.end(), [change](int64_t x) { return x >= change; });
  };
  const auto longestGap = [change](const std::vector<int64_t>& e) {
    int64_t gap = 0;
    for (size_t j = 1; j < e.size(); ++j)
      if (e[j] > change) gap = std::max(gap, e[j] - e[j - 1]);
    return gap;
  };
  ASSERT_FALSE(single.edges == whole.edges);
  const auto edgeAfter = [](const std::vector<int64_t>& e, int64_t clock) {
    return *std::find_if(e.begin(), e.end(), [clock](int64_t x) { return x > clock; });
  };
  EXPECT_EQ(nextAfter(c.edges()), 10782);
  EXPECT_EQ(edgeAfter(c.edges(), 10782), 12000);
  EXPECT_EQ(edgeAfter(single.edges, 10782), 184000);
  EXPECT_LE(longestGap(c.edges()), 2000);
  EXPECT_GT(longestGap(single.edges), 40 * 4000);
  std::printf(
      "Pulse Divide 64 to 1 at 8 kHz: longest interval after the change %lld samples (one beat at most "
      "folded: %lld)\n",
      static_cast<long long>(longestGap(c.edges())), static_cast<long long>(longestGap(single.edges)));
}

// A host position just below a bar line: the beat counter wraps on the following beat, so after the
// bar start of the very first edge Bar Start goes high on the first pulse of each multiple of four
// beats of the host.
TEST(BpmClock, BarStartsFollowTheHostBarLines) {
  for (const double start : {3.9, 3.999, 0.0, 1.5}) {
    BpmClock c(4);
    c.transport(120.0, true, start);
    c.run(2000);
    const auto bars = c.rises(BarStart);
    ASSERT_GE(bars.size(), 5u);
    EXPECT_EQ(bars[0], 0);
    const double samplesPerBeat = 22050.0;
    for (size_t k = 1; k < bars.size(); ++k) {
      const double beats = c.positionAt(bars[k]);
      EXPECT_NEAR(beats, 4.0 * std::round(beats / 4.0), 1.0 / samplesPerBeat) << "start " << start << " bar " << k;
      if (k > 1) {
        EXPECT_NEAR(static_cast<double>(bars[k] - bars[k - 1]), 4.0 * samplesPerBeat, 1.0) << start;
      }
    }
    for (const Change& t : c.changes[TransportRun]) EXPECT_EQ(t.value, 1.0f);
  }
}

// Tempo Out reads 10.0 from open until a transport read gives a tempo, and whenever the tempo gives
// no schedule. Such a tempo stops the pulses (a pulse still high ends at the start of the next call)
// until a usable one comes; the clock asks once per call meanwhile.
TEST(BpmClock, TempoOutAndUnusableTempos) {
  struct Case {
    double tempo;
    float tempoOut;
  };
  const Case cases[] = {{0.0, 10.0f},   {-120.0, 10.0f},
                        {kNaN, 10.0f},  {kInf, 10.0f},
                        {-kInf, 10.0f}, {1e-3, static_cast<float>(1e-3) * 0.1f},  // h beyond 2^30 samples
                        {1e-60, 10.0f}};                                          // a float tempo of 0
  for (const Case& k : cases) {
    BpmClock c(1);
    c.m.open();
    ASSERT_EQ(c.m.statusReports().size(), 1u);
    EXPECT_EQ(c.m.statusReports()[0].pin, TempoOut);
    EXPECT_EQ(c.m.statusReports()[0].status, PinStatus::OneShot);
    EXPECT_EQ(c.m.statusReports()[0].clock, 0u);
    c.transport(k.tempo, true, 0.0);
    c.run(20);
    ASSERT_EQ(c.changes[TempoOut].size(), 1u) << k.tempo;
    EXPECT_EQ(c.changes[TempoOut][0].value, k.tempoOut) << k.tempo;
    EXPECT_EQ(c.edges(), (std::vector<int64_t>{0, 256})) << "the first pulse ends at the next call; tempo " << k.tempo;
    EXPECT_EQ(c.rises(TransportRun), std::vector<int64_t>{0});

    // A usable tempo: the clock looks at the start of the next call and goes on from there.
    const int64_t restart = c.m.blockStartClock();
    c.transport(120.0, false, 0.0);
    c.run(50);
    const auto e = c.edges();
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e[2], restart + 11025) << k.tempo;
    EXPECT_EQ(c.changes[TempoOut].back().clock, restart);
    EXPECT_EQ(c.changes[TempoOut].back().value, 12.0f);
  }
}

// No TimeInfo at all: the first edge still comes at sample 0 of the first block, then the clock
// waits for a transport; Tempo Out stays 10.0.
TEST(BpmClock, NoTimeInfo) {
  BpmClock c(4);
  c.m.setTimeInfo(nullptr);
  c.m.open();
  for (int b = 0; b < 10; ++b) {
    const int64_t start = c.m.blockStartClock();
    c.m.runBlock();
    c.scan(start, 0, c.m.blockSize());
  }
  EXPECT_EQ(c.edges(), (std::vector<int64_t>{0, 256}));
  EXPECT_EQ(c.edges(TempoOut), std::vector<int64_t>{0});
  EXPECT_TRUE(c.changes[TransportRun].empty());
  c.m.setTimeInfo(&c.info);
  c.transport(120.0, false, 0.0);
  const int64_t restart = c.m.blockStartClock();
  c.run(30);
  const auto e = c.edges();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[2], restart + 2757);
}

// A host that sets no usable sample rate gives no beats per sample: the clock waits as for a tempo
// of 0, and Tempo Out still shows the tempo.
TEST(BpmClock, UnusableSampleRate) {
  for (const float rate : {0.0f, -44100.0f, testsupport::kNaN, testsupport::kInf}) {
    BpmClock c(4, 256, rate);
    c.transport(120.0, true, 0.0);
    c.rate = 44100.0f;  // the test's own transport arithmetic
    c.run(20);
    EXPECT_EQ(c.edges(), (std::vector<int64_t>{0, 256})) << rate;
    EXPECT_EQ(c.changes[TempoOut].back().value, 12.0f);
  }
}

// A Pulse Divide outside the list neither divides by zero nor stalls: below 1 counts as 1, above 64
// as 64; other whole numbers in between give that many pulses per beat.
TEST(BpmClock, PulseDivideOutsideTheList) {
  struct Case {
    int divide;
    int64_t firstInterval;
  };
  const Case cases[] = {{0, 11025}, {-7, 11025}, {-32768, 11025}, {1, 11025}, {5, 2205}, {100, 173}, {32767, 173}};
  for (const Case& k : cases) {
    BpmClock c(k.divide);
    c.transport(120.0, false, 0.0);
    c.run(400);
    const auto e = c.edges();
    ASSERT_GE(e.size(), 3u) << k.divide;
    EXPECT_EQ(e[1] - e[0], k.firstInterval) << k.divide;
    // Bar starts every four beats whatever the divide.
    const auto bars = c.rises(BarStart);
    ASSERT_GE(bars.size(), 2u);
    EXPECT_NEAR(static_cast<double>(bars[1] - bars[0]), 4 * 22050.0, 1.0) << k.divide;
  }
}

// A position that is not a number, infinite or beyond the beat counter's range leaves the beat
// counter alone and corrects nothing: the clock runs on its own schedule, Transport Run reads 1.0.
TEST(BpmClock, UnusablePositions) {
  for (const double position : {kNaN, kInf, -kInf, 3e9, -3e9, 2147483647.0}) {
    BpmClock c(4);
    c.transport(120.0, true, position);
    c.run(400);
    const auto iv = BpmClock::intervals(c.edges());
    ASSERT_GE(iv.size(), 20u);
    const int64_t pattern[] = {2757, 2756, 2756, 2756};
    for (size_t i = 0; i < iv.size(); ++i) ASSERT_EQ(iv[i], pattern[i % 4]) << position << " interval " << i;
    EXPECT_EQ(c.rises(TransportRun), std::vector<int64_t>{0});
    const auto bars = c.rises(BarStart);
    ASSERT_GE(bars.size(), 2u);
    EXPECT_EQ(bars[1] - bars[0], 4 * 22050);
  }
}

// Every status report names the clock at which the buffer takes the new value, over calls that split
// blocks anywhere, tempo changes, transport starts and stops, and jumps.
TEST(BpmClock, StatusClocksMatchTheBuffer) {
  BpmClock c(16, 64);
  c.m.open();
  const std::vector<std::vector<int32_t>> splits = {{64}, {1, 63}, {17, 30, 17}, {63, 1}, {5, 5, 5, 49}, {32, 32}};
  const double tempos[] = {300.0, 133.0, 0.0, 3000.0, 90.0};
  for (int b = 0; b < 3000; ++b) {
    if (b % 300 == 0) c.transport(tempos[(b / 300) % 5], (b / 300) % 3 != 1, b * 0.01);
    c.runSplit(splits[b % splits.size()]);
  }
  for (int pin = 0; pin < 4; ++pin) {
    std::vector<int64_t> reported;
    for (const auto& r : c.m.statusReports()) {
      if (r.pin != pin) continue;
      EXPECT_EQ(r.status, PinStatus::OneShot);
      // Two changes at one clock (open's 10.0, then the first tempo) show as the later one.
      if (!reported.empty() && reported.back() == r.clock) continue;
      reported.push_back(r.clock);
    }
    EXPECT_EQ(reported, c.edges(pin)) << "pin " << pin;
  }
  EXPECT_GT(c.changes[PulseOut].size(), 1000u);
  EXPECT_GT(c.changes[TempoOut].size(), 5u);
  EXPECT_GT(c.changes[TransportRun].size(), 2u);
}

// Ten minutes of host time at 133 beats per minute (19894.7... samples per beat) with the transport
// playing: every bar start stays within a few samples of the host's bar line, and the distance does
// not grow. Long enough to matter, at a block size that keeps it quick even under the sanitizers.
TEST(BpmClock, TenMinutesWithoutDrift) {
  const int32_t block = 4096;
  BpmClock c(4, block);
  c.m.setLogging(false);
  c.transport(133.0, true, 0.0);
  const int64_t total = 10LL * 60 * 44100;
  const double samplesPerBar = 4.0 * 44100.0 * 60.0 / 133.0;
  double worst = 0.0, worstLastMinute = 0.0;
  int64_t bars = 0;
  c.m.open();
  while (c.m.blockStartClock() < total) {
    c.describe();
    const int64_t start = c.m.blockStartClock();
    c.m.runBlock();
    const float* b = c.m.buffer(BarStart);
    for (int32_t i = 0; i < block; ++i) {
      if (b[i] != 0.0f && c.last[BarStart] == 0.0f) {
        const double distance = std::fabs(static_cast<double>(start + i) - static_cast<double>(bars) * samplesPerBar);
        worst = std::max(worst, distance);
        if (start + i > total - 60 * 44100) worstLastMinute = std::max(worstLastMinute, distance);
        ++bars;
      }
      c.last[BarStart] = b[i];
    }
  }
  const int64_t expectedBars = static_cast<int64_t>(static_cast<double>(c.m.blockStartClock() - 1) / samplesPerBar) + 1;
  EXPECT_EQ(bars, expectedBars);
  EXPECT_LE(worst, 2.0);
  EXPECT_LE(worstLastMinute, 2.0);
  std::printf(
      "ten minutes at 133 bpm: %lld bar starts, largest distance from the host's bar line %.3f samples "
      "(last minute %.3f)\n",
      static_cast<long long>(bars), worst, worstLastMinute);
}
