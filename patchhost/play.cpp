// `patchhost play`: a patch played live on a sound device.
#include "command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host_error.h"
#include "host/text.h"
#include "live/live_device.h"
#include "live/live_play.h"

namespace patchhost {

namespace {

// The summary on stdout.
void printSummary(const std::string& path, const host::PlayReport& p) {
  // The reference stays valid for the whole function, as p outlives it.
  const host::LiveReport& r = p.live;
  // Engine seconds divided by the seconds of sound rendered. For example, 0.5 s of engine time for
  // 96000 frames at 48000 Hz is 0.5 / 2 = 0.25, printed as 25.0 %. With no frame rendered the load
  // is 0, which avoids a division by zero.
  const double load = r.stats.framesRendered > 0 ? static_cast<double>(r.stats.engineNanoseconds) * 1e-9 /
                                                       (static_cast<double>(r.stats.framesRendered) / p.sampleRate)
                                                 : 0.0;
  std::printf("%s: played %.3f s of %s on %s \"%s\" at %g Hz, period %d\n", path.c_str(), r.seconds,
              host::joinList(p.signals).c_str(), r.backend.c_str(), r.device.c_str(), p.sampleRate, r.period);
  std::printf(
      "  underruns %llu (%llu frames), device xruns %llu, clipped %llu samples, engine CPU %.1f %% (%s scheduling, ring %d frames)\n",
      static_cast<unsigned long long>(r.stats.underruns), static_cast<unsigned long long>(r.stats.underrunFrames),
      static_cast<unsigned long long>(r.deviceXruns), static_cast<unsigned long long>(r.stats.clipped), 100.0 * load,
      p.realtimeRendering ? "real-time" : "normal", p.ringFrames);
  if (p.midi)
    std::printf(
        "  MIDI in %s: %llu messages (%llu from the file, %llu late, %llu dropped); MIDI to sound %.1f ms (%d frames in the engine, %.1f ms in the device)\n",
        r.midiPort.empty() ? "none" : r.midiPort.c_str(), static_cast<unsigned long long>(r.stats.midiMessages),
        static_cast<unsigned long long>(r.stats.midiFileMessages), static_cast<unsigned long long>(r.stats.midiLate),
        static_cast<unsigned long long>(r.stats.midiDropped), 1e3 * r.midiLatencySeconds, p.midiLatencyFrames,
        1e3 * r.deviceLatencySeconds);
  // Output to a pipe or file is buffered, so without the flush the summary could appear late.
  std::fflush(stdout);
}

}  // namespace

// The request is taken by value because the client name and the callbacks are filled in here. A
// listing returns before the patch path is checked, so it needs no patch. Otherwise the call stays
// in playPatchFile until the play is over, then clears the status line, prints the summary and
// turns a signal into the exit status.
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
  request.live.clientName = "patchhost";
  request.live.warning = [](const std::string& reason) {
    std::fprintf(stderr, "patchhost: %s; playing without one\n", reason.c_str());
  };
  // The path is captured as a copy, so the callback does not depend on this request object staying
  // in place.
  request.notice = [path = request.patchPath](const std::string& notice) {
    std::fprintf(stderr, "patchhost: %s: %s\n", path.c_str(), notice.c_str());
  };
  // The status line on a terminal: time, the engine's share of real time, underruns, clipping.
  const bool terminal = isatty(STDERR_FILENO) != 0;
  // Totals at the previous status call. They live outside the lambda, which captures them by
  // reference, so each call can work out what was added since the last one.
  int64_t lastNs = 0, lastFrames = 0;
  bool showing = false;
  const auto status = [&](const host::LiveReport& r, double sampleRate) {
    if (!terminal) return;
    // The report counts from the start of the play, so the differences give the load of the latest
    // interval alone: 20 ms of engine time for 4800 new frames at 48000 Hz is 0.02 / 0.1 = 20 %.
    // No new frames give 0.
    const int64_t ns = r.stats.engineNanoseconds - lastNs, frames = r.stats.framesRendered - lastFrames;
    lastNs = r.stats.engineNanoseconds;
    lastFrames = r.stats.framesRendered;
    const double load = frames > 0 ? static_cast<double>(ns) * 1e-9 / (static_cast<double>(frames) / sampleRate) : 0.0;
    // The carriage return and the erase sequence rewrite one terminal line in place, so a shorter
    // text leaves no rest of a longer one.
    std::fprintf(stderr, "\r\033[K%8.1f s   engine CPU %5.1f %%   underruns %llu   clipped %llu", r.seconds,
                 100.0 * load, static_cast<unsigned long long>(r.stats.underruns),
                 static_cast<unsigned long long>(r.stats.clipped));
    std::fflush(stderr);
    showing = true;
  };
  host::PlayReport report;
  try {
    report = host::playPatchFile(
        request, [] { return interrupted(); }, status);
  } catch (...) {
    // Wiped before the exception goes on, so that an error message starts on an empty line. Off a
    // terminal the flag stays false and no escape sequence reaches a log.
    if (showing) std::fprintf(stderr, "\r\033[K");
    throw;
  }
  if (showing) std::fprintf(stderr, "\r\033[K");
  printSummary(request.patchPath, report);
  const int sig = signalNumber();
  // SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
  return sig == 0 || sig == SIGINT ? 0 : 128 + sig;
}

}  // namespace patchhost
