// The real-time core of live play: the render thread and the device callback's body.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/float_mode.h"
#include "host/library.h"
#include "live/live_engine.h"

namespace host {

// The played output's block, gain applied and clipped, into the ring (the render thread checked
// that it has room).
class LiveEngine::RingSink final : public OutputSink {
 public:
  RingSink(LiveEngine& engine, int32_t blockSize)
      : engine_(engine), scratch_(static_cast<size_t>(blockSize) * static_cast<size_t>(engine.channels_)) {}
  void write(size_t output, const float* interleaved, int32_t frames, int32_t channels) override {
    if (output != engine_.output_) return;
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    const float gain = engine_.gain_;
    uint64_t clipped = 0;
    for (size_t i = 0; i < n; ++i) {
      float v = interleaved[i] * gain;
      if (!(v >= -1.0f && v <= 1.0f)) {
        ++clipped;
        v = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : 0.0f;  // a NaN plays as silence
      }
      scratch_[i] = v;
    }
    if (clipped != 0) engine_.clipped_.fetch_add(clipped, std::memory_order_relaxed);
    engine_.writing_.load(std::memory_order_relaxed)->write(scratch_.data(), frames);
    engine_.rendered_.fetch_add(frames, std::memory_order_relaxed);
  }

 private:
  LiveEngine& engine_;
  std::vector<float> scratch_;
};

LiveEngine::LiveEngine(Patch& patch, size_t output, int32_t channels, std::shared_ptr<MidiInput> midi,
                       const LiveEngineOptions& options)
    : patch_(patch),
      output_(output),
      channels_(channels),
      sampleRate_(patch.sampleRate()),
      // Exactly 1 at 0 dB, so that the device receives the stream values themselves.
      gain_(options.gainDb == 0.0 ? 1.0f : static_cast<float>(std::pow(10.0, options.gainDb / 20.0))),
      midi_(std::move(midi)),
      options_(options) {
  if (output >= patch.outputCount()) throw HostError("the patch has no output " + std::to_string(output) + " to play");
  if (channels < 1) throw HostError("nothing to play: no signals");
}

LiveEngine::~LiveEngine() { stop(); }

int32_t LiveEngine::ringFramesFor(int32_t period) const {
  int32_t frames = options_.ringFrames;
  if (frames <= 0) frames = 2 * std::max(period, patch_.blockSize());
  return std::max(frames, patch_.blockSize());
}

void LiveEngine::start(int32_t period) {
  period_.store(std::max(period, 1));
  devicePeriod_.store(std::max(period, 1));
  const int32_t frames = ringFramesFor(period_.load());
  rings_.push_back(std::make_unique<FrameRing>(frames, channels_));
  writing_.store(rings_.back().get(), std::memory_order_release);
  reading_.store(rings_.back().get(), std::memory_order_release);
  sink_ = std::make_unique<RingSink>(*this, patch_.blockSize());
  // A message arriving now plays one device period and one full ring from now: no sample that far
  // ahead has been rendered yet.
  latencyFrames_.store(frames + period_.load());
  thread_ = std::thread([this] { renderLoop(); });
  while (!filled_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (finished_.load(std::memory_order_acquire) && !error_.empty() && rendered_.load() == 0) {
    stop();
    throw HostError(error_);
  }
}

void LiveEngine::stop() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// The device clock (frames of the patch played) that plays at `nanoseconds`, from the callback's
// latest position and time, read consistently; -1 before the first callback.
int64_t LiveEngine::deviceClockAt(int64_t nanoseconds) const {
  uint64_t before = 0, after = 0;
  int64_t deviceClock = 0, deviceTime = 0;
  do {
    before = sequence_.load(std::memory_order_acquire);
    deviceClock = callbackClock_.load(std::memory_order_relaxed);
    deviceTime = callbackTime_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    after = sequence_.load(std::memory_order_relaxed);
  } while (before != after || (before & 1) != 0);
  if (before == 0) return -1;
  const double elapsed = static_cast<double>(nanoseconds - deviceTime) * 1e-9 * sampleRate_;
  return deviceClock + static_cast<int64_t>(std::llround(elapsed));
}

void LiveEngine::placeMidi() {
  if (!midi_) return;
  const int64_t blockStart = patch_.clock();
  midi_->setEarliest(blockStart);
  midi_->discardBefore(blockStart);
  // A MIDI file's messages of this block, then the live ones (placed at least a ring later).
  const uint64_t fromFile = midi_->release(blockStart + patch_.blockSize());
  if (fromFile != 0) {
    midiMessages_.fetch_add(fromFile, std::memory_order_relaxed);
    midiFileMessages_.fetch_add(fromFile, std::memory_order_relaxed);
  }
  const int64_t latency = latencyFrames_.load(std::memory_order_acquire);
  StampedMidi m;
  while (midiRing_.pop(&m)) {
    int64_t clock = blockStart;
    if (m.frame >= 0) {
      clock = m.frame + latency;
    } else {
      const int64_t device = deviceClockAt(m.nanoseconds);
      if (device >= 0) clock = device + latency;
    }
    if (clock < blockStart) midiLate_.fetch_add(1, std::memory_order_relaxed);
    midi_->add(clock, m.message);
    midiMessages_.fetch_add(1, std::memory_order_relaxed);
  }
}

// A device whose period changed (a JACK server told to run at another buffer size) gets a ring of
// two of its new periods: the render thread makes it and fills it from then on; the callback plays
// the old ring out and then moves on to it, so no frame is lost or played twice.
void LiveEngine::followPeriod() {
  const int32_t device = devicePeriod_.load(std::memory_order_acquire);
  if (device == period_.load(std::memory_order_relaxed)) return;
  const int32_t frames = ringFramesFor(device);
  FrameRing* current = writing_.load(std::memory_order_relaxed);
  if (frames != current->capacity()) {
    // Only once the callback reads the newest ring: it never has two to play out.
    if (reading_.load(std::memory_order_acquire) != current) return;
    rings_.push_back(std::make_unique<FrameRing>(frames, channels_));
    writing_.store(rings_.back().get(), std::memory_order_release);
  }
  latencyFrames_.store(frames + device, std::memory_order_release);
  period_.store(device, std::memory_order_release);
}

bool LiveEngine::renderOne() {
  followPeriod();
  if (writing_.load(std::memory_order_relaxed)->writable() < patch_.blockSize()) return false;
  placeMidi();
  const bool more = patch_.renderBlock(sink_.get());
  if (!more) finished_.store(true, std::memory_order_release);
  return true;
}

void LiveEngine::renderLoop() {
  // Real-time scheduling where the system allows it (below a JACK server's own threads), so that a
  // busy machine does not keep the render thread from the ring; where not, it runs as it is.
  sched_param param{};
  param.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), 10);
  realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  // Denormals flushed to zero, as an offline render does by default, so that both give the same bits.
  setDenormalsToZero();
  // Polled a few times per period: the callback only copies, and never wakes anyone.
  const auto poll = [this] {
    const double frames = std::min(period_.load(std::memory_order_relaxed), patch_.blockSize());
    return std::chrono::nanoseconds(std::max<int64_t>(100000, static_cast<int64_t>(frames * 1e9 / sampleRate_ / 4.0)));
  };
  // The whole thread's processor time is the engine's load: rendering, MIDI, the rings.
  const auto cpuTime = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  };
  const int64_t cpuStart = cpuTime();
  while (!stopping_.load(std::memory_order_acquire)) {
    bool rendered = false;
    if (!finished_.load(std::memory_order_relaxed)) {
      try {
        rendered = renderOne();
      } catch (const std::exception& e) {
        error_ = e.what();
        finished_.store(true, std::memory_order_release);
      }
    }
    engineNanoseconds_.store(cpuTime() - cpuStart, std::memory_order_relaxed);
    if (!rendered) {
      filled_.store(true, std::memory_order_release);
      std::this_thread::sleep_for(poll());
    }
  }
  filled_.store(true, std::memory_order_release);
}

