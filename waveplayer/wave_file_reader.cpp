#include "wave_file_reader.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int64_t kMaxOffset = 0x7FFFFFFF;  // file positions are signed 32-bit

// The scales of the two converters, as single-precision constants: 1/32766 and 1/8388606, so a
// full-scale sample lands just beyond +-1.0 (-32768 gives -1.00006103515625).
constexpr float kScale16 = 3.051944077014923e-05f;   // bits 0x38000200
constexpr float kScale24 = 1.1920931797249068e-07f;  // bits 0x34000002

// KSDATAFORMAT_SUBTYPE_PCM as stored in a file: 00000001-0000-0010-8000-00AA00389B71.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// A chunk id as the little-endian word le32 reads; constant, so that the library holds no state
// that is set up at load time.
constexpr uint32_t fourcc(const char (&id)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(id[0])) | static_cast<uint32_t>(static_cast<uint8_t>(id[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(id[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(id[3])) << 24;
}

constexpr uint32_t kRiff = fourcc("RIFF");
constexpr uint32_t kWave = fourcc("WAVE");
constexpr uint32_t kFmt = fourcc("fmt ");
constexpr uint32_t kData = fourcc("data");
constexpr uint32_t kSmpl = fourcc("smpl");

// The targets are all little-endian x86, so samples are loaded as words. A 24-bit sample is read
// as four bytes (the conversion buffer has slack for the last one; the four-frame form below reads
// two bytes past its last frame) and sign-extended by shifting.
inline float sample16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v) * kScale16;
}
inline float sample24(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  const int32_t v = static_cast<int32_t>(w << 8) >> 8;
  return static_cast<float>(v) * kScale24;
}
constexpr size_t kSlack = 4;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the sample loads assume a little-endian target"
#endif

#if defined(__SSE2__)
// 24-bit stereo, four frames at a time (the scalar loop takes the rest): each frame's 6 bytes, and
// the 2 after them, as one 64-bit lane. Shifted left by 8 the lane holds the left sample in the top
// 24 bits of its low word, shifted left by 16 the right sample in the top 24 bits of its high word
// (above a byte that is masked off). Each word is then the sample times 256, exactly a float, and
// times the scale / 256 gives the same single-precision product as sample24's. Returns the frames
// converted.
template <bool Interleaved>
inline int32_t convert24Stereo(const uint8_t* p, float* left, float* right, int32_t frames) {
  const __m128i leftWords = _mm_set_epi32(0, -1, 0, -1);
  const __m128i rightWords = _mm_set_epi32(-256, 0, -256, 0);
  const __m128 scale = _mm_set1_ps(kScale24 / 256.0f);
  auto pair = [&](const uint8_t* q) {  // two frames as [left, right, left, right]
    const __m128i lanes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 6)));
    const __m128i words = _mm_or_si128(_mm_and_si128(_mm_slli_epi64(lanes, 8), leftWords),
                                       _mm_and_si128(_mm_slli_epi64(lanes, 16), rightWords));
    return _mm_mul_ps(_mm_cvtepi32_ps(words), scale);
  };
  int32_t j = 0;
  for (; j + 4 <= frames; j += 4, p += 24) {
    const __m128 a = pair(p);
    const __m128 b = pair(p + 12);
    if (Interleaved) {
      _mm_storeu_ps(left + 2 * j, a);
      _mm_storeu_ps(left + 2 * j + 4, b);
    } else {
      _mm_storeu_ps(left + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_storeu_ps(right + j, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
  }
  return j;
}
#endif

// Converts `frames` whole frames from p: into left[j] and right[j], or (Interleaved) into
// left[2j] and left[2j + 1] (right is then left + 1).
template <bool Interleaved>
void convertFrames(bool pcm16, bool stereo, const uint8_t* p, float* left, float* right, int32_t frames) {
  constexpr int32_t kStride = Interleaved ? 2 : 1;
  if (pcm16) {
    if (stereo) {
      for (int32_t j = 0; j < frames; ++j, p += 4) {
        left[kStride * j] = sample16(p);
        right[kStride * j] = sample16(p + 2);
      }
    } else {
      for (int32_t j = 0; j < frames; ++j, p += 2) left[kStride * j] = right[kStride * j] = sample16(p);
    }
  } else {
    if (stereo) {
      int32_t j = 0;
#if defined(__SSE2__)
      j = convert24Stereo<Interleaved>(p, left, right, frames);
      p += 6 * j;
#endif
      for (; j < frames; ++j, p += 6) {
        left[kStride * j] = sample24(p);
        right[kStride * j] = sample24(p + 3);
      }
    } else {
      for (int32_t j = 0; j < frames; ++j, p += 3) left[kStride * j] = right[kStride * j] = sample24(p);
    }
  }
}

}  // namespace

WaveFileReader::~WaveFileReader() {
  if (state == 0) CloseHandle(file);
}

bool WaveFileReader::read(void* buffer, uint32_t size, uint32_t& got) {
  DWORD n = 0;
  got = 0;
  if (!ReadFile(file, buffer, size, &n, nullptr)) {
    position = -1;  // where a failed read leaves the file is unknown
    return false;
  }
  if (n > size) n = size;
  got = n;
  position += n;
  return true;
}

bool WaveFileReader::seekTo(int64_t offset) {
  if (offset == position && offset >= 0) return true;  // steady playback reads on from where it stands
  // A failed move leaves the position unknown; reads then convert nothing until the next move.
  if (offset < 0 || offset > kMaxOffset) {
    position = -1;
    return false;
  }
  const DWORD result = SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
  if (result == INVALID_SET_FILE_POINTER) {
    position = -1;
    return false;
  }
  position = offset;
  return true;
}

int32_t WaveFileReader::openFile(const char* name) {
  file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return CannotOpen;
  state = 0;
  position = 0;
  uint32_t got = 0;
  if (!read(riffHeader, sizeof riffHeader, got) || got < sizeof riffHeader || le32(riffHeader) != kRiff ||
      le32(riffHeader + 8) != kWave) {
    return NotWave;
  }
  const int32_t result = walkChunks();
  seekTo(dataStart);
  if (result == Accepted) {
    const size_t bytes = static_cast<size_t>(format.blockAlign) * kMaxFrames + kSlack;
    conversion.reset(new (std::nothrow) uint8_t[bytes]());
  }
  return result;
}

// The walk: one chunk header after the other, each chunk to the reader of its kind, until a reader
// gives a result or fmt, data and smpl have all been seen.
int32_t WaveFileReader::walkChunks() {
  while (fmtId == 0 || dataId == 0 || smplId == 0) {
    uint8_t header[8] = {};
    uint32_t got = 0;
    if (!read(header, sizeof header, got)) return ReadFailed;
    const uint32_t id = le32(header);
    const int32_t size = static_cast<int32_t>(le32(header + 4));
    // End of file, a partial header, or an id or a size that reads as zero or negative as a signed
    // number (an id whose last character is 0x80 or above, a chunk of size 0).
    if (got < sizeof header || static_cast<int32_t>(id) <= 0 || size <= 0) return endOfWalk();
    const Chunk chunk{id, size, position};
    int32_t result;
    if (id == kFmt) {
      result = readFormatChunk(chunk);
    } else if (id == kData) {
      result = readDataChunk(chunk);
    } else if (id == kSmpl) {
      result = readSamplerChunk(chunk);
    } else {
      result = skipChunk(chunk);
    }
    if (result != kWalkOn) return result;
  }
  return Accepted;
}

// Once fmt and data are known, any later end of the walk (end of file, a bad header, a failed seek)
// still leaves a playable file.
int32_t WaveFileReader::endOfWalk() const { return (fmtId != 0 && dataId != 0) ? Accepted : ChunksMissing; }

int32_t WaveFileReader::skipChunk(const Chunk& chunk) { return seekTo(chunk.paddedEnd()) ? kWalkOn : endOfWalk(); }

int32_t WaveFileReader::readFormatChunk(const Chunk& chunk) {
  fmtId = chunk.id;
  fmtSize = static_cast<uint32_t>(chunk.size);
  // The record is read at its full 40 bytes whatever the chunk says; a short fmt chunk is then
  // stepped back to its end. Bytes the read did not reach keep the previous record's values.
  uint8_t raw[40] = {};
  uint32_t got = 0;
  if (!read(raw, sizeof raw, got)) return ReadFailed;
  FormatRecord next = format;
  const uint8_t* r = raw;
  if (got >= 2) next.formatTag = le16(r + 0);
  if (got >= 4) next.channels = le16(r + 2);
  if (got >= 8) next.sampleRate = le32(r + 4);
  if (got >= 12) next.byteRate = le32(r + 8);
  if (got >= 14) next.blockAlign = le16(r + 12);
  if (got >= 16) next.bitsPerSample = le16(r + 14);
  if (got >= 18) next.extensionSize = le16(r + 16);
  if (got >= 20) next.validBits = le16(r + 18);
  if (got >= 24) next.channelMask = le32(r + 20);
  for (uint32_t i = 24; i < got && i < 40; ++i) next.subFormat[i - 24] = r[i];
  format = next;
  // Checked before anything can end the walk: the reader must never be left with a format it did
  // not accept (a frame size the conversion buffer was not made for, a rate of 0).
  const bool accepted = acceptFormat();
  if (!seekTo(chunk.bodyStart + chunk.size)) return accepted ? endOfWalk() : FormatRejected;
  return accepted ? kWalkOn : FormatRejected;
}

int32_t WaveFileReader::readDataChunk(const Chunk& chunk) {
  if (fmtId == 0) return ChunksMissing;
  dataId = chunk.id;
  dataSize = chunk.size;
  dataStart = chunk.bodyStart;
  dataEnd = chunk.bodyStart + chunk.size;
  if (dataEnd > kMaxOffset) dataEnd = kMaxOffset;  // nothing at or past 2 GiB is data
  return skipChunk(chunk);
}

int32_t WaveFileReader::readSamplerChunk(const Chunk& chunk) {
  smplId = chunk.id;
  smplSize = static_cast<uint32_t>(chunk.size);
  uint8_t raw[36] = {};
  uint32_t got = 0;
  if (!read(raw, sizeof raw, got)) return ReadFailed;
  for (int i = 0; i < 9; ++i) sampler.header[i] = le32(raw + 4 * i);
  if (sampler.header[7] >= 1) {  // the loop count: the first loop follows
    uint8_t loop[24] = {};
    if (!read(loop, sizeof loop, got)) return ReadFailed;
    sampler.loopId = le32(loop);
    sampler.loopType = le32(loop + 4);
    sampler.loopStart = le32(loop + 8);
    sampler.loopEnd = le32(loop + 12);
    sampler.loopFraction = le32(loop + 16);
    sampler.playCount = le32(loop + 20);
  }
  if (fmtId != 0 && dataId != 0) return Accepted;  // a smpl chunk after the data ends the walk
  return skipChunk(chunk);
}

bool WaveFileReader::acceptFormat() {
  if (format.formatTag == 0xFFFE) {
    if (std::memcmp(format.subFormat, kPcmSubFormat, sizeof kPcmSubFormat) != 0) return false;
    if (format.validBits != format.bitsPerSample) return false;
  } else if (format.formatTag != 1) {
    return false;
  }
  if (format.channels != 1 && format.channels != 2) return false;
  if (format.bitsPerSample == 16) {
    converter = Converter::Pcm16;
  } else if (format.bitsPerSample == 24) {
    converter = Converter::Pcm24;
  } else {
    return false;
  }
  // A frame must be exactly its samples, so that no conversion runs past its window and the frame
  // arithmetic never divides by zero.
  if (format.blockAlign != format.channels * (format.bitsPerSample / 8)) return false;
  // A rate of 0 would divide the play length by zero; above 2^31 - 1 it would read as negative.
  if (format.sampleRate == 0 || format.sampleRate > 0x7FFFFFFFu) return false;
  return true;
}

int32_t WaveFileReader::frameCount() const {
  if (dataId == 0 || format.blockAlign == 0 || converter == Converter::None) return 0;
  return static_cast<int32_t>((dataEnd - dataStart) / format.blockAlign);
}

bool WaveFileReader::seekFrame(int32_t n) {
  if (state != 0 || n < 0) return false;
  return seekTo(dataStart + static_cast<int64_t>(n) * format.blockAlign);
}

const uint8_t* WaveFileReader::readBlock(int32_t& count) {
  if (state != 0 || !conversion || count <= 0 || converter == Converter::None || position < 0) return nullptr;
  if (count > kMaxFrames) count = kMaxFrames;
  const int64_t before = position;
  const uint32_t bytes = static_cast<uint32_t>(format.blockAlign) * static_cast<uint32_t>(count);
  uint32_t got = 0;
  if (!read(conversion.get(), bytes, got)) return nullptr;
  // Nothing past the data chunk is ever converted.
  int64_t usable = got;
  if (position >= dataEnd) usable = dataEnd - before;
  if (usable <= 0) return nullptr;
  count = static_cast<int32_t>(usable / format.blockAlign);
  return conversion.get();
}

int32_t WaveFileReader::readFrames(float* left, float* right, int32_t count) {
  const uint8_t* const p = readBlock(count);
  if (p == nullptr) return 0;
  convertFrames<false>(converter == Converter::Pcm16, format.channels == 2, p, left, right, count);
  return count;
}

int32_t WaveFileReader::readFrames(float* frames, int32_t count) {
  const uint8_t* const p = readBlock(count);
  if (p == nullptr) return 0;
  convertFrames<true>(converter == Converter::Pcm16, format.channels == 2, p, frames, frames + 1, count);
  return count;
}
