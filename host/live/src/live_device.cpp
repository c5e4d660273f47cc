// The sound device and the MIDI input of live play: RtAudio and RtMidi around a LiveEngine.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <RtAudio.h>
#include <RtMidi.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "host/library.h"
#include "host/text.h"
#include "live/live_device.h"

namespace host {

namespace {

struct Backend {
  const char* name;
  RtAudio::Api audio;
  RtMidi::Api midi;
};
// In the order tried when none is asked for.
const Backend kBackends[] = {{"jack", RtAudio::UNIX_JACK, RtMidi::UNIX_JACK},
                             {"alsa", RtAudio::LINUX_ALSA, RtMidi::LINUX_ALSA},
                             {"pulse", RtAudio::LINUX_PULSE, RtMidi::LINUX_ALSA}};

// libjack and alsa-lib print their own complaints (no server, no card) on stderr; the messages
// here say it once, with what is available instead.
void quiet(const char*) {}
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void silenceLibraries() {
  static const bool done = [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    snd_lib_error_set_handler(quietAlsa);
    return true;
  }();
  (void)done;
}

// RtMidi prints each of its errors on stderr before it throws it; the message here says it once.
class QuietStderr {
 public:
  QuietStderr() {
    std::cerr.flush();
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~QuietStderr() {
    std::cerr.flush();
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

bool jackServerRunning() {
  jack_status_t status;
  jack_client_t* client = jack_client_open("kelvane-live-probe", JackNoStartServer, &status);
  if (client == nullptr) return false;
  jack_client_close(client);
  return true;
}

bool compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

struct Device {
  unsigned int id;
  RtAudio::DeviceInfo info;
};

std::vector<Device> outputDevices(RtAudio& audio) {
  std::vector<Device> out;
  unsigned int count = audio.getDeviceCount();
  // RtAudio's JACK count opens a client of its own, which a busy server refuses now and then.
  for (int retry = 0; count == 0 && audio.getCurrentApi() == RtAudio::UNIX_JACK && retry < 10 && jackServerRunning(); ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = audio.getDeviceCount();
  }
  for (unsigned int i = 0; i < count; ++i) {
    try {
      RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
      if (info.probed && info.outputChannels > 0) out.push_back({i, info});
    } catch (const RtAudioError&) {
    }
  }
  return out;
}

std::string rateList(const std::vector<unsigned int>& rates) {
  std::vector<std::string> s;
  for (unsigned int r : rates) s.push_back(std::to_string(r));
  return joinList(s, "none");
}

std::string describe(const Device& d) {
  return "\"" + d.info.name + "\" (" + std::to_string(d.info.outputChannels) + " channels, " +
         rateList(d.info.sampleRates) + " Hz" + (d.info.isDefaultOutput ? ", default" : "") + ")";
}

std::string deviceList(const std::vector<Device>& devices) {
  std::vector<std::string> s;
  for (const auto& d : devices) s.push_back(describe(d));
  return joinList(s, "none", "; ");
}

// The back ends that have an output device now, as "jack, alsa".
std::string backendsWithDevices() {
  std::vector<std::string> s;
  for (const Backend& b : kBackends) {
    if (!compiled(b.audio)) continue;
    try {
      RtAudio audio(b.audio);
      audio.showWarnings(false);
      if (!outputDevices(audio).empty()) s.push_back(b.name);
    } catch (const RtAudioError&) {
    }
  }
  return joinList(s, "none");
}

std::string noDeviceMessage(const Backend& b) {
  const std::string others = backendsWithDevices();
  if (b.audio == RtAudio::UNIX_JACK) {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return std::string("no JACK server") + (name != nullptr && *name != 0 ? " \"" + std::string(name) + "\"" : std::string()) +
           " is running; back ends with a device: " + others;
  }
  return std::string("the ") + b.name + " back end has no output device; back ends with a device: " + others;
}

struct CallbackContext {
  LiveEngine* engine;
  std::atomic<uint64_t> xruns{0};
};

int audioCallback(void* output, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  if ((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) context->xruns.fetch_add(1, std::memory_order_relaxed);
  context->engine->process(static_cast<float*>(output), static_cast<int32_t>(frames), monotonicNanoseconds());
  return 0;
}

void midiCallback(double, std::vector<unsigned char>* message, void* user) {
  const int64_t now = monotonicNanoseconds();
  if (message == nullptr || message->empty()) return;
  const uint8_t status = (*message)[0];
  const int32_t n = midiDataBytes(status);
  if (n == 0 || static_cast<int32_t>(message->size()) < n + 1) return;  // channel voice messages only
  MidiMessage m;
  m.status = status;
  m.data1 = (*message)[1] & 0x7F;
  m.data2 = n == 2 ? (*message)[2] & 0x7F : 0;
  static_cast<LiveEngine*>(user)->midiArrived(m, now);
}

std::vector<std::string> midiPorts(RtMidiIn& in) {
  std::vector<std::string> names;
  const unsigned int count = in.getPortCount();
  for (unsigned int i = 0; i < count; ++i) names.push_back(in.getPortName(i));
  return names;
}

}  // namespace

LiveReport playLive(LiveEngine& engine, const LiveOptions& options, const std::function<bool()>& stop,
                    const std::function<void(const LiveReport&)>& status) {
  silenceLibraries();
  LiveReport report;

  // The back end and its device.
  const Backend* backend = nullptr;
  std::unique_ptr<RtAudio> audio;
  std::vector<Device> devices;
  if (!options.backend.empty()) {
    for (const Backend& b : kBackends)
      if (options.backend == b.name) backend = &b;
    if (backend == nullptr) throw HostError("unknown back end \"" + options.backend + "\" (back ends: jack, alsa, pulse)");
    if (!compiled(backend->audio)) throw HostError("this RtAudio has no " + options.backend + " back end");
    audio = std::make_unique<RtAudio>(backend->audio);
    audio->showWarnings(false);
    devices = outputDevices(*audio);
    if (devices.empty()) throw HostError(noDeviceMessage(*backend));
  } else {
    for (const Backend& b : kBackends) {
      if (!compiled(b.audio)) continue;
      auto candidate = std::make_unique<RtAudio>(b.audio);
      candidate->showWarnings(false);
      devices = outputDevices(*candidate);
      if (!devices.empty()) {
        backend = &b;
        audio = std::move(candidate);
        break;
      }
    }
    if (backend == nullptr) throw HostError("no sound output: no JACK server runs, and ALSA and PulseAudio have no output device");
  }
  const Device* device = nullptr;
  if (options.device.empty()) {
    for (const auto& d : devices)
      if (d.info.isDefaultOutput && device == nullptr) device = &d;
    if (device == nullptr) device = &devices.front();
  } else {
    for (const auto& d : devices)
      if (d.info.name == options.device) device = &d;
    if (device == nullptr)
      throw HostError("no output device \"" + options.device + "\" on " + backend->name + " (devices: " + deviceList(devices) + ")");
  }
  const std::string where = "device \"" + device->info.name + "\" (" + backend->name + ")";
  const auto rate = static_cast<unsigned int>(engine.sampleRate());
  const auto& rates = device->info.sampleRates;
  if (static_cast<double>(rate) != engine.sampleRate() || std::find(rates.begin(), rates.end(), rate) == rates.end()) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", engine.sampleRate());
    throw HostError(where + " does not run at the patch's sample rate of " + text + " Hz (it runs at " + rateList(rates) + " Hz)");
  }
  if (static_cast<unsigned int>(engine.channels()) > device->info.outputChannels)
    throw HostError(where + " has " + std::to_string(device->info.outputChannels) + " output channels; the patch plays " +
                    std::to_string(engine.channels()));

  CallbackContext context{&engine};
  RtAudio::StreamParameters parameters;
  parameters.deviceId = device->id;
  parameters.nChannels = static_cast<unsigned int>(engine.channels());
  parameters.firstChannel = 0;
  RtAudio::StreamOptions streamOptions;
  streamOptions.streamName = options.clientName;
  streamOptions.numberOfBuffers = 2;
  unsigned int period = static_cast<unsigned int>(std::max(options.period, 16));
  try {
    audio->openStream(&parameters, nullptr, RTAUDIO_FLOAT32, rate, &period, &audioCallback, &context, &streamOptions);
  } catch (const RtAudioError& e) {
    throw HostError(where + ": cannot open: " + e.what());
  }
  engine.start(static_cast<int32_t>(period));

  // MIDI in, once the engine listens.
  std::unique_ptr<RtMidiIn> midi;
  if (options.midi) {
    try {
      QuietStderr quiet;
      midi = std::make_unique<RtMidiIn>(backend->midi, options.clientName);
      midi->ignoreTypes(true, true, true);
      midi->setCallback(&midiCallback, &engine);
      if (options.midiIn.empty()) {
        midi->openVirtualPort(options.clientName);
        report.midiPort = options.clientName + " (virtual)";
      } else {
        const std::vector<std::string> ports = midiPorts(*midi);
        int found = -1;
        for (size_t i = 0; i < ports.size() && found < 0; ++i)
          if (ports[i] == options.midiIn) found = static_cast<int>(i);
        for (size_t i = 0; i < ports.size() && found < 0; ++i)
          if (ports[i].find(options.midiIn) != std::string::npos) found = static_cast<int>(i);
        if (found < 0)
          throw HostError("no MIDI input port \"" + options.midiIn + "\" (ports: " + joinQuoted(ports) + ")");
        midi->openPort(static_cast<unsigned int>(found), options.clientName);
        report.midiPort = ports[static_cast<size_t>(found)];
      }
    } catch (const RtMidiError& e) {
      midi.reset();
      // The default virtual port is a convenience: without it the patch still plays (a MIDI file
      // still drives it). A port asked for by name is an error.
      if (options.midiIn.empty()) {
        report.midiWarning = "no MIDI input (" + e.getMessage() + ")";
        if (options.warning) options.warning(report.midiWarning);
      } else {
        audio->closeStream();
        engine.stop();
        throw HostError("cannot open MIDI input \"" + options.midiIn + "\": " + e.getMessage());
      }
    } catch (...) {
      audio->closeStream();
      engine.stop();
      throw;
    }
  }

  report.backend = backend->name;
  report.device = device->info.name;
  report.period = static_cast<int32_t>(period);
  try {
    audio->startStream();
    const long deviceLatency = audio->getStreamLatency();
    report.deviceLatencySeconds = static_cast<double>(deviceLatency) / engine.sampleRate();
  } catch (const RtAudioError& e) {
    audio->closeStream();
    engine.stop();
    throw HostError(where + ": cannot start: " + e.what());
  }
  report.midiLatencySeconds = static_cast<double>(engine.midiLatencyFrames()) / engine.sampleRate() + report.deviceLatencySeconds;

  const int64_t limit = options.duration >= 0.0 ? static_cast<int64_t>(std::llround(options.duration * engine.sampleRate())) : -1;
  auto nextStatus = std::chrono::steady_clock::now();
  const auto update = [&] {
    report.stats = engine.stats();
    report.seconds = static_cast<double>(report.stats.framesPlayed) / engine.sampleRate();
    report.deviceXruns = context.xruns.load(std::memory_order_relaxed);
  };
  while (!(stop && stop()) && !engine.drained() && (limit < 0 || engine.stats().framesPlayed < limit)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status && std::chrono::steady_clock::now() >= nextStatus) {
      nextStatus += std::chrono::milliseconds(250);
      update();
      status(report);
    }
  }
  if (midi) midi->closePort();
  try {
    audio->stopStream();
  } catch (const RtAudioError&) {
  }
  audio->closeStream();
  engine.stop();
  update();
  const std::string error = engine.error();
  if (!error.empty()) throw HostError(error);
  return report;
}

std::vector<std::string> listAudioDevices() {
  silenceLibraries();
  std::vector<std::string> lines;
  for (const Backend& b : kBackends) {
    if (!compiled(b.audio)) continue;
    std::vector<Device> devices;
    try {
      RtAudio audio(b.audio);
      audio.showWarnings(false);
      devices = outputDevices(audio);
    } catch (const RtAudioError&) {
    }
    if (devices.empty()) {
      lines.push_back(std::string(b.name) + ": " +
                      (b.audio == RtAudio::UNIX_JACK ? "no server running" : "no output device"));
    }
    for (const auto& d : devices) lines.push_back(std::string(b.name) + ": " + describe(d));
  }
  return lines;
}

std::vector<std::string> listMidiInputs() {
  silenceLibraries();
  std::vector<std::string> lines;
  for (const char* name : {"jack", "alsa"}) {
    const RtMidi::Api api = std::string(name) == "jack" ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA;
    std::vector<std::string> ports;
    bool available = true;
    if (api == RtMidi::UNIX_JACK && !jackServerRunning()) {
      lines.push_back("jack: no server running");
      continue;
    }
    try {
      QuietStderr quiet;
      RtMidiIn in(api, "kelvane-live-list");
      ports = midiPorts(in);
    } catch (const RtMidiError&) {
      available = false;
    }
    if (!available) lines.push_back(std::string(name) + ": not available (no sequencer)");
    else if (ports.empty()) lines.push_back(std::string(name) + ": no MIDI input ports");
    for (const auto& p : ports) lines.push_back(std::string(name) + ": \"" + p + "\"");
  }
  return lines;
}

}  // namespace host
