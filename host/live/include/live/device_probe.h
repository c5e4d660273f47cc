// What live play and other users of the sound and MIDI libraries share around the devices: asking
// whether a JACK server runs, and keeping the libraries' own complaints off the terminal so that a
// message of ours says a failure once.
#pragma once

#include <string>
#include <vector>

namespace host {

// Whether a JACK server runs, asked without starting one (a busy server may miss one client's
// opening, so it is asked again before the answer is no).
bool jackServerRunning();

// A port whose name is `wanted`, else the first whose name holds it (a port chosen by a part of its
// name); -1 if none.
int findPort(const std::vector<std::string>& ports, const std::string& wanted);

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
