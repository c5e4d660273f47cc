// patchhost: renders patch files to WAV, plots them, measures the filter, validates module libraries
// and shows what a module library declares.
//
//   patchhost render PATCH.json [--out DIR] [--plugins DIR] [--no-denormals-to-zero] [--plot] [--midi FILE.mid] [--rate HZ]
//   patchhost play PATCH.json [--backend jack|alsa|pulse] [--device NAME] [--duration S] [--gain DB]
//                  [--midi-in PORT] [--midi-backend jack|alsa] [--midi FILE.mid] [--period N] [--rate HZ]
//                  [--block N] [--out DIR] [--plugins DIR] | --list-devices | --list-midi
//   patchhost plot FILE.wav...
//   patchhost response [LIBRARY] [--out DIR] [--plugins DIR] [--resonance VOLTS] [--rate HZ]
//   patchhost validate LIBRARY [--plugins DIR] [--seed N] [--json] [--check NAME]... [--timeout S] [--list]
//                      (the validator's own options and parser)
//   patchhost info LIBRARY [--plugins DIR] [--format text|markdown]
//
// The default plug-in folder is ../plugins beside this program (build/<preset>/plugins). Every error
// is one line on stderr naming the file and the place, and a non-zero exit status.
//
// SIGINT, SIGTERM and SIGHUP stop a command between blocks (or stop the plot program), remove its
// temporary files and end it with 128 + the signal's number. A second signal, or the first once
// kGraceSeconds have passed without the command ending (a module stuck in a call), removes them and
// ends the program at once. A module that ends the program itself (exit) while a command runs is a
// failure too: the temporary files are removed and the status is 1.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "host/library.h"
#include "host/live_play.h"
#include "host/patch.h"
#include "host/patch_json.h"
#include "host/patch_render.h"
#include "host/pin_table_markdown.h"
#include "host/plot.h"
#include "host/text.h"
#include "validator/command_line.h"
#include "validator/validator.h"

namespace fs = std::filesystem;

