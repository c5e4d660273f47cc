// Host-side signal sources for patches: oscillators, noise, constants, ramps and recorded sound.
// None of the modules makes a tone, so a patch feeds them from these. Every level is given in volts
// and rendered in stream units (a sample of 1.0 is 10 V).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/audio_data.h"
#include "host/volts.h"

namespace host {

class Source {
 public:
  virtual ~Source() = default;
  // Writes the samples of host clocks clock .. clock + count - 1 into out[0 .. count). Called with
  // consecutive, increasing clocks.
  virtual void render(float* out, int64_t clock, int32_t count) = 0;
  // Whether the stream changes while it plays (Running) or stays constant (Stopped).
  virtual bool varies() const = 0;
  // The clock from which the stream is 0 for good (recorded sound that has ended); -1 if never.
  virtual int64_t endClock() const { return -1; }
};

enum class Waveform { Sine, Square, Saw };

struct OscillatorSettings {
  double frequency = 1.0;  // Hz
  double amplitude = 5.0;  // volts, peak
  double offset = 0.0;     // volts
  double phase = 0.0;      // degrees at clock 0
};

// Sine; square (high for the first half of each period); saw (rising from -amplitude to +amplitude).
std::unique_ptr<Source> makeOscillator(Waveform waveform, const OscillatorSettings& settings, double sampleRate);
// Uniform white noise in [offset - amplitude, offset + amplitude), the same sequence for the same seed
// on every target.
std::unique_ptr<Source> makeNoise(double amplitude, double offset, uint32_t seed);
std::unique_ptr<Source> makeConstant(double volts);
// Linear from `from` volts at clock 0 to `to` volts at clock `totalSamples` (the end of the render).
std::unique_ptr<Source> makeRamp(double from, double to, int64_t totalSamples);

// One channel of recorded sound; a sample of 1.0 plays as 1.0 (10 V). Played once from clock 0, then
// 0. A file at another sample rate is converted by linear interpolation so that it keeps its pitch.
std::unique_ptr<Source> makeRecording(std::shared_ptr<const AudioData> data, int32_t channel, double sampleRate);

}  // namespace host
