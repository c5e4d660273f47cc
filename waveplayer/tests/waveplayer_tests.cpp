// The wave player through the host boundary: identity and pins, exact playback of 16- and 24-bit
// files, the streaming window's edges, pitch, loops, modes, and the run-down to sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "wave_test_support.h"

using namespace wavetest;

namespace {

// The read position of each played sample, from the File Pos output (the position after the advance).
std::vector<long> readPositions(const Output& o, double lastFrame, double increment = 1.0) {
  std::vector<long> p;
  for (float v : o.filePos) p.push_back(std::lround(v * lastFrame - increment));
  return p;
}

// Increment per sample measured from the File Pos output between two samples.
double measuredIncrement(const Output& o, double lastFrame, size_t from, size_t to) {
  return (static_cast<double>(o.filePos[to]) - o.filePos[from]) * lastFrame / static_cast<double>(to - from);
}

}  // namespace

TEST(WavePlayerIdentity, NameIdAndAbout) {
  const host::ModuleIdentityInfo& id = library()->identity();
  EXPECT_EQ(id.id, "QM_WavePlayer2+");
  EXPECT_EQ(id.name, "quillam WavePlayer2+ module ");
  EXPECT_EQ(id.sdkVersion, 2230);
  EXPECT_EQ(
      id.about.rfind("QM WavePlayer2+ V1.1.3\nPlays 16-bit and 24-bit PCM WAVE files recorded at any sample rate.", 0),
      0u);
  EXPECT_NE(id.about.find("\nInputs:\n"), std::string::npos);
  EXPECT_NE(id.about.find("1 volt/octave, 5 volts = as recorded."), std::string::npos);
  EXPECT_NE(id.about.find("\nOutputs:\n"), std::string::npos);
}

