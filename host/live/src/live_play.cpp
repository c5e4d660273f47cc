#include "live/live_play.h"

#include <unistd.h>

#include <cstdio>

#include "host/library.h"
#include "midi/midi_file.h"
#include "files/patch_json.h"

namespace host {

namespace {

// Without --duration a play lasts until it is stopped: the patch is given a duration no one waits for.
constexpr double kEndlessSeconds = 1.0e9;

std::string signalList(const std::vector<std::string>& signals) {
  std::string s;
  for (const auto& n : signals) s += (s.empty() ? "" : ", ") + n;
  return s;
}

}  // namespace

LiveReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop) {
  const std::string& path = request.patchPath;
  PatchDescription d = readPatchFile(path, request.pluginDir, request.outDir);

  // What goes to the device's channels, as one more output of the patch.
  PatchOutput played;
  played.place = "/play";
  played.signals = d.play;
  if (played.signals.empty()) {
    if (d.outputs.empty()) throw HostError(path + ": nothing to play: the patch has no \"play\" signals and no outputs");
    played.signals = d.outputs.front().signals;
    played.place = d.outputs.front().place;
  }
  d.outputs.push_back(played);
  const size_t output = d.outputs.size() - 1;
  d.duration = request.live.duration >= 0.0 ? request.live.duration : kEndlessSeconds;

  bool hasMidi = false;
  for (const auto& s : d.sources) hasMidi = hasMidi || s.type == PatchSource::Type::Midi;
  LiveOptions live = request.live;
  live.midi = hasMidi;
  auto input = std::make_shared<MidiInput>(hasMidi);
  d.midiInput = input;

  std::unique_ptr<Patch> patch;
  try {
    patch = std::make_unique<Patch>(d, false);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  if (!request.midiFile.empty()) input->addFile(readMidiFile(request.midiFile), patch->sampleRate());

  LiveEngineOptions engineOptions;
  engineOptions.gainDb = request.live.gainDb;
  LiveEngine engine(*patch, output, static_cast<int32_t>(played.signals.size()), input, engineOptions);

  // The status line: time, the engine's share of real time, underruns, clipping.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  int64_t lastNs = 0, lastFrames = 0;
  bool shown = false;
  const auto status = [&](const LiveReport& r) {
    if (!terminal) return;
    const int64_t ns = r.stats.engineNanoseconds - lastNs, frames = r.stats.framesRendered - lastFrames;
    lastNs = r.stats.engineNanoseconds;
    lastFrames = r.stats.framesRendered;
    const double load = frames > 0 ? static_cast<double>(ns) * 1e-9 / (static_cast<double>(frames) / patch->sampleRate()) : 0.0;
    std::fprintf(stderr, "\r\033[K%8.1f s   engine CPU %5.1f %%   underruns %llu   clipped %llu", r.seconds, 100.0 * load,
                 static_cast<unsigned long long>(r.stats.underruns), static_cast<unsigned long long>(r.stats.clipped));
    std::fflush(stderr);
    shown = true;
  };
  LiveReport r;
  try {
    r = playLive(engine, live, stop, status);
  } catch (const HostError& e) {
    if (shown) std::fprintf(stderr, "\r\033[K");
    throw HostError(path + ": " + e.what());
  }
  if (shown) std::fprintf(stderr, "\r\033[K");

  const double rate = patch->sampleRate();
  const double load = r.stats.framesRendered > 0
                          ? static_cast<double>(r.stats.engineNanoseconds) * 1e-9 / (static_cast<double>(r.stats.framesRendered) / rate)
                          : 0.0;
  std::printf("%s: played %.3f s of %s on %s \"%s\" at %g Hz, period %d\n", path.c_str(), r.seconds,
              signalList(played.signals).c_str(), r.backend.c_str(), r.device.c_str(), rate, r.period);
  std::printf("  underruns %llu (%llu frames), device xruns %llu, clipped %llu samples, engine CPU %.1f %% (%s scheduling, ring %d frames)\n",
              static_cast<unsigned long long>(r.stats.underruns), static_cast<unsigned long long>(r.stats.underrunFrames),
              static_cast<unsigned long long>(r.deviceXruns), static_cast<unsigned long long>(r.stats.clipped), 100.0 * load,
              engine.realtimeRendering() ? "real-time" : "normal", engine.ringFrames());
  if (hasMidi)
    std::printf("  MIDI in %s: %llu messages (%llu late, %llu dropped); MIDI to sound %.1f ms (%d frames in the engine, %.1f ms in the device)\n",
                r.midiPort.c_str(), static_cast<unsigned long long>(r.stats.midiMessages),
                static_cast<unsigned long long>(r.stats.midiLate), static_cast<unsigned long long>(r.stats.midiDropped),
                1e3 * r.midiLatencySeconds, engine.midiLatencyFrames(), 1e3 * r.deviceLatencySeconds);
  std::fflush(stdout);
  return r;
}

}  // namespace host
