// MIDI for patches: Standard MIDI Files, timed channel messages, and the host sources that turn
// them into control voltages (pitch, gate, velocity, controllers). The same sources serve an
// offline render (every message of a file placed at its sample up front) and live play (messages
// added block by block as they arrive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/sources.h"

namespace host {

// One channel voice message as it travels on the wire: status 0x80..0xEF and its one or two data
// bytes (data2 is 0 for program change and channel pressure); or one of the system messages a
// transport follows: clock 0xF8, Start 0xFA, Continue 0xFB, Stop 0xFC (no data), Song Position
// Pointer 0xF2 (data1 the low seven bits, data2 the high). MIDI sources ignore the system ones.
struct MidiMessage {
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;

  int32_t channel() const { return (status & 0x0F) + 1; }  // 1..16
  uint8_t kind() const { return status & 0xF0; }
};

// The number of data bytes after a channel status byte (0x80..0xEF); 0 for any other byte.
int32_t midiDataBytes(uint8_t status);

// ---------------------------------------------------------------- Standard MIDI Files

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
  // Channel voice messages, and the system messages of F7 escapes (clock, Start, Continue, Stop,
  // Song Position Pointer), in time order; equal times keep the file's order.
  std::vector<MidiFileEvent> events;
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

// ---------------------------------------------------------------- timed messages for sources

struct MidiEvent {
  int64_t clock = 0;  // host sample clock at which the message takes effect
  MidiMessage message;
};

// The messages the MIDI sources of one patch read, in clock order. The host adds messages before it
// renders the block that holds them; each source reads them once, in order, as it renders. Equal
// clocks keep the order they were added in. Not thread-safe: the thread that renders adds.
class MidiInput {
 public:
  // `live`: messages keep arriving while the patch plays (so every MIDI source varies).
  explicit MidiInput(bool live = false) : live_(live) {}

  // Adds a message; a clock before `earliest` (what is rendered already) is moved to it.
  void add(int64_t clock, const MidiMessage& message);
  // Every message of a file at its sample: clock = seconds x sampleRate, rounded to nearest.
  void addFile(const MidiFile& file, double sampleRate);
  // The same messages, held back and added block by block by release(): live play adds the file's
  // messages as it renders, so that the few live ones added between them go in near the end.
  void scheduleFile(const MidiFile& file, double sampleRate);
  // Adds the scheduled messages before `clock`; returns how many.
  uint64_t release(int64_t clock);
  // Scheduled messages not yet added.
  uint64_t scheduled() const { return static_cast<uint64_t>(scheduled_.size() - nextScheduled_); }
  // Forgets the messages before `clock`, once every source has rendered up to it (constant work for
  // each message forgotten).
  void discardBefore(int64_t clock);
  // The clock before which nothing may be added (the renderer moves it on as it renders).
  void setEarliest(int64_t clock) { earliest_ = clock > earliest_ ? clock : earliest_; }
  int64_t earliest() const { return earliest_; }

  bool live() const { return live_; }
  // Messages added so far (including discarded ones); a source's position counts in the same way.
  uint64_t end() const { return base_ + events_.size(); }
  uint64_t begin() const { return base_; }
  const MidiEvent& at(uint64_t index) const { return events_[static_cast<size_t>(index - base_)]; }
  // The first index at or after `from` whose clock is at or after `clock`.
  uint64_t seek(uint64_t from, int64_t clock) const;

 private:
  std::deque<MidiEvent> events_;
  std::vector<MidiEvent> scheduled_;
  size_t nextScheduled_ = 0;
  uint64_t base_ = 0;
  int64_t earliest_ = 0;
  bool live_;
};

enum class MidiSignal { Pitch, Gate, Velocity, Controller, Retrigger, Pressure };

struct MidiSourceSettings {
  MidiSignal signal = MidiSignal::Pitch;
  int32_t channel = 0;       // 1..16, or 0 for any channel
  int32_t controller = 0;    // 0..127, for Controller
  double bendRange = 2.0;    // semitones at full pitch bend, for Pitch
  int32_t voices = 0;        // 1..16: voice `voice` of a `voices`-voice allocation; 0: none (last-note priority)
  int32_t voice = 0;         // 1..voices
  double sampleRate = 44100.0;  // for the length of a retrigger pulse
};

// The one place the settings' rules live (the patch reader and the engine both ask it): an empty
// message when they hold, else what is wrong and the member of a patch file's source it is about.
struct MidiSettingsProblem {
  std::string member;   // "channel", "cc", "bendRange", "voices", "voice"
  std::string message;  // "the bend range must be 0 to 96 semitones"
};
MidiSettingsProblem midiSettingsProblem(const MidiSourceSettings& settings);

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

// A host source that renders one MIDI signal, each message from its exact sample on. It varies
// (reports Running) when its input is live, or when the messages already in its input change it.
std::unique_ptr<Source> makeMidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input);

}  // namespace host
