/*
 * Finds a MIDI input by name, trying JACK and then ALSA, and hands out its channel messages one at
 * a time. The constructor either leaves a connected port in in_ or throws with a list of what it
 * saw; next() then polls RtMidi's queue without waiting.
 */
#include "serve/midi_port.h"

#include <RtMidi.h>

#include <vector>

#include "host/host_error.h"
#include "live/device_probe.h"

namespace serve {

MidiPort::MidiPort(const std::string& wanted, const std::string& clientName) {
  std::string seen;
  host::silenceLibraries();
  const bool jack = host::jackServerRunning();
  for (const RtMidi::Api api : {RtMidi::UNIX_JACK, RtMidi::LINUX_ALSA}) {
    const char* backend = api == RtMidi::UNIX_JACK ? "jack" : "alsa";
    // Without a running server JACK is passed over silently, so its ports do not appear in the
    // error's list.
    if (api == RtMidi::UNIX_JACK && !jack) continue;
    try {
      const host::QuietStderr quiet;
      auto in = std::make_unique<RtMidiIn>(api, clientName);
      in->ignoreTypes(true, true, true);  // SysEx, clock and active sensing: not for the session
      std::vector<std::string> ports;
      for (unsigned int i = 0; i < in->getPortCount(); ++i) ports.push_back(in->getPortName(i));
      for (const auto& p : ports) seen += std::string(seen.empty() ? "" : ", ") + backend + ": \"" + p + "\"";
      const int found = host::findPort(ports, wanted);
      if (found < 0) continue;
      in->openPort(static_cast<unsigned int>(found), clientName);
      name_ = std::string(backend) + ": " + ports[static_cast<size_t>(found)];
      in_ = std::move(in);
      return;
    } catch (const RtMidiError& e) {
      // One backend failing does not end the search: the reason joins the list and the next one is
      // tried.
      seen += std::string(seen.empty() ? "" : ", ") + backend + ": not available (" + e.getMessage() + ")";
    }
  }
  throw host::HostError("no MIDI input port \"" + wanted + "\" (ports: " + (seen.empty() ? "none" : seen) + ")");
}

MidiPort::~MidiPort() = default;

bool MidiPort::next(int& status, int& data1, int& data2) {
  std::vector<unsigned char> bytes;
  for (;;) {
    bytes.clear();
    in_->getMessage(&bytes);
    if (bytes.empty()) return false;
    if (bytes[0] < 0x80 || bytes[0] > 0xEF) continue;
    // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other channel
    // messages two: 0xC5 needs 2 bytes in all, 0x93 needs 3. Shorter messages are skipped, so the
    // reads below stay within the vector.
    const size_t needed = (bytes[0] & 0xF0) == 0xC0 || (bytes[0] & 0xF0) == 0xD0 ? 2 : 3;
    if (bytes.size() < needed) continue;
    status = bytes[0];
    data1 = bytes[1] & 0x7F;
    // A message with one data byte reports 0 as its second.
    data2 = needed == 3 ? bytes[2] & 0x7F : 0;
    return true;
  }
}

}  // namespace serve
