/*
 * Renders a patch into WAV files, with the audio going first to temporary files that are moved
 * onto the output names once every writer has closed. renderPatch builds the Patch, then
 * planOutputs checks each output name and resolves where it leads. renderIntoPlace opens the
 * writers, runs the render with a FileSink, closes and moves. The plan, the sink and the
 * description are tied together by the output's index, so their lists must keep the same order.
 * Failures travel as HostError and gain the patch's path and the output's place on the way out.
 */
#include "files/patch_render.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/patch.h"
#include "files/patch_json.h"
#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "midi/midi_file.h"
#include "midi/midi_input.h"

namespace host {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- rendering

namespace {

// What one output has recorded: peak and RMS of its finite samples, and how many are not finite.
struct SampleCount {
  float peak = 0.0f;
  double sumSquares = 0.0;
  int64_t frames = 0, finite = 0, nan = 0, infinite = 0;
};

WavFormat wavFormat(OutputFormat format) {
  switch (format) {
    case OutputFormat::Pcm16: return WavFormat::Pcm16;
    case OutputFormat::Pcm24: return WavFormat::Pcm24;
    // Leaves the switch for the return below, so a value outside the enumeration also gets a
    // format.
    case OutputFormat::Float32: break;
  }
  return WavFormat::Float32;
}

// A WavWriter's message about its temporary file as a message about the output: the output's place
// and name, then the reason.
[[noreturn]] void rethrowFor(const HostError& e, const std::string& temporary, const std::string& place,
                             const std::string& path) {
  std::string reason = e.what();
  // Drops the temporary name only when it leads the message: "t.tmp: disk full" becomes "disk
  // full". Any other message is kept whole.
  if (reason.rfind(temporary + ": ", 0) == 0) reason = reason.substr(temporary.size() + 2);
  throw HostError("at " + place + "/file: " + path + ": " + reason);
}

// Counts and writes what the render delivers. Entry i of each vector belongs to output i, and
// `write` indexes them unchecked, so all must be filled before rendering starts.
struct FileSink : OutputSink {
  std::vector<std::unique_ptr<WavWriter>> writers;
  std::vector<SampleCount> counts;
  std::vector<std::string> temporary, places, paths;
  void write(size_t output, const float* data, int32_t frames, int32_t channels) override {
    SampleCount& c = counts[output];
    c.frames += frames;
    // The count covers the samples of all channels: 100 stereo frames add 100 to `frames` but 200
    // to the three sample counters together. Widening before the multiplication keeps it out of
    // 32-bit arithmetic.
    const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    for (size_t i = 0; i < n; ++i) {
      const float v = data[i];
      // Non-finite samples are counted apart because a single NaN or infinity added to
      // `sumSquares` would spoil the RMS of the whole output. They still go to the writer below.
      if (std::isnan(v)) {
        ++c.nan;
      } else if (std::isinf(v)) {
        ++c.infinite;
      } else {
        c.peak = std::max(c.peak, std::fabs(v));
        c.sumSquares += static_cast<double>(v) * v;
        ++c.finite;
      }
    }
    try {
      writers[output]->write(data, frames);
    } catch (const HostError& e) {
      rethrowFor(e, temporary[output], places[output], paths[output]);
    }
  }
};

// Device and inode together identify a file whatever name it is reached by, so hard links and
// different spellings compare equal.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

// Follows symbolic links. On false, `*id` is left untouched and must not be used.
bool fileId(const std::string& path, FileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

const char* kindOf(fs::file_type t) {
  switch (t) {
    case fs::file_type::directory: return "a folder";
    case fs::file_type::block:
    case fs::file_type::character: return "a device";
    case fs::file_type::fifo: return "a pipe";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

// The file an output name comes to: every symbolic link on the way followed, ".." taken where the
// folders really are. The result's folder may not exist yet; its last part is no link.
std::string resolveOutput(const fs::path& named) {
  fs::path p = named;
  // Each pass resolves the folder, then looks at the last part. If that is a link, its target
  // becomes the next path to resolve; otherwise the path is the answer.
  for (int links = 0;; ++links) {
    std::error_code ec;
    // Accepts a path whose tail does not exist yet, which is what lets an output name a folder
    // still to be made.
    const fs::path folder = fs::weakly_canonical(p.parent_path(), ec);
    if (ec) throw HostError(p.parent_path().string() + ": " + ec.message());
    const fs::path name = p.filename();
    // A link's target can end in "/", "." or "..". Such a path has no last name to join to the
    // folder, so it is resolved as a whole.
    if (name.empty() || name == "." || name == "..") {
      const fs::path whole = fs::weakly_canonical(p, ec);
      if (ec) throw HostError(p.string() + ": " + ec.message());
      return whole.string();
    }
    p = folder / name;
    // A name that does not exist is not a link either, so a new output ends here.
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    // Forty links are followed and the next one fails, which also ends a loop of links pointing at
    // each other.
    if (links == 40) throw HostError(named.string() + ": " + std::strerror(ELOOP));
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) throw HostError(p.string() + ": " + ec.message());
    // A relative target counts from the link's own folder: /out/a.wav linking to ../x/b.wav gives
    // /out/../x/b.wav, which the next pass turns into /x/b.wav if /out is a real folder.
    p = to.is_absolute() ? to : folder / to;
  }
}

// The files a render must not overwrite: the patch, its recordings, the files its modules are given
// and the libraries it loads.
std::vector<std::pair<FileId, std::string>> protectedFiles(const std::string& patchPath, const PatchDescription& d,
                                                           Patch& patch) {
  std::vector<std::pair<FileId, std::string>> files;
  const auto add = [&](const std::string& path, const std::string& what) {
    FileId id;
    // A path that cannot be looked up has no identity to compare, so it is left out.
    if (fileId(path, &id)) files.push_back({id, what + " " + path});
  };
  add(patchPath, "the patch file");
  for (const auto& s : d.sources)
    if (!s.file.empty()) add(s.file, "the input file");
  // Only the module's library knows which text pins hold file names, so the patch must already be
  // built. Other text values are ignored, however much they look like paths.
  const auto fileSetting = [&](const std::string& module, const std::string& pin, const PatchValue& v) {
    if (v.kind != PatchValue::Kind::Text || v.text.empty()) return;
    const PinInfo* info = patch.instance(module).library().findPin(pin);
    if (info != nullptr && info->datatype == PinDatatype::Text && (info->flags & PinFlag::FileName) != 0)
      add(findInputFile(v.text, d.baseDir, d.outDir), "the input file");
  };
  for (const auto& m : d.modules) {
    add(resolveLibrary(m.library, d.pluginDir, d.baseDir), "the module library");
    for (const auto& s : m.settings) fileSetting(m.name, s.pin, s.value);
  }
  // Later changes can name files too, not just the initial settings.
  for (const auto& c : d.changes) fileSetting(c.module, c.pin, c.value);
  return files;
}

[[noreturn]] void failAt(const std::string& patchPath, const std::string& place, const std::string& message) {
  throw HostError(patchPath + ": at " + place + "/file: " + message);
}

// The outputs' files, where each really leads, its temporary file and the file it replaces (if any).
struct OutputPlan {
  std::vector<RenderedFile> files;
  std::vector<std::string> targets, temporary;
  std::vector<FileId> existing;
};

// Output `i` checked against the files it must not replace and against the outputs before it, then
// added to `plan`.
void planOutput(const std::string& patchPath, const PatchDescription& description, size_t i, const std::string& base,
                const std::vector<std::pair<FileId, std::string>>& guarded, OutputPlan& plan) {
  const PatchOutput& o = description.outputs[i];
  // Joining an absolute `o.file` discards the base, so such a name is used as given.
  const fs::path named = fs::path(base.empty() ? "." : base) / o.file;
  RenderedFile f;
  f.path = absolutePath(o.file, base);
  // Tested on the name as written, since resolving "takes/.." would hide that it ends in a folder.
  const fs::path last = fs::path(o.file).filename();
  if (last.empty() || last == "." || last == "..")
    failAt(patchPath, o.place, "\"" + o.file + "\" names a folder, not a file");
  std::string target;
  try {
    // Made absolute first, so that a bare "a.wav" has a parent folder to resolve.
    target = resolveOutput(fs::absolute(named));
  } catch (const HostError& e) {
    failAt(patchPath, o.place, e.what());
  }
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  FileId id{0, 0};
  const bool exists = fs::exists(st);
  if (exists && !fs::is_regular_file(st))
    failAt(patchPath, o.place,
           f.path + (target != f.path ? " (" + target + ")" : std::string()) + " is " + kindOf(st.type()) +
               "; an output replaces only a regular file");
  // Compared by identity rather than by name, so an output that is a hard link to an input is
  // refused as well.
  if (exists && fileId(target, &id)) {
    for (const auto& g : guarded)
      if (g.first == id) failAt(patchPath, o.place, "the output " + f.path + " is " + g.second);
  }
  // Equal targets catch two names for a file that does not exist yet; equal identities catch hard
  // links to one that does.
  for (size_t k = 0; k < plan.targets.size(); ++k)
    if (plan.targets[k] == target || (exists && plan.existing[k] == id))
      failAt(patchPath, o.place,
             "a second output to " + f.path +
                 (f.path != plan.files[k].path ? " (the file of " + plan.files[k].path + ")" : std::string()));
  f.channels = static_cast<int32_t>(o.signals.size());
  // The four lists grow together, and only after every check has passed, so the indexes stay in
  // step.
  plan.files.push_back(f);
  plan.targets.push_back(target);
  plan.existing.push_back(exists ? id : FileId{0, 0});
  plan.temporary.push_back(temporaryPath(target, std::to_string(i)));
}

// Every output name checked, and where it leads, before anything is written.
OutputPlan planOutputs(const std::string& patchPath, const PatchDescription& description, Patch& patch,
                       const RenderFileOptions& options) {
  auto guarded = protectedFiles(patchPath, description, patch);
  FileId midiId;
  if (!options.midiFile.empty() && fileId(options.midiFile, &midiId))
    guarded.push_back({midiId, "the MIDI file " + options.midiFile});
  OutputPlan plan;
  // Without an output folder, relative names count from the patch's own base folder.
  const std::string base = options.outDir.empty() ? description.baseDir : absolutePath(options.outDir, ".");
  for (size_t i = 0; i < description.outputs.size(); ++i) planOutput(patchPath, description, i, base, guarded, plan);
  return plan;
}

// Opens a writer on each output's temporary file, its folder made first.
void openWriters(const std::string& patchPath, const PatchDescription& description, const Patch& patch,
                 const OutputPlan& plan, FileSink& sink) {
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const PatchOutput& o = description.outputs[i];
    std::error_code ec;
    const fs::path folder = fs::path(plan.targets[i]).parent_path();
    // A folder that already exists is not an error here.
    fs::create_directories(folder, ec);
    if (ec)
      failAt(patchPath, o.place,
             plan.files[i].path + ": cannot make the folder " + folder.string() + ": " + ec.message());
    try {
      sink.writers.push_back(std::make_unique<WavWriter>(plan.temporary[i], patch.sampleRate(), plan.files[i].channels,
                                                         wavFormat(o.format), patch.totalSamples()));
    } catch (const HostError& e) {
      rethrowFor(e, plan.temporary[i], o.place, plan.files[i].path);
    }
  }
}

// Renders into the temporary files, closes them and moves them into place.
void renderIntoPlace(const std::string& patchPath, const PatchDescription& description, Patch& patch,
                     const OutputPlan& plan, const RenderFileOptions& options, FileSink& sink) {
  openWriters(patchPath, description, patch, plan, sink);
  RenderOptions render;
  render.denormalsToZero = options.denormalsToZero;
  render.progress = options.progress;
  render.cancelled = options.cancelled;
  patch.render(&sink, render);
  // All writers are closed before the first move. Closing can still fail, and at this point no
  // target has been replaced.
  for (size_t i = 0; i < plan.files.size(); ++i) {
    try {
      sink.writers[i]->close();
    } catch (const HostError& e) {
      rethrowFor(e, plan.temporary[i], description.outputs[i].place, plan.files[i].path);
    }
  }
  std::vector<std::pair<std::string, std::string>> moves;
  for (size_t i = 0; i < plan.files.size(); ++i) moves.emplace_back(plan.temporary[i], plan.targets[i]);
  replaceFiles(moves);
}

// What each output recorded, in volts.
void summarise(std::vector<RenderedFile>& files, const std::vector<SampleCount>& counts, double sampleRate) {
  for (size_t i = 0; i < files.size(); ++i) {
    const SampleCount& c = counts[i];
    files[i].frames = c.frames;
    files[i].seconds = static_cast<double>(files[i].frames) / sampleRate;
    // A sample of 1.0 stands for 10 volts, so a peak of 0.5 is reported as 5.
    files[i].peakVolts = static_cast<double>(c.peak) * 10.0;
    // The mean is taken over finite samples only: 1, 0, 0, 0 gives sqrt(1/4) * 10 = 5 volts. With
    // none, the result is 0 instead of a division by zero.
    files[i].rmsVolts = c.finite > 0 ? std::sqrt(c.sumSquares / static_cast<double>(c.finite)) * 10.0 : 0.0;
    files[i].nanSamples = c.nan;
    files[i].infiniteSamples = c.infinite;
  }
}

}  // namespace

std::vector<RenderedFile> renderPatchFile(const std::string& patchPath, const RenderFileOptions& options) {
  return renderPatch(readPatchFile(patchPath, options.pluginDir, options.outDir), patchPath, options);
}

// Takes the description by value because the sample rate and MIDI input are set in it before the
// patch is built.
std::vector<RenderedFile> renderPatch(PatchDescription description, const std::string& patchPath,
                                      const RenderFileOptions& options) {
  // Zero or a negative rate keeps the patch's own.
  if (options.sampleRate > 0.0) description.sampleRate = options.sampleRate;
  // The MIDI file's own errors name it.
  const MidiFile midi = options.midiFile.empty() ? MidiFile{} : readMidiFile(options.midiFile);
  // Shared with the description and still empty while the patch is built; the messages need the
  // sample rate that the patch settles on.
  auto input = std::make_shared<MidiInput>();
  description.midiInput = input;

  std::unique_ptr<Patch> patch;
  try {
    patch = std::make_unique<Patch>(description);
  } catch (const HostError& e) {
    throw HostError(patchPath + ": " + e.what());
  }
  // Each message at its sample of the patch's own clock, before the sources are first asked.
  input->addFile(midi, patch->sampleRate());
  if (options.warning)
    for (const auto& w : patch->warnings()) options.warning(w);

  // Needs the built patch for its libraries. A refused name ends the render here, before any
  // folder or temporary file is made.
  OutputPlan plan = planOutputs(patchPath, description, *patch, options);

  // Declared before `sink`, so on leaving the function the writers are destroyed first and this
  // object after them.
  const TemporaryFiles registered(plan.temporary);
  FileSink sink;
  sink.counts.resize(plan.files.size());
  sink.temporary = plan.temporary;
  for (size_t i = 0; i < plan.files.size(); ++i) {
    sink.places.push_back(description.outputs[i].place);
    sink.paths.push_back(plan.files[i].path);
  }
  // The order matters: writers let go of their files before those are removed.
  const auto discard = [&] {
    sink.writers.clear();  // closes them
    registered.remove();
  };
  try {
    renderIntoPlace(patchPath, description, *patch, plan, options, sink);
  } catch (const HostError& e) {
    discard();
    const std::string what = e.what();
    // Messages from failAt already begin with the patch's path, while those from rethrowFor begin
    // with "at "; the test keeps the path from appearing twice.
    throw HostError(what.rfind(patchPath + ": ", 0) == 0 ? what : patchPath + ": " + what);
  } catch (...) {
    // Anything that is not a HostError gets the same cleanup and is passed on unchanged.
    discard();
    throw;
  }

  summarise(plan.files, sink.counts, patch->sampleRate());
  return plan.files;
}

}  // namespace host
