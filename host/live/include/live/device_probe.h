// What live play and other users of the sound and MIDI libraries share around the devices: asking
// whether a JACK server runs, and keeping the libraries' own complaints off the terminal so that a
// message of ours says a failure once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// libjack's jack_client_t and jack_port_t.
struct _jack_client;
struct _jack_port;

namespace host {

// Whether a JACK server runs, asked without starting one (a busy server may miss one client's
// opening, so it is asked again before the answer is no).
bool jackServerRunning();

// A port whose name is `wanted`, else the first whose name holds it (a port chosen by a part of its
// name); -1 if none.
int findPort(const std::vector<std::string>& ports, const std::string& wanted);

// A JACK device to play on: a client of the server with audio input ports, its ports in order.
struct JackPlaybackDevice {
  std::string name;
  std::vector<std::string> playback;
};

// The device `client` plays on: the client of its server named `wanted` that has audio input ports
// (`client`'s own left out), or with none named "system", else the first there is. Throws HostError
// naming the devices there are (at `rate` Hz) when there is none.
JackPlaybackDevice chooseJackDevice(_jack_client* client, const std::string& wanted, double rate);

// Connects each of the `channels` of `outs` (ports of `client`) to the device port of its number; a
// mono patch to both sides of a stereo device.
void connectJackOutputs(_jack_client* client, const std::vector<_jack_port*>& outs,
                        const std::vector<std::string>& playback, int32_t channels);

// libjack and alsa-lib print their own complaints (no server, no card) on stderr: silenced for the
// process, once.
void silenceLibraries();

// RtMidi prints each of its errors on stderr before it throws it: stderr goes to /dev/null while
// one of these lives.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace host
