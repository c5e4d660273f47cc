// patchhost: renders patch files to WAV, plots them, measures the filter, validates module libraries
// and shows what a module library declares.
//
//   patchhost render PATCH.json [--out DIR] [--plugins DIR] [--no-denormals-to-zero] [--plot] [--midi FILE.mid]
//                    [--rate HZ]
//   patchhost play PATCH.json [--backend jack|alsa|pulse] [--device NAME] [--duration S] [--gain DB]
//                  [--midi-in PORT] [--midi-backend jack|alsa] [--midi FILE.mid] [--period N] [--rate HZ]
//                  [--block N] [--out DIR] [--plugins DIR] | --list-devices | --list-midi
//   patchhost serve PATCH.json [--port N] [--bind ADDR] [--device [NAME]] [--record FILE.wav] [--midi-in PORT]
//                   [--out DIR] [--plugins DIR]
//   patchhost plot FILE.wav...
//   patchhost response [LIBRARY] [--out DIR] [--plugins DIR] [--resonance VOLTS] [--rate HZ]
//   patchhost validate LIBRARY [--plugins DIR] [--seed N] [--json] [--check NAME]... [--timeout S] [--list]
//                      (the validator's own options and parser)
//   patchhost info LIBRARY [--plugins DIR] [--format text|markdown]
//
// The default plug-in folder is ../plugins beside this program (build/<preset>/plugins). Every error
// is one line on stderr naming the file and the place, and a non-zero exit status.
//
// The subcommands are in files of their own (info.cpp, render.cpp, plot.cpp, response.cpp,
// validate.cpp, play.cpp, serve.cpp); command.cpp has what they share, the signal handling among it.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "command.h"
#include "host/host_error.h"
#include "live/live_play.h"
#include "validator/validator.h"

using namespace patchhost;

