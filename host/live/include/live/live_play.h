// Live play of a patch file: the patch played on a sound device, its MIDI sources driven by a MIDI
// input and, if given, a MIDI file (see live_engine.h for how). 64-bit Linux.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "live/live_device.h"

namespace host {

struct PlayRequest {
  std::string patchPath;
  std::string pluginDir;
  std::string outDir;    // input files not beside the patch are looked for here (where renders wrote)
  std::string midiFile;  // played into the MIDI sources from the start, each message at its sample
  LiveOptions live;      // `midi` is decided here: a MIDI input opens when the patch has MIDI sources
};

// What a play did, for its summary.
struct PlayReport {
  LiveReport live;
  std::vector<std::string> signals;  // what went to the device's channels
  double sampleRate = 0.0;
  bool midi = false;                 // the patch has MIDI sources
  bool realtimeRendering = false;    // see LiveEngine
  int32_t ringFrames = 0;
  int32_t midiLatencyFrames = 0;
};

// Plays the patch's "play" signals (else its first output's) until `stop` answers true, the duration
// is played or the patch fails. `status` is called about four times a second with the report so far
// and the patch's sample rate. Throws HostError naming the patch file, the MIDI file or the device.
PlayReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop,
                         const std::function<void(const LiveReport&, double sampleRate)>& status);

}  // namespace host
