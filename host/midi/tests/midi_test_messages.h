// Messages, settings and a song the MIDI tests share (midi/tests and engine/tests).
#pragma once

#include "midi/midi_file.h"
#include "midi/midi_message.h"
#include "midi/midi_signal.h"
#include "smf_writer.h"

namespace miditest {

using host::MidiMessage;
using host::MidiSignal;
using host::MidiSourceSettings;

inline host::MidiFile parse(const smf::Bytes& bytes) { return host::parseMidiFile(bytes.data(), bytes.size()); }

// Format 0 at 96 ticks per quarter: 120 BPM (0.5 s a quarter), then 240 BPM from tick 192.
inline smf::Bytes format0Song() {
  smf::Track t;
  t.tempo(0, 500000)
      .event(0, {0x90, 60, 100})
      .event(96, {62, 80})  // running status
      .event(96, {60, 0})   // running status, note on with velocity 0
      .tempo(0, 250000)
      .event(96, {0x80, 62, 0})
      .event(0, {0xB1, 74, 64})
      .end();
  return smf::file(0, 96, {t});
}

inline MidiMessage on(int channel, int note, int velocity) {
  return {static_cast<uint8_t>(0x90 | (channel - 1)), static_cast<uint8_t>(note), static_cast<uint8_t>(velocity)};
}
inline MidiMessage off(int channel, int note) {
  return {static_cast<uint8_t>(0x80 | (channel - 1)), static_cast<uint8_t>(note), 0};
}
inline MidiMessage cc(int channel, int number, int value) {
  return {static_cast<uint8_t>(0xB0 | (channel - 1)), static_cast<uint8_t>(number), static_cast<uint8_t>(value)};
}
inline MidiMessage bend(int channel, int value14) {
  return {static_cast<uint8_t>(0xE0 | (channel - 1)), static_cast<uint8_t>(value14 & 0x7F),
          static_cast<uint8_t>(value14 >> 7)};
}

inline MidiSourceSettings signal(MidiSignal s, int channel = 0, int controller = 0, double bendRange = 2.0) {
  MidiSourceSettings m;
  m.signal = s;
  m.channel = channel;
  m.controller = controller;
  m.bendRange = bendRange;
  return m;
}

}  // namespace miditest
