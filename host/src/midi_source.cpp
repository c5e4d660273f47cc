/*
 * Turns MIDI messages into control signals, sample by sample. MidiInput keeps a queue of messages
 * ordered by clock, filled directly or from a scheduled file, and numbers them so that a reader's
 * index still holds after old ones are dropped. MidiSignalState folds messages one at a time into
 * held notes, voices and controller values, and derives from them the one signal its settings
 * name. MidiSource joins the two: it walks the queue with its own index, applies each message when
 * its clock is reached and fills the samples between with the current value.
 */
#include <algorithm>
#include <cmath>

#include "host/midi.h"

namespace host {

// ---------------------------------------------------------------- MidiInput

void MidiInput::add(int64_t clock, const MidiMessage& message) {
  // A message older than earliest_ is moved up to it rather than dropped.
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
  // Rounds to the nearest frame: 0.5 s at 48000 Hz is clock 24000.
  const double c = std::nearbyint(seconds * sampleRate);
  // Times past any render are kept at the far end rather than overflowing the clock.
  return c < 4.0e15 ? static_cast<int64_t>(c) : int64_t{4000000000000000};
}
}  // namespace

void MidiInput::addFile(const MidiFile& file, double sampleRate) {
  for (const MidiFileEvent& e : file.events) add(fileClock(e.seconds, sampleRate), e.message);
}

// Scheduled events stay out of the queue until release() passes them on. They are expected in time
// order, because release() stops at the first one not yet due.
void MidiInput::scheduleFile(const MidiFile& file, double sampleRate) {
  scheduled_.reserve(scheduled_.size() + file.events.size());
  for (const MidiFileEvent& e : file.events) scheduled_.push_back({fileClock(e.seconds, sampleRate), e.message});
}

uint64_t MidiInput::release(int64_t clock) {
  uint64_t n = 0;
  // An event exactly at the given clock waits for the next call. The return value counts the
  // events passed on.
  for (; nextScheduled_ < scheduled_.size() && scheduled_[nextScheduled_].clock < clock; ++nextScheduled_, ++n)
    add(scheduled_[nextScheduled_].clock, scheduled_[nextScheduled_].message);
  return n;
}

void MidiInput::discardBefore(int64_t clock) {
  while (!events_.empty() && events_.front().clock < clock) {
    events_.pop_front();
    // base_ is the index of the front event; raising it with each removal keeps the indices of the
    // remaining events unchanged.
    ++base_;
  }
}

uint64_t MidiInput::seek(uint64_t from, int64_t clock) const {
  // An index that points to discarded events moves up to the oldest one still there.
  uint64_t i = std::max(from, base_);
  while (i < end() && at(i).clock < clock) ++i;
  return i;
}

// ---------------------------------------------------------------- MidiSignalState

MidiSettingsProblem midiSettingsProblem(const MidiSourceSettings& m) {
  if (m.channel < 0 || m.channel > 16) return {"channel", "the MIDI channel must be 1 to 16 (or none, for any)"};
  if (m.controller < 0 || m.controller > 127) return {"cc", "the controller number must be 0 to 127"};
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(m.bendRange >= 0.0 && m.bendRange <= 96.0)) return {"bendRange", "the bend range must be 0 to 96 semitones"};
  if (m.voices < 0 || m.voices > 16) return {"voices", "the number of voices must be 1 to 16"};
  // Zero voices means no voice allocation, and then voice must be 0 too. Otherwise voice counts
  // from 1, and the index used later is voice - 1.
  if (m.voices == 0 && m.voice != 0) return {"voice", "a voice needs \"voices\", the number of voices"};
  if (m.voices > 0 && (m.voice < 1 || m.voice > m.voices))
    return {"voice", "the voice must be 1 to " + std::to_string(m.voices) + ", the number of voices"};
  if (m.voices > 0 && m.signal == MidiSignal::Controller) return {"voices", "a controller is the same for every voice: \"cc\" takes no voices"};
  return {};
}

