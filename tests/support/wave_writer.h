// The tests' one WAVE writer: files built chunk by chunk, so that a test can make any file a reader
// must take or refuse (odd sizes, missing or repeated chunks, extensible formats, loops).
#pragma once

#include <cstdint>
#include <vector>

namespace wavetest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put24(Bytes& b, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  b.push_back(static_cast<uint8_t>(u));
  b.push_back(static_cast<uint8_t>(u >> 8));
  b.push_back(static_cast<uint8_t>(u >> 16));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void putId(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// One chunk: id, size (the body's length unless given), body, and the pad byte after an odd body.
inline Bytes chunk(const char* id, const Bytes& body, int64_t size = -1, bool pad = true) {
  Bytes b;
  putId(b, id);
  put32(b, static_cast<uint32_t>(size < 0 ? static_cast<int64_t>(body.size()) : size));
  append(b, body);
  if (pad && (body.size() & 1)) b.push_back(0);
  return b;
}

struct Format {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  int32_t blockAlign = -1;  // -1: channels * bits / 8
  bool extensible = false;  // tag 0xFFFE with a 40-byte body
  uint16_t validBits = 0;   // extensible: 0 means bits
  bool pcmSubFormat = true;
};

inline Bytes fmtBody(const Format& f) {
  Bytes b;
  const uint16_t align = static_cast<uint16_t>(f.blockAlign < 0 ? f.channels * f.bits / 8 : f.blockAlign);
  put16(b, f.extensible ? 0xFFFE : f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, f.rate * align);
  put16(b, align);
  put16(b, f.bits);
  if (f.extensible) {
    put16(b, 22);
    put16(b, f.validBits ? f.validBits : f.bits);
    put32(b, f.channels == 2 ? 3 : 4);
    static const uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    static const uint8_t ieee[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const uint8_t* g = f.pcmSubFormat ? pcm : ieee;
    b.insert(b.end(), g, g + 16);
  }
  return b;
}

// Interleaved sample values (integers of the format's width) as little-endian bytes.
inline Bytes samples(const std::vector<int32_t>& values, int bits) {
  Bytes b;
  for (int32_t v : values) {
    if (bits == 16) put16(b, static_cast<uint32_t>(v) & 0xFFFF);
    else put24(b, v);
  }
  return b;
}

// A sampler chunk with `loopCount` forward loops (the first from loopStart to loopEnd); the sample
// period in nanoseconds is 44.1 kHz's unless given.
inline Bytes smplBody(int32_t loopStart, int32_t loopEnd, uint32_t loopCount = 1, uint32_t samplePeriod = 22675) {
  Bytes b;
  for (int i = 0; i < 7; ++i) put32(b, i == 2 ? samplePeriod : (i == 3 ? 60 : 0));
  put32(b, loopCount);
  put32(b, 0);
  if (loopCount != 0) {
    put32(b, 0);
    put32(b, 0);
    put32(b, static_cast<uint32_t>(loopStart));
    put32(b, static_cast<uint32_t>(loopEnd));
    put32(b, 0);
    put32(b, 0);
  }
  return b;
}

// RIFF....WAVE around the chunks; riffSize -1 means the true size.
inline Bytes riff(const std::vector<Bytes>& chunks, int64_t riffSize = -1) {
  Bytes body;
  putId(body, "WAVE");
  for (const Bytes& c : chunks) append(body, c);
  Bytes b;
  putId(b, "RIFF");
  put32(b, static_cast<uint32_t>(riffSize < 0 ? static_cast<int64_t>(body.size()) : riffSize));
  append(b, body);
  return b;
}

inline Bytes wave(const Format& f, const std::vector<int32_t>& values) {
  return riff({chunk("fmt ", fmtBody(f)), chunk("data", samples(values, f.bits))});
}

}  // namespace wavetest
