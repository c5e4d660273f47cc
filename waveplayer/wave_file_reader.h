// Reads 16- and 24-bit integer PCM WAVE files with one or two channels: walks the RIFF chunks,
// takes the format, the sample data and the first sampler loop, and converts runs of frames into two
// float arrays (a mono file feeds both). The file is read through file_layer.h only.
//
// Offsets are 32-bit in the file API; every offset is computed in 64 bits here, and data at or past
// 2 GiB counts as the end of the data rather than as a wrapped position.
#pragma once

#include <cstdint>
#include <memory>

#include "file_layer.h"

class WaveFileReader {
 public:
  // Results of openFile.
  enum Result : int32_t {
    Accepted = 0,        // fmt and data found, format accepted
    CannotOpen = 1,      // CreateFileA failed
    NotWave = 2,         // the first 12 bytes are not RIFF....WAVE
    FormatRejected = 3,  // tag, sub-format, valid bits, channels, bits, block align or sample rate
    ChunksMissing = 4,   // data before fmt, or the walk ended without both fmt and data
    ReadFailed = 5,      // a chunk-header read call failed
  };
  // Frames converted per call at most: the module's window.
  static constexpr int32_t kMaxFrames = 1024;

  WaveFileReader() = default;
  WaveFileReader(const WaveFileReader&) = delete;
  WaveFileReader& operator=(const WaveFileReader&) = delete;
  virtual ~WaveFileReader();

  // Opens `name` (8-bit text, passed through unchanged) and leaves the file at data start.
  int32_t openFile(const char* name);
  // Whole frames in the data chunk (as far as it lies below 2 GiB); 0 without an accepted format.
  int32_t frameCount() const;
  // Positions the file at frame `n` of the data; false when that lies outside 32-bit positions.
  bool seekFrame(int32_t n);
  // Converts up to `count` (at most kMaxFrames) frames from the current position into left[0..] and
  // right[0..]; returns the whole frames converted, 0 when the read fails. Never reads past the data.
  int32_t readFrames(float* left, float* right, int32_t count);
  // The same into one array of frames, left and right side by side: frames[2j], frames[2j + 1].
  int32_t readFrames(float* frames, int32_t count);

  int32_t sampleRate() const { return static_cast<int32_t>(format.sampleRate); }
  int32_t channels() const { return format.channels; }
  int32_t bitsPerSample() const { return format.bitsPerSample; }
  int32_t blockAlign() const { return format.blockAlign; }
  // First sampler loop (frames, signed); 0 and 0 when the file declares none.
  int32_t loopStart() const { return static_cast<int32_t>(sampler.loopStart); }
  int32_t loopEnd() const { return static_cast<int32_t>(sampler.loopEnd); }
  bool hasSamplerChunk() const { return smplId != 0; }

 private:
  struct FormatRecord {  // the first 40 bytes of a fmt chunk, extensible layout
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
    uint16_t extensionSize = 0;
    uint16_t validBits = 0;
    uint32_t channelMask = 0;
    uint8_t subFormat[16] = {};
  };
  struct SamplerRecord {      // smpl header and its first loop
    uint32_t header[9] = {};  // manufacturer .. sampler-data size; [7] is the loop count
    uint32_t loopId = 0, loopType = 0, loopStart = 0, loopEnd = 0, loopFraction = 0, playCount = 0;
  };
  enum class Converter { None, Pcm16, Pcm24 };

  // A chunk met by the walk: its id, its size (positive) and where its body starts.
  struct Chunk {
    uint32_t id;
    int32_t size;
    int64_t bodyStart;
    int64_t paddedEnd() const { return bodyStart + size + (size & 1); }  // past the RIFF pad byte
  };
  // What a chunk's reader returns to go on with the walk; anything else is the walk's result.
  static constexpr int32_t kWalkOn = -1;

  int32_t walkChunks();
  int32_t endOfWalk() const;
  // One reader per chunk kind; each leaves the file at the end of its chunk to walk on.
  int32_t readFormatChunk(const Chunk& chunk);
  int32_t readDataChunk(const Chunk& chunk);
  int32_t readSamplerChunk(const Chunk& chunk);
  int32_t skipChunk(const Chunk& chunk);
  // Reads up to `count` frames into the conversion buffer; null when nothing can be converted,
  // else the buffer, with `count` set to the whole frames it holds.
  const uint8_t* readBlock(int32_t& count);
  bool acceptFormat();
  // Reads up to `size` bytes; false when the read call fails. `got` receives the bytes read.
  bool read(void* buffer, uint32_t size, uint32_t& got);
  // Moves to an absolute position; false when it is outside 0 .. 2 GiB - 1 or the call fails.
  bool seekTo(int64_t offset);

  HANDLE file = INVALID_HANDLE_VALUE;
  uint8_t riffHeader[12] = {};
  uint32_t fmtId = 0, fmtSize = 0;
  FormatRecord format;
  uint32_t smplId = 0, smplSize = 0;
  SamplerRecord sampler;
  uint32_t dataId = 0;
  int32_t dataSize = 0;
  std::unique_ptr<uint8_t[]> conversion;  // kMaxFrames frames of the file's block align
  int64_t position = 0;                   // where the file stands, as far as the reader moved it
  int64_t dataStart = 0;
  int64_t dataEnd = 0;  // data start + data size, at most 2 GiB - 1
  int32_t state = 2;    // 2: no file; 0: reading (the handle is open)
  Converter converter = Converter::None;
};