MidiSignalState::MidiSignalState(const MidiSourceSettings& settings) : settings_(settings) {
  // Room for each channel and note once. As noteOn() removes a pair before adding it again, the
  // list never outgrows this and no message makes it allocate.
  held_.reserve(16 * 128);
  voices_.resize(static_cast<size_t>(std::clamp(settings.voices, 0, 16)));
  // Gives the stream its value for the time before the first message.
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
  // held_ is ordered by strike, newest at the back; apply() takes the pitch from there.
  held_.push_back({channel, note, false});
  velocity_ = velocity;
  ++notes_;
  if (voices_.empty()) {
    struck_ = true;
    return;
  }
  // The voice still sounding this note (the pedal holds it), else the next free voice in rotation,
  // else the one whose note is oldest.
  size_t chosen = voices_.size();
  for (size_t k = 0; k < voices_.size() && chosen == voices_.size(); ++k)
    if (voices_[k].sounding && voices_[k].channel == channel && voices_[k].note == note) chosen = k;
  for (size_t i = 0; i < voices_.size() && chosen == voices_.size(); ++i) {
    const size_t k = (nextVoice_ + i) % voices_.size();
    if (!voices_[k].sounding) chosen = k;
  }
  if (chosen == voices_.size()) {
    chosen = 0;
    // Age is the running note count at the strike, so the smallest is the oldest. With two voices,
    // notes 60, 64 and 67 held in turn get ages 1, 2 and 3: 67 takes the first voice from 60.
    for (size_t k = 1; k < voices_.size(); ++k)
      if (voices_[k].age < voices_[chosen].age) chosen = k;
  }
  nextVoice_ = (chosen + 1) % voices_.size();
  voices_[chosen] = {channel, note, velocity, 0, true, true, notes_};
  // Only a note given to the voice this state follows counts as struck; without voices each note
  // does.
  struck_ = chosen == static_cast<size_t>(settings_.voice - 1);
}

void MidiSignalState::noteOff(uint8_t channel, uint8_t note) {
  for (size_t i = held_.size(); i-- > 0;)
    if (held_[i].channel == channel && held_[i].note == note && !held_[i].sustained) {
      // With the pedal down the note stays in the list, marked, until pedal() removes it.
      if (pedal_) held_[i].sustained = true;
      else held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  for (Voice& v : voices_)
    if (v.held && v.channel == channel && v.note == note) {
      // The key is up, but the voice sounds on while the pedal is down. Its note number is kept
      // either way, so the pitch does not jump after the release.
      v.held = false;
      v.sounding = pedal_;
    }
}

void MidiSignalState::pedal(bool down) {
  pedal_ = down;
  if (down) return;
  // Lifting the pedal ends only notes whose keys are already up; keys still down keep sounding.
  held_.erase(std::remove_if(held_.begin(), held_.end(), [](const Held& h) { return h.sustained; }), held_.end());
  for (Voice& v : voices_)
    if (!v.held) v.sounding = false;
}

void MidiSignalState::releaseChannel(uint8_t channel) {
  held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.channel == channel; }), held_.end());
  for (Voice& v : voices_)
    if (v.channel == channel) v.sounding = v.held = false;
}

// Returns whether the output changed or, for Retrigger, whether a note was struck. struck_ is
// cleared first, so a message for another channel cannot leave an old strike behind.
bool MidiSignalState::apply(const MidiMessage& m) {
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
      // Controllers 120 and 123 end the channel's notes at once, even those the pedal holds.
      if (m.data1 == 120 || m.data1 == 123) releaseChannel(channel);
      if (m.data1 == 64) pedal(m.data2 >= 64);
      if (settings_.signal == MidiSignal::Controller && m.data1 == settings_.controller) controllerValue_ = m.data2;
      break;
    case 0xD0: pressure_ = m.data1; break;
    // The low seven bits come first: data bytes 0 and 64 give 8192, the centre.
    case 0xE0: bend_ = m.data1 | (m.data2 << 7); break;
    default: return false;
  }
  // With 60 and 64 held, releasing 64 returns the pitch to 60. When the last note ends, lastNote_
  // stays, so the pitch holds while the gate falls.
  if (!held_.empty()) lastNote_ = held_.back().note;
  const float before = stream_;
  update();
  // Compared as bits: the value is never NaN.
  return stream_ != before || (struck_ && settings_.signal == MidiSignal::Retrigger);
}

