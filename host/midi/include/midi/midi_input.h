// The timed MIDI messages a patch's MIDI sources read: a file's, placed at their samples up front
// for an offline render, or live ones added block by block as they arrive.
#pragma once

#include <cstdint>
#include <vector>

#include "midi/midi_file.h"
#include "midi/midi_message.h"

namespace host {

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
  // Forgets the messages before `clock`, once every source has rendered up to it.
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
  std::vector<MidiEvent> events_;
  uint64_t base_ = 0;
  int64_t earliest_ = 0;
  bool live_;
};

}  // namespace host
