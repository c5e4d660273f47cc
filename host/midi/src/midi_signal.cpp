#include "midi/midi_signal.h"

#include <algorithm>

#include "host/volts.h"

namespace host {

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

}  // namespace host
