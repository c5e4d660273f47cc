// What the user manual tells a musician about the wave player, checked through the host boundary as
// Kelvane drives the module: the one-shot sampler recipe, what Trigger mode does with the other
// settings, a File Pos jump without Repeat, and the level of short loops.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "wave_test_support.h"

using namespace wavetest;

namespace {

// The frame each output sample came from (the fixture's ramp), or -1 for silence.
std::vector<long> heard(const Output& o) {
  std::vector<long> frame;
  for (float v : o.left) frame.push_back(v == 0.0f ? -1 : std::lround(v * 32766.0) - 1);
  return frame;
}

// A trigger of `high` samples at 5 V into Gate and Rewind together (one cable to both), then
// `low` samples at 0 V; returns what played.
Output trigger(Player& p, int32_t high, int32_t low) {
  p.set(kGate, 0.5f);
  p.set(kRewind, 0.5f);
  Output o = p.run(high);
  p.set(kGate, 0.0f);
  p.set(kRewind, 0.0f);
  const Output rest = p.run(low);
  o.left.insert(o.left.end(), rest.left.begin(), rest.left.end());
  return o;
}

std::vector<long> framesFrom(long first, long last) {
  std::vector<long> v;
  for (long f = first; f <= last; ++f) v.push_back(f);
  return v;
}

}  // namespace

// Repeat Off, Gate Mode Trigger, the same trigger into Gate and Rewind: every trigger plays the file
// once from its start, also one that comes while it still plays.
TEST(WavePlayerManual, OneShotRecipePlaysOncePerTrigger) {
  const int32_t frames = 500;
  const std::string path = writeFixture("manual_oneshot.wav", wave(Format{}, monoRamp(frames)));
  Player p;
  p.choose(kRepeat, 0);
  p.choose(kGateMode, 1);
  p.load(path);
  std::vector<long> once = framesFrom(0, frames - 1);
  std::vector<long> silence(300, -1);
  std::vector<long> expected = once;
  expected.insert(expected.end(), silence.begin(), silence.end());
  for (int t = 0; t < 3; ++t) EXPECT_EQ(heard(trigger(p, 5, frames - 5 + 300)), expected) << "trigger " << t + 1;
  // A trigger in the middle of the sound starts it again from the start.
  std::vector<long> cut = framesFrom(0, 199);
  EXPECT_EQ(heard(trigger(p, 5, 195)), cut);
  EXPECT_EQ(heard(trigger(p, 5, frames - 5 + 300)), expected);
}

// The traps the recipe avoids: with Repeat at its default (On) one trigger loops for ever; with
// Repeat Off and no Rewind the second trigger is silent.
TEST(WavePlayerManual, TriggerModeWithoutTheRecipe) {
  const int32_t frames = 500;
  const std::string path = writeFixture("manual_trigger.wav", wave(Format{}, monoRamp(frames)));
  {
    SCOPED_TRACE("Repeat On (the default): one trigger, still playing ten passes later");
    Player p;
    p.choose(kGateMode, 1);
    p.load(path);
    p.set(kGate, 0.5f);
    p.run(5);
    p.set(kGate, 0.0f);
    const Output o = p.run(10 * frames);
    for (size_t i = 0; i < o.size(); ++i) ASSERT_NE(o.left[i], 0.0f) << "sample " << i;
  }
  {
    SCOPED_TRACE("Repeat Off, Gate only: the second trigger plays nothing");
    Player p;
    p.choose(kRepeat, 0);
    p.choose(kGateMode, 1);
    p.load(path);
    p.set(kGate, 0.5f);
    EXPECT_EQ(heard(p.run(frames)), framesFrom(0, frames - 1));
    p.set(kGate, 0.0f);
    p.run(10);
    p.set(kGate, 0.5f);
    for (long f : heard(p.run(frames))) ASSERT_EQ(f, -1);
  }
}

// Without Repeat a change of the File Pos input stops playback: in Trigger mode it waits for the
// next trigger, which plays on from the new position.
TEST(WavePlayerManual, FilePosChangeStopsPlaybackWithoutRepeat) {
  const int32_t frames = 1001;
  const std::string path = writeFixture("manual_filepos.wav", wave(Format{}, monoRamp(frames)));
  Player p;
  p.choose(kRepeat, 0);
  p.choose(kGateMode, 1);
  p.load(path);
  p.set(kGate, 0.5f);
  EXPECT_EQ(heard(p.run(3)), framesFrom(0, 2));
  p.set(kGate, 0.0f);
  EXPECT_EQ(heard(p.run(2)), framesFrom(3, 4));
  p.set(kFilePosIn, 0.5f);  // to frame 500
  for (long f : heard(p.run(50))) ASSERT_EQ(f, -1);
  p.set(kGate, 0.5f);
  EXPECT_EQ(heard(p.run(3)), framesFrom(500, 502));
}

// The loop fade takes a pass from 0.75 of full level at its ends to full level 1000 frames inside,
// so a loop shorter than 2000 frames plays at full level only on frame 1000 itself, once a pass; a
// longer one plays at full level between its two fades.
TEST(WavePlayerManual, ShortLoopsNeverReachFullLevel) {
  for (const int32_t frames : {1500, 1999, 2001, 2500}) {
    const std::string path = writeFixture("manual_level.wav", wave(Format{}, std::vector<int32_t>(frames, 16000)));
    Player p;
    p.set(kGate, 0.5f);
    p.load(path);
    const int32_t passes = 3;
    const Output o = p.run(passes * (frames - 1));  // a pass ends before the last frame
    const float full = static_cast<float>(level16(16000));
    float quietest = full;
    int atFull = 0;
    for (float v : o.left) {
      quietest = std::fmin(quietest, v);
      if (v >= full) ++atFull;
    }
    EXPECT_TRUE(playsAs(quietest, full * 0.75)) << frames << " frames";
    if (frames < 2001) {
      EXPECT_EQ(atFull, passes) << frames << " frames";
    } else {
      EXPECT_GE(atFull, passes * (frames - 2000)) << frames << " frames";
    }
  }
}
