// The patch engine's MIDI source: one MIDI signal rendered as control voltages.
#pragma once

#include <memory>

#include "engine/sources.h"
#include "midi/midi_input.h"
#include "midi/midi_signal.h"

namespace host {

// A host source that renders one MIDI signal, each message from its exact sample on. It varies
// (reports Running) when its input is live, or when the messages already in its input change it.
std::unique_ptr<Source> makeMidiSource(const MidiSourceSettings& settings, std::shared_ptr<const MidiInput> input);

}  // namespace host
