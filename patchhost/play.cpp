// `patchhost play`: a patch played live on a sound device.
#include "command.h"

#include <cstdio>
#include <string>

#include "host/host_error.h"
#include "live/live_device.h"
#include "live/live_play.h"

namespace patchhost {

int play(host::PlayRequest request, bool listDevices, bool listMidi) {
  if (listDevices || listMidi) {
    if (listDevices)
      for (const auto& line : host::listAudioDevices()) std::printf("%s\n", line.c_str());
    if (listMidi)
      for (const auto& line : host::listMidiInputs()) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (request.patchPath.empty()) throw host::HostError("play: no patch file given");
  // Ctrl-C ends a play cleanly: the device is closed, the summary printed, and the status is 0.
  const Activity running(shown(request.patchPath) + ": a module ended the program during the play");
  host::playPatchFile(request, [] { return interrupted(); });
  return 0;
}

}  // namespace patchhost