namespace {
std::atomic<void (*)(bool)> callbackObserver{nullptr};
}

void LiveEngine::setCallbackObserver(void (*observer)(bool)) { callbackObserver.store(observer); }

void LiveEngine::process(float* out, int32_t frames, int64_t now) {
  void (*const observer)(bool) = callbackObserver.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(true);
  const int64_t clock = played_.load(std::memory_order_relaxed);
  const uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  callbackClock_.store(clock, std::memory_order_relaxed);
  callbackTime_.store(now, std::memory_order_relaxed);
  sequence_.store(s + 2, std::memory_order_release);

  if (frames != devicePeriod_.load(std::memory_order_relaxed)) devicePeriod_.store(frames, std::memory_order_release);
  FrameRing* ring = reading_.load(std::memory_order_relaxed);
  int32_t n = ring != nullptr ? ring->read(out, frames) : 0;
  if (n < frames && ring != nullptr) {
    FrameRing* newest = writing_.load(std::memory_order_acquire);
    if (newest != ring && ring->readable() == 0) {
      reading_.store(newest, std::memory_order_release);
      n += newest->read(out + static_cast<size_t>(n) * static_cast<size_t>(channels_), frames - n);
      ring = newest;
    }
  }
  if (n < frames) {
    const size_t ch = static_cast<size_t>(channels_);
    std::memset(out + static_cast<size_t>(n) * ch, 0, static_cast<size_t>(frames - n) * ch * sizeof(float));
    // Once the patch has played out, silence is its end, not an underrun.
    if (!finished_.load(std::memory_order_acquire) || (ring != nullptr && ring->readable() > 0)) {
      underruns_.fetch_add(1, std::memory_order_relaxed);
      underrunFrames_.fetch_add(static_cast<uint64_t>(frames - n), std::memory_order_relaxed);
    }
  }
  played_.store(clock + n, std::memory_order_relaxed);
  if (observer != nullptr) observer(false);
}

