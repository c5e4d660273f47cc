// Rendering a patch file to its WAV files (64-bit Linux builds). Each file is written under a
// temporary name beside its place and renamed only when the whole render has succeeded, so an error
// or an interruption leaves no partial output behind (and an older file of that name untouched).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

struct RenderFileOptions {
  std::string outDir;     // relative output names are taken from here; empty: beside the patch file
  std::string pluginDir;  // where deliverable names are found
  bool denormalsToZero = true;
  std::function<void(int64_t done, int64_t total)> progress;
  std::function<bool()> cancelled;
};

struct RenderedFile {
  std::string path;  // absolute
  int32_t channels = 0;
  int64_t frames = 0;
  double seconds = 0.0;
  double peakVolts = 0.0;
  double rmsVolts = 0.0;
};

// Throws HostError with a message naming the patch file (and the place in it).
std::vector<RenderedFile> renderPatchFile(const std::string& patchPath, const RenderFileOptions& options);

}  // namespace host
