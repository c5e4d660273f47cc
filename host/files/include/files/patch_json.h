// Patch files: the JSON form of a PatchDescription (see host/PATCH_FORMAT.md). 64-bit Linux builds.
//
// Every error is a HostError with one message that names the patch file and the place in it:
//   "patch.json: at /modules/vcf/settings/Pitch: ..."      (a JSON pointer)
//   "patch.json: invalid JSON: parse error at line 3, column 7: ..."
#pragma once

#include <string>

#include "engine/patch.h"

namespace host {

// Reads and checks the file's structure and kinds; recordings named by "wav" sources are read here.
// Module, library and pin names are checked when a Patch is built from the result. Relative input
// files are taken from the patch's folder, or from `outDir` (the render's output folder) when they
// are only there.
PatchDescription readPatchFile(const std::string& path, const std::string& pluginDir, const std::string& outDir = "");

// The same from text. `fileName` is only for messages; relative file names are taken from `baseDir`.
PatchDescription parsePatchText(const std::string& text, const std::string& fileName, const std::string& baseDir,
                                const std::string& pluginDir, const std::string& outDir = "");

}  // namespace host
