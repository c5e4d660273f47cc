// The host transport: tempo, musical position and the playing flag, as GetTimeInfo answers them.
// As in Kelvane, the transport is read once per block: a change takes effect at the first block that
// starts at or after its clock, as if it had happened at that block's start. The position is
// computed from the sample clock and the last change, never accumulated block by block, so it does
// not drift over long renders.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "modulekit/host_interface.h"

namespace host {

struct TransportState {
  double tempo = 120.0;   // beats per minute
  bool playing = true;
  double position = 0.0;  // beats at clock 0
};

// At `clock`: a new tempo, a jump to `position`, a start or a stop; fields left empty keep their value.
struct TransportChange {
  int64_t clock = 0;
  std::optional<double> tempo;
  std::optional<bool> playing;
  std::optional<double> position;
};

class Transport {
 public:
  Transport(TransportState initial = {}, double sampleRate = 44100.0, std::vector<TransportChange> changes = {});

  // Applies every change with a clock at or before `blockStart`, in clock order, each as if it
  // happened at `blockStart`. Called with the start of every block, in increasing order.
  void startBlock(int64_t blockStart);

  double tempo() const { return tempo_; }
  bool playing() const { return playing_; }
  // Beats per sample while playing, 0 while stopped.
  double beatsPerSample() const;
  // The musical position at `clock` under the state now in force.
  double positionAt(int64_t clock) const;
  // Fills position, tempo and flags for buffers whose position 0 is at `bufferStart`.
  void describe(TimeInfo* info, int64_t bufferStart) const;

 private:
  double sampleRate_;
  double tempo_;
  bool playing_;
  int64_t anchorClock_ = 0;
  double anchorPosition_;
  std::vector<TransportChange> changes_;  // sorted by clock
  size_t next_ = 0;
};

}  // namespace host
