// Rendering a patch file to its WAV files (64-bit Linux builds). Each file is written under a
// temporary name beside its place, and only when the whole render has succeeded are all of them put
// in place, all or none, so an error or an interruption leaves no partial output behind (and the
// older files of those names untouched).
//
// Before anything is rendered every output name is checked: it names a file (not a folder), that
// file is a regular file or does not exist yet (a device node, a folder or a socket is never
// replaced), and it is neither the patch file, nor one of its input files, nor a module library it
// loads. A symbolic link is followed: the file it names is written and the link kept. Two outputs
// that come to one file, through a link or a "..", are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct RenderFileOptions {
  std::string outDir;     // relative output names are taken from here; empty: beside the patch file
  std::string pluginDir;  // where deliverable names are found
  std::string midiFile;   // a Standard MIDI File played into the patch's MIDI sources; empty: none
  double sampleRate = 0.0;  // renders at this rate instead of the patch's; 0: the patch's
  bool denormalsToZero = true;
  std::function<void(int64_t done, int64_t total)> progress;
  std::function<bool()> cancelled;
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

// A temporary name beside `target`, in the same folder, unique to this process and `tag`, that stays
// within the file system's limit on a name's length however long the target's name is.
std::string temporaryPath(const std::string& target, const std::string& tag);

// Puts each temporary file in the place of its target, all or none: when one fails, those already
// put in place are put back, every target is as it was, and HostError says which failed and why. The
// previous files are removed once all have succeeded. Signals are held back while it runs.
void replaceFiles(const std::vector<std::pair<std::string, std::string>>& temporaryAndTarget);

// Temporary files that must not outlive the program, however it ends: while an object of this class
// lives, its files are removed by removeTemporaryFiles(), which a signal handler, an exit handler or
// a watchdog thread may call at any moment. The object does not remove them itself.
class TemporaryFiles {
 public:
  // Throws HostError when too many lists are registered at once.
  explicit TemporaryFiles(std::vector<std::string> paths);
  ~TemporaryFiles();
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }
  // Removes the files that exist (not async-signal-safe).
  void remove() const;

  // The list of names a signal handler reads.
  struct Registered;

 private:
  std::vector<std::string> paths_;
  std::vector<const char*> names_;
  std::unique_ptr<const Registered> entry_;  // what the slot publishes
  int slot_ = -1;
};

// Removes every file of every live TemporaryFiles, for good: afterwards the program must end (a
// TemporaryFiles destroyed after this waits for that). Async-signal-safe.
void removeTemporaryFiles() noexcept;

}  // namespace host
