/*
 * Tracks the position in beats through tempo changes, stops and jumps. startBlock() applies the
 * changes that are due and moves the anchor from which positionAt() and describe() extrapolate, so
 * it has to run first in each block, with block starts in rising order.
 */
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
  // Stable, so of several changes at one clock the last given wins.
  std::stable_sort(changes_.begin(), changes_.end(),
                   [](const TransportChange& a, const TransportChange& b) { return a.clock < b.clock; });
}

// 120 bpm at 1000 samples per second gives 0.002.
double Transport::beatsPerSample() const { return playing_ ? tempo_ / (sampleRate_ * 60.0) : 0.0; }

double Transport::positionAt(int64_t clock) const {
  return anchorPosition_ + beatsPerSample() * static_cast<double>(clock - anchorClock_);
}

void Transport::startBlock(int64_t blockStart) {
  while (next_ < changes_.size() && changes_[next_].clock <= blockStart) {
    const TransportChange& c = changes_[next_++];
    // The position reached under the old state at the block start is where the new one starts,
    // unless the change jumps.
    anchorPosition_ = c.position ? *c.position : positionAt(blockStart);
    // Moved only after positionAt() has used the old anchor, tempo and playing state.
    anchorClock_ = blockStart;
    if (c.tempo) tempo_ = *c.tempo;
    if (c.playing) playing_ = *c.playing;
  }
}

void Transport::describe(TimeInfo* info, int64_t bufferStart) const {
  info->position = positionAt(bufferStart);
  info->tempo = tempo_;
  info->flags = playing_ ? TimeInfoFlag::TransportRunning : 0;
}

}  // namespace host
