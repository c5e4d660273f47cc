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

namespace {
int64_t fileClock(double seconds, double sampleRate) {
  const double c = std::nearbyint(seconds * sampleRate);
  // Times past any render are kept at the far end rather than overflowing the clock.
  return c < 4.0e15 ? static_cast<int64_t>(c) : int64_t{4000000000000000};
}
}  // namespace

void MidiInput::addFile(const MidiFile& file, double sampleRate) {
  for (const MidiFileEvent& e : file.events) add(fileClock(e.seconds, sampleRate), e.message);
}

void MidiInput::scheduleFile(const MidiFile& file, double sampleRate) {
  scheduled_.reserve(scheduled_.size() + file.events.size());
  for (const MidiFileEvent& e : file.events) scheduled_.push_back({fileClock(e.seconds, sampleRate), e.message});
}

uint64_t MidiInput::release(int64_t clock) {
  uint64_t n = 0;
  for (; nextScheduled_ < scheduled_.size() && scheduled_[nextScheduled_].clock < clock; ++nextScheduled_, ++n)
    add(scheduled_[nextScheduled_].clock, scheduled_[nextScheduled_].message);
  return n;
}

void MidiInput::discardBefore(int64_t clock) {
  while (!events_.empty() && events_.front().clock < clock) {
    events_.pop_front();
    ++base_;
  }
}

uint64_t MidiInput::seek(uint64_t from, int64_t clock) const {
  uint64_t i = std::max(from, base_);
  while (i < end() && at(i).clock < clock) ++i;
  return i;
}

}  // namespace host
