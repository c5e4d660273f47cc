// MIDI files rendered through patch files: `patchhost render --midi` with a patch that records its
// MIDI sources directly, so that every change shows at its sample in the WAV file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files/wav_file.h"
#include "host/volts.h"
#include "smf_writer.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CommandResult;

CommandResult run(const std::string& args) { return testsupport::runCommand(std::string(PATCHHOST) + " " + args); }

class MidiPatch : public ::testing::Test {
 protected:
  void SetUp() override { dir = scratch.path(); }

  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  std::string write(const std::string& name, const smf::Bytes& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  CommandResult render(const std::string& patch, const std::string& midi) {
    return run("render " + patch + " --midi " + midi + " --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
  }

  testsupport::ScratchFolder scratch{"midipatch"};
  fs::path dir;
};

// 48 kHz, 96 ticks per quarter: at 120 BPM a tick is 250 samples, at 240 BPM 125.
const char kRecorder[] = R"({
  "sampleRate": 48000, "blockSize": 100, "duration": 1.5,
  "sources": {
    "kbd":   {"type": "midi", "signal": "pitch"},
    "gate":  {"type": "midi", "signal": "gate"},
    "gate2": {"type": "midi", "signal": "gate", "channel": 2},
    "vel":   {"type": "midi", "signal": "velocity"},
    "cut":   {"type": "midi", "signal": "cc", "cc": 74, "channel": 2},
    "wide":  {"type": "midi", "signal": "pitch", "channel": 3, "bendRange": 12}
  },
  "outputs": [ {"file": "midi.wav", "signals": ["kbd", "gate", "gate2", "vel", "cut", "wide"]} ]
})";

enum Channel { Kbd, Gate, Gate2, Vel, Cut, Wide, Channels };

// Expects channel `c` of `sound` to be `levels[k]` volts from sample `from[k]` to from[k + 1].
void expectSteps(const host::AudioData& sound, int c, const std::vector<int64_t>& from,
                 const std::vector<double>& levels) {
  SCOPED_TRACE("channel " + std::to_string(c));
  for (size_t k = 0; k < from.size(); ++k) {
    const int64_t end = k + 1 < from.size() ? from[k + 1] : sound.frames;
    for (int64_t f = from[k]; f < end; ++f)
      ASSERT_EQ(sound.samples[static_cast<size_t>(f * sound.channels + c)], host::voltsToStream(levels[k]))
          << "sample " << f << ", level " << k;
  }
}

TEST_F(MidiPatch, Format0WithRunningStatusAndATempoChangeEveryChangeAtItsSample) {
  smf::Track t;
  t.event(0, {0x90, 60, 127})     // 0
      .event(48, {64, 100})       // running status: note 64 at tick 48 = 12000
      .event(48, {64, 0})         // its release at tick 96 = 24000: back to 60
      .tempo(0, 250000)           // 240 BPM from tick 96
      .event(48, {0x80, 60, 0})   // tick 144 = 24000 + 48 x 125 = 30000
      .event(1, {0xB1, 74, 127})  // channel 2, tick 145 = 30125
      .event(0, {0x91, 50, 1})    // channel 2 gate at 30125
      .event(96, {0x81, 50, 0})   // tick 241 = 42125
      .end();
  ASSERT_EQ(render(write("p.json", kRecorder), write("song.mid", smf::file(0, 96, {t}))).status, 0);
  const auto sound = host::readSoundFile((dir / "midi.wav").string());
  ASSERT_EQ(sound->frames, 72000);
  const double n60 = 4.25, n64 = 5.0 - 5.0 / 12.0, n50 = 5.0 - 19.0 / 12.0;
  expectSteps(*sound, Kbd, {0, 12000, 24000, 30125}, {n60, n64, n60, n50});
  expectSteps(*sound, Gate, {0, 30000, 30125, 42125}, {10.0, 0.0, 10.0, 0.0});
  expectSteps(*sound, Gate2, {0, 30125, 42125}, {0.0, 10.0, 0.0});
  expectSteps(*sound, Vel, {0, 12000, 30125}, {10.0, 1000.0 / 127.0, 10.0 / 127.0});
  expectSteps(*sound, Cut, {0, 30125}, {0.0, 10.0});
  expectSteps(*sound, Wide, {0}, {5.0});  // nothing on channel 3
}

TEST_F(MidiPatch, Format1TempoTrackAndSeveralChannels) {
  smf::Track tempo, one, two, three;
  tempo.tempo(0, 500000).tempo(192, 1000000).end();               // 60 BPM from tick 192 (48000): 500 samples a tick
  one.event(96, {0x90, 72, 64}).event(192, {0x80, 72, 0}).end();  // 24000 .. 48000 + 96 x 500 = 96000
  two.event(0, {0xB1, 74, 0}).event(100, {0xB1, 74, 64}).event(100, {74, 32}).end();  // 25000, 48000 + 8 x 500 = 52000
  three.event(0, {0x92, 69, 1}).event(10, {0xE2, 0x00, 0x00}).event(182, {0xE2, 0x00, 0x60}).end();  // 2500, 48000
  ASSERT_EQ(render(write("p.json", kRecorder), write("song.mid", smf::file(1, 96, {tempo, one, two, three}))).status,
            0);
  const auto sound = host::readSoundFile((dir / "midi.wav").string());
  const double n72 = 5.25, n69 = 5.0;
  // Any channel: 69 (channel 3) from 0, 72 (channel 1) from 24000, held past the end; the bends on
  // channel 3 move it too (+-2 semitones): -2 from 2500, +1 from 48000 (0x60 << 7 = 12288).
  expectSteps(*sound, Kbd, {0, 2500, 24000, 48000}, {n69, n69 - 2.0 / 12.0, n72 - 2.0 / 12.0, n72 + 1.0 / 12.0});
  expectSteps(*sound, Wide, {0, 2500, 48000}, {n69, n69 - 1.0, n69 + 0.5});
  expectSteps(*sound, Cut, {0, 25000, 52000}, {0.0, 640.0 / 127.0, 320.0 / 127.0});
  expectSteps(*sound, Gate2, {0}, {0.0});
}

