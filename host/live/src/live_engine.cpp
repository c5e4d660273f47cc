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
    engine_.ring_->write(scratch_.data(), frames);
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

void LiveEngine::start(int32_t period) {
  period_ = std::max(period, 1);
  int32_t frames = options_.ringFrames;
  if (frames <= 0) frames = 2 * std::max(period_, patch_.blockSize());
  frames = std::max(frames, patch_.blockSize());
  ring_ = std::make_unique<FrameRing>(frames, channels_);
  sink_ = std::make_unique<RingSink>(*this, patch_.blockSize());
  // A message arriving now plays one device period and one full ring from now: no sample that far
  // ahead has been rendered yet.
  latencyFrames_ = frames + period_;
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

void LiveEngine::placeMidi() {
  if (!midi_) return;
  const int64_t blockStart = patch_.clock();
  midi_->setEarliest(blockStart);
  midi_->discardBefore(blockStart);
  StampedMidi m;
  while (midiRing_.pop(&m)) {
    int64_t clock = blockStart;
    // The device's latest position and its time, read consistently.
    uint64_t before = 0, after = 0;
    int64_t deviceClock = 0, deviceTime = 0;
    do {
      before = sequence_.load(std::memory_order_acquire);
      deviceClock = callbackClock_.load(std::memory_order_relaxed);
      deviceTime = callbackTime_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      after = sequence_.load(std::memory_order_relaxed);
    } while (before != after || (before & 1) != 0);
    if (before != 0) {
      const double elapsed = static_cast<double>(m.nanoseconds - deviceTime) * 1e-9 * sampleRate_;
      clock = deviceClock + static_cast<int64_t>(std::llround(elapsed)) + latencyFrames_;
    }
    if (clock < blockStart) midiLate_.fetch_add(1, std::memory_order_relaxed);
    midi_->add(clock, m.message);
    midiMessages_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool LiveEngine::renderOne() {
  if (ring_->writable() < patch_.blockSize()) return false;
  placeMidi();
  const int64_t t0 = monotonicNanoseconds();
  const bool more = patch_.renderBlock(sink_.get());
  engineNanoseconds_.fetch_add(monotonicNanoseconds() - t0, std::memory_order_relaxed);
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
  const auto poll = std::chrono::nanoseconds(
      std::max<int64_t>(100000, static_cast<int64_t>(std::min(period_, patch_.blockSize()) * 1e9 / sampleRate_ / 4.0)));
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
    if (!rendered) {
      filled_.store(true, std::memory_order_release);
      std::this_thread::sleep_for(poll);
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

  const int32_t n = ring_ ? ring_->read(out, frames) : 0;
  if (n < frames) {
    const size_t ch = static_cast<size_t>(channels_);
    std::memset(out + static_cast<size_t>(n) * ch, 0, static_cast<size_t>(frames - n) * ch * sizeof(float));
    // Once the patch has played out, silence is its end, not an underrun.
    if (!finished_.load(std::memory_order_acquire) || (ring_ && ring_->readable() > 0)) {
      underruns_.fetch_add(1, std::memory_order_relaxed);
      underrunFrames_.fetch_add(static_cast<uint64_t>(frames - n), std::memory_order_relaxed);
    }
  }
  played_.store(clock + n, std::memory_order_relaxed);
  if (observer != nullptr) observer(false);
}

void LiveEngine::midiArrived(const MidiMessage& message, int64_t now) {
  if (!midiRing_.push({now, message})) midiDropped_.fetch_add(1, std::memory_order_relaxed);
}

LiveStats LiveEngine::stats() const {
  LiveStats s;
  s.framesPlayed = played_.load(std::memory_order_relaxed);
  s.framesRendered = rendered_.load(std::memory_order_relaxed);
  s.underruns = underruns_.load(std::memory_order_relaxed);
  s.underrunFrames = underrunFrames_.load(std::memory_order_relaxed);
  s.clipped = clipped_.load(std::memory_order_relaxed);
  s.midiMessages = midiMessages_.load(std::memory_order_relaxed);
  s.midiLate = midiLate_.load(std::memory_order_relaxed);
  s.midiDropped = midiDropped_.load(std::memory_order_relaxed);
  s.engineNanoseconds = engineNanoseconds_.load(std::memory_order_relaxed);
  s.finished = finished_.load(std::memory_order_acquire);
  return s;
}

std::string LiveEngine::error() const { return finished_.load(std::memory_order_acquire) ? error_ : std::string(); }

bool LiveEngine::drained() const {
  return finished_.load(std::memory_order_acquire) && (!ring_ || ring_->readable() == 0);
}

}  // namespace host
