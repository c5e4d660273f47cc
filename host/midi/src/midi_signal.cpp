/*
 * Folds MIDI messages into one control voltage. apply() is the way in: it filters by channel, lets
 * the note, pedal and release helpers change the held notes and the voices, and then has update()
 * work out the volts and their stream form. Without voices the signal reads the channel-wide
 * state; with voices it reads a single entry of the voice table, yet the whole table is kept, so
 * that states fed the same messages agree on which voice takes a note. Settings must fit
 * midiSettingsProblem() first, as update() uses voice - 1 as an index unchecked.
 */
#include "midi/midi_signal.h"

#include <algorithm>
#include <cmath>

#include "host/volts.h"

namespace host {

// No value gives 0, which stands for any channel, while a written 0 is refused. The range test is
// negated so that NaN fails it too; 1.5 passes the range but not the floor comparison.
std::optional<int32_t> midiChannelOf(std::optional<double> written) {
  if (!written) return 0;
  if (!(*written >= 1.0 && *written <= 16.0) || *written != std::floor(*written)) return std::nullopt;
  return static_cast<int32_t>(*written);
}

MidiSettingsProblem midiSettingsProblem(const MidiSourceSettings& m) {
  // A 0 in the settings has to become "none" here, because midiChannelOf() refuses 0 as a number.
  const std::optional<double> written = m.channel == 0 ? std::nullopt : std::optional<double>(m.channel);
  if (!midiChannelOf(written)) return {"channel", kMidiChannelRule};
  if (m.controller < 0 || m.controller > 127) return {"cc", "the controller number must be 0 to 127"};
  // Negated like the channel test, so that NaN is refused.
  if (!(m.bendRange >= 0.0 && m.bendRange <= 96.0)) return {"bendRange", "the bend range must be 0 to 96 semitones"};
  if (m.voices < 0 || m.voices > 16) return {"voices", "the number of voices must be 1 to 16"};
  if (m.voices == 0 && m.voice != 0) return {"voice", "a voice needs \"voices\", the number of voices"};
  if (m.voices > 0 && (m.voice < 1 || m.voice > m.voices))
    return {"voice", "the voice must be 1 to " + std::to_string(m.voices) + ", the number of voices"};
  if (m.voices > 0 && m.signal == MidiSignal::Controller)
    return {"voices", "a controller is the same for every voice: \"cc\" takes no voices"};
  return {};
}

MidiSignalState::MidiSignalState(const MidiSourceSettings& settings) : settings_(settings) {
  // A channel and note pair is in the list at most once, so with 7-bit notes this room suffices
  // and push_back does not allocate while messages are applied.
  held_.reserve(16 * 128);
  voices_.resize(static_cast<size_t>(std::clamp(settings.voices, 0, 16)));
  // Gives volts and stream their values before the first message.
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

void MidiSignalState::noteOn(uint8_t channel, uint8_t note, uint8_t velocity) {
  // A note struck again while held moves to the top.
  release(channel, note);
  held_.push_back({channel, note, false});
  velocity_ = velocity;
  // The running count doubles as the age stamp of a voice: the smaller number is the older note.
  ++notes_;
  if (voices_.empty()) {
    struck_ = true;
    return;
  }
  // The voice still sounding this note (the pedal holds it), else the next free voice in rotation,
  // else the one whose note is oldest.
  size_t chosen = voices_.size();
  // An index equal to the size means none chosen yet, and each later search runs only while that
  // holds.
  for (size_t k = 0; k < voices_.size() && chosen == voices_.size(); ++k)
    if (voices_[k].sounding && voices_[k].channel == channel && voices_[k].note == note) chosen = k;
  // With 4 voices and nextVoice_ at 3 the order tried is 3, 0, 1, 2.
  for (size_t i = 0; i < voices_.size() && chosen == voices_.size(); ++i) {
    const size_t k = (nextVoice_ + i) % voices_.size();
    if (!voices_[k].sounding) chosen = k;
  }
  if (chosen == voices_.size()) {
    chosen = 0;
    for (size_t k = 1; k < voices_.size(); ++k)
      if (voices_[k].age < voices_[chosen].age) chosen = k;
  }
  nextVoice_ = (chosen + 1) % voices_.size();
  voices_[chosen] = {channel, note, velocity, 0, true, true, notes_};
  // Only a note given to this signal's own voice counts as a strike for it.
  struck_ = chosen == static_cast<size_t>(settings_.voice - 1);
}

void MidiSignalState::noteOff(uint8_t channel, uint8_t note) {
  // Entries already sustained are passed over, so a repeated note off does not touch them.
  for (size_t i = held_.size(); i-- > 0;)
    if (held_[i].channel == channel && held_[i].note == note && !held_[i].sustained) {
      if (pedal_) held_[i].sustained = true;
      else held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  for (Voice& v : voices_)
    if (v.held && v.channel == channel && v.note == note) {
      // The voice keeps its note and velocity, so its pitch stays put after the release.
      v.held = false;
      v.sounding = pedal_;
    }
}

void MidiSignalState::pedal(bool down) {
  pedal_ = down;
  // Pressing the pedal changes no note by itself; it only alters what later note offs do.
  if (down) return;
  held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Held& h) { return h.sustained; }), held_.end());
  for (Voice& v : voices_)
    if (!v.held) v.sounding = false;
}