TEST_F(MidiPatch, ABadMidiFileIsOneMessageNamingItAndNoOutput) {
  smf::Track t;
  t.event(0, {0x90, 60, 127}).event(96, {0x80, 60, 0}).end();
  smf::Bytes song = smf::file(0, 96, {t});
  song.resize(song.size() - 4);
  const std::string midi = write("cut.mid", song);
  const CommandResult r = render(write("p.json", kRecorder), midi);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output.rfind("patchhost: " + midi + ": track 1, byte 18: the track declares", 0), 0u) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  EXPECT_FALSE(fs::exists(dir / "midi.wav"));
  // An output never replaces the MIDI file it plays.
  smf::Bytes whole = smf::file(0, 96, {t});
  const std::string named = write("midi.wav", whole);
  const CommandResult clash = render(write("p1.json", kRecorder), named);
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.output.find("is the MIDI file " + named), std::string::npos) << clash.output;
  const CommandResult missing = render(write("p2.json", kRecorder), (dir / "none.mid").string());
  EXPECT_NE(missing.output.find((dir / "none.mid").string() + ": cannot open the MIDI file"), std::string::npos)
      << missing.output;
}

TEST_F(MidiPatch, WithoutAFileEverySourceHoldsItsValueBeforeAnyMessage) {
  ASSERT_EQ(run("render " + write("p.json", kRecorder) + " --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR)
                .status,
            0);
  const auto sound = host::readSoundFile((dir / "midi.wav").string());
  for (int c : {Kbd, Wide}) expectSteps(*sound, c, {0}, {5.0});
  for (int c : {Gate, Gate2, Vel, Cut}) expectSteps(*sound, c, {0}, {0.0});
}

// A MIDI file's clock at 140 beats per minute with a Start: the transport follows it, and a tempo
// clock at Pulse Divide 4 pulses every 60 / 140 / 4 s, and its Transport Run shows the Start and the
// Stop (the clock reads the transport at its edges: the Stop shows at the first edge after it).
TEST_F(MidiPatch, TheTransportFollowsTheMidiClockOfAFile) {
  // 24 ticks a quarter note at 140 BPM: one clock each tick, the real-time messages as F7 escapes.
  smf::Track t;
  t.tempo(0, 60000000 / 140);
  t.event(0, {0xF7, 0x01, 0xFA});
  for (int i = 0; i < 24 * 14; ++i) t.event(i == 0 ? 0 : 1, {0xF7, 0x01, 0xF8});  // 6 s of clock
  t.event(0, {0xF7, 0x01, 0xFC});                                                 // Stop at 6 s
  for (int i = 0; i < 24 * 2; ++i) t.event(1, {0xF7, 0x01, 0xF8});
  const std::string midi = write("clock.mid", smf::file(0, 24, {t.end()}));
  const std::string patch = write("clock.json", R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 8, "transport": {"follow": "midi"},
    "modules": {"clk": {"library": "bpmclock", "settings": {"Pulse Divide": "4"}}},
    "outputs": [{"file": "clock.wav", "signals": ["clk.Pulse Out", "clk.Transport Run"]}]
  })");
  const CommandResult r = render(patch, midi);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto sound = host::readSoundFile((dir / "clock.wav").string());
  std::vector<int64_t> rises, running;
  const auto& v = sound->samples;
  for (size_t f = 1; f < v.size() / 2; ++f) {
    if (v[2 * f - 2] < 0.5f && v[2 * f] >= 0.5f) rises.push_back(static_cast<int64_t>(f));
    if (v[2 * f - 1] != v[2 * f + 1]) running.push_back(static_cast<int64_t>(f));
  }
  const double expected = 60.0 / 140.0 / 4.0 * 48000.0;
  // From the second beat on (the tempo is the mean spacing of up to 24 clocks), up to the Stop.
  const int64_t stop = 6 * 48000;
  size_t checked = 0;
  for (size_t i = 1; i < rises.size(); ++i) {
    if (rises[i - 1] < 48000 * 60 / 140 || rises[i] > stop) continue;
    EXPECT_NEAR(static_cast<double>(rises[i] - rises[i - 1]), expected, expected * 0.01) << "pulse " << i;
    ++checked;
  }
  EXPECT_GE(checked, 40u);
  EXPECT_EQ(v[1], 1.0f) << "running from the first block (the Start is at 0)";
  ASSERT_EQ(running.size(), 1u);
  EXPECT_GE(running[0], stop);
  EXPECT_LE(running[0], stop + static_cast<int64_t>(expected / 2) + 64);
}

}  // namespace
