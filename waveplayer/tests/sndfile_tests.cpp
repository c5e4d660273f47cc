// Files written by libsndfile play back exactly the samples libsndfile itself reads from them,
// scaled as the player scales them; its sampler loop is the loop the player repeats.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "wave_test_support.h"

using namespace wavetest;

namespace {

// More frames than the player's 1024-frame window holds, so playing the file through also crosses
// window refills.
constexpr int32_t kFrames = 3000;

// A few seconds' worth of something recognisable, full scale at the ends.
double testSignal(int32_t frame, int channel) {
  // All later frames stay within 0.9, so only this one reaches full scale. The channel number
  // shifts the phase of the sine, which keeps left and right apart.
  if (frame == 0) return channel ? 1.0 : -1.0;
  return 0.9 * std::sin(0.013 * frame + channel) * std::cos(0.0007 * frame);
}

std::string writeWithSndfile(const std::string& name, int format, int channels, const SF_INSTRUMENT* instrument) {
  const std::string path = fixturePath(name);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // Fixture checks, here and below in this function: libsndfile wrote the file.
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  // A function that returns a value cannot use ASSERT, so the failure is recorded above and the
  // null handle is kept away from the calls below.
  if (f == nullptr) return path;
  if (instrument != nullptr) {
    // sf_command takes a non-const pointer, so it is given a copy of the caller's instrument.
    SF_INSTRUMENT copy = *instrument;
    EXPECT_EQ(sf_command(f, SFC_SET_INSTRUMENT, &copy, sizeof copy), SF_TRUE);
  }
  std::vector<double> frames;
  for (int32_t i = 0; i < kFrames; ++i)
    for (int c = 0; c < channels; ++c) frames.push_back(testSignal(i, c));
  // The count is in frames, not single values: a stereo call takes 6000 doubles from the
  // interleaved array.
  EXPECT_EQ(sf_writef_double(f, frames.data(), kFrames), kFrames);
  sf_close(f);
  return path;
}

// What libsndfile reads back, as the integers of the file's own width.
std::vector<int32_t> readWithSndfile(const std::string& path, int bits, SF_INFO& info) {
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr);  // fixture checks, here and below: libsndfile read it back
  std::vector<int32_t> v(static_cast<size_t>(info.frames * info.channels));
  if (f == nullptr) return v;
  EXPECT_EQ(sf_readf_int(f, v.data(), info.frames), info.frames);
  sf_close(f);
  for (int32_t& x : v) x >>= 32 - bits;  // sf_readf_int left-justifies in 32 bits
  return v;
}

}  // namespace

TEST(WavePlayerSndfile, PlaysWhatLibsndfileReads) {
  struct Case {
    const char* name;
    int major, subtype, channels, bits;
  };
  const Case cases[] = {
      {"sf16_mono.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16, 1, 16},
      {"sf16_stereo.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16, 2, 16},
      {"sf24_mono.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_24, 1, 24},
      {"sf24_stereo.wav", SF_FORMAT_WAV, SF_FORMAT_PCM_24, 2, 24},
      {"sfx16_stereo.wav", SF_FORMAT_WAVEX, SF_FORMAT_PCM_16, 2, 16},
      {"sfx24_mono.wav", SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, 1, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeWithSndfile(c.name, c.major | c.subtype, c.channels, nullptr);
    SF_INFO info{};
    const std::vector<int32_t> ref = readWithSndfile(path, c.bits, info);
    ASSERT_EQ(info.frames, kFrames);  // fixture check
    Player p;
    p.choose(kRepeat, 0);
    p.set(kGate, 1.0f);
    p.load(path);
    const Output o = p.run(kFrames + 2);
    auto level = [&](int32_t v) { return c.bits == 16 ? level16(v) : level24(v); };
    for (int32_t i = 0; i < kFrames; ++i) {
      const double l = level(ref[static_cast<size_t>(i) * static_cast<size_t>(c.channels)]);
      const double r = c.channels == 2 ? level(ref[static_cast<size_t>(i) * 2 + 1]) : l;
      ASSERT_TRUE(playsAs(o.left[i], l)) << "frame " << i;
      ASSERT_TRUE(playsAs(o.right[i], r)) << "frame " << i;
    }
    EXPECT_EQ(o.left[kFrames], 0.0f);
  }
}

TEST(WavePlayerSndfile, InstrumentLoopIsTheFileLoop) {
  SF_INSTRUMENT inst{};
  inst.basenote = 60;
  inst.velocity_hi = 127;
  inst.key_hi = 127;
  inst.loop_count = 1;
  inst.loops[0].mode = SF_LOOP_FORWARD;
  inst.loops[0].start = 1200;
  inst.loops[0].end = 2400;
  inst.loops[0].count = 0;
  const std::string path = writeWithSndfile("sf_loop.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, &inst);

  // The loop as libsndfile reads it back. Its end counts one past the frame number the smpl chunk
  // stores, and the stored number is the one the player wraps on.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);  // fixture checks, down to the loop read back from the bytes
  SF_INSTRUMENT back{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &back, sizeof back), SF_TRUE);
  sf_close(f);
  ASSERT_EQ(back.loop_count, 1);
  const long loopStart = static_cast<long>(back.loops[0].start);
  const long loopEnd = static_cast<long>(back.loops[0].end) - 1;
  const std::string bytes = testsupport::readFile(path);
  const size_t smpl = bytes.find("smpl");
  ASSERT_NE(smpl, std::string::npos);
  auto word = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return static_cast<long>(v);
  };
  EXPECT_EQ(word(smpl + 8 + 36 + 8), loopStart);
  EXPECT_EQ(word(smpl + 8 + 36 + 12), loopEnd);

  Player p;
  p.choose(kUseFileLoop, 1);
  p.set(kGate, 1.0f);
  p.load(path);
  const Output o = p.run(6000);
  long expected = 0;
  for (size_t i = 0; i < o.size(); ++i) {
    ASSERT_EQ(std::lround(o.filePos[i] * (kFrames - 1.0)) - 1, expected) << "sample " << i;
    expected = expected + 1 >= loopEnd ? loopStart : expected + 1;
  }
}
