/*
 * Produces the sample streams that feed a patch: waves, noise, a constant, a ramp or one channel
 * of a recording. Oscillator, Ramp and Recording compute each sample from the absolute clock, so
 * block sizes do not alter them; Noise advances a generator and depends on the samples being
 * rendered once and in order. Voltages pass through voltsToStream(), while recorded samples go out
 * in their own scale. The index given to change() counts along the list from changeable(), so both
 * must keep one order, and values are checked by changeProblem(), not by change().
 */
#include "engine/sources.h"

#include <cmath>

#include "modulekit/random.h"

namespace host {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

class Oscillator final : public Source {
 public:
  // Phase comes in degrees and is kept in cycles: 90 becomes 0.25. A 50 Hz wave at 8000 samples
  // per second advances 0.00625 cycles per sample.
  Oscillator(Waveform waveform, const OscillatorSettings& s, double sampleRate)
      : waveform_(waveform),
        s_(s),
        sampleRate_(sampleRate),
        cyclesPerSample_(s.frequency / sampleRate),
        phase0_(s.phase / 360.0) {}

  void render(float* out, int64_t clock, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) {
      // The phase comes from the clock itself, not from a running sum, so it does not drift: cycles
      // since the last change of frequency or phase (clock 0 until there is one).
      const double cycles = phase0_ + cyclesPerSample_ * static_cast<double>(clock + i - anchor_);
      // floor() also wraps negative counts upwards: -0.25 cycles becomes 0.75, where truncation
      // would leave -0.25.
      const double ph = cycles - std::floor(cycles);
      double shape = 0.0;
      switch (waveform_) {
        case Waveform::Sine: shape = std::sin(kTwoPi * ph); break;
        case Waveform::Square: shape = ph < 0.5 ? 1.0 : -1.0; break;
        case Waveform::Saw: shape = 2.0 * ph - 1.0; break;
      }
      out[i] = voltsToStream(s_.offset + s_.amplitude * shape);
    }
  }
  bool varies() const override { return s_.amplitude != 0.0 && s_.frequency != 0.0; }

  std::vector<std::string> changeable() const override { return {"frequency", "amplitude", "offset", "phase"}; }
  void change(size_t index, double value, int64_t clock) override {
    switch (index) {
      case 0:
        // Must come before the new frequency is stored, because rebase() counts the elapsed cycles
        // at the old one. Going from 100 to 200 Hz at clock 25 and 1000 samples per second, 2.5
        // cycles have passed, so the wave goes on from phase 0.5 without a jump.
        rebase(clock, 0.0);
        s_.frequency = value;
        cyclesPerSample_ = value / sampleRate_;
        break;
      case 1: s_.amplitude = value; break;
      case 2: s_.offset = value; break;
      case 3:
        // Only the difference from the last setting is added, since phase0_ may have moved on
        // through earlier changes: 30 to 120 degrees adds 0.25 cycles.
        rebase(clock, (value - s_.phase) / 360.0);
        s_.phase = value;
        break;
      default: break;
    }
  }

 private:
  // The phase reached at `clock` (plus `shift` cycles) becomes the start of the count from there.
  void rebase(int64_t clock, double shift) {
    const double cycles = phase0_ + cyclesPerSample_ * static_cast<double>(clock - anchor_) + shift;
    // Keeping just the fraction preserves precision. A count that is not finite restarts at 0, as
    // it would otherwise spoil every later sample.
    phase0_ = std::isfinite(cycles) ? cycles - std::floor(cycles) : 0.0;
    anchor_ = clock;
  }

  Waveform waveform_;
  OscillatorSettings s_;
  double sampleRate_, cyclesPerSample_, phase0_;
  int64_t anchor_ = 0;
};

// Uniform noise from the kit's PCG32 generator, the same numbers on every target.
class Noise final : public Source {
 public:
  Noise(double amplitude, double offset, uint32_t seed) : amplitude_(amplitude), offset_(offset) {
    random_.seed(0x853c49e6748fea9bULL + seed);
  }
  // The clock is ignored. Each sample draws one number even at zero amplitude, so changing the
  // amplitude does not shift the sequence.
  void render(float* out, int64_t, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) {
      // The upper 24 bits fit a double exactly, and 2u - 1 then runs from -1 up to, but not
      // including, 1.
      const double u = static_cast<double>(random_.next() >> 8) * (1.0 / 16777216.0);  // [0, 1)
      out[i] = voltsToStream(offset_ + amplitude_ * (2.0 * u - 1.0));
    }
  }
  bool varies() const override { return amplitude_ != 0.0; }

  std::vector<std::string> changeable() const override { return {"amplitude", "offset"}; }
  void change(size_t index, double value, int64_t) override { (index == 0 ? amplitude_ : offset_) = value; }

 private:
  double amplitude_, offset_;
  modulekit::Pcg32 random_;
};

class Constant final : public Source {
 public:
  explicit Constant(double volts) : value_(voltsToStream(volts)) {}
  void render(float* out, int64_t, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) out[i] = value_;
  }
  bool varies() const override { return false; }

  std::vector<std::string> changeable() const override { return {"value"}; }
  void change(size_t, double value, int64_t) override { value_ = voltsToStream(value); }

 private:
  float value_;
};

