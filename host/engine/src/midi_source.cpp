/*
 * Turns clock-stamped MIDI messages from a shared input into one stream of samples. Rendering
 * walks the input with a cursor that only moves forward, feeds due messages to the signal state
 * and fills the samples between them with the state's level; a retrigger signal puts a pulse over
 * that level. Blocks must therefore be rendered in rising clock order.
 */
#include "engine/midi_source.h"

#include <algorithm>
#include <cmath>

#include "host/volts.h"

namespace host {

namespace {

class MidiSource final : public Source {
 public:
  MidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input)
      : settings_(settings),
        state_(settings),
        input_(std::move(input)),
        next_(input_->begin()),
        pulseFrames_(std::max<int64_t>(1, std::llround(kRetriggerSeconds * settings.sampleRate))) {}

  void render(float* out, int64_t clock, int32_t count) override {
    const MidiInput& in = *input_;
    // The input may have let go of its oldest messages since the last block, so the cursor jumps
    // to the first one it still holds.
    next_ = std::max(next_, in.begin());
    const float high = voltsToStream(10.0);
    int32_t i = 0;
    while (i < count) {
      // Messages due at or before this sample change it and the samples after it.
      while (next_ < in.end() && in.at(next_).clock <= clock + i) {
        state_.apply(in.at(next_++).message);
        if (state_.struck() && settings_.signal == MidiSignal::Retrigger) pulseLeft_ = pulseFrames_;
      }
      // With clock 1000, count 64 and a message at 1010, samples 0 to 9 keep the old level and the
      // message is applied at i = 10.
      int32_t until = count;
      if (next_ < in.end() && in.at(next_).clock < clock + count)
        until = static_cast<int32_t>(in.at(next_).clock - clock);
      if (pulseLeft_ > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(pulseLeft_, until - i));
        std::fill(out + i, out + i + n, high);
        // What is left of a pulse carries over into the next block; a strike during it starts the
        // full length again.
        pulseLeft_ -= n;
        i += n;
        continue;
      }
      std::fill(out + i, out + until, state_.stream());
      i = until;
    }
  }

  bool varies() const override {
    if (input_->live()) return true;
    // Replays the messages on a state of its own, so that asking leaves the playing state as it
    // was.
    MidiSignalState probe(settings_);
    for (uint64_t i = input_->begin(); i < input_->end(); ++i)
      if (probe.apply(input_->at(i).message)) return true;
    return false;
  }

  // A pitch's bend range may change while it plays (the other settings make another signal).
  std::vector<std::string> changeable() const override {
    if (settings_.signal == MidiSignal::Pitch) return {"bendRange"};
    return {};
  }
  std::string changeProblem(size_t index, double value) const override {
    MidiSourceSettings s = settings_;
    s.bendRange = value;
    const MidiSettingsProblem problem = midiSettingsProblem(s);
    return problem.message.empty() ? Source::changeProblem(index, value) : problem.message;
  }
  void change(size_t, double value, int64_t) override {
    settings_.bendRange = value;
    state_.setBendRange(value);
  }

 private:
  MidiSourceSettings settings_;
  MidiSignalState state_;
  std::shared_ptr<const MidiInput> input_;
  uint64_t next_;
  int64_t pulseFrames_;
  int64_t pulseLeft_ = 0;
};

}  // namespace

std::unique_ptr<Source> makeMidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input) {
  return std::make_unique<MidiSource>(settings, std::move(input));
}

}  // namespace host
