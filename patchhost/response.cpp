// `patchhost response`: the filter's measured magnitude response, plotted.
#include "command.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include "analysis/plot.h"
#include "filter_response.h"

namespace patchhost {

namespace fs = std::filesystem;

int response(const std::string& libraryName, const std::string& outDir, const std::string& pluginDir, double resonance,
             double rate) {
  host::FilterResponseOptions options;
  options.library = libraryName;
  options.pluginDir = pluginDir;
  options.resonanceVolts = resonance;
  options.sampleRate = rate;
  const host::FilterResponse r = host::measureFilterResponse(options);
  // The stem drops the folder and the last extension, so "modules/svfilter.so" gives "svfilter"
  // and the plot "svfilter_response.png". An empty output folder means the current one.
  const std::string stem = fs::path(libraryName).stem().string();
  const std::string png = (fs::path(outDir.empty() ? "." : outDir) / (stem + "_response.png")).string();
  char title[200];
  // snprintf cuts a long title to the 199 characters that fit before the terminator.
  std::snprintf(title, sizeof title,
                "%s: measured magnitude response (impulse through the module), Resonance %g V, %g Hz", stem.c_str(),
                resonance, r.sampleRate);
  host::plotFilterResponse(r, png, title);
  std::printf("%s: measured at Pitch", stem.c_str());
  for (const auto& c : r.curves) std::printf(" %g V", c.pitchVolts);
  // A real signal of N samples has N / 2 + 1 frequency bins, so the length is worked back from the
  // bins: 32769 of them mean 65536 samples.
  std::printf(", %zu samples of impulse response each\n  plot: %s\n", 2 * (r.frequency.size() - 1), shown(png).c_str());
  return 0;
}

}  // namespace patchhost