// A straight line that would meet its target at clock `total_`, one past the last sample: from -2
// to 8 V over 1000 samples, sample 999 is 7.99 V. A total below 1 becomes 1, so the division has
// no zero divisor.
class Ramp final : public Source {
 public:
  Ramp(double from, double to, int64_t total) : from_(from), to_(to), total_(total > 0 ? total : 1) {}
  void render(float* out, int64_t clock, int32_t count) override {
    // From `from_` at clock `start_` (0 until `to` changes) to `to_` at the end.
    for (int32_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(clock + i - start_) / static_cast<double>(total_ - start_);
      out[i] = voltsToStream(from_ + (to_ - from_) * t);
    }
  }
  bool varies() const override { return from_ != to_; }

  std::vector<std::string> changeable() const override { return {"to"}; }
  void change(size_t, double value, int64_t clock) override {
    // Returning here also keeps `start_` below `total_`, on which both divisions rely.
    if (clock >= total_) return;  // the ramp has ended
    // Uses the old start and target, so it must precede their assignment; the line then bends
    // without a step. On a ramp from 0 to 10 over 1000 samples, a new target of 20 at clock 500
    // starts from 5 and gives 12.5 at clock 750.
    from_ += (to_ - from_) * (static_cast<double>(clock - start_) / static_cast<double>(total_ - start_));
    start_ = clock;
    to_ = value;
  }

 private:
  double from_, to_;
  int64_t total_;
  int64_t start_ = 0;
};

class Recording final : public Source {
 public:
  Recording(std::shared_ptr<const AudioData> data, int32_t channel, double sampleRate, std::string what)
      : data_(std::move(data)), channel_(channel), what_(std::move(what)) {
    // Recorded frames per output sample: a 500 Hz recording at 1000 Hz steps by 0.5, so 4 frames
    // last 8 samples. Without a positive rate, one frame is played per sample.
    step_ = data_->sampleRate > 0.0 ? data_->sampleRate / sampleRate : 1.0;
    same_ = step_ == 1.0;
    const double end = std::ceil(static_cast<double>(data_->frames) / step_);
    // Converting a double beyond the int64_t range is undefined, so huge lengths are capped.
    end_ = end < 9.0e15 ? static_cast<int64_t>(end) : INT64_MAX;
  }
  void render(float* out, int64_t clock, int32_t count) override {
    for (int32_t i = 0; i < count; ++i) out[i] = at(clock + i);
  }
  bool varies() const override { return data_->frames > 0; }
  int64_t endClock() const override { return end_; }

  std::vector<std::string> changeable() const override { return {"channel"}; }
  std::string changeProblem(size_t index, double value) const override {
    // The finite test comes first, and the range test below second, so that neither NaN nor a huge
    // value reaches the cast to int32_t.
    if (const std::string problem = Source::changeProblem(index, value); !problem.empty()) return problem;
    if (value != std::floor(value) || value < 0.0 || value > 65535.0) return "a channel is a whole number from 0";
    return recordingChannelProblem(static_cast<int32_t>(value), data_->channels, what_);
  }
  void change(size_t, double value, int64_t) override { channel_ = static_cast<int32_t>(value); }

 private:
  float frame(int64_t index) const {
    if (index < 0 || index >= data_->frames) return 0.0f;
    // Samples are interleaved by frame: frame 3, channel 1 of 2 is at index 7.
    return data_->samples[static_cast<size_t>(index * data_->channels + channel_)];
  }
  float at(int64_t clock) const {
    if (clock >= end_) return 0.0f;
    if (same_) return frame(clock);
    // Linear interpolation between the two frames around the position, the frame past the end being 0.
    const double pos = static_cast<double>(clock) * step_;
    const double whole = std::floor(pos);
    const int64_t i = static_cast<int64_t>(whole);
    // At a step of 0.5, clock 7 is position 3.5: with a last frame of 0.25 at index 3, the result
    // is halfway to 0, 0.125.
    const float a = frame(i), b = frame(i + 1);
    return static_cast<float>(a + (b - a) * (pos - whole));
  }
  std::shared_ptr<const AudioData> data_;
  int32_t channel_;
  std::string what_;
  double step_ = 1.0;
  bool same_ = true;
  int64_t end_ = 0;
};

}  // namespace

std::string Source::changeProblem(size_t, double value) const {
  if (std::isfinite(value)) return std::string();
  return "the value must be a finite number";
}

std::unique_ptr<Source> makeOscillator(Waveform waveform, const OscillatorSettings& settings, double sampleRate) {
  return std::make_unique<Oscillator>(waveform, settings, sampleRate);
}
std::unique_ptr<Source> makeNoise(double amplitude, double offset, uint32_t seed) {
  return std::make_unique<Noise>(amplitude, offset, seed);
}
std::unique_ptr<Source> makeConstant(double volts) { return std::make_unique<Constant>(volts); }
std::unique_ptr<Source> makeRamp(double from, double to, int64_t totalSamples) {
  return std::make_unique<Ramp>(from, to, totalSamples);
}
std::unique_ptr<Source> makeRecording(std::shared_ptr<const AudioData> data, int32_t channel, double sampleRate,
                                      std::string what) {
  // The data must not be null, as the constructor reads it at once. The channel is not checked
  // here.
  return std::make_unique<Recording>(std::move(data), channel, sampleRate, std::move(what));
}

std::string recordingChannelProblem(int32_t channel, int32_t channels, const std::string& what) {
  if (channel >= 0 && channel < channels) return std::string();
  return "channel " + std::to_string(channel) + " does not exist: " + what + " has " + std::to_string(channels) +
         " channel(s), counted from 0";
}

}  // namespace host
