// Broken and unusual files: the reader's result for each, and what the module plays from it (the
// whole file, a shorter play, or silence), never a fault. The reader is also built into this
// program, so each result code is checked as well as the sound.
#include <gtest/gtest.h>

#include <cmath>

#include "wave_file_reader.h"
#include "wave_test_support.h"

using namespace wavetest;

namespace {

// Eight mono 16-bit frames make 16 bytes of data, so a well-formed file is 12 + 8 + 16 + 8 + 16 =
// 60 bytes; the cut-off cases below count their offsets from that layout.
constexpr int32_t kFrames = 8;

Bytes fmt16(uint16_t channels = 1) {
  Format f;
  f.channels = channels;
  return chunk("fmt ", fmtBody(f));
}
Bytes fmtWith(const Format& f) { return chunk("fmt ", fmtBody(f)); }
Bytes data16() { return chunk("data", samples(monoRamp(kFrames), 16)); }
// Takes a std::string because a RIFF size holds zero bytes: the caller gives the length (16)
// explicitly, where a plain C string would end at the first zero.
Bytes raw(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes withBlockAlign(int32_t align) {
  Format f;
  f.blockAlign = align;
  return riff({fmtWith(f), data16()});
}
Bytes withRate(uint32_t rate) {
  Format f;
  f.rate = rate;
  return riff({fmtWith(f), data16()});
}
// The body is 16-bit samples whatever `bits` says, and is empty for 0 channels. That mismatch does
// no harm because each case built here is refused for its format (code 3) before any sample could
// be heard.
Bytes withFormat(uint16_t tag, uint16_t bits, uint16_t channels = 1) {
  Format f;
  f.tag = tag;
  f.bits = bits;
  f.channels = channels;
  Bytes body = samples(monoRamp(kFrames * channels), 16);
  return riff({fmtWith(f), chunk("data", body)});
}
// Only the 16-bit variant carries the ramp, since it is the one expected to play. The wider ones
// get filler of the right length, for example 8 * 24 / 8 = 24 bytes, so their refusal cannot be
// blamed on a short data chunk.
Bytes extensible(uint16_t bits, uint16_t validBits, bool pcm) {
  Format f;
  f.extensible = true;
  f.bits = bits;
  f.validBits = validBits;
  f.pcmSubFormat = pcm;
  return riff({fmtWith(f), chunk("data", bits == 16 ? samples(monoRamp(kFrames), 16) : Bytes(kFrames * bits / 8, 1))});
}
// A fmt chunk cut to `size` bytes of its body.
Bytes shortFmt(uint32_t size) {
  // The data chunk after it stays whole, so code 3 comes from the short fmt alone; a reader that
  // skipped such a chunk as if it were absent would give 4.
  Bytes body = fmtBody(Format{});
  body.resize(size);
  return riff({chunk("fmt ", body), data16()});
}
// `size` goes into the chunk header only; the 16 bytes of samples stay as they are.
Bytes dataClaiming(uint32_t size) {
  Bytes d = chunk("data", samples(monoRamp(kFrames), 16), size);
  return riff({fmt16(), d});
}
// Works on its own copy, so `good` can be cut again and again. Cutting 5 bytes from the 60-byte
// file leaves 11 data bytes: five whole frames and half of a sixth, which is dropped, hence
// kFrames - 3 in that case.
Bytes truncatedAt(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// `size` is what the header claims and `bodyBytes` what is really written. Keeping them apart lets
// a chunk claim nearly 2 GiB with 16 bytes behind it.
Bytes junk(const char* id, uint32_t size, size_t bodyBytes) { return chunk(id, Bytes(bodyBytes, 0x55), size, false); }

Bytes fmt8() {
  Format f;
  f.bits = 8;
  return fmtWith(f);
}
// Byte 8 is the first letter of the WAVE form type, after the RIFF id and its 4-byte size.
Bytes notWave() {
  Bytes b = riff({fmt16(), data16()});
  b[8] = 'A';
  return b;
}

struct Case {
  const char* name;
  Bytes bytes;
  // 0 opens; 2 is a missing or wrong RIFF/WAVE header; 3 is a fmt chunk that is cut short or
  // describes a format the reader refuses; 4 is a walk over the chunks that ends without a fmt and
  // a non-empty data after it. Code 1, for names that cannot be opened, has its own test below.
  int32_t code;    // openFile's result
  // 0 whenever the code is not 0. With code 0 it may still be less than kFrames, when the file
  // holds fewer frames or the rate skips over them.
  int32_t frames;  // frames heard from the start of the ramp
};

// Some results need a reason. At rate 0x7FFFFFFF one output sample at 44100 Hz advances about
// 48,700 frames, so only frame 0 of the eight is heard. The smpl cases play the whole ramp
// whatever their loop says, because playback here is without Repeat. The 8-bit fmt placed after a
// smpl would give 3 if it were read, so code 0 shows that the walk has stopped by then.
std::vector<Case> cases() {
  const Bytes good = riff({fmt16(), data16()});
  // These two bad formats are placed after a fmt and data that would play by themselves, so code 3
  // can only come from reading the second fmt. 16-bit stereo needs a block align of 4, not 1.
  Format stereoAlign1;
  stereoAlign1.channels = 2;
  stereoAlign1.blockAlign = 1;
  Format rate0;
  rate0.rate = 0;
  Bytes oddChunk = chunk("LIST", Bytes(3, 0x77));  // odd size: one pad byte follows
  // A walk that moved on by 3 bytes instead of 4 would read the next chunk header one byte early
  // and miss the data.
  return {
      {"well-formed", good, 0, kFrames},
      {"empty file", {}, 2, 0},
      {"not RIFF", raw(std::string("RIFX\x24\x00\x00\x00WAVEfmt ", 16)), 2, 0},
      {"RIFF but not WAVE", notWave(), 2, 0},
      {"truncated RIFF header", truncatedAt(good, 7), 2, 0},
      {"RIFF header only", truncatedAt(good, 12), 4, 0},
      {"truncated in the fmt body", truncatedAt(good, 12 + 8 + 10), 3, 0},
      {"truncated chunk header", truncatedAt(good, 12 + 8 + 16 + 5), 4, 0},
      {"truncated in the data", truncatedAt(good, good.size() - 5), 0, kFrames - 3},
      {"data size beyond the end of the file", dataClaiming(1000), 0, kFrames},
      {"data size 0x7FFFFFFF", dataClaiming(0x7FFFFFFFu), 0, kFrames},
      {"data size 0xFFFFFFFF", dataClaiming(0xFFFFFFFFu), 4, 0},
      {"data size 0", riff({fmt16(), chunk("data", {}, 0)}), 4, 0},
      {"RIFF size that lies (4)", riff({fmt16(), data16()}, 4), 0, kFrames},
      {"RIFF size that lies (0xFFFFFFFF)", riff({fmt16(), data16()}, 0xFFFFFFFFu), 0, kFrames},
      {"fmt of 14 bytes", shortFmt(14), 3, 0},
      {"fmt of 8 bytes", shortFmt(8), 3, 0},
      {"16-byte fmt, then another chunk", riff({fmt16(), junk("LIST", 4, 4), data16()}), 0, kFrames},
      {"odd-sized chunk with its pad byte", riff({fmt16(), oddChunk, data16()}), 0, kFrames},
      {"float", withFormat(3, 32), 3, 0},
      {"8-bit", withFormat(1, 8), 3, 0},
      {"32-bit integer", withFormat(1, 32), 3, 0},
      {"mu-law", withFormat(7, 8), 3, 0},
      {"0 channels", withFormat(1, 16, 0), 3, 0},
      {"3 channels", withFormat(1, 16, 3), 3, 0},
      {"extensible 16-bit PCM", extensible(16, 16, true), 0, kFrames},
      {"extensible 24 valid bits in 32", extensible(32, 24, true), 3, 0},
      {"extensible 16 valid bits in 24", extensible(24, 16, true), 3, 0},
      {"extensible float sub-format", extensible(32, 32, false), 3, 0},
      {"block align 0", withBlockAlign(0), 3, 0},
      {"block align 4 for mono 16-bit", withBlockAlign(4), 3, 0},
      {"block align 1", withBlockAlign(1), 3, 0},
      {"sample rate 0", withRate(0), 3, 0},
      {"sample rate 0x80000000", withRate(0x80000000u), 3, 0},
      {"sample rate 0x7FFFFFFF", withRate(0x7FFFFFFFu), 0, 1},
      {"chunk before fmt reaching past 2 GiB", riff({junk("JUNK", 0x7FFFFFF0u, 16), fmt16(), data16()}), 4, 0},
      {"chunk after data reaching past 2 GiB", riff({fmt16(), data16(), junk("JUNK", 0x7FFFFFFFu, 16)}), 0, kFrames},
      // A later fmt chunk is checked even when its size ends the walk.
      {"fmt reaching past 2 GiB with block align 1 for stereo",
       riff({fmt16(), data16(), chunk("fmt ", fmtBody(stereoAlign1), 0x7FFFFFF0u, false)}), 3, 0},
      {"fmt reaching past 2 GiB with rate 0",
       riff({fmt16(), data16(), chunk("fmt ", fmtBody(rate0), 0x7FFFFFF0u, false)}), 3, 0},
      {"missing fmt", riff({data16()}), 4, 0},
      {"missing data", riff({fmt16()}), 4, 0},
      {"data before fmt", riff({data16(), fmt16()}), 4, 0},
      {"chunk of size 0 before data", riff({fmt16(), junk("JUNK", 0, 0), data16()}), 4, 0},
      {"id with a high fourth character", riff({fmt16(), junk("JUN\xC4", 4, 4), data16()}), 4, 0},
      {"smpl after data, later chunks ignored", riff({fmt16(), data16(), chunk("smpl", smplBody(2, 5)), fmt8()}), 0,
       kFrames},
      {"smpl with a huge loop count and no loop record",
       riff({fmt16(), chunk("smpl", truncatedAt(smplBody(0, 0, 0xFFFFFFFFu), 36)), data16()}), 0, kFrames},
      {"smpl loop start after end", riff({fmt16(), chunk("smpl", smplBody(6, 2)), data16()}), 0, kFrames},
      {"smpl loop end past the data", riff({fmt16(), chunk("smpl", smplBody(2, 900)), data16()}), 0, kFrames},
      {"smpl loop count 0", riff({fmt16(), chunk("smpl", smplBody(2, 5, 0)), data16()}), 0, kFrames},
      {"truncated smpl", truncatedAt(riff({fmt16(), data16(), chunk("smpl", smplBody(2, 5))}), good.size() + 20), 0,
       kFrames},
  };
}

// Plays the file once from the start (Repeat Off, recorded speed) and returns the output.
Output playOnce(const std::string& name) {
  // Settings and gate are in place before the file is named, so output sample i is frame i. The 40
  // extra samples show that silence follows the end.
  Player p;
  p.choose(kRepeat, 0);
  p.set(kGate, 1.0f);
  p.load(name);
  return p.run(kFrames + 40);
}

// The ramp starts at 1, so frame 0 differs from silence, and an expected 0 has no tolerance at
// all. A failed ASSERT leaves only this function, so the caller still goes on to its next case.
void expectRamp(const Output& o, int32_t frames) {
  for (int32_t i = 0; i < static_cast<int32_t>(o.size()); ++i) {
    const double expect = i < frames ? level16(rampValue(i)) : 0.0;
    ASSERT_TRUE(playsAs(o.left[i], expect)) << "sample " << i;
    ASSERT_TRUE(playsAs(o.right[i], expect)) << "sample " << i;
  }
}

}  // namespace

TEST(WaveFileMalformed, ResultCodesAndPlayback) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = writeFixture("malformed.wav", c.bytes);
    {
      // The inner block destroys the reader before the module opens the same path and before the
      // next case overwrites the file.
      WaveFileReader reader;
      EXPECT_EQ(reader.openFile(path.c_str()), c.code);
    }
    const Output o = playOnce(path);
    expectRamp(o, c.frames);
  }
}

