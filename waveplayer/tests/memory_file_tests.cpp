// The reader over the in-memory file layer: read and seek failures that a real file cannot be
// made to show, and the handle closed whatever the result.
#include <gtest/gtest.h>

#include "file_layer_memory.h"
#include "wave_file_reader.h"
#include "wave_test_support.h"

using namespace wavetest;

namespace {

const char kName[] = "memory.wav";

void use(const Bytes& b) { memoryfile::setFile(kName, b.data(), b.size()); }

Bytes goodFile(int32_t frames, bool withSmplFirst = false) {
  std::vector<Bytes> chunks;
  if (withSmplFirst) chunks.push_back(chunk("smpl", smplBody(1, 3)));
  chunks.push_back(chunk("LIST", Bytes(6, 0x11)));
  chunks.push_back(chunk("fmt ", fmtBody(Format{})));
  chunks.push_back(chunk("data", samples(monoRamp(frames), 16)));
  return riff(chunks);
}

}  // namespace

// Call 1 reads the RIFF header; calls 2 on belong to the walk.
TEST(WaveFileMemory, FailedReadsAndSeeksDuringTheWalk) {
  struct Case {
    const char* what;
    int failRead, failSeek;
    int32_t code;
  };
  const Case cases[] = {
      {"RIFF header read", 1, 0, 2},   {"first chunk header", 2, 0, 5},        {"fmt body", 4, 0, 5},
      {"data chunk header", 5, 0, 5},  {"seek past the first chunk", 0, 1, 4}, {"seek past the fmt chunk", 0, 2, 4},
      {"seek past the data", 0, 3, 0}, {"seek back to the data", 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(goodFile(8));
    memoryfile::failRead(c.failRead);
    memoryfile::failSeek(c.failSeek);
    {
      WaveFileReader reader;
      EXPECT_EQ(reader.openFile(kName), c.code);
    }
    EXPECT_EQ(memoryfile::openHandles(), 0);
  }
}

// A failed read converts nothing; a failed seek leaves nothing to read until the next good one.
TEST(WaveFileMemory, FailuresDuringPlaybackReads) {
  use(goodFile(2000));
  WaveFileReader reader;
  ASSERT_EQ(reader.openFile(kName), 0);
  std::vector<float> l(1024, -9.0f), r(1024, -9.0f);
  memoryfile::failRead(1);
  EXPECT_EQ(reader.readFrames(l.data(), r.data(), 1024), 0);
  EXPECT_EQ(l[0], -9.0f);
  memoryfile::failSeek(1);
  EXPECT_FALSE(reader.seekFrame(10));
  EXPECT_EQ(reader.readFrames(l.data(), r.data(), 16), 0);
  ASSERT_TRUE(reader.seekFrame(1990));
  EXPECT_EQ(reader.readFrames(l.data(), r.data(), 1024), 10);  // cut at the end of the data
  EXPECT_TRUE(playsAs(l[9], level16(rampValue(1999))));
  EXPECT_TRUE(playsAs(r[9], level16(rampValue(1999))));
  EXPECT_FALSE(reader.seekFrame(-1));
}

// The walk finds fmt and data after other chunks and a smpl before them, and takes the loop.
TEST(WaveFileMemory, SamplerLoopBeforeTheFormat) {
  use(goodFile(8, true));
  WaveFileReader reader;
  ASSERT_EQ(reader.openFile(kName), 0);
  EXPECT_EQ(reader.frameCount(), 8);
  EXPECT_EQ(reader.loopStart(), 1);
  EXPECT_EQ(reader.loopEnd(), 3);
  EXPECT_EQ(reader.sampleRate(), 44100);
}

// Frames read into one array, left and right side by side, are the frames read into two, for every
// format and for runs that do not fill the four-frame groups of the fast converters.
TEST(WaveFileMemory, SideBySideFramesMatchTwoArrays) {
  for (int bits : {16, 24}) {
    for (uint16_t channels : {1, 2}) {
      Format f;
      f.bits = static_cast<uint16_t>(bits);
      f.channels = channels;
      std::vector<int32_t> values;
      for (int32_t i = 0; i < 1030 * channels; ++i)
        values.push_back((i * 7919 % 60001 - 30000) * (bits == 24 ? 251 : 1));
      use(wave(f, values));
      for (int32_t count : {1, 3, 4, 7, 1023, 1024}) {
        SCOPED_TRACE(::testing::Message() << bits << " bit, " << channels << " channel(s), " << count << " frames");
        WaveFileReader reader;
        ASSERT_EQ(reader.openFile(kName), 0);
        std::vector<float> l(1024), r(1024), both(2 * 1024);
        ASSERT_TRUE(reader.seekFrame(5));
        ASSERT_EQ(reader.readFrames(l.data(), r.data(), count), count);
        ASSERT_TRUE(reader.seekFrame(5));
        ASSERT_EQ(reader.readFrames(both.data(), count), count);
        for (int32_t j = 0; j < count; ++j) {
          ASSERT_EQ(both[2 * j], l[j]) << j;
          ASSERT_EQ(both[2 * j + 1], r[j]) << j;
        }
        const double scale = bits == 16 ? 32766.0 : 8388606.0;
        EXPECT_TRUE(playsAs(l[count - 1], values[static_cast<size_t>((5 + count - 1) * channels)] / scale));
      }
    }
  }
}
