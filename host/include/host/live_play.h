// `patchhost play`: a patch file played live on a sound device, its MIDI sources driven by a MIDI
// input and, if given, a MIDI file (see live_player.h for how). 64-bit Linux.
#pragma once

#include <functional>
#include <string>

#include "host/live_player.h"

namespace host {

struct PlayRequest {
  std::string patchPath;
  std::string pluginDir;
  std::string outDir;    // input files not beside the patch are looked for here (where renders wrote)
  std::string midiFile;  // played into the MIDI sources from the start, each message at its sample
  double rate = 0.0;     // the sample rate to play at; 0: the patch's, or the device's when it runs at another
  int32_t block = 0;     // the block size; 0: the patch's
  LiveOptions live;      // `midi` is decided here: a MIDI input opens when the patch has MIDI sources
};

// The delay above which --block (or the patch's block size) earns a warning before the play.
constexpr double kLongDelaySeconds = 0.1;

// Plays the patch's "play" signals (else its first output's) until `stop` answers true, the duration
// is played or the patch fails. Shows a status line on stderr when it is a terminal, and prints a
// summary on stdout. Warnings (the rate it plays at when the patch says another, a long delay, a
// MIDI file or input the patch does not use, a MIDI file longer than the play) go to stderr before
// the play. Throws HostError naming the patch file, the MIDI file or the device.
LiveReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop);

}  // namespace host
