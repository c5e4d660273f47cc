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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/midi.h"
#include "host/patch.h"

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

// A MIDI message stamped with its arrival: a time (nanoseconds on the monotonic clock) or, from a
// back end that tells it, the device frame it arrived at (then `frame` is 0 or more).
struct StampedMidi {
  int64_t nanoseconds = 0;
  int64_t frame = -1;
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

struct LiveEngineOptions {
  double gainDb = 0.0;      // applied to the played signals; at 0 dB the stream values pass unchanged
  // Ring capacity in frames; 0: twice the larger of the period and the patch's block size.
  int32_t ringFrames = 0;
};

// Counters since start; read from any thread.
struct LiveStats {
  int64_t framesPlayed = 0;     // frames the device took from the ring
  int64_t framesRendered = 0;
  uint64_t underruns = 0;       // callbacks that found the ring short while the patch still played
  uint64_t underrunFrames = 0;  // silent frames those callbacks gave instead
  uint64_t clipped = 0;         // samples beyond +-1.0 after the gain (clipped), or not a number (0)
  uint64_t midiMessages = 0;    // MIDI messages placed into the patch, from the input and the file
  uint64_t midiFileMessages = 0;  // of those, from the MIDI file
  uint64_t midiLate = 0;        // of those, placed later than their sample (the render was ahead)
  uint64_t midiDropped = 0;     // lost to a full MIDI ring
  int64_t engineNanoseconds = 0;  // processor time of the render thread (all its work, MIDI included)
  bool finished = false;        // the patch's duration is played out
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

// ---------------------------------------------------------------- the device

struct LiveOptions {
  std::string backend;  // "jack", "alsa", "pulse"; empty: the first of them that has an output device
  std::string device;   // an output device's name; empty: the back end's default
  int32_t period = 256;  // frames per callback asked of the device (a JACK server keeps its own)
  double gainDb = 0.0;
  double duration = -1.0;  // seconds to play; below 0: until stopped (or the patch's end)
  bool midi = true;        // open a MIDI input
  std::string midiBackend;  // "jack" or "alsa"; empty: JACK's MIDI with JACK audio, else ALSA's
  std::string midiIn;      // a MIDI input port (its name, or a part of it); empty: a port of our own
  std::string clientName = "patchhost";  // the JACK client and the MIDI port are named so
};

// Plays `engine` on a device until `stop` answers true (it is asked every 10 ms), the duration is
// played, the patch ends or the device fails (a JACK server that stops, a device that stops
// calling back: one error within a second). `status` is called about four times a second from the
// calling thread.
struct LiveReport {
  LiveStats stats;
  double seconds = 0.0;
  double deviceLatencySeconds = 0.0;  // what the device adds after the callback
  double midiLatencySeconds = 0.0;    // arrival to sound: the engine's fixed delay plus the device's
  uint64_t deviceXruns = 0;           // the back end's own underflow reports
  std::string backend, device, midiPort;
  std::string midiWarning;  // why no MIDI input opened, when the default one could not
  int32_t period = 0;       // at the end of the play (a JACK server may change it while it plays)
};

// An output device, opened (and its JACK client made) but not yet playing. Throws HostError for a
// missing back end, device, server or MIDI port, each message saying what is available.
class LiveDevice {
 public:
  virtual ~LiveDevice() = default;
  // The rate to play a patch of `patchRate` at: a JACK server's own; another device's `patchRate`
  // when it runs at it, else its preferred rate.
  virtual double rateFor(double patchRate) const = 0;
  // Throws HostError unless the device runs at `rate`.
  virtual void checkRate(double rate) const = 0;
  // Output channels.
  virtual int32_t channels() const = 0;
  // Frames per callback it will ask for (a JACK server's own).
  virtual int32_t period() const = 0;
  virtual LiveReport play(LiveEngine& engine, const std::function<bool()>& stop,
                          const std::function<void(const LiveReport&)>& status) = 0;
  const std::string& backend() const { return backend_; }
  const std::string& name() const { return name_; }
  // "device "NAME" (BACKEND)", for messages.
  std::string where() const { return "device \"" + name_ + "\" (" + backend_ + ")"; }

 protected:
  std::string backend_, name_;
};
std::unique_ptr<LiveDevice> openLiveDevice(const LiveOptions& options);

// openLiveDevice, its rate checked against the engine's, then play.
LiveReport playLive(LiveEngine& engine, const LiveOptions& options, const std::function<bool()>& stop,
                    const std::function<void(const LiveReport&)>& status);

// Lines naming every back end's output devices (channels, rates) and MIDI inputs, for
// --list-devices and --list-midi.
std::vector<std::string> listAudioDevices();
std::vector<std::string> listMidiInputs();

}  // namespace host