void LiveEngine::midiArrived(const MidiMessage& message, int64_t now) {
  if (!midiRing_.push({now, -1, message})) midiDropped_.fetch_add(1, std::memory_order_relaxed);
}

void LiveEngine::midiArrivedInPeriod(const MidiMessage& message, int32_t offset) {
  const int64_t frame = played_.load(std::memory_order_relaxed) + std::max(offset, 0);
  if (!midiRing_.push({0, frame, message})) midiDropped_.fetch_add(1, std::memory_order_relaxed);
}

LiveStats LiveEngine::stats() const {
  LiveStats s;
  s.framesPlayed = played_.load(std::memory_order_relaxed);
  s.framesRendered = rendered_.load(std::memory_order_relaxed);
  s.underruns = underruns_.load(std::memory_order_relaxed);
  s.underrunFrames = underrunFrames_.load(std::memory_order_relaxed);
  s.clipped = clipped_.load(std::memory_order_relaxed);
  s.midiMessages = midiMessages_.load(std::memory_order_relaxed);
  s.midiFileMessages = midiFileMessages_.load(std::memory_order_relaxed);
  s.midiLate = midiLate_.load(std::memory_order_relaxed);
  s.midiDropped = midiDropped_.load(std::memory_order_relaxed);
  s.engineNanoseconds = engineNanoseconds_.load(std::memory_order_relaxed);
  s.finished = finished_.load(std::memory_order_acquire);
  return s;
}

std::string LiveEngine::error() const { return finished_.load(std::memory_order_acquire) ? error_ : std::string(); }

bool LiveEngine::drained() const {
  if (!finished_.load(std::memory_order_acquire)) return false;
  const FrameRing* reading = reading_.load(std::memory_order_acquire);
  const FrameRing* writing = writing_.load(std::memory_order_acquire);
  return (reading == nullptr || reading->readable() == 0) && (writing == nullptr || writing->readable() == 0);
}

}  // namespace host
