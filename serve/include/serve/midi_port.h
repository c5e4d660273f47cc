// A MIDI input port for `patchhost serve --midi-in PORT`, read from the server's thread.
//
// The port is found as `patchhost play --midi-in` finds it: its full name, else the first whose name
// holds PORT, among JACK's MIDI ports (when a JACK server runs) and then ALSA's. RtMidi queues what
// arrives; the server takes it with next() and hands each channel message to the session, which
// places it at the first sample not yet rendered, as the page's keyboard does.
#pragma once

#include <memory>
#include <string>

class RtMidiIn;

namespace serve {

class MidiPort {
 public:
  // Opens and connects the port; throws host::HostError naming the ports there are.
  explicit MidiPort(const std::string& wanted, const std::string& clientName = "kelvane-serve");
  ~MidiPort();
  MidiPort(const MidiPort&) = delete;
  MidiPort& operator=(const MidiPort&) = delete;

  // The next channel message that arrived (status 0x80 to 0xEF); false when none is waiting.
  // Other messages (system ones) are passed over.
  bool next(int& status, int& data1, int& data2);
  // "jack: NAME" or "alsa: NAME".
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<RtMidiIn> in_;
  std::string name_;
};

}  // namespace serve
