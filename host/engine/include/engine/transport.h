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
  double tempo = 120.0;  // beats per minute
  bool playing = true;
  double position = 0.0;    // beats at clock 0
  bool followMidi = false;  // Start, Stop, Continue, Song Position Pointer and the tempo from MIDI clock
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
  // Applies one change at `blockStart` (a block start not before the last one), as startBlock does.
  void change(const TransportChange& c, int64_t blockStart);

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

// The transport a MIDI clock drives: Start (0xFA: position 0, playing), Continue (0xFB: playing
// from where it stopped), Stop (0xFC), Song Position Pointer (0xF2: the position in sixteenth
// notes) and, from the spacing of the clock messages (0xF8, 24 a quarter note), the tempo:
// 60 / (24 x the mean spacing of the last 24 clocks, in seconds). A steady clock gives a steady
// tempo; a change of tempo is followed fully within one beat (24 clocks), linearly.
class MidiClockFollower {
 public:
  static constexpr int kClocksPerBeat = 24;
  explicit MidiClockFollower(double sampleRate) : sampleRate_(sampleRate) {}
  // The change a system message at `clock` makes, if any; other messages make none.
  std::optional<TransportChange> apply(uint8_t status, uint8_t data1, uint8_t data2, int64_t clock);

 private:
  double sampleRate_;
  int64_t lastClock_ = -1;
  int64_t spacing_[kClocksPerBeat] = {};
  int64_t spacingSum_ = 0;
  int count_ = 0, next_ = 0;
};

}  // namespace host
