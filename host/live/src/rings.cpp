/*
 * Passes audio frames and MIDI messages from one writing thread to one reading thread without
 * locks. Each ring holds two running counts, written and read: their difference is what is stored,
 * and a count modulo the capacity is the place in the buffer. A side copies its data first and
 * then stores its own count with release; the other side loads that count with acquire, so it sees
 * the data complete. A second writer or reader would break this, since each count is loaded and
 * stored back separately.
 */
#include "live/rings.h"

#include <time.h>

#include <algorithm>
#include <cstring>

namespace host {

int64_t monotonicNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

FrameRing::FrameRing(int32_t capacityFrames, int32_t channels)
    : data_(static_cast<size_t>(capacityFrames) * static_cast<size_t>(channels)),
      capacity_(capacityFrames),
      channels_(channels) {}

int32_t FrameRing::writable() const {
  // The writer's view: its own count needs no ordering, the reader's does, so that freed frames
  // are overwritten only after they were copied out.
  return capacity_ -
         static_cast<int32_t>(written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire));
}

int32_t FrameRing::readable() const {
  return static_cast<int32_t>(written_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed));
}

int32_t FrameRing::write(const float* in, int32_t frames) {
  const uint64_t w = written_.load(std::memory_order_relaxed);
  const int32_t n = std::min(frames, writable());
  const int32_t start = static_cast<int32_t>(w % static_cast<uint64_t>(capacity_));
  // A block may wrap. With capacity 8, 14 written and n = 4, start is 6: two frames go to the end
  // and two to the front.
  const int32_t first = std::min(n, capacity_ - start);
  const size_t ch = static_cast<size_t>(channels_);
  std::memcpy(&data_[static_cast<size_t>(start) * ch], in, static_cast<size_t>(first) * ch * sizeof(float));
  std::memcpy(data_.data(), in + static_cast<size_t>(first) * ch, static_cast<size_t>(n - first) * ch * sizeof(float));
  written_.store(w + static_cast<uint64_t>(n), std::memory_order_release);
  return n;
}

int32_t FrameRing::read(float* out, int32_t frames) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  const int32_t n = std::min(frames, readable());
  const int32_t start = static_cast<int32_t>(r % static_cast<uint64_t>(capacity_));
  const int32_t first = std::min(n, capacity_ - start);
  const size_t ch = static_cast<size_t>(channels_);
  std::memcpy(out, &data_[static_cast<size_t>(start) * ch], static_cast<size_t>(first) * ch * sizeof(float));
  std::memcpy(out + static_cast<size_t>(first) * ch, data_.data(), static_cast<size_t>(n - first) * ch * sizeof(float));
  read_.store(r + static_cast<uint64_t>(n), std::memory_order_release);
  return n;
}

MidiRing::MidiRing(uint32_t capacity) : data_(capacity), capacity_(capacity) {}

bool MidiRing::push(const StampedMidi& m) {
  const uint64_t w = written_.load(std::memory_order_relaxed);
  // Full at a difference of exactly capacity_, so every slot is used; the message is then refused
  // and nothing stored is overwritten.
  if (w - read_.load(std::memory_order_acquire) >= capacity_) return false;
  data_[w % capacity_] = m;
  written_.store(w + 1, std::memory_order_release);
  return true;
}

bool MidiRing::pop(StampedMidi* m) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  if (r == written_.load(std::memory_order_acquire)) return false;
  *m = data_[r % capacity_];
  read_.store(r + 1, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------- the engine

}  // namespace host
