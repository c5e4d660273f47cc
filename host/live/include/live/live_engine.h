// Playing a patch in real time (64-bit Linux): the sound device through a JACK client of our own
// (libjack) or RtAudio (ALSA, PulseAudio), MIDI input through the same JACK client or RtMidi.
//
// Design: the patch engine runs in a render thread of its own, a few blocks ahead of the device,
// and hands its samples to the device's callback through a lock-free single-producer
// single-consumer ring. The engine does what a patch needs and a device deadline cannot afford:
// the wave player reads its file inside its process calls, the engine's event queues grow as they
// need, and a module's block may take longer than one device period now and then. The callback
// only copies frames out of the ring (or silence when it is empty, counted as an underrun), notes
// the time and the sample clock it has reached, and returns: it allocates nothing, takes no lock,
// touches no file and never waits.
//
// MIDI messages are stamped with the frame they arrived at (JACK gives each its frame in the
// period) or, from other back ends, with their arrival time (CLOCK_MONOTONIC) against the device
// clock, and handed to the render thread through a second ring. The render thread places each at
// that frame plus a fixed latency, one ring and one device period: that sample is never rendered
// yet, so every message takes effect at its own sample, and the delay from a key to its sound is
// the same for every message.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/patch.h"
#include "live/rings.h"
#include "midi/midi_input.h"

namespace host {

struct LiveEngineOptions {
  double gainDb = 0.0;  // applied to the played signals; at 0 dB the stream values pass unchanged
  // Ring capacity in frames; 0: twice the larger of the period and the patch's block size.
  int32_t ringFrames = 0;
};

// Counters since start; read from any thread.
struct LiveStats {
  int64_t framesPlayed = 0;  // frames the device took from the ring
  int64_t framesRendered = 0;
  uint64_t underruns = 0;         // callbacks that found the ring short while the patch still played
  uint64_t underrunFrames = 0;    // silent frames those callbacks gave instead
  uint64_t clipped = 0;           // samples beyond +-1.0 after the gain (clipped), or not a number (0)
  uint64_t midiMessages = 0;      // MIDI messages placed into the patch, from the input and the file
  uint64_t midiFileMessages = 0;  // of those, from the MIDI file
  uint64_t midiLate = 0;          // of those, placed later than their sample (the render was ahead)
  uint64_t midiDropped = 0;       // lost to a full MIDI ring
  int64_t engineNanoseconds = 0;  // processor time of the render thread (all its work, MIDI included)
  bool finished = false;          // the patch's duration is played out
};

// The real-time core, free of any device: a render thread that runs the patch into the ring, the
// callback body the device calls, and the MIDI entry the MIDI input calls. Tests drive it with a
// thread of their own in place of a device.
class LiveEngine {
 public:
  // Plays output `output` of `patch` (its signals are the device's channels). `midi` is the patch's
  // MIDI input (may be null), which may hold the messages of a file already.
  LiveEngine(Patch& patch, size_t output, int32_t channels, std::shared_ptr<MidiInput> midi,
             const LiveEngineOptions& options);
  ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  // Starts the render thread for a device that asks for `period` frames per callback, and returns
  // once the ring is full. Throws HostError when the patch fails before that.
  void start(int32_t period);
  // Stops and joins the render thread (idempotent).
  void stop();

  // The device callback's body: `frames` interleaved frames of channels() samples, at `now`
  // nanoseconds. Real-time safe.
  void process(float* out, int32_t frames, int64_t now);
  // The MIDI input's body (MIDI thread): real-time safe.
  void midiArrived(const MidiMessage& message, int64_t now);
  // A message that arrived `offset` frames into the period the next process() call plays, from a
  // back end that gives each message its frame (JACK): called on the callback's thread, before that
  // process() call. Real-time safe.
  void midiArrivedInPeriod(const MidiMessage& message, int32_t offset);

  int32_t channels() const { return channels_; }
  double sampleRate() const { return sampleRate_; }
  // Frames from a message's arrival to the sample it takes effect at.
  int32_t midiLatencyFrames() const { return latencyFrames_.load(std::memory_order_acquire); }
  int32_t ringFrames() const {
    const FrameRing* ring = writing_.load(std::memory_order_acquire);
    return ring != nullptr ? ring->capacity() : 0;
  }
  // The device period the engine currently follows (it follows a change the callback sees).
  int32_t period() const { return period_.load(std::memory_order_acquire); }
  // Whether the render thread runs with real-time scheduling (known once start() returned).
  bool realtimeRendering() const { return realtime_; }
  LiveStats stats() const;
  // Called on entering (true) and leaving (false) every callback body, on the callback's thread,
  // when set: tests watch what the callback does with it. Null by default.
  static void setCallbackObserver(void (*observer)(bool entering));

  // An error the render thread met (the patch stopped); empty if none.
  std::string error() const;
  // True once the render thread is done and the ring is empty.
  bool drained() const;

 private:
  class RingSink;
  void renderLoop();
  bool renderOne();
  void placeMidi();
  void followPeriod();
  int32_t ringFramesFor(int32_t period) const;
  int64_t deviceClockAt(int64_t nanoseconds) const;

  Patch& patch_;
  size_t output_;
  int32_t channels_;
  double sampleRate_;
  float gain_;
  std::shared_ptr<MidiInput> midi_;
  LiveEngineOptions options_;
  // Every ring made so far (the render thread writes the newest; the callback reads `reading_` and
  // moves on to the newest once the older is empty). Kept until the engine goes, so that the
  // callback never reads freed memory.
  std::vector<std::unique_ptr<FrameRing>> rings_;
  std::atomic<FrameRing*> writing_{nullptr};
  std::atomic<FrameRing*> reading_{nullptr};  // the callback's alone, apart from start()
  MidiRing midiRing_;
  std::atomic<int32_t> period_{0};
  std::atomic<int32_t> devicePeriod_{0};  // the frames of the callback's latest call
  std::atomic<int32_t> latencyFrames_{0};
  std::unique_ptr<RingSink> sink_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> filled_{false};
  bool realtime_ = false;  // the render thread got real-time scheduling (set before filled_)

  // Where the device is: the clock of the first frame of its latest callback and the time of that
  // callback, published by the callback under a sequence count (the readers retry, it never waits).
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int64_t> callbackClock_{0};
  std::atomic<int64_t> callbackTime_{0};

  std::atomic<int64_t> played_{0};
  std::atomic<int64_t> rendered_{0};
  std::atomic<uint64_t> underruns_{0}, underrunFrames_{0}, clipped_{0};
  std::atomic<uint64_t> midiMessages_{0}, midiFileMessages_{0}, midiLate_{0}, midiDropped_{0};
  std::atomic<int64_t> engineNanoseconds_{0};
  std::string error_;  // written by the render thread before finished_ is set
};

}  // namespace host
