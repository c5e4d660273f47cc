#include <algorithm>
#include <cmath>

#include "host/midi.h"

namespace host {

// ---------------------------------------------------------------- MidiInput

void MidiInput::add(int64_t clock, const MidiMessage& message) {
  const MidiEvent e{std::max(clock, earliest_), message};
  // After every message of the same clock or a later one is already there: the usual case (messages
  // come in order) appends.
  auto it = events_.end();
  if (!events_.empty() && events_.back().clock > e.clock)
    it = std::upper_bound(events_.begin(), events_.end(), e.clock,
                          [](int64_t c, const MidiEvent& x) { return c < x.clock; });
  events_.insert(it, e);
}

namespace {
int64_t fileClock(double seconds, double sampleRate) {
  const double c = std::nearbyint(seconds * sampleRate);
  // Times past any render are kept at the far end rather than overflowing the clock.
  return c < 4.0e15 ? static_cast<int64_t>(c) : int64_t{4000000000000000};
}
}  // namespace

void MidiInput::addFile(const MidiFile& file, double sampleRate) {
  for (const MidiFileEvent& e : file.events) add(fileClock(e.seconds, sampleRate), e.message);
}

void MidiInput::scheduleFile(const MidiFile& file, double sampleRate) {
  scheduled_.reserve(scheduled_.size() + file.events.size());
  for (const MidiFileEvent& e : file.events) scheduled_.push_back({fileClock(e.seconds, sampleRate), e.message});
}

uint64_t MidiInput::release(int64_t clock) {
  uint64_t n = 0;
  for (; nextScheduled_ < scheduled_.size() && scheduled_[nextScheduled_].clock < clock; ++nextScheduled_, ++n)
    add(scheduled_[nextScheduled_].clock, scheduled_[nextScheduled_].message);
  return n;
}

void MidiInput::discardBefore(int64_t clock) {
  while (!events_.empty() && events_.front().clock < clock) {
    events_.pop_front();
    ++base_;
  }
}

uint64_t MidiInput::seek(uint64_t from, int64_t clock) const {
  uint64_t i = std::max(from, base_);
  while (i < end() && at(i).clock < clock) ++i;
  return i;
}

// ---------------------------------------------------------------- MidiSignalState

MidiSignalState::MidiSignalState(const MidiSourceSettings& settings) : settings_(settings) {
  held_.reserve(16 * 128);
  update();
}

void MidiSignalState::release(uint8_t channel, uint8_t note) {
  for (size_t i = held_.size(); i-- > 0;) {
    if (held_[i].channel == channel && held_[i].note == note) {
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

bool MidiSignalState::apply(const MidiMessage& m) {
  if (settings_.channel != 0 && m.channel() != settings_.channel) return false;
  const uint8_t channel = m.status & 0x0F;
  switch (m.kind()) {
    case 0x90:
      if (m.data2 != 0) {
        // A note struck again while held moves to the top.
        release(channel, m.data1);
        held_.push_back({channel, m.data1});
        velocity_ = m.data2;
        break;
      }
      [[fallthrough]];  // note on with velocity 0 is a note off
    case 0x80:
      release(channel, m.data1);
      break;
    case 0xB0:
      if (m.data1 == 120 || m.data1 == 123)
        held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.channel == channel; }),
                    held_.end());
      if (settings_.signal == MidiSignal::Controller && m.data1 == settings_.controller) controllerValue_ = m.data2;
      break;
    case 0xE0: bend_ = m.data1 | (m.data2 << 7); break;
    default: return false;
  }
  if (!held_.empty()) lastNote_ = held_.back().note;
  const float before = stream_;
  update();
  // Compared as bits: the value is never NaN.
  return stream_ != before;
}

void MidiSignalState::update() {
  switch (settings_.signal) {
    case MidiSignal::Pitch: {
      // Bend from -8192 .. +8191 steps of 1/8192 of the range; 8192 (centre) is none.
      const double bend = static_cast<double>(bend_ - 8192) / 8192.0 * settings_.bendRange;
      volts_ = 5.0 + (static_cast<double>(lastNote_ - 69) + bend) / 12.0;
      break;
    }
    case MidiSignal::Gate: volts_ = held_.empty() ? 0.0 : 10.0; break;
    case MidiSignal::Velocity: volts_ = static_cast<double>(velocity_) * 10.0 / 127.0; break;
    case MidiSignal::Controller: volts_ = static_cast<double>(controllerValue_) * 10.0 / 127.0; break;
  }
  stream_ = voltsToStream(volts_);
}

// ---------------------------------------------------------------- the source

namespace {

class MidiSource final : public Source {
 public:
  MidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input)
      : settings_(settings), state_(settings), input_(std::move(input)), next_(input_->begin()) {}

  void render(float* out, int64_t clock, int32_t count) override {
    const MidiInput& in = *input_;
    next_ = std::max(next_, in.begin());
    int32_t i = 0;
    while (i < count) {
      // Messages due at or before this sample change it and the samples after it.
      while (next_ < in.end() && in.at(next_).clock <= clock + i) state_.apply(in.at(next_++).message);
      int32_t until = count;
      if (next_ < in.end() && in.at(next_).clock < clock + count) until = static_cast<int32_t>(in.at(next_).clock - clock);
      std::fill(out + i, out + until, state_.stream());
      i = until;
    }
  }

  bool varies() const override {
    if (input_->live()) return true;
    MidiSignalState probe(settings_);
    for (uint64_t i = input_->begin(); i < input_->end(); ++i)
      if (probe.apply(input_->at(i).message)) return true;
    return false;
  }

 private:
  MidiSourceSettings settings_;
  MidiSignalState state_;
  std::shared_ptr<const MidiInput> input_;
  uint64_t next_;
};

}  // namespace

std::unique_ptr<Source> makeMidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input) {
  return std::make_unique<MidiSource>(settings, std::move(input));
}

}  // namespace host
