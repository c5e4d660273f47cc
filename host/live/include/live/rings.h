// The lock-free rings between live play's threads: frames from the render thread to the device's
// callback, stamped MIDI messages from the MIDI thread to the render thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "midi/midi_message.h"

namespace host {

// Nanoseconds on the monotonic clock, the time base of MIDI stamps and device callbacks.
int64_t monotonicNanoseconds();

// Single-producer single-consumer ring of interleaved float frames. One thread writes, one reads;
// neither waits, allocates or locks.
class FrameRing {
 public:
  FrameRing(int32_t capacityFrames, int32_t channels);
  int32_t channels() const { return channels_; }
  int32_t capacity() const { return capacity_; }
  // Frames the writer may write now; frames the reader may read now.
  int32_t writable() const;
  int32_t readable() const;
  // Copies up to `frames` frames; returns how many were copied.
  int32_t write(const float* interleaved, int32_t frames);
  int32_t read(float* interleaved, int32_t frames);

 private:
  std::vector<float> data_;
  int32_t capacity_, channels_;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

// A MIDI message stamped with its arrival time.
struct StampedMidi {
  int64_t nanoseconds = 0;
  MidiMessage message;
};

// Single-producer single-consumer ring of stamped MIDI messages (the MIDI thread writes, the render
// thread reads). A message that finds the ring full is dropped and counted.
class MidiRing {
 public:
  explicit MidiRing(uint32_t capacity = 4096);
  bool push(const StampedMidi& m);
  bool pop(StampedMidi* m);

 private:
  std::vector<StampedMidi> data_;
  uint32_t capacity_;
  alignas(64) std::atomic<uint64_t> written_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
};

}  // namespace host