namespace {

constexpr int kGraceSeconds = 2;

// The first signal's number, 0 before any.
std::atomic<int> signalled{0};
sem_t signalSeen;
// What the program was doing when a module ended it, for the exit handler (set before the command
// starts; null while no command runs).
std::atomic<const char*> activity{nullptr};
std::string activityText;

void say(const char* text) {
  for (size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe: no temporary file survives, and the program ends with `status`.
[[noreturn]] void endAtOnce(const char* message, int status) {
  host::stopPlotProgram();
  host::removeTemporaryFiles();
  say("patchhost: ");
  say(message);
  say("\n");
  _exit(status);
}

void onSignal(int sig) {
  int none = 0;
  if (signalled.compare_exchange_strong(none, sig)) {
    host::interruptPlots(sig);
    sem_post(&signalSeen);
    return;
  }
  endAtOnce("interrupted again: stopped at once", 128 + sig);
}

// Ends the program kGraceSeconds after the first signal, if it has not ended by then.
void* watchdog(void*) {
  while (sem_wait(&signalSeen) != 0 && errno == EINTR) {
  }
  timespec rest{kGraceSeconds, 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  static char message[80];
  std::snprintf(message, sizeof message, "not stopped within %d s of the signal: stopped at once", kGraceSeconds);
  endAtOnce(message, 128 + signalled.load());
}

void onExit() {
  const char* what = activity.load();
  if (what != nullptr) endAtOnce(what, 1);
}

void installHandlers() {
  sem_init(&signalSeen, 0, 0);
  // The watchdog takes no signal itself: they go to the thread that runs the command.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, watchdog, nullptr) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  std::atexit(onExit);
  std::at_quick_exit(onExit);
}

// While it lives, a module that ends the program makes this message and the status 1.
class Activity {
 public:
  explicit Activity(const std::string& message) {
    activityText = message;
    activity.store(activityText.c_str());
  }
  ~Activity() { activity.store(nullptr); }
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};

bool interrupted() { return signalled.load() != 0; }

[[noreturn]] void throwInterrupted() {
  throw host::HostError("interrupted by signal " + std::to_string(signalled.load()));
}

std::string defaultPluginDir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "plugins";
  return (self.parent_path().parent_path() / "plugins").lexically_normal().string();
}

// A path as the user would like to read it: relative below the current folder, absolute elsewhere.
std::string shown(const std::string& path) {
  std::error_code ec;
  const fs::path rel = fs::path(path).lexically_relative(fs::current_path(ec));
  if (ec || rel.empty() || *rel.begin() == "..") return path;
  return rel.string();
}

size_t displayWidth(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, size_t width) {
  const size_t w = displayWidth(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

std::string flagNames(int32_t flags) {
  std::string out;
  const std::pair<int32_t, const char*> names[] = {{PinFlag::AutoDuplicate, "AutoDuplicate"},
                                                   {PinFlag::FileName, "FileName"},
                                                   {PinFlag::NoPinObject, "NoPinObject"},
                                                   {PinFlag::KeepPinObject, "KeepPinObject"}};
  for (const auto& n : names)
    if (flags & n.first) out += (out.empty() ? "" : "|") + std::string(n.second);
  const int32_t known =
      PinFlag::AutoDuplicate | PinFlag::FileName | PinFlag::NoPinObject | PinFlag::KeepPinObject;
  if (flags & ~known) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(flags & ~known));
    out += (out.empty() ? "" : "|") + std::string(hex);
  }
  return out.empty() ? "-" : out;
}

// A module's text for a terminal: UTF-8, with control characters shown as escapes (\t, \x1b) and
// not acted on.
std::string printable(const std::string& cp1252) {
  std::string out;
  for (char ch : host::cp1252ToUtf8(cp1252)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

int info(const std::string& libraryName, const std::string& pluginDir, const std::string& format) {
  const std::string path = host::resolveLibrary(libraryName, pluginDir, ".");
  const Activity running(shown(path) + ": the module library ended the program while it was being read");
  const auto lib = host::ModuleLibrary::load(path);
  if (format == "markdown") {
    std::cout << host::pinTableMarkdown(*lib);
    return 0;
  }
  const auto& id = lib->identity();
  const auto utf8 = printable;
  std::cout << "Library:     " << shown(path) << "\n"
            << "Id:          " << utf8(id.id) << "\n"
            << "Name:        " << utf8(id.name) << "\n"
            << "sdkVersion:  " << id.sdkVersion << "\n"
            << "\nAbout:\n";
  // Line by line, so that the about text's line breaks stay line breaks.
  std::istringstream about(id.about);
  for (std::string line; std::getline(about, line);) std::cout << (line.empty() ? "" : "  ") << utf8(line) << "\n";

  // Names and texts are quoted, so that blanks at their ends show.
  std::vector<std::vector<std::string>> rows = {{"pin", "name", "direction", "type", "default", "list", "flags"}};
  for (const auto& p : lib->pins()) {
    rows.push_back({p.hostPin >= 0 ? std::to_string(p.hostPin) : "-", "\"" + utf8(p.name) + "\"", host::directionName(p.direction),
                    host::datatypeName(p.datatype), p.hasDefault ? "\"" + utf8(p.defaultValue) + "\"" : "-",
                    p.hasDatatypeText ? "\"" + utf8(p.datatypeText) + "\"" : "-", flagNames(p.flags)});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], displayWidth(r[c]));
  std::cout << "\nPins (" << lib->hostPinCount() << "):\n";
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < r.size(); ++c) line += "  " + (c + 1 < r.size() ? pad(r[c], widths[c]) : r[c]);
    std::cout << line << "\n";
  }
  return 0;
}

void printPlots(const host::PlotFiles& plots) {
  for (const auto& w : plots.waveforms) std::printf("  plot: %s\n", shown(w).c_str());
  if (!plots.spectrum.empty()) std::printf("  plot: %s\n", shown(plots.spectrum).c_str());
}

int plot(const std::vector<std::string>& wavPaths) {
  for (const auto& path : wavPaths) {
    if (interrupted()) throwInterrupted();
    std::printf("%s\n", shown(path).c_str());
    printPlots(host::plotSoundFile(path));
  }
  return 0;
}

int response(const std::string& libraryName, const std::string& outDir, const std::string& pluginDir, double resonance,
             double rate) {
  host::FilterResponseOptions options;
  options.library = libraryName;
  options.pluginDir = pluginDir;
  options.resonanceVolts = resonance;
  options.sampleRate = rate;
  const host::FilterResponse r = host::measureFilterResponse(options);
  const std::string stem = fs::path(libraryName).stem().string();
  const std::string png = (fs::path(outDir.empty() ? "." : outDir) / (stem + "_response.png")).string();
  char title[200];
  std::snprintf(title, sizeof title, "%s: measured magnitude response (impulse through the module), Resonance %g V, %g Hz",
                stem.c_str(), resonance, r.sampleRate);
  host::plotFilterResponse(r, png, title);
  std::printf("%s: measured at Pitch", stem.c_str());
  for (const auto& c : r.curves) std::printf(" %g V", c.pitchVolts);
  std::printf(", %zu samples of impulse response each\n  plot: %s\n", 2 * (r.frequency.size() - 1), shown(png).c_str());
  return 0;
}

// `validate`: the validator's own parser (validator/command_line.h) with --plugins added; a deliverable
// name becomes the library's path, as for `info`.
int validate(int argc, char** argv, std::string pluginDir) {
  CLI::App app{"Drive a module library through everything a host may legally do; one line per check",
               "patchhost validate"};
  validator::CommandLine line;
  validator::addOptions(app, line);
  app.add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  const int parsed = validator::parseCommandLine(app, argc - 1, argv + 1, std::string(validator::kUsage) + " [--plugins DIR]",
                                                 std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  std::string& library = line.options.library;
  if (!line.list && library.empty()) {
    std::fprintf(stderr, "patchhost validate: no LIBRARY given\n");
    return 2;
  }
  if (!library.empty()) {
    const bool isPath = library.find('/') != std::string::npos || fs::path(library).has_extension();
    try {
      library = host::resolveLibrary(library, pluginDir, ".");
    } catch (const host::HostError& e) {
      // A missing file is the validator's to report, as a failed check; an unknown name is a usage error.
      if (!isPath) {
        std::fprintf(stderr, "patchhost: %s\n", e.what());
        return 2;
      }
    }
  }
  return validator::runCommandLine(line, std::cout, std::cerr);
}

int play(host::PlayRequest request, bool listDevices, bool listMidi) {
  if (listDevices || listMidi) {
    if (listDevices)
      for (const auto& line : host::listAudioDevices()) std::printf("%s\n", line.c_str());
    if (listMidi)
      for (const auto& line : host::listMidiInputs()) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (request.patchPath.empty()) throw host::HostError("play: no patch file given");
  // Ctrl-C ends a play cleanly: the device is closed, the summary printed, and the status is 0.
  // SIGTERM and SIGHUP end it as cleanly, with 128 + the signal, as they end a render.
  const Activity running(shown(request.patchPath) + ": a module ended the program during the play");
  host::playPatchFile(request, [] { return interrupted(); });
  const int sig = signalled.load();
  return sig == 0 || sig == SIGINT ? 0 : 128 + sig;
}

// A number option that takes finite values in [low, high] only (CLI11's range lets NaN through).
CLI::Validator finiteIn(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        double v = 0.0;
        if (CLI::detail::lexical_cast(text, v) && std::isfinite(v) && v >= low && v <= high) return std::string();
        return "takes a number from " + std::to_string(static_cast<long long>(low)) + " to " +
               std::to_string(static_cast<long long>(high)) + ", not " + text;
      },
      "in [" + std::to_string(static_cast<long long>(low)) + ", " + std::to_string(static_cast<long long>(high)) + "]");
}

int render(const std::string& patchPath, const std::string& outDir, const std::string& pluginDir, bool flush,
           bool plots, const std::string& midiFile, double sampleRate) {
  host::RenderFileOptions options;
  options.midiFile = midiFile;
  options.sampleRate = sampleRate;
  options.outDir = outDir;
  options.pluginDir = pluginDir;
  options.denormalsToZero = flush;
  options.cancelled = [] { return interrupted(); };

  // Progress on a terminal, once a render has taken long enough to be worth watching.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  const auto started = std::chrono::steady_clock::now();
  auto lastShown = started;
  bool showing = false;
  if (terminal) {
    options.progress = [&](int64_t done, int64_t total) {
      const auto now = std::chrono::steady_clock::now();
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
      outputs = host::readPatchFile(patchPath, pluginDir, outDir).outputs;
    } catch (const host::HostError&) {
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    std::printf("%s: %.3f s, %d channel%s, peak %.3f V, RMS %.3f V", shown(f.path).c_str(), f.seconds, f.channels,
                f.channels == 1 ? "" : "s", f.peakVolts, f.rmsVolts);
    if (f.nanSamples + f.infiniteSamples > 0)
      std::printf(" of the finite samples; %lld not finite (%lld NaN, %lld infinite)",
                  static_cast<long long>(f.nanSamples + f.infiniteSamples), static_cast<long long>(f.nanSamples),
                  static_cast<long long>(f.infiniteSamples));
    std::printf("\n");
    if (plots && interrupted()) throwInterrupted();
    if (plots) printPlots(host::plotSoundFile(f.path, i < outputs.size() ? outputs[i].signals : std::vector<std::string>{}));
  }
  if (files.empty()) std::printf("%s: rendered, no outputs\n", shown(patchPath).c_str());
  return interrupted() ? 128 + signalled.load() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A validator's child check (Windows only; on Linux the validator forks) must start here.
  if (validator::isValidationChild(argc, argv)) return validator::runValidationChild(argc, argv);

  CLI::App app{"patchhost: renders Kelvane module patches to WAV files, plots them and checks module libraries"};
  app.require_subcommand(1);
  std::string pluginDir = defaultPluginDir();
  if (argc >= 2 && std::string(argv[1]) == "validate") return validate(argc, argv, pluginDir);

  std::string patchPath, outDir;
  bool noFlush = false;
  CLI::App* renderCmd = app.add_subcommand("render", "Render a patch file to its WAV files");
  renderCmd->add_option("PATCH", patchPath, "the patch file (JSON)")->required();
  renderCmd->add_option("--out", outDir, "folder for output files with relative names (default: beside the patch)");
  renderCmd->add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  renderCmd->add_flag("--no-denormals-to-zero", noFlush, "leave the processor's denormal handling as it is");
  bool withPlots = false;
  renderCmd->add_flag("--plot", withPlots, "also write PNG plots beside each WAV file (waveforms; spectra of audio)");
  std::string renderMidi;
  renderCmd->add_option("--midi", renderMidi, "a Standard MIDI File played into the patch's MIDI sources");
  double renderRate = 0.0;
  renderCmd->add_option("--rate", renderRate, "sample rate in Hz instead of the patch's")->check(finiteIn(1000.0, 768000.0));

  host::PlayRequest playRequest;
  bool listDevices = false, listMidi = false;
  CLI::App* playCmd = app.add_subcommand("play", "Play a patch live on a sound device, its MIDI sources from a MIDI input");
  playCmd->add_option("PATCH", playRequest.patchPath, "the patch file (JSON)");
  playCmd->add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  playCmd->add_option("--backend", playRequest.live.backend, "jack, alsa or pulse (default: the first with an output device)")
      ->check(CLI::IsMember({"jack", "alsa", "pulse"}));
  playCmd->add_option("--device", playRequest.live.device, "output device name (default: the back end's default; see --list-devices)");
  playCmd->add_option("--duration", playRequest.live.duration, "seconds to play (default: until Ctrl-C)")->check(finiteIn(0.0, 1.0e6));
  playCmd->add_option("--gain", playRequest.live.gainDb, "gain in dB (0: the stream values unchanged)")->check(finiteIn(-120.0, 40.0));
  playCmd->add_option("--rate", playRequest.rate, "sample rate in Hz (default: the patch's, or the device's when it runs at another)")
      ->check(finiteIn(1000.0, 768000.0));
  playCmd->add_option("--block", playRequest.block, "block size in frames (default: the patch's)")->check(CLI::Range(1, 65536));
  playCmd->add_option("--midi-backend", playRequest.live.midiBackend, "jack or alsa (default: JACK's with JACK audio, else ALSA's)")
      ->check(CLI::IsMember({"jack", "alsa"}));
  playCmd->add_option("--period", playRequest.live.period, "frames per device callback (a JACK server keeps its own)")
      ->capture_default_str()->check(CLI::Range(16, 8192));
  playCmd->add_option("--midi-in", playRequest.live.midiIn, "MIDI input port to connect (see --list-midi; default: a port of our own, \"patchhost:midi_in\" on JACK, a virtual \"patchhost\" on ALSA)");
  playCmd->add_option("--midi", playRequest.midiFile, "a Standard MIDI File played into the MIDI sources, live");
  playCmd->add_option("--out", playRequest.outDir, "folder where renders wrote files the patch reads (looked in after the patch's own folder)");
  playCmd->add_flag("--list-devices", listDevices, "list the output devices of each back end");
  playCmd->add_flag("--list-midi", listMidi, "list the MIDI input ports");

  std::vector<std::string> wavPaths;
  CLI::App* plotCmd = app.add_subcommand("plot", "Write PNG plots beside WAV files: waveforms, and spectra of audio");
  plotCmd->add_option("FILE", wavPaths, "sound files")->required();

  std::string filterName = "svfilter", responseOut;
  double resonance = 0.0, rate = 44100.0;
  CLI::App* responseCmd =
      app.add_subcommand("response", "Measure the state-variable filter's four responses and plot them (PNG)");
  responseCmd->add_option("LIBRARY", filterName, "the filter: a deliverable name or a path")->capture_default_str();
  responseCmd->add_option("--out", responseOut, "folder for LIBRARY_response.png (default: the current folder)");
  responseCmd->add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  // Resonance is a stream input: -10 to 10 volts (a stream's full scale); NaN and infinity are no voltage.
  const CLI::Validator streamVolts(
      [](std::string& text) {
        double v = 0.0;
        if (CLI::detail::lexical_cast(text, v) && v >= -10.0 && v <= 10.0) return std::string();
        return "Resonance takes -10 to 10 volts, the range of a stream input, not " + text;
      },
      "VOLTS in [-10, 10]");
  responseCmd->add_option("--resonance", resonance, "Resonance in volts (1 Volt/4 dB)")
      ->capture_default_str()
      ->check(streamVolts);
  responseCmd->add_option("--rate", rate, "sample rate in Hz")->capture_default_str()->check(CLI::Range(1000.0, 1e6));

  // Listed for --help; main() hands `validate` to the validator before this parser runs.
  std::string validateLibrary;
  app.add_subcommand("validate", "Check that a module library survives everything a host may legally do")
      ->add_option("LIBRARY", validateLibrary, "a deliverable name or a path (see patchhost validate --help)");

  std::string libraryName;
  CLI::App* infoCmd = app.add_subcommand("info", "Show a module library's identity and pins");
  infoCmd->add_option("LIBRARY", libraryName, "a deliverable name (found in the plug-in folder) or a path")->required();
  infoCmd->add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  std::string infoFormat = "text";
  infoCmd->add_option("--format", infoFormat, "text, or markdown for the manual's tables")
      ->check(CLI::IsMember({"text", "markdown"}))
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is not an error; every usage error is status 1, as every other error.
    return app.exit(e) == 0 ? 0 : 1;
  }
  installHandlers();
  try {
    if (*renderCmd) return render(patchPath, outDir, pluginDir, !noFlush, withPlots, renderMidi, renderRate);
    if (*playCmd) {
      playRequest.pluginDir = pluginDir;
      return play(playRequest, listDevices, listMidi);
    }
    if (*plotCmd) return plot(wavPaths);
    if (*responseCmd) return response(filterName, responseOut, pluginDir, resonance, rate);
    if (*infoCmd) return info(libraryName, pluginDir, infoFormat);
  } catch (const host::HostError& e) {
    std::fprintf(stderr, "patchhost: %s\n", e.what());
    return interrupted() ? 128 + signalled.load() : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patchhost: %s\n", e.what());
    return 1;
  }
  return 1;
}
