// Writes Standard MIDI Files byte by byte for the tests, so that each test states exactly what the
// file holds (running status, meta events, chunk lengths that lie).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smf {

using Bytes = std::vector<uint8_t>;

inline Bytes vlq(uint32_t v) {
  Bytes out{static_cast<uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

inline void be(Bytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Track body: events appended with their delta times.
struct Track {
  Bytes body;
  // Raw event bytes after a delta time (status byte included or left out for running status).
  Track& event(uint32_t delta, Bytes bytes) {
    Bytes d = vlq(delta);
    body.insert(body.end(), d.begin(), d.end());
    body.insert(body.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Track& tempo(uint32_t delta, uint32_t microsecondsPerQuarter) {
    return event(delta,
                 {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
                  static_cast<uint8_t>(microsecondsPerQuarter >> 8), static_cast<uint8_t>(microsecondsPerQuarter)});
  }
  Track& end(uint32_t delta = 0) { return event(delta, {0xFF, 0x2F, 0x00}); }
};

inline Bytes chunk(const char* id, const Bytes& body) {
  Bytes out(id, id + 4);
  be(out, static_cast<uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes file(uint16_t format, uint16_t division, const std::vector<Track>& tracks) {
  Bytes header;
  be(header, format, 2);
  be(header, static_cast<uint32_t>(tracks.size()), 2);
  be(header, division, 2);
  Bytes out = chunk("MThd", header);
  for (const Track& t : tracks) {
    Bytes c = chunk("MTrk", t.body);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace smf
