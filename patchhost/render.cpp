// `patchhost render`: a patch file rendered to its WAV files, with plots when asked.
#include "command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/plot.h"
#include "files/patch_json.h"
#include "files/patch_render.h"

namespace patchhost {

// Renders the patch first, then prints one line for each file and, when asked, plots it. The
// callbacks capture locals by reference, which holds because the options are used only while this
// call runs.
int render(const std::string& patchPath, const std::string& outDir, const std::string& pluginDir, bool flush,
           bool plots, const std::string& midiFile, double sampleRate) {
  host::RenderFileOptions options;
  options.midiFile = midiFile;
  options.sampleRate = sampleRate;
  options.outDir = outDir;
  options.pluginDir = pluginDir;
  options.denormalsToZero = flush;
  options.cancelled = [] { return interrupted(); };
  options.warning = [&](const std::string& w) {
    std::fprintf(stderr, "patchhost: %s: warning: %s\n", patchPath.c_str(), w.c_str());
  };

  // Progress on a terminal, once a render has taken long enough to be worth watching.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // A steady clock, so a change of the system time cannot disturb the intervals below.
  const auto started = std::chrono::steady_clock::now();
  auto lastShown = started;
  bool showing = false;
  if (terminal) {
    options.progress = [&](int64_t done, int64_t total) {
      const auto now = std::chrono::steady_clock::now();
      // Nothing shows in the first 500 ms, and after that at most one update every 100 ms. A
      // render that ends sooner leaves the flag false, so there is no line to wipe.
      if (now - started < std::chrono::milliseconds(500) || now - lastShown < std::chrono::milliseconds(100)) return;
      lastShown = now;
      showing = true;
      const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
      std::fprintf(stderr, "\r%s: %5.1f %%", shown(patchPath).c_str(), percent);
      std::fflush(stderr);
    };
  }
  std::vector<host::RenderedFile> files;
  try {
    // Scoped to the try block: its message says that no output was written, which would no longer
    // hold while the finished files are plotted.
    const Activity running(shown(patchPath) + ": a module ended the program during the render; no output was written");
    files = host::renderPatchFile(patchPath, options);
  } catch (...) {
    if (showing) std::fprintf(stderr, "\r\033[K");
    throw;
  }
  if (showing) std::fprintf(stderr, "\r\033[K");
  // The signal names title the plotted channels; the files are in the patch's order of outputs.
  std::vector<host::PatchOutput> outputs;
  if (plots) {
    try {
      // The patch is read again only for its signal names. The WAV files exist by now, so a
      // HostError here costs the plots their names and does not fail the command.
      outputs = host::readPatchFile(patchPath, pluginDir, outDir).outputs;
    } catch (const host::HostError&) {
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    std::printf("%s: %.3f s, %d channel%s, peak %.3f V, RMS %.3f V", shown(f.path).c_str(), f.seconds, f.channels,
                f.channels == 1 ? "" : "s", f.peakVolts, f.rmsVolts);
    // Completes the line begun above: 3 NaN and 2 infinite samples print as "5 not finite (3 NaN,
    // 2 infinite)".
    if (f.nanSamples + f.infiniteSamples > 0)
      std::printf(" of the finite samples; %lld not finite (%lld NaN, %lld infinite)",
                  static_cast<long long>(f.nanSamples) + static_cast<long long>(f.infiniteSamples),
                  static_cast<long long>(f.nanSamples), static_cast<long long>(f.infiniteSamples));
    std::printf("\n");
    if (plots && interrupted()) throwInterrupted();
    // Files and outputs are paired by index; a file without a matching output is plotted with an
    // empty list of names.
    if (plots)
      printPlots(host::plotSoundFile(f.path, i < outputs.size() ? outputs[i].signals : std::vector<std::string>{}));
  }
  if (files.empty()) std::printf("%s: rendered, no outputs\n", shown(patchPath).c_str());
  // Unlike in a play, SIGINT is not exempt here: it is 2 and gives 130.
  return interrupted() ? 128 + signalNumber() : 0;
}

}  // namespace patchhost