namespace {

// A number option that takes finite values in [low, high] only (CLI11's range lets NaN through).
CLI::Validator finiteIn(double low, double high) {
  const std::string range =
      "[" + std::to_string(static_cast<long long>(low)) + ", " + std::to_string(static_cast<long long>(high)) + "]";
  return CLI::Validator(
      [low, high](std::string& text) {
        double v = 0.0;
        if (CLI::detail::lexical_cast(text, v) && std::isfinite(v) && v >= low && v <= high) return std::string();
        return "takes a number from " + std::to_string(static_cast<long long>(low)) + " to " +
               std::to_string(static_cast<long long>(high)) + ", not " + text;
      },
      "in " + range);
}

// What the command line sets, for every subcommand.
struct Options {
  std::string pluginDir;
  // render
  std::string patchPath, outDir;
  bool noFlush = false;
  bool withPlots = false;
  std::string renderMidi;
  double renderRate = 0.0;
  // play
  host::PlayRequest playRequest;
  bool listDevices = false, listMidi = false;
  // plot
  std::vector<std::string> wavPaths;
  // response
  std::string filterName = "svfilter", responseOut;
  double resonance = 0.0, rate = 44100.0;
  // validate (listed for --help only)
  std::string validateLibrary;
  // info
  std::string libraryName;
  std::string infoFormat = "text";
  // serve
  ServeRequest serveRequest;
};

// The subcommands as the parser knows them, to tell which one was given.
struct Commands {
  CLI::App* render = nullptr;
  CLI::App* play = nullptr;
  CLI::App* plot = nullptr;
  CLI::App* response = nullptr;
  CLI::App* info = nullptr;
  CLI::App* serve = nullptr;  // where the server is built
};

CLI::App* addRenderCommand(CLI::App& app, Options& o) {
  CLI::App* renderCmd = app.add_subcommand("render", "Render a patch file to its WAV files");
  renderCmd->add_option("PATCH", o.patchPath, "the patch file (JSON)")->required();
  renderCmd->add_option("--out", o.outDir, "folder for output files with relative names (default: beside the patch)");
  renderCmd->add_option("--plugins", o.pluginDir, "folder of the module libraries")->capture_default_str();
  renderCmd->add_flag("--no-denormals-to-zero", o.noFlush, "leave the processor's denormal handling as it is");
  renderCmd->add_flag("--plot", o.withPlots, "also write PNG plots beside each WAV file (waveforms; spectra of audio)");
  renderCmd->add_option("--midi", o.renderMidi, "a Standard MIDI File played into the patch's MIDI sources");
  renderCmd->add_option("--rate", o.renderRate, "sample rate in Hz instead of the patch's")
      ->check(finiteIn(1000.0, 768000.0));
  return renderCmd;
}

CLI::App* addPlayCommand(CLI::App& app, Options& o) {
  host::PlayRequest& playRequest = o.playRequest;
  CLI::App* playCmd =
      app.add_subcommand("play", "Play a patch live on a sound device, its MIDI sources from a MIDI input");
  playCmd->add_option("PATCH", playRequest.patchPath, "the patch file (JSON)");
  playCmd->add_option("--plugins", o.pluginDir, "folder of the module libraries")->capture_default_str();
  playCmd
      ->add_option("--backend", playRequest.live.backend,
                   "jack, alsa or pulse (default: the first with an output device)")
      ->check(CLI::IsMember({"jack", "alsa", "pulse"}));
  playCmd->add_option("--device", playRequest.live.device,
                      "output device name (default: the back end's default; see --list-devices)");
  playCmd->add_option("--duration", playRequest.live.duration, "seconds to play (default: until Ctrl-C)")
      ->check(finiteIn(0.0, 1.0e6));
  playCmd->add_option("--gain", playRequest.live.gainDb, "gain in dB (0: the stream values unchanged)")
      ->check(finiteIn(-120.0, 40.0));
  playCmd
      ->add_option("--rate", playRequest.rate,
                   "sample rate in Hz (default: the patch's, or the device's when it runs at another)")
      ->check(finiteIn(1000.0, 768000.0));
  playCmd->add_option("--block", playRequest.block, "block size in frames (default: the patch's)")
      ->check(CLI::Range(1, 65536));
  playCmd
      ->add_option("--midi-backend", playRequest.live.midiBackend,
                   "jack or alsa (default: JACK's with JACK audio, else ALSA's)")
      ->check(CLI::IsMember({"jack", "alsa"}));
  playCmd->add_option("--period", playRequest.live.period, "frames per device callback (a JACK server keeps its own)")
      ->capture_default_str()
      ->check(CLI::Range(16, 8192));
  playCmd->add_option(
      "--midi-in", playRequest.live.midiIn,
      "MIDI input port to connect (see --list-midi; default: a port of our own, \"patchhost:midi_in\" on JACK, a virtual \"patchhost\" on ALSA)");
  playCmd->add_option("--midi", playRequest.midiFile, "a Standard MIDI File played into the MIDI sources, live");
  playCmd->add_option("--out", playRequest.outDir,
                      "folder where renders wrote files the patch reads (looked in after the patch's own folder)");
  playCmd->add_flag("--list-devices", o.listDevices, "list the output devices of each back end");
  playCmd->add_flag("--list-midi", o.listMidi, "list the MIDI input ports");
  return playCmd;
}

CLI::App* addPlotCommand(CLI::App& app, Options& o) {
  CLI::App* plotCmd = app.add_subcommand("plot", "Write PNG plots beside WAV files: waveforms, and spectra of audio");
  plotCmd->add_option("FILE", o.wavPaths, "sound files")->required();
  return plotCmd;
}

CLI::App* addResponseCommand(CLI::App& app, Options& o) {
  CLI::App* responseCmd =
      app.add_subcommand("response", "Measure the state-variable filter's four responses and plot them (PNG)");
  responseCmd->add_option("LIBRARY", o.filterName, "the filter: a deliverable name or a path")->capture_default_str();
  responseCmd->add_option("--out", o.responseOut, "folder for LIBRARY_response.png (default: the current folder)");
  responseCmd->add_option("--plugins", o.pluginDir, "folder of the module libraries")->capture_default_str();
  // Resonance is a stream input: -10 to 10 volts (a stream's full scale); NaN and infinity are no voltage.
  const CLI::Validator streamVolts(
      [](std::string& text) {
        double v = 0.0;
        if (CLI::detail::lexical_cast(text, v) && v >= -10.0 && v <= 10.0) return std::string();
        return "Resonance takes -10 to 10 volts, the range of a stream input, not " + text;
      },
      "VOLTS in [-10, 10]");
  responseCmd->add_option("--resonance", o.resonance, "Resonance in volts (1 Volt/4 dB)")
      ->capture_default_str()
      ->check(streamVolts);
  responseCmd->add_option("--rate", o.rate, "sample rate in Hz")->capture_default_str()->check(CLI::Range(1000.0, 1e6));
  return responseCmd;
}

CLI::App* addInfoCommand(CLI::App& app, Options& o) {
  CLI::App* infoCmd = app.add_subcommand("info", "Show a module library's identity and pins");
  infoCmd->add_option("LIBRARY", o.libraryName, "a deliverable name (found in the plug-in folder) or a path")
      ->required();
  infoCmd->add_option("--plugins", o.pluginDir, "folder of the module libraries")->capture_default_str();
  infoCmd->add_option("--format", o.infoFormat, "text, or markdown for the manual's tables")
      ->check(CLI::IsMember({"text", "markdown"}))
      ->capture_default_str();
  return infoCmd;
}

Commands addCommands(CLI::App& app, Options& o) {
  Commands commands;
  commands.render = addRenderCommand(app, o);
  commands.play = addPlayCommand(app, o);
#ifdef KELVANE_SERVE
  commands.serve = addServeCommand(app, o.serveRequest, o.pluginDir);
#endif
  commands.plot = addPlotCommand(app, o);
  commands.response = addResponseCommand(app, o);
  // Listed for --help; main() hands `validate` to the validator before this parser runs.
  app.add_subcommand("validate", "Check that a module library survives everything a host may legally do")
      ->add_option("LIBRARY", o.validateLibrary, "a deliverable name or a path (see patchhost validate --help)");
  commands.info = addInfoCommand(app, o);
  return commands;
}

// Runs the subcommand given; every error is one line on stderr and a non-zero status.
int runCommand(const Commands& commands, Options& o) {
  try {
    if (*commands.render)
      return render(o.patchPath, o.outDir, o.pluginDir, !o.noFlush, o.withPlots, o.renderMidi, o.renderRate);
    if (*commands.play) {
      o.playRequest.pluginDir = o.pluginDir;
      return play(o.playRequest, o.listDevices, o.listMidi);
    }
    if (commands.serve != nullptr && *commands.serve) return serve(o.serveRequest, o.pluginDir);
    if (*commands.plot) return plot(o.wavPaths);
    if (*commands.response) return response(o.filterName, o.responseOut, o.pluginDir, o.resonance, o.rate);
    if (*commands.info) return info(o.libraryName, o.pluginDir, o.infoFormat);
  } catch (const host::HostError& e) {
    std::fprintf(stderr, "patchhost: %s\n", e.what());
    return interrupted() ? 128 + signalNumber() : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patchhost: %s\n", e.what());
    return 1;
  }
  return 1;
}

int run(int argc, char** argv) {
  // A validator's child check (Windows only; on Linux the validator forks) must start here.
  if (validator::isValidationChild(argc, argv)) return validator::runValidationChild(argc, argv);

  CLI::App app{"patchhost: renders Kelvane module patches to WAV files, plots them and checks module libraries"};
  app.require_subcommand(1);
  Options options;
  options.pluginDir = defaultPluginDir();
  if (argc >= 2 && std::string(argv[1]) == "validate") return validate(argc, argv, options.pluginDir);
  const Commands commands = addCommands(app, options);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is not an error; every usage error is status 1, as every other error.
    return app.exit(e) == 0 ? 0 : 1;
  }
  installHandlers();
  return runCommand(commands, options);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever escapes a step (a failure to set up the parser, memory running out) is one message and
  // status 1, never an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "patchhost: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "patchhost: an unexpected error (not a standard exception)\n");
  }
  return 1;
}
