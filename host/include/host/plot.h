// PNG plots of recorded signals and of a filter's measured response (64-bit Linux builds). The
// figures are drawn by gnuplot (its pngcairo terminal), run as a child process on a script this code
// writes; the program is `gnuplot` on the PATH, or the one KELVANE_GNUPLOT names. Each PNG is written
// under a temporary name beside its place and renamed once gnuplot has succeeded, so a failure never
// leaves a partial image behind.
#pragma once

#include <string>
#include <vector>

#include "host/signal_analysis.h"

namespace host {

struct PlotFiles {
  std::string waveform;  // NAME_waveform.png
  std::string spectrum;  // NAME_spectrum.png; empty when no channel sounds
};

// Plots of the sound file NAME.wav, written beside it: the waveform of every channel over time (volts
// = sample x 10, seconds), one row per channel, with a 20 ms detail beside each channel that sounds;
// and a magnitude spectrum (dB re 1 V over frequency) of the channels that sound (see
// soundsLikeAudio). `channelNames` titles the channels ("channel N" for those it does not name).
// Throws HostError.
PlotFiles plotSoundFile(const std::string& wavPath, const std::vector<std::string>& channelNames = {});

// The four responses in a 2 x 2 figure, one curve per cutoff setting, written to `pngPath`.
void plotFilterResponse(const FilterResponse& response, const std::string& pngPath, const std::string& title);

}  // namespace host
