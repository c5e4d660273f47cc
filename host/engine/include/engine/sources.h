// Host-side signal sources for patches: oscillators, noise, constants, ramps and recorded sound.
// None of the modules makes a tone, so a patch feeds them from these. Every level is given in volts
// and rendered in stream units (a sample of 1.0 is 10 V).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

  // Live changes. The parameters that may change while the source plays, by the patch format's
  // names (none by default); `index` below counts in this list.
  virtual std::vector<std::string> changeable() const { return {}; }
  // Empty when `value` suits changeable parameter `index`, else what is wrong with it.
  virtual std::string changeProblem(size_t index, double value) const;
  // Parameter `index` takes `value` from clock `clock` on: the next clock render is asked for.
  virtual void change(size_t /*index*/, double /*value*/, int64_t /*clock*/) {}
};

enum class Waveform { Sine, Square, Saw };

struct OscillatorSettings {
  double frequency = 1.0;  // Hz
  double amplitude = 5.0;  // volts, peak
  double offset = 0.0;     // volts
  double phase = 0.0;      // degrees at clock 0
};

// Sine; square (high for the first half of each period); saw (rising from -amplitude to +amplitude).
// Changeable: frequency (the phase runs on from where it is, at the new rate), amplitude and offset
// (from that sample), phase (the wave moves by the difference from the old phase).
std::unique_ptr<Source> makeOscillator(Waveform waveform, const OscillatorSettings& settings, double sampleRate);
// Uniform white noise in [offset - amplitude, offset + amplitude), the same sequence for the same seed
// on every target. Changeable: amplitude and offset (the same random numbers run on).
std::unique_ptr<Source> makeNoise(double amplitude, double offset, uint32_t seed);
// Changeable: value.
std::unique_ptr<Source> makeConstant(double volts);
// Linear from `from` volts at clock 0 to `to` volts at clock `totalSamples` (the end of the render).
// Changeable: to (the ramp goes on from the value it has reached, straight to the new end).
std::unique_ptr<Source> makeRamp(double from, double to, int64_t totalSamples);

// One channel of recorded sound; a sample of 1.0 plays as 1.0 (10 V). Played once from clock 0, then
// 0. A file at another sample rate is converted by linear interpolation so that it keeps its pitch.
// Changeable: channel (another channel of the same sound, from the same place on).
// `what` names the sound in a message about its channels (a changed "channel").
std::unique_ptr<Source> makeRecording(std::shared_ptr<const AudioData> data, int32_t channel, double sampleRate,
                                      std::string what = "the sound");
// The one rule on a recording's channel (the patch reader and the engine both ask it): empty when
// `channel` is one of `channels`, else "channel 2 does not exist: WHAT has 1 channel(s), counted from 0".
std::string recordingChannelProblem(int32_t channel, int32_t channels, const std::string& what);

}  // namespace host
