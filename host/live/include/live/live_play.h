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
  double rate = 0.0;     // the sample rate to play at; 0: the patch's, or the device's when it runs at another
  int32_t block = 0;     // the block size; 0: the patch's
  LiveOptions live;      // `midi` is decided here: a MIDI input opens when the patch has MIDI sources
                         // or follows MIDI clock
  // Told, before the play, what the play does otherwise than asked: the rate it plays at when the
  // patch says another, a long delay, a MIDI file or input the patch does not use, a MIDI file
  // longer than the play. Null: not told.
  std::function<void(const std::string& notice)> notice;
};

// The delay above which --block (or the patch's block size) earns a notice before the play.
constexpr double kLongDelaySeconds = 0.1;

// What a play did, for its summary.
struct PlayReport {
  LiveReport live;
  std::vector<std::string> signals;  // what went to the device's channels
  double sampleRate = 0.0;
  bool midi = false;               // the patch has MIDI sources or follows MIDI clock
  bool realtimeRendering = false;  // see LiveEngine
  int32_t ringFrames = 0;
  int32_t midiLatencyFrames = 0;
};

// Plays the patch's "play" signals (else its first output's) until `stop` answers true, the duration
// is played or the patch fails. `status` is called about four times a second with the report so far
// and the patch's sample rate. Throws HostError naming the patch file, the MIDI file or the device.
PlayReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop,
                         const std::function<void(const LiveReport&, double sampleRate)>& status);

}  // namespace host
