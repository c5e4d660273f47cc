// Rendering a patch file to its WAV files (64-bit Linux builds). Each file is written under a
// temporary name beside its place, and only when the whole render has succeeded are all of them put
// in place, all or none (files/temporary_files.h), so an error or an interruption leaves no partial output behind (and
// the older files of those names untouched).
//
// Before anything is rendered every output name is checked: it names a file (not a folder), that
// file is a regular file or does not exist yet (a device node, a folder or a socket is never
// replaced), and it is neither the patch file, nor one of its input files, nor a module library it
// loads. A symbolic link is followed: the file it names is written and the link kept. Two outputs
// that come to one file, through a link or a "..", are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/patch.h"

namespace host {

struct RenderFileOptions {
  std::string outDir;       // relative output names are taken from here; empty: beside the patch file
  std::string pluginDir;    // where deliverable names are found
  std::string midiFile;     // a Standard MIDI File played into the patch's MIDI sources; empty: none
  double sampleRate = 0.0;  // renders at this rate instead of the patch's; 0: the patch's
  bool denormalsToZero = true;
  std::function<void(int64_t done, int64_t total)> progress;
  std::function<bool()> cancelled;
  // Told each thing in the patch that is allowed but does nothing (Patch::warnings()), before the
  // render starts; null: not told.
  std::function<void(const std::string& warning)> warning;
};

struct RenderedFile {
  std::string path;  // absolute, as the patch names it (a link is written through, not replaced)
  int32_t channels = 0;
  int64_t frames = 0;
  double seconds = 0.0;
  double peakVolts = 0.0;  // of the finite samples
  double rmsVolts = 0.0;   // of the finite samples
  int64_t nanSamples = 0;
  int64_t infiniteSamples = 0;
};

// Throws HostError with a message naming the patch file (and the place in it).
std::vector<RenderedFile> renderPatchFile(const std::string& patchPath, const RenderFileOptions& options);

// The same for a patch already read (parsePatchText of a document held in memory, its input files
// looked for where it says): `patchPath` names the patch in messages and is guarded as the patch file
// is; relative output names are taken from `options.outDir` (empty: the patch's folder).
std::vector<RenderedFile> renderPatch(PatchDescription description, const std::string& patchPath,
                                      const RenderFileOptions& options);

}  // namespace host