TEST(WaveFileMalformed, NamesThatAreNotFiles) {
  // fixturePath creates the folder, so its parent path is a directory that surely exists.
  const std::string dir = std::filesystem::path(fixturePath("x")).parent_path().string();
  const std::string names[] = {dir, fixturePath("no such file.wav"), "", std::string(400, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    WaveFileReader reader;
    EXPECT_EQ(reader.openFile(name.c_str()), 1);
    expectRamp(playOnce(name), 0);
  }
}

// A 24-bit stereo file with a chunk after its data: the chunk's bytes never reach the outputs.
TEST(WaveFileMalformed, NothingPastTheDataChunkIsHeard) {
  Format f;
  f.bits = 24;
  f.channels = 2;
  std::vector<int32_t> v;
  for (int32_t i = 0; i < kFrames; ++i) {
    v.push_back(rampValue(i) * 1000);
    // The right channel is the left negated, so swapped channels fail as well as wrong frames.
    v.push_back(-rampValue(i) * 1000);
  }
  const Bytes file = riff({fmtWith(f), chunk("data", samples(v, 24)), junk("LIST", 64, 64)});
  // The data is 8 frames of 6 bytes, 48 in all, but this header claims 51. The 3 extra bytes are
  // the start of the LIST id and make only half a stereo frame, which must not be played. The LIST
  // filler would be loud, 0x555555 being about 0.67 of full level, so a leak cannot pass as
  // silence.
  const Bytes longer = riff({fmtWith(f), chunk("data", samples(v, 24), 6 * kFrames + 3), junk("LIST", 64, 64)});
  for (const Bytes& b : {file, longer}) {
    const Output o = playOnce(writeFixture("after_data.wav", b));
    for (int32_t i = 0; i < static_cast<int32_t>(o.size()); ++i) {
      ASSERT_TRUE(playsAs(o.left[i], i < kFrames ? level24(rampValue(i) * 1000) : 0.0)) << i;
      ASSERT_TRUE(playsAs(o.right[i], i < kFrames ? level24(-rampValue(i) * 1000) : 0.0)) << i;
    }
  }
}

// A data chunk that claims more than the file holds: the file ends after the frames it really has,
// and File Pos is rescaled to them (0 when fewer than two remain, never a division by zero).
TEST(WaveFileMalformed, ShortDataRescalesFilePos) {
  for (int32_t held : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(held) + " frames held");
    // The header claims 200 bytes, or 100 frames, so a File Pos scaled by the claim would step by
    // 1/99.
    const Bytes file = riff({fmt16(), chunk("data", samples(monoRamp(held), 16), 200)});
    const Output o = playOnce(writeFixture("short_data.wav", file));
    expectRamp(o, held);
    const float scale = held > 1 ? 1.0f / static_cast<float>(held - 1) : 0.0f;
    // File Pos is already one frame ahead of the sample just played. With 5 frames held the step
    // is 1/4, giving 0.25, 0.5, 0.75, 1.0 and, on the last frame, 1.25.
    for (int32_t i = 0; i < held; ++i) EXPECT_FLOAT_EQ(o.filePos[i], (i + 1) * scale) << i;
    // Also covers the silent samples after the end, which the loop above does not reach.
    for (float v : o.filePos) ASSERT_TRUE(std::isfinite(v));
  }
}
