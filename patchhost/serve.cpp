// `patchhost serve`: the patch in the browser (the server is in serve/).
#include "command.h"

#include <CLI/CLI.hpp>

#include "serve/server.h"

namespace patchhost {

// Only declares the options. CLI11 writes the values while parsing, through references to request
// and pluginDir, so both must outlive the parse. The defaults shown in the help are read here, so
// they must be set before this call. The app owns the returned subcommand.
CLI::App* addServeCommand(CLI::App& app, ServeRequest& request, std::string& pluginDir) {
  CLI::App* cmd = app.add_subcommand("serve", "Show a patch in the browser, play it there and turn its knobs");
  cmd->add_option("PATCH", request.patchPath, "the patch file (JSON)")->required();
  cmd->add_option("--port", request.port, "TCP port (0: a free one)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  cmd->add_option("--bind", request.bind, "address to listen on (other than 127.0.0.1: reachable by others)")
      ->capture_default_str();
  cmd->add_option("--record", request.record, "write each play from Play to Stop to FILE.wav, and FILE.json beside it");
  cmd->add_option(
      "--midi-in", request.midiIn,
      "a MIDI input port (its name, or a part of it; JACK's, then ALSA's) that plays the patch's MIDI sources");
  CLI::Option* device = cmd->add_option("--device", request.deviceName,
                                        "play on the machine's device (a JACK server's) instead of in the page; "
                                        "NAME: the output device (default: \"system\")")
                            ->expected(0, 1)
                            ->type_name("[NAME]");
  cmd->add_option("--out", request.outDir, "folder where renders wrote files the patch reads");
  cmd->add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  // The name is optional, so the option's count decides whether a device was asked for. The
  // callback runs after parsing, when that count is known; the option pointer is copied because
  // the local variable is gone by then.
  cmd->callback([&request, device] { request.device = device->count() > 0; });
  return cmd;
}

// Expects a request already filled by the parse. The library folder arrives separately because its
// option writes to a string of its own. What concerns the patch goes into the session, the rest to
// the server itself. The call then stays in runServer, which is handed the interrupt check as its
// way to learn of a signal.
int serve(ServeRequest request, const std::string& pluginDir) {
  request.pluginDir = pluginDir;
  serve::ServeOptions options;
  options.session.patchPath = request.patchPath;
  options.session.pluginDir = request.pluginDir;
  options.session.outDir = request.outDir;
  options.session.record = request.record;
  options.bind = request.bind;
  options.port = request.port;
  options.midiIn = request.midiIn;
  options.device = request.device;
  options.deviceName = request.deviceName;
  // Ctrl-C ends the server cleanly: a play under way is stopped, its recording written, status 0.
  const Activity running(shown(request.patchPath) + ": a module ended the program while serving");
  serve::runServer(options, [] { return interrupted(); });
  return 0;
}

}  // namespace patchhost