void MidiSignalState::update() {
  // Relies on settings that midiSettingsProblem() accepts: with voices present, voice must lie
  // between 1 and their number.
  const Voice* voice = voices_.empty() ? nullptr : &voices_[static_cast<size_t>(settings_.voice - 1)];
  switch (settings_.signal) {
    case MidiSignal::Pitch: {
      // Bend from -8192 .. +8191 steps of 1/8192 of the range; 8192 (centre) is none.
      const double bend = static_cast<double>(bend_ - 8192) / 8192.0 * settings_.bendRange;
      const int32_t note = voice != nullptr ? voice->note : lastNote_;
      // One volt per octave with note 69 at 5 V: note 81 gives 6 V, note 60 gives 4.25 V. A full
      // downward bend with a range of 2 semitones takes off 2/12 V.
      volts_ = 5.0 + (static_cast<double>(note - 69) + bend) / 12.0;
      break;
    }
    case MidiSignal::Gate: volts_ = (voice != nullptr ? voice->sounding : !held_.empty()) ? 10.0 : 0.0; break;
    case MidiSignal::Velocity: volts_ = static_cast<double>(voice != nullptr ? voice->velocity : velocity_) * 10.0 / 127.0; break;
    case MidiSignal::Controller: volts_ = static_cast<double>(controllerValue_) * 10.0 / 127.0; break;
    // A voice follows the pressure of its own note (0xA0); without voices the pressure of the
    // channel (0xD0) counts.
    case MidiSignal::Pressure: volts_ = static_cast<double>(voice != nullptr ? voice->pressure : pressure_) * 10.0 / 127.0; break;
    case MidiSignal::Retrigger: volts_ = 0.0; break;  // the pulse is the source's, from struck()
  }
  stream_ = voltsToStream(volts_);
}

// ---------------------------------------------------------------- the source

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
    // If the input has dropped events this source never read, reading goes on at the oldest one
    // left.
    next_ = std::max(next_, in.begin());
    const float high = voltsToStream(10.0);
    int32_t i = 0;
    while (i < count) {
      // Messages due at or before this sample change it and the samples after it.
      while (next_ < in.end() && in.at(next_).clock <= clock + i) {
        state_.apply(in.at(next_++).message);
        // A strike during a pulse starts its full length again, without a gap in between.
        if (state_.struck() && settings_.signal == MidiSignal::Retrigger) pulseLeft_ = pulseFrames_;
      }
      int32_t until = count;
      // The span ends at the next message inside this block. For clock 1000, 64 frames and a
      // message at 1010, samples 0 to 9 keep the old value and 10 to 63 get the new one. Due
      // messages were consumed above, so the span is never empty.
      if (next_ < in.end() && in.at(next_).clock < clock + count) until = static_cast<int32_t>(in.at(next_).clock - clock);
      if (pulseLeft_ > 0) {
        // What does not fit before the span's end stays in pulseLeft_ and continues, in the next
        // call if need be: a pulse of 48 frames in blocks of 32 takes 32, then 16.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(pulseLeft_, until - i));
        std::fill(out + i, out + i + n, high);
        pulseLeft_ -= n;
        i += n;
        continue;
      }
      std::fill(out + i, out + until, state_.stream());
      i = until;
    }
  }

  bool varies() const override {
    // Live input may still bring any message, so it counts as varying. Otherwise the queued
    // messages run through a separate state, which leaves the one used for rendering untouched.
    if (input_->live()) return true;
    MidiSignalState probe(settings_);
    for (uint64_t i = input_->begin(); i < input_->end(); ++i)
      if (probe.apply(input_->at(i).message)) return true;
    return false;
  }

 private:
  MidiSourceSettings settings_;
  MidiSignalState state_;
  // Must stay declared before next_: members are initialized in this order, and next_ asks input_
  // for its first index.
  std::shared_ptr<const MidiInput> input_;
  uint64_t next_;
  int64_t pulseFrames_;
  int64_t pulseLeft_ = 0;
};

}  // namespace

// The input must not be null, since the constructor reads from it at once.
std::unique_ptr<Source> makeMidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input) {
  return std::make_unique<MidiSource>(settings, std::move(input));
}

}  // namespace host
