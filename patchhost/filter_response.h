// `patchhost response`: a state-variable filter's magnitude response, measured by driving the module
// through the patch engine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "analysis/signal_analysis.h"

namespace host {

struct FilterResponseOptions {
  std::string library = "svfilter";  // a deliverable name or a path, as in a patch
  std::string pluginDir;
  std::vector<double> pitchVolts = {3.0, 5.0, 7.0};  // 1 V/octave: 110 Hz, 440 Hz, 1760 Hz
  double resonanceVolts = 0.0;                       // "1 Volt/4 dB": 0 V is a Q of about 0.7
  double sampleRate = 44100.0;
  size_t length = 65536;  // samples of impulse response taken at least (more while it still rings)
};

// Renders a patch of one filter instance per cutoff setting ("1 Volt/Octave", Pitch and Resonance
// constant), each fed a host recording holding one impulse of 1 V on Signal, records the impulse and
// the four outputs, and divides each output's spectrum by the impulse's. Throws HostError (a library
// without these pins is refused by the engine, naming the pin).
FilterResponse measureFilterResponse(const FilterResponseOptions& options);

}  // namespace host
