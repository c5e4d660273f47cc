// What one MIDI signal (pitch, gate, velocity, a controller) is after each message: the state of
// the notes held on its channels.
#pragma once

#include <cstdint>
#include <vector>

#include "midi/midi_message.h"

namespace host {

enum class MidiSignal { Pitch, Gate, Velocity, Controller };

struct MidiSourceSettings {
  MidiSignal signal = MidiSignal::Pitch;
  int32_t channel = 0;       // 1..16, or 0 for any channel
  int32_t controller = 0;    // 0..127, for Controller
  double bendRange = 2.0;    // semitones at full pitch bend, for Pitch
};

// What one MIDI signal is after each message, in volts:
//   pitch: 1 V/octave, 5 V = note 69 (A4); the most recent held note (releasing it returns to the
//          one held before), kept after the last release; pitch bend adds up to +-bendRange
//          semitones; 5 V before any note;
//   gate: 10 V while any note is held, else 0 V;
//   velocity: of the last note on, 0..127 -> 0..10 V; 0 V before any note;
//   controller: 0..127 -> 0..10 V; 0 V before any value.
// Messages on other channels are ignored. Note on with velocity 0 is a note off; All Notes Off
// (controller 123) and All Sound Off (120) release every held note of their channel.
class MidiSignalState {
 public:
  explicit MidiSignalState(const MidiSourceSettings& settings);
  // True when the message changed the value.
  bool apply(const MidiMessage& message);
  double volts() const { return volts_; }
  float stream() const { return stream_; }

 private:
  struct Held {
    uint8_t channel, note;
  };
  void update();
  void release(uint8_t channel, uint8_t note);

  MidiSourceSettings settings_;
  // Held notes, oldest first; at most 16 x 128 entries, reserved up front.
  std::vector<Held> held_;
  int32_t lastNote_ = 69;
  int32_t velocity_ = 0;
  int32_t controllerValue_ = 0;
  int32_t bend_ = 8192;  // 14-bit, 8192 = centre
  double volts_ = 0.0;
  float stream_ = 0.0f;
};

}  // namespace host
