#include "engine/transport.h"

#include <algorithm>
#include <cstring>

namespace host {

Transport::Transport(TransportState initial, double sampleRate, std::vector<TransportChange> changes)
    : sampleRate_(sampleRate),
      tempo_(initial.tempo),
      playing_(initial.playing),
      anchorPosition_(initial.position),
      changes_(std::move(changes)) {
  std::stable_sort(changes_.begin(), changes_.end(),
                   [](const TransportChange& a, const TransportChange& b) { return a.clock < b.clock; });
}

double Transport::beatsPerSample() const { return playing_ ? tempo_ / (sampleRate_ * 60.0) : 0.0; }

double Transport::positionAt(int64_t clock) const {
  return anchorPosition_ + beatsPerSample() * static_cast<double>(clock - anchorClock_);
}

void Transport::startBlock(int64_t blockStart) {
  while (next_ < changes_.size() && changes_[next_].clock <= blockStart) change(changes_[next_++], blockStart);
}

void Transport::change(const TransportChange& c, int64_t blockStart) {
  // The position reached under the old state at the block start is where the new one starts,
  // unless the change jumps.
  anchorPosition_ = c.position ? *c.position : positionAt(blockStart);
  anchorClock_ = blockStart;
  if (c.tempo) tempo_ = *c.tempo;
  if (c.playing) playing_ = *c.playing;
}

std::optional<TransportChange> MidiClockFollower::apply(uint8_t status, uint8_t data1, uint8_t data2, int64_t clock) {
  TransportChange c;
  c.clock = clock;
  switch (status) {
    case 0xFA:
      c.position = 0.0;
      c.playing = true;
      return c;
    case 0xFB: c.playing = true; return c;
    case 0xFC: c.playing = false; return c;
    case 0xF2: c.position = static_cast<double>(data1 | (data2 << 7)) / 4.0; return c;
    case 0xF8: break;
    default: return std::nullopt;
  }
  const int64_t last = lastClock_;
  lastClock_ = clock;
  // Two clocks at one sample (or out of order) say nothing of the tempo.
  if (last < 0 || clock <= last) return std::nullopt;
  const int64_t spacing = clock - last;
  if (count_ == kClocksPerBeat) spacingSum_ -= spacing_[next_];
  else ++count_;
  spacing_[next_] = spacing;
  spacingSum_ += spacing;
  next_ = (next_ + 1) % kClocksPerBeat;
  const double seconds = static_cast<double>(spacingSum_) / count_ / sampleRate_;
  c.tempo = 60.0 / (kClocksPerBeat * seconds);
  return c;
}

void Transport::describe(TimeInfo* info, int64_t bufferStart) const {
  info->position = positionAt(bufferStart);
  info->tempo = tempo_;
  info->flags = playing_ ? TimeInfoFlag::TransportRunning : 0;
}

}  // namespace host
