#include "midi/midi_input.h"

#include <algorithm>
#include <cmath>

namespace host {

void MidiInput::add(int64_t clock, const MidiMessage& message) {
  const MidiEvent e{std::max(clock, earliest_), message};
  // After every message of the same clock or a later one is already there: the usual case (messages
  // come in order) appends.
  auto it = events_.end();
  if (!events_.empty() && events_.back().clock > e.clock)
    it = std::upper_bound(events_.begin(), events_.end(), e.clock,
                          [](int64_t c, const MidiEvent& x) { return c < x.clock; });
  events_.insert(it, e);
}

void MidiInput::addFile(const MidiFile& file, double sampleRate) {
  for (const MidiFileEvent& e : file.events) {
    const double c = std::nearbyint(e.seconds * sampleRate);
    // Times past any render are kept at the far end rather than overflowing the clock.
    const int64_t clock = c < 4.0e15 ? static_cast<int64_t>(c) : int64_t{4000000000000000};
    add(clock, e.message);
  }
}

void MidiInput::discardBefore(int64_t clock) {
  size_t n = 0;
  while (n < events_.size() && events_[n].clock < clock) ++n;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  base_ += n;
}

uint64_t MidiInput::seek(uint64_t from, int64_t clock) const {
  uint64_t i = std::max(from, base_);
  while (i < end() && at(i).clock < clock) ++i;
  return i;
}

}  // namespace host
