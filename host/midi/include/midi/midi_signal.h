// What one MIDI signal (pitch, gate, velocity, a controller, retrigger, pressure) is after each
// message: the state of the notes held on its channels, the pedal and the voices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "midi/midi_message.h"

namespace host {

enum class MidiSignal { Pitch, Gate, Velocity, Controller, Retrigger, Pressure };

struct MidiSourceSettings {
  MidiSignal signal = MidiSignal::Pitch;
  int32_t channel = 0;          // 1..16, or 0 for any channel
  int32_t controller = 0;       // 0..127, for Controller
  double bendRange = 2.0;       // semitones at full pitch bend, for Pitch
  int32_t voices = 0;           // 1..16: voice `voice` of a `voices`-voice allocation; 0: none (last-note priority)
  int32_t voice = 0;            // 1..voices
  double sampleRate = 44100.0;  // for the length of a retrigger pulse
};

// The one place the settings' rules live (the patch reader and the engine both ask it): an empty
// message when they hold, else what is wrong and the member of a patch file's source it is about.
struct MidiSettingsProblem {
  std::string member;   // "channel", "cc", "bendRange", "voices", "voice"
  std::string message;  // "the bend range must be 0 to 96 semitones"
};
MidiSettingsProblem midiSettingsProblem(const MidiSourceSettings& settings);

// The one rule for a MIDI channel. A patch file writes a whole number 1 to 16, or none for any
// channel; the settings hold 1 to 16, or 0 for any. Gives the settings' channel for what a file
// writes (nullopt: none written), or nullopt when the rule breaks, which kMidiChannelRule words.
std::optional<int32_t> midiChannelOf(std::optional<double> written);
inline constexpr char kMidiChannelRule[] = "the MIDI channel must be 1 to 16 (or none, for any)";

// The length of a retrigger pulse.
constexpr double kRetriggerSeconds = 0.001;

// What one MIDI signal is after each message, in volts:
//   pitch: 1 V/octave, 5 V = note 69 (A4); the most recent held note (releasing it returns to the
//          one held before), kept after the last release; pitch bend adds up to +-bendRange
//          semitones; 5 V before any note;
//   gate: 10 V while any note is held, else 0 V;
//   velocity: of the last note on, 0..127 -> 0..10 V; 0 V before any note;
//   controller: 0..127 -> 0..10 V; 0 V before any value;
//   retrigger: 10 V for 1 ms from every note on (legato ones too), else 0 V;
//   pressure: channel pressure 0..127 -> 0..10 V; with voices, the polyphonic key pressure of the
//          voice's note; 0 V before any.
// Sustain (controller 64 at 64 or above) holds the notes released while it is down, until it goes
// below 64. With voices, voice k of N: a note the pedal still holds takes its voice again when it is
// struck again; any other new note takes the next free voice in rotation (a voice is
// free when its note is neither held nor sustained), and the oldest note's voice when none is free;
// each voice's pitch, gate, velocity, retrigger and pressure are its own note's.
// Messages on other channels are ignored. Note on with velocity 0 is a note off; All Notes Off
// (controller 123) and All Sound Off (120) release every held note of their channel.
class MidiSignalState {
 public:
  explicit MidiSignalState(const MidiSourceSettings& settings);
  // True when the message changed the value or struck a retrigger.
  bool apply(const MidiMessage& message);
  double volts() const { return volts_; }
  float stream() const { return stream_; }
  // Whether the latest apply() struck this signal's retrigger (a note on for it).
  bool struck() const { return struck_; }
  // A pitch signal's bend range from now on (0 to 96 semitones); the value follows at once.
  void setBendRange(double semitones);

 private:
  struct Held {
    uint8_t channel, note;
    bool sustained;  // released while the pedal is down
  };
  struct Voice {
    uint8_t channel = 0, note = 69, velocity = 0, pressure = 0;
    bool sounding = false, held = false;
    uint64_t age = 0;  // when its note started
  };
  void update();
  void noteOn(uint8_t channel, uint8_t note, uint8_t velocity);
  void noteOff(uint8_t channel, uint8_t note);
  void pedal(bool down);
  void releaseChannel(uint8_t channel);
  void release(uint8_t channel, uint8_t note);

  MidiSourceSettings settings_;
  // Held notes, oldest first; at most 16 x 128 entries, reserved up front.
  std::vector<Held> held_;
  std::vector<Voice> voices_;
  size_t nextVoice_ = 0;
  uint64_t notes_ = 0;
  bool pedal_ = false;
  bool struck_ = false;
  int32_t lastNote_ = 69;
  int32_t velocity_ = 0;
  int32_t controllerValue_ = 0;
  int32_t pressure_ = 0;
  int32_t bend_ = 8192;  // 14-bit, 8192 = centre
  double volts_ = 0.0;
  float stream_ = 0.0f;
};

}  // namespace host
