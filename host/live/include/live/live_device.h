// Live play on a sound device: a JACK client of our own (libjack: audio outports and a MIDI inport
// whose messages keep their frames), or RtAudio (ALSA, PulseAudio) with MIDI input through RtMidi.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "live/live_engine.h"

namespace host {

struct LiveOptions {
  std::string backend;   // "jack", "alsa", "pulse"; empty: the first of them that has an output device
  std::string device;    // an output device's name; empty: the back end's default
  int32_t period = 256;  // frames per callback asked of the device (a JACK server keeps its own)
  double gainDb = 0.0;
  double duration = -1.0;   // seconds to play; below 0: until stopped (or the patch's end)
  bool midi = true;         // open a MIDI input
  std::string midiBackend;  // "jack" or "alsa"; empty: JACK's MIDI with JACK audio, else ALSA's
  std::string midiIn;       // a MIDI input port to connect (its name, or a part of it); empty: a port of our own
  std::string clientName = "kelvane-live";  // the JACK client and the MIDI port are named so
  // Told why no MIDI input opened, when the default virtual port could not (the play goes on); null:
  // not told.
  std::function<void(const std::string& reason)> warning;
};

// Plays `engine` on a device until `stop` answers true (it is asked every 10 ms), the duration is
// played, the patch ends or the device fails (a JACK server that stops, a device that stops
// calling back: one error within a second). `status` is called about four times a second from the
// calling thread.
struct LiveReport {
  LiveStats stats;
  double seconds = 0.0;
  double deviceLatencySeconds = 0.0;  // what the device adds after the callback
  double midiLatencySeconds = 0.0;    // arrival to sound: the engine's fixed delay plus the device's
  uint64_t deviceXruns = 0;           // the back end's own underflow reports
  std::string backend, device, midiPort;
  std::string midiWarning;  // why no MIDI input opened, when the default one could not
  int32_t period = 0;       // at the end of the play (a JACK server may change it while it plays)
};

// An output device, opened (and its JACK client made) but not yet playing. Throws HostError for a
// missing back end, device, server or MIDI port, each message saying what is available.
class LiveDevice {
 public:
  virtual ~LiveDevice() = default;
  // The rate to play a patch of `patchRate` at: a JACK server's own; another device's `patchRate`
  // when it runs at it, else its preferred rate.
  virtual double rateFor(double patchRate) const = 0;
  // Throws HostError unless the device runs at `rate`.
  virtual void checkRate(double rate) const = 0;
  // Output channels.
  virtual int32_t channels() const = 0;
  // Frames per callback it will ask for (a JACK server's own).
  virtual int32_t period() const = 0;
  virtual LiveReport play(LiveEngine& engine, const std::function<bool()>& stop,
                          const std::function<void(const LiveReport&)>& status) = 0;
  const std::string& backend() const { return backend_; }
  const std::string& name() const { return name_; }
  // "device "NAME" (BACKEND)", for messages.
  std::string where() const { return "device \"" + name_ + "\" (" + backend_ + ")"; }

 protected:
  std::string backend_, name_;
};
std::unique_ptr<LiveDevice> openLiveDevice(const LiveOptions& options);

// openLiveDevice, its rate checked against the engine's, then play.
LiveReport playLive(LiveEngine& engine, const LiveOptions& options, const std::function<bool()>& stop,
                    const std::function<void(const LiveReport&)>& status);

// Lines naming every back end's output devices (channels, rates) and MIDI inputs, for
// --list-devices and --list-midi.
std::vector<std::string> listAudioDevices();
std::vector<std::string> listMidiInputs();

}  // namespace host