// Ignores the pedal: sustained notes of the channel go as well.
void MidiSignalState::releaseChannel(uint8_t channel) {
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.channel == channel; }),
              held_.end());
  for (Voice& v : voices_)
    if (v.channel == channel) v.sounding = v.held = false;
}

bool MidiSignalState::apply(const MidiMessage& m) {
  // Cleared before the channel filter, so a strike lasts for one message only.
  struck_ = false;
  if (settings_.channel != 0 && m.channel() != settings_.channel) return false;
  const uint8_t channel = m.status & 0x0F;
  switch (m.kind()) {
    case 0x90:
      if (m.data2 != 0) {
        noteOn(channel, m.data1, m.data2);
        break;
      }
      [[fallthrough]];  // note on with velocity 0 is a note off
    case 0x80: noteOff(channel, m.data1); break;
    case 0xA0:
      for (Voice& v : voices_)
        if (v.sounding && v.channel == channel && v.note == m.data1) v.pressure = m.data2;
      break;
    case 0xB0:
      if (m.data1 == 120 || m.data1 == 123) releaseChannel(channel);
      if (m.data1 == 64) pedal(m.data2 >= 64);
      if (settings_.signal == MidiSignal::Controller && m.data1 == settings_.controller) controllerValue_ = m.data2;
      break;
    case 0xD0: pressure_ = m.data1; break;
    // Low seven bits come first: data bytes 0 and 96 give 96 * 128 = 12288.
    case 0xE0: bend_ = m.data1 | (m.data2 << 7); break;
    default: return false;
  }
  // An empty list leaves lastNote_ alone, which holds the pitch after the last release.
  if (!held_.empty()) lastNote_ = held_.back().note;
  const float before = stream_;
  update();
  // Compared as bits: the value is never NaN.
  return stream_ != before || (struck_ && settings_.signal == MidiSignal::Retrigger);
}

void MidiSignalState::setBendRange(double semitones) {
  settings_.bendRange = semitones;
  update();
}

void MidiSignalState::update() {
  const Voice* voice = voices_.empty() ? nullptr : &voices_[static_cast<size_t>(settings_.voice - 1)];
  switch (settings_.signal) {
    case MidiSignal::Pitch: {
      // Bend from -8192 .. +8191 steps of 1/8192 of the range; 8192 (centre) is none.
      const double bend = static_cast<double>(bend_ - 8192) / 8192.0 * settings_.bendRange;
      const int32_t note = voice != nullptr ? voice->note : lastNote_;
      // Note 60 without bend is 5 - 9/12 = 4.25 V; each semitone is 1/12 V.
      volts_ = 5.0 + (static_cast<double>(note - 69) + bend) / 12.0;
      break;
    }
    // Sustained notes are still in held_, so the pedal keeps the gate open.
    case MidiSignal::Gate: volts_ = (voice != nullptr ? voice->sounding : !held_.empty()) ? 10.0 : 0.0; break;
    case MidiSignal::Velocity:
      volts_ = static_cast<double>(voice != nullptr ? voice->velocity : velocity_) * 10.0 / 127.0;
      break;
    case MidiSignal::Controller: volts_ = static_cast<double>(controllerValue_) * 10.0 / 127.0; break;
    case MidiSignal::Pressure:
      volts_ = static_cast<double>(voice != nullptr ? voice->pressure : pressure_) * 10.0 / 127.0;
      break;
    case MidiSignal::Retrigger: volts_ = 0.0; break;  // the pulse is the source's, from struck()
  }
  stream_ = voltsToStream(volts_);
}

}  // namespace host
