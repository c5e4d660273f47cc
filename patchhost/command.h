// What every subcommand of patchhost shares: the signal handling, the guard that turns a module
// ending the program into a failure, and paths as a user reads them.
#pragma once

#include <string>

#include <vector>

#include "analysis/plot.h"
#include "live/live_play.h"

namespace CLI {
class App;
}

namespace patchhost {

// The first signal's number, 0 before any.
int signalNumber();
// Whether a signal (SIGINT, SIGTERM, SIGHUP) has arrived.
bool interrupted();
// Throws HostError("interrupted by signal N").
[[noreturn]] void throwInterrupted();
// Installs the handlers: the first signal stops a command between blocks, a second one (or the
// first once the grace time has passed) removes the temporary files and ends the program at once.
void installHandlers();

// While it lives, a module that ends the program makes this message and the status 1.
class Activity {
 public:
  explicit Activity(const std::string& message);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
};

// ../plugins beside this program.
std::string defaultPluginDir();
// A path as the user would like to read it: relative below the current folder, absolute elsewhere.
std::string shown(const std::string& path);
// One "  plot: FILE" line per image.
void printPlots(const host::PlotFiles& plots);

// The subcommands; each returns the exit status and throws HostError for a failure.
int info(const std::string& libraryName, const std::string& pluginDir, const std::string& format);
int plot(const std::vector<std::string>& wavPaths);
int response(const std::string& libraryName, const std::string& outDir, const std::string& pluginDir, double resonance,
             double rate);
int validate(int argc, char** argv, std::string pluginDir);
int play(host::PlayRequest request, bool listDevices, bool listMidi);
int render(const std::string& patchPath, const std::string& outDir, const std::string& pluginDir, bool flush,
           bool plots, const std::string& midiFile, double sampleRate);
// `serve`, where its server is built (KELVANE_SERVE).
struct ServeRequest {
  std::string patchPath, pluginDir, outDir, record, midiIn, bind = "127.0.0.1";
  int port = 8765;
  bool device = false;     // --device given: play on the machine's device
  std::string deviceName;  // its value: the output device (empty: the default)
};
// Adds `serve` and its options to `app`; they fill `request` (and `pluginDir`) as it parses.
CLI::App* addServeCommand(CLI::App& app, ServeRequest& request, std::string& pluginDir);
int serve(ServeRequest request, const std::string& pluginDir);

}  // namespace patchhost
