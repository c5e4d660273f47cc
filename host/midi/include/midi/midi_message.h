// MIDI channel voice messages.
#pragma once

#include <cstdint>

namespace host {

// One channel voice message as it travels on the wire: status 0x80..0xEF and its one or two data
// bytes (data2 is 0 for program change and channel pressure).
struct MidiMessage {
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;

  int32_t channel() const { return (status & 0x0F) + 1; }  // 1..16
  uint8_t kind() const { return status & 0xF0; }
};

// The number of data bytes after a channel status byte (0x80..0xEF); 0 for any other byte.
int32_t midiDataBytes(uint8_t status);

}  // namespace host
