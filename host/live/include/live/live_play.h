// `patchhost play`: a patch file played live on a sound device, its MIDI sources driven by a MIDI
// input and, if given, a MIDI file (see live_engine.h for how). 64-bit Linux.
#pragma once

#include <functional>
#include <string>

#include "live/live_device.h"

namespace host {

struct PlayRequest {
  std::string patchPath;
  std::string pluginDir;
  std::string outDir;    // input files not beside the patch are looked for here (where renders wrote)
  std::string midiFile;  // played into the MIDI sources from the start, each message at its sample
  LiveOptions live;      // `midi` is decided here: a MIDI input opens when the patch has MIDI sources
};

// Plays the patch's "play" signals (else its first output's) until `stop` answers true, the duration
// is played or the patch fails. Shows a status line on stderr when it is a terminal, and prints a
// summary on stdout. Throws HostError naming the patch file, the MIDI file or the device.
LiveReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop);

}  // namespace host
