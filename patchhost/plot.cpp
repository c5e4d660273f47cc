// `patchhost plot`: PNG plots beside WAV files.
#include "command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "analysis/plot.h"

namespace patchhost {

int plot(const std::vector<std::string>& wavPaths) {
  for (const auto& path : wavPaths) {
    if (interrupted()) throwInterrupted();
    std::printf("%s\n", shown(path).c_str());
    printPlots(host::plotSoundFile(path));
  }
  return 0;
}

}  // namespace patchhost
