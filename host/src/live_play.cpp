/*
 * Plays a patch file on a live audio device until the duration ends or the caller stops it, then
 * reports how it went. The patch description is read first and completed step by step: the played
 * output, the block size, the rate of the opened device, the duration and the MIDI input. Only
 * then is the Patch built from it and handed to a LiveEngine, which the device drives. Errors from
 * opening the device, building the patch and playing are thrown again with the patch path in
 * front. Warnings and the status line go to stderr, the summary to stdout.
 */
#include "host/live_play.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/library.h"
#include "host/midi.h"
#include "host/patch_json.h"

namespace host {

namespace {

// Without --duration a play lasts until it is stopped: the patch is given a duration no one waits for.
constexpr double kEndlessSeconds = 1.0e9;

std::string joinNames(const std::vector<std::string>& signals) {
  std::string s;
  for (const auto& n : signals) s += (s.empty() ? "" : ", ") + n;
  return s;
}

}  // namespace

namespace {

// What goes to the device's channels, as one more output of the patch: its index.
size_t addPlayedOutput(PatchDescription& d, const std::string& path) {
  // The signals come from the patch's "play" list or, if that is empty, from its first output,
  // whose place is then taken over too. With neither there is nothing to play and it throws.
  PatchOutput played;
  played.place = "/play";
  played.signals = d.play;
  if (played.signals.empty()) {
    if (d.outputs.empty()) throw HostError(path + ": nothing to play: the patch has no \"play\" signals and no outputs");
    played.signals = d.outputs.front().signals;
    played.place = d.outputs.front().place;
  }
  // Appended at the end, so the indices of the patch's own outputs do not change.
  d.outputs.push_back(played);
  return d.outputs.size() - 1;
}

void warn(const std::string& path, const std::string& what) { std::fprintf(stderr, "patchhost: %s: %s\n", path.c_str(), what.c_str()); }

std::string hertz(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

// The rate to play at: --rate (the device must run at it), else the patch's, else the device's.
double chooseRate(const PlayRequest& request, const PatchDescription& d, const LiveDevice& device) {
  const std::string& path = request.patchPath;
  // An explicit rate is used exactly or refused; the catch only adds the patch path to the
  // device's message.
  try {
    if (request.rate > 0.0) {
      device.checkRate(request.rate);
      return request.rate;
    }
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  // Without a request the device picks the rate, given the patch's as a wish. The caller must not
  // have overwritten d.sampleRate yet, because the warning quotes the patch's own value.
  const double rate = device.rateFor(d.sampleRate);
  if (rate != d.sampleRate)
    warn(path, "playing at " + hertz(rate) + " Hz, the rate of " + device.where() + " (the patch says " + hertz(d.sampleRate) +
                   " Hz; --rate chooses)");
  return rate;
}

// The delay from a MIDI message to its sound, before the play: the ring (two periods or two blocks)
// and a period. A block far longer than the period makes it long.
void warnLongDelay(const std::string& path, const PatchDescription& d, int32_t period) {
  // For a period of 256 and a block of 4096 at 48000 Hz the ring is 8192 frames and the delay 8448
  // / 48000 = 0.176 s.
  const int32_t ring = 2 * std::max(period, d.blockSize);
  const double delay = static_cast<double>(ring + period) / d.sampleRate;
  // The block is blamed only when it is longer than the period; otherwise the period sets the ring
  // and a smaller block would not shorten it.
  if (delay > kLongDelaySeconds && d.blockSize > period) {
    char text[160];
    std::snprintf(text, sizeof text, "a block of %d frames makes the delay from a MIDI message to its sound %.2f s", d.blockSize, delay);
    warn(path, text);
  }
}

void printSummary(const std::string& path, const std::vector<std::string>& signals, const LiveReport& r,
                  const LiveEngine& engine, bool hasMidi) {
  const double rate = engine.sampleRate();
  // Time spent in the engine divided by the length of the audio it rendered: 2 s of work for
  // 480000 frames at 48000 Hz is 0.2, printed as 20 %. With no frames rendered it is 0 instead of
  // a division by zero.
  const double load = r.stats.framesRendered > 0
                          ? static_cast<double>(r.stats.engineNanoseconds) * 1e-9 / (static_cast<double>(r.stats.framesRendered) / rate)
                          : 0.0;
  std::printf("%s: played %.3f s of %s on %s \"%s\" at %g Hz, period %d\n", path.c_str(), r.seconds,
              joinNames(signals).c_str(), r.backend.c_str(), r.device.c_str(), rate, r.period);
  std::printf("  underruns %llu (%llu frames), device xruns %llu, clipped %llu samples, engine CPU %.1f %% (%s scheduling, ring %d frames)\n",
              static_cast<unsigned long long>(r.stats.underruns), static_cast<unsigned long long>(r.stats.underrunFrames),
              static_cast<unsigned long long>(r.deviceXruns), static_cast<unsigned long long>(r.stats.clipped), 100.0 * load,
              engine.realtimeRendering() ? "real-time" : "normal", engine.ringFrames());
  if (!hasMidi) return;
  const std::string port = r.midiPort.empty() ? std::string("none") : r.midiPort;
  std::printf("  MIDI in %s: %llu messages (%llu from the file, %llu late, %llu dropped); MIDI to sound %.1f ms (%d frames in the engine, %.1f ms in the device)\n",
              port.c_str(), static_cast<unsigned long long>(r.stats.midiMessages),
              static_cast<unsigned long long>(r.stats.midiFileMessages), static_cast<unsigned long long>(r.stats.midiLate),
              static_cast<unsigned long long>(r.stats.midiDropped), 1e3 * r.midiLatencySeconds, engine.midiLatencyFrames(),
              1e3 * r.deviceLatencySeconds);
}

}  // namespace

LiveReport playPatchFile(const PlayRequest& request, const std::function<bool()>& stop) {
  const std::string& path = request.patchPath;
  PatchDescription d = readPatchFile(path, request.pluginDir, request.outDir);
  const size_t output = addPlayedOutput(d, path);
  const std::vector<std::string> signals = d.outputs[output].signals;
  // A block of 0 or less in the request keeps the patch's own size.
  if (request.block > 0) d.blockSize = request.block;

  // MIDI matters if a source reads it or the transport follows its clock. Without either, a MIDI
  // file or input in the request only causes a warning, and the play goes on.
  bool hasMidi = false;
  for (const auto& s : d.sources) hasMidi = hasMidi || s.type == PatchSource::Type::Midi;
  hasMidi = hasMidi || d.transport.followMidi;
  if (!hasMidi && !request.midiFile.empty()) warn(path, "the patch has no MIDI sources and does not follow MIDI clock: " + request.midiFile + " plays into nothing");
  if (!hasMidi && !request.live.midiIn.empty()) warn(path, "the patch has no MIDI sources and does not follow MIDI clock: MIDI input \"" + request.live.midiIn + "\" is not opened");
  MidiFile midiFile;
  if (!request.midiFile.empty()) midiFile = readMidiFile(request.midiFile);
  // A negative duration means no limit, so there is nothing to compare the file's length with.
  if (request.live.duration >= 0.0 && midiFile.seconds > request.live.duration)
    warn(path, request.midiFile + " lasts " + hertz(midiFile.seconds) + " s, longer than the " + hertz(request.live.duration) +
                   " s played");
  LiveOptions live = request.live;
  // Set from the patch, not from the request, so the device is told whether MIDI is of any use
  // here.
  live.midi = hasMidi;

  std::unique_ptr<LiveDevice> device;
  try {
    device = openLiveDevice(live);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  // The device has to be open by now, as the rate can depend on it, and the Patch must not exist
  // yet, as it is built from this description.
  d.sampleRate = chooseRate(request, d, *device);
  d.duration = request.live.duration >= 0.0 ? request.live.duration : kEndlessSeconds;
  warnLongDelay(path, d, device->period());
  // One MidiInput is shared: the patch gets it through the description and the engine gets the
  // same object below.
  auto input = std::make_shared<MidiInput>(hasMidi);
  d.midiInput = input;

  std::unique_ptr<Patch> patch;
  try {
    patch = std::make_unique<Patch>(d, false);
  } catch (const HostError& e) {
    throw HostError(path + ": " + e.what());
  }
  // Event times become frame counts at the rate the patch really runs at, which need not be the
  // one in the patch file.
  if (hasMidi) input->scheduleFile(midiFile, patch->sampleRate());

  LiveEngineOptions engineOptions;
  engineOptions.gainDb = request.live.gainDb;
  // Declared after the patch it works on, so it is destroyed first.
  LiveEngine engine(*patch, output, static_cast<int32_t>(signals.size()), input, engineOptions);

  // The status line: time, the engine's share of real time, underruns, clipping.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  int64_t lastNs = 0, lastFrames = 0;
  bool shown = false;
  const auto status = [&](const LiveReport& r) {
    if (!terminal) return;
    // The load covers the time since the previous status call, not the whole play, so a short peak
    // shows. The last values are therefore stored on each call that draws the line.
    const int64_t ns = r.stats.engineNanoseconds - lastNs, frames = r.stats.framesRendered - lastFrames;
    lastNs = r.stats.engineNanoseconds;
    lastFrames = r.stats.framesRendered;
    const double load = frames > 0 ? static_cast<double>(ns) * 1e-9 / (static_cast<double>(frames) / patch->sampleRate()) : 0.0;
    // Carriage return and erase-to-end-of-line redraw the same line, so a shorter text leaves no
    // remains of a longer one.
    std::fprintf(stderr, "\r\033[K%8.1f s   engine CPU %5.1f %%   underruns %llu   clipped %llu", r.seconds, 100.0 * load,
                 static_cast<unsigned long long>(r.stats.underruns), static_cast<unsigned long long>(r.stats.clipped));
    std::fflush(stderr);
    shown = true;
  };
  LiveReport r;
  try {
    r = device->play(engine, stop, status);
  } catch (const HostError& e) {
    // The status line is wiped before the error leaves, so that the message does not start in the
    // middle of it.
    if (shown) std::fprintf(stderr, "\r\033[K");
    throw HostError(path + ": " + e.what());
  }
  if (shown) std::fprintf(stderr, "\r\033[K");
  printSummary(path, signals, r, engine, hasMidi);
  std::fflush(stdout);
  return r;
}

}  // namespace host
