#include "live/live_play.h"

#include "host/library.h"
#include "midi/midi_file.h"
#include "files/patch_json.h"

namespace host {

namespace {

// Without --duration a play lasts until it is stopped: the patch is given a duration no one waits for.
constexpr double kEndlessSeconds = 1.0e9;

}  // namespace

PlayReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop,
                         const std::function<void(const LiveReport&, double sampleRate)>& status) {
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
    patch = std::make_unique<Patch>(d);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  if (!request.midiFile.empty()) input->addFile(readMidiFile(request.midiFile), patch->sampleRate());

  LiveEngineOptions engineOptions;
  engineOptions.gainDb = request.live.gainDb;
  LiveEngine engine(*patch, output, static_cast<int32_t>(played.signals.size()), input, engineOptions);

  const double rate = patch->sampleRate();
  PlayReport report;
  try {
    report.live = playLive(engine, live, stop, [&](const LiveReport& r) {
      if (status) status(r, rate);
    });
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  report.signals = played.signals;
  report.sampleRate = rate;
  report.midi = hasMidi;
  report.realtimeRendering = engine.realtimeRendering();
  report.ringFrames = engine.ringFrames();
  report.midiLatencyFrames = engine.midiLatencyFrames();
  return report;
}

}  // namespace host
