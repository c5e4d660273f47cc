// A recording a session of `patchhost serve` left, rendered again by the render command's own code.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "files/patch_render.h"
#include "test_support.h"

namespace recording_support {

// Renders the recording's patch `recorded` into `outDir` and returns the bytes of the WAV file played
// (`wav`) and of the one rendered again (of the same name in `outDir`).
inline std::pair<std::string, std::string> renderAgain(const std::string& recorded, const std::string& wav,
                                                       const std::filesystem::path& outDir) {
  host::RenderFileOptions options;
  options.pluginDir = KELVANE_PLUGIN_DIR;
  options.outDir = outDir.string();
  host::renderPatchFile(recorded, options);
  return {testsupport::readFile(wav), testsupport::readFile(outDir / std::filesystem::path(wav).filename())};
}

}  // namespace recording_support