TEST(WavePlayerIdentity, SixteenPins) {
  struct Row {
    const char* name;
    PinDirection direction;
    PinDatatype datatype;
    const char* def;   // nullptr: none
    const char* text;  // nullptr: none
    int32_t flags;
  };
  const Row rows[] = {
      {"Gate", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Rewind", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Wave File in", PinDirection::In, PinDatatype::Text, nullptr, "wav", PinFlag::FileName},
      {"File Pos", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"Start Adj", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
      {"End Adj", PinDirection::In, PinDatatype::Stream, "10", nullptr, 0},
      {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
      {"Direction", PinDirection::In, PinDatatype::Choice, "0", "Fwd,Rev", 0},
      {"Repeat", PinDirection::In, PinDatatype::Choice, "1", "Off,On", 0},
      {"Use File Loop", PinDirection::In, PinDatatype::Choice, "0", "Off,On", 0},
      {"Rewind Mode", PinDirection::In, PinDatatype::Choice, "0", "Full,File Pos", 0},
      {"Gate Mode", PinDirection::In, PinDatatype::Choice, "0", "Off/On,Trigger", 0},
      {"Output L", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Output R", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"File Pos", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
      {"Play Length (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
  };
  const auto& pins = library()->pins();
  ASSERT_EQ(pins.size(), 16u);
  for (size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(pins[i].name, rows[i].name);
    EXPECT_EQ(pins[i].direction, rows[i].direction);
    EXPECT_EQ(pins[i].datatype, rows[i].datatype);
    EXPECT_EQ(pins[i].hasDefault, rows[i].def != nullptr);
    if (rows[i].def) {
      EXPECT_EQ(pins[i].defaultValue, rows[i].def);
    }
    EXPECT_EQ(pins[i].hasDatatypeText, rows[i].text != nullptr);
    if (rows[i].text) {
      EXPECT_EQ(pins[i].datatypeText, rows[i].text);
    }
    EXPECT_EQ(pins[i].flags, rows[i].flags);
    EXPECT_TRUE(pins[i].hasVariable);
  }
  // Input and output "File Pos" are one string; index 16 is past the table.
  Player p;
  PinProperties a{}, b{}, none{};
  EXPECT_EQ(p.host().dispatch(DispatcherOpcode::GetPinProperties, 3, 0, &a), 1);
  EXPECT_EQ(p.host().dispatch(DispatcherOpcode::GetPinProperties, 14, 0, &b), 1);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(p.host().dispatch(DispatcherOpcode::GetPinProperties, 16, 0, &none), 0);
}

// 16- and 24-bit, mono and stereo, full scale included: every sample is the integer over 32766 or
// 8388606 to single precision, and the values quoted for the converters come out bit for bit.
TEST(WavePlayerConversion, FileSamplesAtRecordedSpeed) {
  struct Case {
    int bits, channels;
    std::vector<int32_t> left, right;  // right empty for mono
    std::vector<float> quotedLeft;     // bit-exact values of the first frames' left samples
  };
  const std::vector<Case> cases = {
      {16, 1, {-32768, 32767, 1, 0, -1, 12345}, {}, {-1.00006103515625f, 1.000030517578125f, 3.051944077014923e-05f}},
      {16, 2, {-32768, 32767, 0, -2}, {32767, -32768, 7, 0}, {-1.00006103515625f, 1.000030517578125f}},
      {24, 1, {-8388608, 1, 8388607, 0, -1, 4660}, {}, {-1.000000238418579f, 1.1920931797249068e-07f}},
      {24, 2, {-8388608, 8388607, 256, -65536}, {8388607, -8388608, -1, 65535}, {-1.000000238418579f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bit, " + std::to_string(c.channels) + " channel(s)");
    std::vector<int32_t> interleaved;
    for (size_t i = 0; i < c.left.size(); ++i) {
      interleaved.push_back(c.left[i]);
      if (c.channels == 2) interleaved.push_back(c.right[i]);
    }
    Format f;
    f.bits = static_cast<uint16_t>(c.bits);
    f.channels = static_cast<uint16_t>(c.channels);
    const std::string path =
        writeFixture("conv" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + ".wav", wave(f, interleaved));
    Player p;
    p.choose(kRepeat, 0);
    p.set(kGate, 1.0f);
    p.load(path);
    const Output o = p.run(static_cast<int32_t>(c.left.size()) + 3);
    auto level = [&](int32_t v) { return c.bits == 16 ? level16(v) : level24(v); };
    for (size_t i = 0; i < c.left.size(); ++i) {
      const double right = level(c.channels == 2 ? c.right[i] : c.left[i]);
      EXPECT_TRUE(playsAs(o.left[i], level(c.left[i]))) << "frame " << i;
      EXPECT_TRUE(playsAs(o.right[i], right)) << "frame " << i;
    }
    for (size_t i = 0; i < c.quotedLeft.size(); ++i) EXPECT_EQ(o.left[i], c.quotedLeft[i]) << "frame " << i;
    for (size_t i = c.left.size(); i < o.size(); ++i) EXPECT_EQ(o.left[i], 0.0f) << "after the end, sample " << i;
  }
}

// Repeat Off plays every frame of the file once, the last one included, forward and backward, and
// again after each Rewind.
TEST(WavePlayerPlayback, EveryFrameOncePerPassInBothDirections) {
  for (int32_t frames : {1, 2, 5, 1023, 1024, 1025, 2047, 2049}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    const std::string path = writeFixture("pass" + std::to_string(frames) + ".wav", wave(Format{}, monoRamp(frames)));
    for (int dir : {0, 1}) {
      SCOPED_TRACE(dir ? "reverse" : "forward");
      Player p;
      p.choose(kRepeat, 0);
      p.choose(kDirection, dir);
      p.set(kGate, 1.0f);
      p.load(path);
      for (int pass = 0; pass < 2; ++pass) {
        // A reverse pass starts at the end only after a Rewind; so does every later pass.
        Output o;
        if (dir == 1 || pass > 0) {
          o = p.rewindPulse();
          const Output rest = p.run(frames + 4);
          o.left.insert(o.left.end(), rest.left.begin(), rest.left.end());
        } else {
          o = p.run(frames + 5);
        }
        for (int32_t i = 0; i < frames; ++i) {
          const int32_t frame = dir ? frames - 1 - i : i;
          ASSERT_TRUE(playsAs(o.left[i], level16(rampValue(frame)))) << "pass " << pass << ", sample " << i;
        }
        for (size_t i = frames; i < o.left.size(); ++i) ASSERT_EQ(o.left[i], 0.0f) << "pass " << pass;
      }
    }
  }
}

// Half speed across the window's edges, both ways: every sample is the interpolation of the two
// frames around its position, frames 1021 to 1026 and 2045 to 2048 included.
TEST(WavePlayerWindow, InterpolatesExactlyAcrossRefills) {
  const int32_t frames = 3000;
  std::vector<int32_t> data;
  for (int32_t i = 0; i < frames; ++i) {
    data.push_back(rampValue(i) * 7 % 65536 - 32768);
    data.push_back(-rampValue(i));
  }
  Format f;
  f.channels = 2;
  f.rate = 22050;  // in a 44100 Hz host: increment 0.5
  const std::string path = writeFixture("window.wav", wave(f, data));
  auto left = [&](int32_t n) { return level16(data[2 * n]); };
  auto right = [&](int32_t n) { return level16(data[2 * n + 1]); };

  Player p;
  p.choose(kRepeat, 0);
  p.set(kGate, 1.0f);
  p.load(path);
  Output o = p.run(2 * frames + 4);
  for (int32_t j = 0; j < 2 * (frames - 1); ++j) {
    const int32_t n = j / 2;
    const double fr = (j % 2) * 0.5;
    ASSERT_TRUE(playsBetween(o.left[j], left(n), left(n + 1), fr)) << "position " << j * 0.5;
    ASSERT_TRUE(playsBetween(o.right[j], right(n), right(n + 1), fr)) << "position " << j * 0.5;
  }
  EXPECT_TRUE(playsAs(o.left[2 * (frames - 1)], left(frames - 1)));  // the last frame, at position 2999
  EXPECT_EQ(o.left[2 * frames - 1], 0.0f);                           // past play end

  p.choose(kDirection, 1);
  o = p.rewindPulse();  // to play end, the last frame
  const Output rest = p.run(2 * frames);
  o.left.insert(o.left.end(), rest.left.begin(), rest.left.end());
  o.right.insert(o.right.end(), rest.right.begin(), rest.right.end());
  for (int32_t j = 0; j <= 2 * (frames - 1); ++j) {
    const double pos = (frames - 1) - j * 0.5;
    const int32_t n = static_cast<int32_t>(pos);
    const double fr = pos - n;
    // The last frame is held: nothing follows it.
    const int32_t next = n == frames - 1 ? n : n + 1;
    ASSERT_TRUE(playsBetween(o.left[j], left(n), left(next), fr)) << "position " << pos;
    ASSERT_TRUE(playsBetween(o.right[j], right(n), right(next), fr)) << "position " << pos;
  }
}

// A jump into the middle, then backward through a window start that is clamped at frame 0.
TEST(WavePlayerWindow, ReverseFromAJumpNearTheStart) {
  const int32_t frames = 2000;
  const std::string path = writeFixture("reverse_jump.wav", wave(Format{}, monoRamp(frames)));
  Player p;
  p.choose(kRepeat, 0);
  p.choose(kDirection, 1);
  p.choose(kRewindMode, 1);
  p.set(kGate, 1.0f);
  p.load(path);
  p.set(kFilePosIn, 0.75f);  // 0.75 * 1999 = 1499.25
  p.rewindPulse();           // the File Pos change itself costs one silent sample
  Output o = p.run(1600);
  const double start = 0.75f * 1999.0;
  size_t played = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    if (o.left[i] == 0.0f) continue;
    const double pos = start - static_cast<double>(played++);
    const int32_t n = static_cast<int32_t>(pos);
    ASSERT_TRUE(playsBetween(o.left[i], level16(rampValue(n)), level16(rampValue(n + 1)), pos - n))
        << "position " << pos;
  }
  EXPECT_EQ(played, 1500u);  // 1499.25 down to 0.25
}

// 1 V/octave around 5 V; exactly 10 V, out-of-range and not-a-number Pitch keep the rate in force.
TEST(WavePlayerPitch, OctavesAndOutOfRangeValues) {
  const int32_t frames = 40000;
  const std::string path = writeFixture("pitch.wav", wave(Format{}, monoRamp(frames)));
  Player p;
  p.choose(kRepeat, 0);
  p.set(kGate, 1.0f);
  p.load(path);
  const double last = frames - 1;
  struct Step {
    float pitch;
    double increment;
    double tolerance;
  };
  const Step steps[] = {
      {0.5f, 1.0, 0.0},  // as recorded, exactly
      {0.6f, 2.0, 2e-3},
      {1.0f, 2.0, 2e-3},  // exactly 10 V: the previous rate stays
      {1e30f, 2.0, 2e-3},
      {testsupport::kNaN, 2.0, 2e-3},
      {-testsupport::kInf, 2.0, 2e-3},
      {0.4f, 0.5, 1e-3},
      {-1.5f, 0.5, 1e-3},
      {0.5f, 1.0, 0.0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pitch);
    p.set(kPitch, s.pitch);
    const Output o = p.run(256);
    const double inc = measuredIncrement(o, last, 64, 255);
    if (s.tolerance == 0.0) {
      EXPECT_NEAR(inc, s.increment, 1e-4);
    } else {
      EXPECT_NEAR(inc, s.increment, s.tolerance);
    }
    for (float v : o.left) ASSERT_NE(v, 0.0f);
  }
  // Play Length: the whole range at the recorded speed, in volts as milliseconds (ms / 10).
  const Output o = p.run(1);
  EXPECT_FLOAT_EQ(o.playLength[0], static_cast<float>(last * 100.0 / 44100.0));
}

// A 22050 Hz file plays at half the increment; a new file gets its own rate even when Pitch did not
// move, at exactly 0 V too.
TEST(WavePlayerPitch, EachLoadRecomputesTheRate) {
  Format a, b;
  b.rate = 22050;
  const std::string fileA = writeFixture("rate_a.wav", wave(a, monoRamp(20000)));
  const std::string fileB = writeFixture("rate_b.wav", wave(b, monoRamp(20000)));
  Player p;
  p.choose(kRepeat, 0);
  p.set(kGate, 1.0f);
  for (float pitch : {0.5f, 0.0f}) {
    SCOPED_TRACE(pitch);
    const double base = pitch == 0.5f ? 1.0 : 1.0 / 32.0;
    p.set(kPitch, pitch);
    p.load(fileA);
    Output o = p.run(2000);
    EXPECT_NEAR(measuredIncrement(o, 19999, 100, 1999), base, 1e-4);
    p.load(fileB);
    o = p.run(2000);
    EXPECT_NEAR(measuredIncrement(o, 19999, 100, 1999), base / 2, 1e-4);
    p.load(fileA);
    o = p.run(2000);
    EXPECT_NEAR(measuredIncrement(o, 19999, 100, 1999), base, 1e-4);
  }
}

// The first sampler loop: the head plays once, then the loop cycles; the loop end is never read.
// Loops that cannot play are ignored, an end past the data is the last frame.
TEST(WavePlayerLoops, SamplerLoopPoints) {
  const int32_t frames = 4000;
  struct Case {
    const char* what;
    int32_t start, end;
    uint32_t count;
    long expectStart, expectEnd;
  };
  const Case cases[] = {
      {"plain", 1000, 2000, 1, 1000, 2000},
      {"huge count", 1000, 2000, 0xFFFFFFFFu, 1000, 2000},
      {"no loop declared", 1000, 2000, 0, 0, 3999},
      {"end 0", 1000, 0, 1, 1000, 3999},
      {"end past the data", 1000, 99999, 1, 1000, 3999},
      {"start after end", 2000, 1000, 1, 0, 3999},
      {"start at end", 1500, 1500, 1, 0, 3999},
      {"negative start", -5, 2000, 1, 0, 3999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = riff({chunk("fmt ", fmtBody(Format{})), chunk("data", samples(monoRamp(frames), 16)),
                             chunk("smpl", smplBody(c.start, c.end, c.count))});
    Player p;
    p.choose(kUseFileLoop, 1);
    p.set(kGate, 1.0f);
    p.load(writeFixture("loop.wav", file));
    const Output o = p.run(9000);
    const std::vector<long> pos = readPositions(o, frames - 1);
    long expected = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
      ASSERT_EQ(pos[i], expected) << "sample " << i;
      expected = expected + 1 >= c.expectEnd ? c.expectStart : expected + 1;
    }
  }
}

// Repeat without file loop and Rewind Mode File Pos: each wrap goes to the File Pos position.
TEST(WavePlayerLoops, RepeatWrapsToFilePos) {
  const std::string path = writeFixture("wrap_filepos.wav", wave(Format{}, monoRamp(1001)));
  Player p;
  p.choose(kRewindMode, 1);
  p.set(kGate, 1.0f);
  p.set(kFilePosIn, 0.5f);
  p.set(kEndAdj, 0.6f);  // play end 600
  p.load(path);
  const Output o = p.run(500);
  EXPECT_EQ(o.left[0], 0.0f);  // the File Pos jump
  const std::vector<long> pos = readPositions(o, 1000);
  long expected = 500;
  for (size_t i = 1; i < pos.size(); ++i) {
    ASSERT_EQ(pos[i], expected) << "sample " << i;
    expected = expected + 1 > 600 ? 500 : expected + 1;  // play end 0.6f * 1000 is just above 600
  }
}

// The level eases to 0.75 at the file start and at the loop points in repeat play.
TEST(WavePlayerLoops, LoopPointFade) {
  const int32_t frames = 3000;
  const std::string path = writeFixture("fade.wav", wave(Format{}, monoRamp(frames)));
  Player p;
  p.set(kGate, 1.0f);
  p.load(path);
  const Output o = p.run(frames + 10);
  // 0.75 at the point, rising by a quarter over 1000 frames.
  auto faded = [](int32_t frame, double distance) { return level16(rampValue(frame)) * (0.75 + distance / 4000.0); };
  for (int32_t i : {0, 1, 500, 999}) EXPECT_TRUE(playsAs(o.left[i], faded(i, i))) << i;
  EXPECT_TRUE(playsAs(o.left[1500], level16(rampValue(1500))));
  EXPECT_TRUE(playsAs(o.left[2500], faded(2500, 499)));
  EXPECT_TRUE(playsAs(o.left[2998], faded(2998, 1)));
  EXPECT_TRUE(playsAs(o.left[2999], faded(0, 0)));  // wrapped at the loop end
}

TEST(WavePlayerModes, GatesAndRewinds) {
  const int32_t frames = 1001;  // last frame 1000, so the position settings land on whole frames
  const std::string path = writeFixture("modes.wav", wave(Format{}, monoRamp(frames)));
  auto heard = [](const Output& o) {
    std::vector<long> frame;
    for (float v : o.left) frame.push_back(v == 0.0f ? -1 : std::lround(v * 32766.0) - 1);
    return frame;
  };
  {
    SCOPED_TRACE("Off/On: a negative gate is on, 0 pauses, the next gate resumes");
    Player p;
    p.choose(kRepeat, 0);
    p.load(path);
    p.set(kGate, -1.0f);
    EXPECT_EQ(heard(p.run(3)), (std::vector<long>{0, 1, 2}));
    p.set(kGate, 0.0f);
    EXPECT_EQ(heard(p.run(2)), (std::vector<long>{-1, -1}));
    p.set(kGate, 1.0f);
    EXPECT_EQ(heard(p.run(2)), (std::vector<long>{3, 4}));
  }
  {
    SCOPED_TRACE("Trigger: one edge plays to the end; another without Rewind plays nothing");
    Player p;
    p.choose(kRepeat, 0);
    p.choose(kGateMode, 1);
    p.set(kEndAdj, 0.01f);  // play end 9.99
    p.load(path);
    p.set(kGate, 1.0f);
    p.run(1);
    p.set(kGate, 0.0f);
    EXPECT_EQ(heard(p.run(11)), (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1}));
    p.set(kGate, 1.0f);
    p.run(1);
    p.set(kGate, 0.0f);
    EXPECT_EQ(heard(p.run(3)), (std::vector<long>{-1, -1, -1}));
    p.rewindPulse();
    p.set(kGate, 1.0f);
    EXPECT_EQ(heard(p.run(2)), (std::vector<long>{0, 1}));
  }
  {
    SCOPED_TRACE("Rewind: Full and Rev goes to play end; File Pos mode goes to File Pos either way");
    Player p;
    p.choose(kRepeat, 0);
    p.choose(kDirection, 1);
    p.set(kEndAdj, 0.5f);  // play end 500
    p.set(kGate, 1.0f);
    p.load(path);
    EXPECT_EQ(heard(p.rewindPulse()), (std::vector<long>{500}));
    EXPECT_EQ(heard(p.run(1)), (std::vector<long>{499}));
    p.choose(kRewindMode, 1);
    p.set(kFilePosIn, 0.2f);
    EXPECT_EQ(heard(p.run(1)), (std::vector<long>{-1}));  // the File Pos jump stops play for one sample
    EXPECT_EQ(heard(p.rewindPulse()), (std::vector<long>{200}));
    EXPECT_EQ(heard(p.run(1)), (std::vector<long>{199}));  // Rewind low again
    p.choose(kDirection, 0);
    EXPECT_EQ(heard(p.rewindPulse()), (std::vector<long>{200}));
    EXPECT_EQ(heard(p.run(1)), (std::vector<long>{201}));
  }
  {
    SCOPED_TRACE("End Adj below Start Adj without Repeat: nothing plays");
    Player p;
    p.choose(kRepeat, 0);
    p.set(kStartAdj, 0.6f);
    p.set(kEndAdj, 0.4f);
    p.set(kGate, 1.0f);
    p.load(path);
    p.rewindPulse();
    for (float v : p.run(1200).left) ASSERT_EQ(v, 0.0f);
  }
}

// Switching Direction turns the increment round at once and pulls the position into the range.
TEST(WavePlayerModes, DirectionSwitch) {
  Format f;
  f.rate = 66150;  // increment 1.5 in a 44100 Hz host
  const std::string path = writeFixture("direction.wav", wave(f, monoRamp(2001)));
  Player p;
  p.choose(kRepeat, 0);
  p.set(kGate, 1.0f);
  p.load(path);
  Output o = p.run(100);  // positions 0 .. 148.5, now at 150
  EXPECT_NEAR(measuredIncrement(o, 2000, 10, 99), 1.5, 1e-3);
  p.choose(kDirection, 1);
  o = p.run(10);  // 150 down to 136.5
  EXPECT_NEAR(measuredIncrement(o, 2000, 0, 9), -1.5, 1e-3);
  EXPECT_TRUE(playsAs(o.left[0], level16(rampValue(150))));
  p.choose(kDirection, 0);
  p.run(310);             // 135 up to 598.5, now at 600
  p.set(kEndAdj, 0.25f);  // play end 500, below the position
  EXPECT_EQ(p.run(1).left[0], 0.0f);
  p.choose(kDirection, 1);  // pulled back to play end
  o = p.run(2);
  EXPECT_TRUE(playsAs(o.left[0], level16(rampValue(500))));
  EXPECT_TRUE(playsBetween(o.left[1], level16(rampValue(498)), level16(rampValue(499)), 0.5));
}

// Which function runs: after open processPlayOnce; on a status change the one matching Repeat while
// an input is Running, else the run-down; every change reports Running on the four outputs.
TEST(WavePlayerStatus, FunctionChoiceAndOutputReports) {
  Player p;
  host::ModuleInstance& h = p.host();
  const ProcessFunction once = h.processFunction();
  h.sendStatus(kGate, PinStatus::Running);  // Repeat On
  const ProcessFunction repeat = h.processFunction();
  h.setValue(kRepeat, 0);
  h.sendStatus(kRepeat, PinStatus::OneShot);  // Gate still Running
  EXPECT_EQ(h.processFunction(), once);
  h.setValue(kRepeat, 1);
  h.sendStatus(kGate, PinStatus::Stopped);
  const ProcessFunction runDown = h.processFunction();
  EXPECT_NE(runDown, once);
  EXPECT_NE(runDown, repeat);
  EXPECT_NE(once, repeat);
  h.clearLog();
  h.sendStatus(kRepeat, PinStatus::OneShot);  // nothing Running: still the run-down
  EXPECT_EQ(h.processFunction(), runDown);
  h.sendStatus(kRepeat, PinStatus::OneShot);
  int32_t running[16] = {};
  for (const host::StatusReport& r : h.statusReports()) {
    EXPECT_EQ(r.status, PinStatus::Running);
    ++running[r.pin];
  }
  for (int32_t pin = kOutL; pin <= kPlayLength; ++pin) EXPECT_EQ(running[pin], 2) << pin;
  EXPECT_EQ(h.statusReports().size(), 8u);
}

// More than block size silent samples move to the run-down; more than block size + 1000 report
// OneShot on the outputs and ask to sleep; a played sample starts the count again.
TEST(WavePlayerStatus, RunDownAndSleep) {
  const std::string path = writeFixture("rundown.wav", wave(Format{}, monoRamp(5000)));
  Player p;  // block size 64
  host::ModuleInstance& h = p.host();
  const ProcessFunction once = h.processFunction();
  const int32_t changes = h.processFunctionChanges();
  h.runBlocks(1);  // 64 silent samples: not yet
  EXPECT_EQ(h.processFunction(), once);
  h.process(0, 1);  // the 65th
  EXPECT_NE(h.processFunction(), once);
  EXPECT_EQ(h.processFunctionChanges(), changes + 1);

  Player q;
  q.host().runBlocks(16);  // 1024 silent samples
  EXPECT_EQ(q.host().sleepRequests(), 0);
  q.host().clearLog();
  q.host().runBlocks(1);  // 1088 > 1064
  EXPECT_EQ(q.host().sleepRequests(), 1);
  ASSERT_EQ(q.host().statusReports().size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(q.host().statusReports()[i].pin, kOutL + i);
    EXPECT_EQ(q.host().statusReports()[i].status, PinStatus::OneShot);
  }

  Player r;
  r.load(path);
  r.host().runBlocks(10);  // 640 silent
  r.set(kGate, 1.0f);
  r.host().runBlocks(1);  // played
  r.set(kGate, 0.0f);
  r.host().runBlocks(16);
  EXPECT_EQ(r.host().sleepRequests(), 0);
  r.host().runBlocks(1);
  EXPECT_EQ(r.host().sleepRequests(), 1);
}

// Not-a-number and infinite positions, ranges and pitches play silence or keep the last rate; no
// conversion ever sees a value it cannot hold (the sanitizer build halts on one).
TEST(WavePlayerNumbers, NonFiniteInputsStaySafe) {
  const float nan = testsupport::kNaN;
  const float inf = testsupport::kInf;
  const std::string path = writeFixture("numbers.wav", wave(Format{}, monoRamp(3000)));
  struct Case {
    Pin pin;
    float value;
  };
  const Case cases[] = {{kFilePosIn, nan},    {kFilePosIn, inf}, {kFilePosIn, -inf}, {kFilePosIn, 1e30f},
                        {kFilePosIn, -1e30f}, {kStartAdj, nan},  {kStartAdj, inf},   {kStartAdj, -1e30f},
                        {kEndAdj, nan},       {kEndAdj, -inf},   {kEndAdj, 1e30f},   {kPitch, nan},
                        {kPitch, 1e30f},      {kPitch, -1e30f},  {kGate, nan},       {kRewind, nan}};
  for (int repeat : {0, 1}) {
    for (int rewindMode : {0, 1}) {
      for (int dir : {0, 1}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(::testing::Message() << "pin " << c.pin << " value " << c.value << " repeat " << repeat
                                            << " rewind mode " << rewindMode << " direction " << dir);
          Player p;
          p.choose(kRepeat, repeat);
          p.choose(kRewindMode, rewindMode);
          p.choose(kDirection, dir);
          p.set(kGate, 1.0f);
          p.load(path);
          p.run(100);
          p.set(c.pin, c.value);
          Output o = p.rewindPulse();
          const Output more = p.run(600);
          o.left.insert(o.left.end(), more.left.begin(), more.left.end());
          for (float v : o.left) ASSERT_TRUE(std::isfinite(v));
        }
      }
    }
  }
}

// An instance made and closed without open must not free the shared table under an opened one.
TEST(WavePlayerLifecycle, SharedTableOutlivesUnopenedInstances) {
  const std::string path = writeFixture("table.wav", wave(Format{}, monoRamp(20000)));
  Player a;
  { host::ModuleInstance unopened(library()); }
  { Player opened; }
  a.choose(kRepeat, 0);
  a.set(kGate, 1.0f);
  a.set(kPitch, 0.6f);
  a.load(path);
  const Output o = a.run(1000);
  EXPECT_NEAR(measuredIncrement(o, 19999, 100, 999), 2.0, 2e-3);
}

// Instances opened, played and closed on several host threads at once: every one plays at the rate
// the shared pitch table gives, whichever thread built the table and whichever closed last. (The
// sanitizer builds check the same run for races and freed memory.)
TEST(WavePlayerLifecycle, InstancesOnSeveralThreadsAtOnce) {
  const std::string path = writeFixture("threads.wav", wave(Format{}, monoRamp(20000)));
  library();  // loaded once, as a host loads a plug-in before it makes instances
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::atomic<int> waiting{kThreads};
  std::vector<std::vector<double>> increments(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();  // all threads start together
      for (int round = 0; round < kRounds; ++round) {
        Player p;
        p.choose(kRepeat, 0);
        p.set(kGate, 1.0f);
        p.set(kPitch, 0.6f);  // 6 V: twice the recorded speed, read from the table
        p.load(path);
        increments[t].push_back(measuredIncrement(p.run(256), 19999, 16, 255));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(increments[t].size(), static_cast<size_t>(kRounds));
    for (double inc : increments[t]) EXPECT_NEAR(inc, 2.0, 2e-3) << "thread " << t;
  }
}

// Blocks of steady controls take a shorter loop than samples whose controls move; both must give
// the same bits. One scenario rendered one sample per call and in whole blocks is compared.
TEST(WavePlayerPlayback, SteadyBlocksMatchSampleBySample) {
  const int32_t frames = 5000;
  std::vector<int32_t> data;
  for (int32_t i = 0; i < frames; ++i) {
    data.push_back(rampValue(i) * 13 % 60000 - 30000);
    data.push_back(rampValue(i));
  }
  Format f;
  f.channels = 2;
  f.rate = 48000;
  const Bytes file =
      riff({chunk("fmt ", fmtBody(f)), chunk("data", samples(data, 16)), chunk("smpl", smplBody(1500, 3200))});
  const std::string path = writeFixture("steady.wav", file);

  struct Phase {
    int32_t samples;
    float pitch, startAdj, endAdj, filePos;
    int direction, repeat, useFileLoop, rewindMode;
  };
  const Phase phases[] = {
      {3000, 0.5f, 0.0f, 1.0f, 0.0f, 0, 1, 1, 0},  {2500, 0.63f, 0.0f, 1.0f, 0.0f, 0, 1, 1, 0},
      {2000, 0.41f, 0.0f, 1.0f, 0.0f, 1, 1, 1, 0}, {2500, 0.5f, 0.1f, 0.7f, 0.0f, 1, 1, 0, 0},
      {3000, 0.55f, 0.2f, 0.9f, 0.3f, 0, 1, 0, 1}, {3000, 0.58f, 0.0f, 1.0f, 0.8f, 1, 1, 0, 1},
      {4000, 0.47f, 0.0f, 1.0f, 0.1f, 0, 0, 0, 0}, {3000, 0.52f, 0.0f, 1.0f, 0.6f, 1, 0, 0, 1},
  };
  auto render = [&](bool oneSampleCalls) {
    Player p;
    p.set(kGate, 1.0f);
    p.load(path);
    Output all;
    for (const Phase& ph : phases) {
      p.set(kPitch, ph.pitch);
      p.set(kStartAdj, ph.startAdj);
      p.set(kEndAdj, ph.endAdj);
      p.choose(kDirection, ph.direction);
      p.choose(kRepeat, ph.repeat);
      p.choose(kUseFileLoop, ph.useFileLoop);
      p.choose(kRewindMode, ph.rewindMode);
      p.set(kFilePosIn, ph.filePos);  // a change jumps there
      for (const Output& o : {p.rewindPulse(), p.run(ph.samples, oneSampleCalls)}) {
        all.left.insert(all.left.end(), o.left.begin(), o.left.end());
        all.right.insert(all.right.end(), o.right.begin(), o.right.end());
        all.filePos.insert(all.filePos.end(), o.filePos.begin(), o.filePos.end());
        all.playLength.insert(all.playLength.end(), o.playLength.begin(), o.playLength.end());
      }
    }
    return all;
  };
  const Output blocks = render(false);
  const Output single = render(true);
  ASSERT_EQ(blocks.size(), single.size());
  size_t silent = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks.left[i], single.left[i]) << "sample " << i;
    ASSERT_EQ(blocks.right[i], single.right[i]) << "sample " << i;
    ASSERT_EQ(blocks.filePos[i], single.filePos[i]) << "sample " << i;
    ASSERT_EQ(blocks.playLength[i], single.playLength[i]) << "sample " << i;
    silent += blocks.left[i] == 0.0f;
  }
  EXPECT_LT(silent, blocks.size() / 4);  // fixture check: the scenario mostly plays
}
