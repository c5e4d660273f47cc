// Standard MIDI Files: every channel voice message of a file at its time from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "midi/midi_message.h"

namespace host {

// A message of a file at its time from the start, tempo map applied.
struct MidiFileEvent {
  double seconds = 0.0;
  MidiMessage message;
};

struct MidiFile {
  int32_t format = 0;    // 0 or 1
  int32_t tracks = 0;    // MTrk chunks read
  int32_t division = 0;  // the header's word: ticks per quarter note, or SMPTE when negative
  double seconds = 0.0;  // time of the last event (end-of-track included)
  std::vector<MidiFileEvent> events;  // channel voice messages in time order; equal times keep the file's order
};

// A file that is not a MIDI file this reader plays. The message names the place: "track 2, byte 345: ...".
class MidiFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats 0 and 1, ticks per quarter note or SMPTE frames, the tempo map (Set Tempo in any track of
// a format 1 file applies to all), running status, SysEx and meta events (skipped), chunks of other
// kinds (skipped). A track without End of Track ends with its chunk. Throws MidiFileError.
MidiFile parseMidiFile(const uint8_t* data, size_t size);
// The same from a file; throws HostError with one message naming the file.
MidiFile readMidiFile(const std::string& path);

}  // namespace host
