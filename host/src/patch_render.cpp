/*
 * Renders a patch file into sound files. The description becomes a Patch, whose rendered blocks
 * pass through a sink to one writer per output. Samples first go to temporary files beside their
 * targets, and these take the final names only after the writers have closed, so an error during
 * rendering leaves earlier files of those names as they were. Outputs, paths, temporaries, writers
 * and stats are matched by a shared index, so their order must not change.
 */
#include "host/patch_render.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/patch.h"
#include "host/patch_json.h"
#include "host/wav_file.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The output number is used unchecked as an index, so a writer must have been added for it before
// rendering starts.
struct FileSink : OutputSink {
  std::vector<std::unique_ptr<WavWriter>> writers;
  void write(size_t output, const float* data, int32_t frames, int32_t) override { writers[output]->write(data, frames); }
};

}  // namespace

std::vector<RenderedFile> renderPatchFile(const std::string& patchPath, const RenderFileOptions& options) {
  const PatchDescription description = readPatchFile(patchPath, options.pluginDir, options.outDir);

  std::unique_ptr<Patch> patch;
  try {
    patch = std::make_unique<Patch>(description, false);
  } catch (const HostError& e) {
    throw HostError(patchPath + ": " + e.what());
  }
  for (const auto& w : patch->warnings()) std::fprintf(stderr, "patchhost: %s: warning: %s\n", patchPath.c_str(), w.c_str());

  std::vector<RenderedFile> files;
  std::vector<std::string> temporary;
  const std::string base = options.outDir.empty() ? description.baseDir : description.outDir;
  // Paths are settled before a writer is opened, so a duplicate is refused while there is nothing
  // to clean up.
  for (const auto& o : description.outputs) {
    RenderedFile f;
    f.path = absolutePath(o.file, base);
    for (const auto& other : files)
      if (other.path == f.path) throw HostError(patchPath + ": at " + o.place + "/file: a second output to " + f.path);
    f.channels = static_cast<int32_t>(o.signals.size());
    files.push_back(f);
    const fs::path p(f.path);
    // For example /out/a.wav in process 42 is written as /out/.a.wav.partial-42. The same
    // directory keeps the later rename within one file system, and the process id keeps two
    // simultaneous runs apart.
    temporary.push_back((p.parent_path() / ("." + p.filename().string() + ".partial-" + std::to_string(getpid()))).string());
  }

  FileSink sink;
  const auto discard = [&] {
    sink.writers.clear();  // closes them
    std::error_code ec;
    for (const auto& t : temporary) fs::remove(t, ec);
  };
  try {
    for (size_t i = 0; i < files.size(); ++i) {
      std::error_code ec;
      // A failure here is only remembered. If opening the writer then fails too, its message
      // explains why.
      fs::create_directories(fs::path(files[i].path).parent_path(), ec);
      try {
        sink.writers.push_back(std::make_unique<WavWriter>(temporary[i], patch->sampleRate(), files[i].channels,
                                                             description.outputs[i].format));
      } catch (const HostError& e) {
        throw HostError("at " + description.outputs[i].place + "/file: cannot write " + files[i].path +
                        (ec ? " (" + ec.message() + ")" : std::string()));
      }
    }
    RenderOptions render;
    render.denormalsToZero = options.denormalsToZero;
    render.progress = options.progress;
    render.cancelled = options.cancelled;
    patch->render(&sink, render);
    // Closing can still throw, so it comes before the first rename.
    for (auto& w : sink.writers) w->close();
    for (size_t i = 0; i < files.size(); ++i) {
      std::error_code ec;
      fs::rename(temporary[i], files[i].path, ec);
      if (ec) throw HostError("cannot rename " + temporary[i] + " to " + files[i].path + ": " + ec.message());
    }
  } catch (const HostError& e) {
    discard();
    throw HostError(patchPath + ": " + e.what());
  } catch (...) {
    discard();
    throw;
  }

  for (size_t i = 0; i < files.size(); ++i) {
    const OutputStats& s = patch->stats(i);
    files[i].frames = s.frames;
    files[i].seconds = static_cast<double>(s.frames) / patch->sampleRate();
    files[i].peakVolts = s.peakVolts();
    files[i].rmsVolts = s.rmsVolts();
  }
  return files;
}

}  // namespace host
