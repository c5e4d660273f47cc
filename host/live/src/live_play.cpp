#include "live/live_play.h"

#include <algorithm>
#include <cstdio>

#include "files/patch_json.h"
#include "host/library.h"
#include "midi/midi_file.h"

namespace host {

namespace {

// Without --duration a play lasts until it is stopped: the patch is given a duration no one waits for.
constexpr double kEndlessSeconds = 1.0e9;

// What goes to the device's channels, as one more output of the patch: its index.
size_t addPlayedOutput(PatchDescription& d, const std::string& path) {
  PatchOutput played;
  played.place = "/play";
  played.signals = d.play;
  if (played.signals.empty()) {
    if (d.outputs.empty())
      throw HostError(path + ": nothing to play: the patch has no \"play\" signals and no outputs");
    played.signals = d.outputs.front().signals;
    played.place = d.outputs.front().place;
  }
  d.outputs.push_back(played);
  return d.outputs.size() - 1;
}

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// The rate to play at: the request's (the device must run at it), else the patch's, else the device's.
double chooseRate(const PlayRequest& request, const PatchDescription& d, const LiveDevice& device) {
  if (request.rate > 0.0) {
    try {
      device.checkRate(request.rate);
    } catch (const HostError& e) {
      throw HostError(request.patchPath + ": " + e.what());
    }
    return request.rate;
  }
  const double rate = device.rateFor(d.sampleRate);
  if (rate != d.sampleRate && request.notice)
    request.notice("playing at " + number(rate) + " Hz, the rate of " + device.where() + " (the patch says " +
                   number(d.sampleRate) + " Hz; --rate chooses)");
  return rate;
}

// The delay from a MIDI message to its sound, before the play: the ring (two periods or two blocks)
// and a period. A block far longer than the period makes it long.
void noticeLongDelay(const PlayRequest& request, const PatchDescription& d, int32_t period) {
  const int32_t ring = 2 * std::max(period, d.blockSize);
  const double delay = static_cast<double>(ring + period) / d.sampleRate;
  if (delay > kLongDelaySeconds && d.blockSize > period && request.notice) {
    char text[160];
    std::snprintf(text, sizeof text, "a block of %d frames makes the delay from a MIDI message to its sound %.2f s",
                  d.blockSize, delay);
    request.notice(text);
  }
}

// What is given but not used, said before the play.
void noticeUnused(const PlayRequest& request, bool hasMidi, const MidiFile& midiFile) {
  if (!request.notice) return;
  const std::string none = "the patch has no MIDI sources and does not follow MIDI clock: ";
  if (!hasMidi && !request.midiFile.empty()) request.notice(none + request.midiFile + " plays into nothing");
  if (!hasMidi && !request.live.midiIn.empty())
    request.notice(none + "MIDI input \"" + request.live.midiIn + "\" is not opened");
  if (request.live.duration >= 0.0 && midiFile.seconds > request.live.duration)
    request.notice(request.midiFile + " lasts " + number(midiFile.seconds) + " s, longer than the " +
                   number(request.live.duration) + " s played");
}

}  // namespace

PlayReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop,
                         const std::function<void(const LiveReport&, double sampleRate)>& status) {
  const std::string& path = request.patchPath;
  PatchDescription d = readPatchFile(path, request.pluginDir, request.outDir);
  const size_t output = addPlayedOutput(d, path);
  const std::vector<std::string> signals = d.outputs[output].signals;
  if (request.block > 0) d.blockSize = request.block;

  bool hasMidi = d.transport.followMidi;
  for (const auto& s : d.sources) hasMidi = hasMidi || s.type == PatchSource::Type::Midi;
  MidiFile midiFile;
  if (!request.midiFile.empty()) midiFile = readMidiFile(request.midiFile);
  noticeUnused(request, hasMidi, midiFile);
  LiveOptions live = request.live;
  live.midi = hasMidi;

  std::unique_ptr<LiveDevice> device;
  try {
    device = openLiveDevice(live);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  d.sampleRate = chooseRate(request, d, *device);
  d.duration = request.live.duration >= 0.0 ? request.live.duration : kEndlessSeconds;
  noticeLongDelay(request, d, device->period());
  auto input = std::make_shared<MidiInput>(hasMidi);
  d.midiInput = input;

  std::unique_ptr<Patch> patch;
  try {
    patch = std::make_unique<Patch>(d);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  // Added block by block as the engine renders (see LiveEngine).
  if (hasMidi) input->scheduleFile(midiFile, patch->sampleRate());

  LiveEngineOptions engineOptions;
  engineOptions.gainDb = request.live.gainDb;
  LiveEngine engine(*patch, output, static_cast<int32_t>(signals.size()), input, engineOptions);

  const double rate = patch->sampleRate();
  PlayReport report;
  try {
    report.live = device->play(engine, stop, [&](const LiveReport& r) {
      if (status) status(r, rate);
    });
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  report.signals = signals;
  report.sampleRate = rate;
  report.midi = hasMidi;
  report.realtimeRendering = engine.realtimeRendering();
  report.ringFrames = engine.ringFrames();
  report.midiLatencyFrames = engine.midiLatencyFrames();
  return report;
}

}  // namespace host
