// Live play on a sound device through RtAudio (JACK, ALSA, PulseAudio), MIDI input through RtMidi.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "live/live_engine.h"

namespace host {

struct LiveOptions {
  std::string backend;  // "jack", "alsa", "pulse"; empty: the first of them that has an output device
  std::string device;   // an output device's name; empty: the back end's default
  int32_t period = 256;  // frames per callback asked of the device (a JACK server keeps its own)
  double gainDb = 0.0;
  double duration = -1.0;  // seconds to play; below 0: until stopped (or the patch's end)
  bool midi = true;        // open a MIDI input
  std::string midiIn;      // a MIDI input port (its name, or a part of it); empty: a virtual port
  std::string clientName = "kelvane-live";  // the JACK client and the virtual MIDI port are named so
  // Told why no MIDI input opened, when the default virtual port could not (the play goes on); null:
  // not told.
  std::function<void(const std::string& reason)> warning;
};

// Plays `engine` on a device until `stop` answers true (it is asked every 10 ms), the duration is
// played or the patch ends. `status` is called about four times a second from the calling thread. Throws HostError for a
// missing back end, device, server or MIDI port, or a sample rate the device does not run at, each
// message saying what is available.
struct LiveReport {
  LiveStats stats;
  double seconds = 0.0;
  double deviceLatencySeconds = 0.0;  // what the device adds after the callback
  double midiLatencySeconds = 0.0;    // arrival to sound: the engine's fixed delay plus the device's
  uint64_t deviceXruns = 0;           // the back end's own underflow reports
  std::string backend, device, midiPort;
  std::string midiWarning;  // why no MIDI input opened, when the default one could not
  int32_t period = 0;
};
LiveReport playLive(LiveEngine& engine, const LiveOptions& options, const std::function<bool()>& stop,
                    const std::function<void(const LiveReport&)>& status);

// Lines naming every back end's output devices (channels, rates) and MIDI inputs, for
// --list-devices and --list-midi.
std::vector<std::string> listAudioDevices();
std::vector<std::string> listMidiInputs();

}  // namespace host
