// PNG plots of recorded signals and of a filter's measured response (64-bit Linux builds). The
// figures are drawn by gnuplot (its pngcairo terminal), run as a child process on a script this code
// writes; the program is `gnuplot` on the PATH, or the one KELVANE_GNUPLOT names. Each PNG is written
// under a temporary name beside its place and renamed once gnuplot has succeeded, so a failure never
// leaves a partial image behind; the temporary files are TemporaryFiles (see files/temporary_files.h), so a
// signal handler can remove them.
#pragma once

#include <string>
#include <vector>

#include "analysis/signal_analysis.h"

namespace host {

struct PlotFiles {
  std::vector<std::string> waveforms;  // NAME_waveform.png, then NAME_waveform-2.png, ... for more channels
  std::string spectrum;                // NAME_spectrum.png; empty when no channel sounds
};

// Plots of the sound file NAME.wav, written beside it: the waveform of every channel over time (volts
// = sample x 10, seconds), one row per channel and 64 channels to an image, with a 20 ms detail beside
// each channel that sounds;
// and a magnitude spectrum (dB re 1 V over frequency) of the channels that sound (see
// soundsLikeAudio). `channelNames` titles the channels ("channel N" for those it does not name).
// Throws HostError.
PlotFiles plotSoundFile(const std::string& wavPath, const std::vector<std::string>& channelNames = {});

// For a signal handler (async-signal-safe): the plot program running is asked to stop (SIGTERM), and
// that plot and every later one fail with HostError("...: interrupted by signal N").
void interruptPlots(int signal) noexcept;
// For a program that is about to end at once (async-signal-safe): kills the plot program running, if
// any, and waits until it has ended, so that it writes no file afterwards.
void stopPlotProgram() noexcept;

// The four responses in a 2 x 2 figure, one curve per cutoff setting, written to `pngPath`.
void plotFilterResponse(const FilterResponse& response, const std::string& pngPath, const std::string& title);

}  // namespace host
