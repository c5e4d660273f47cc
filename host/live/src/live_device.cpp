// The sound device and the MIDI input of live play around a LiveEngine: a JACK client of our own, or
// RtAudio (ALSA, PulseAudio); MIDI through that JACK client or RtMidi.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <RtAudio.h>
#include <RtMidi.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "host/library.h"
#include "host/text.h"
#include "live/device_probe.h"
#include "live/live_device.h"

namespace host {

namespace {

// One row ties the name a user asks for to the library constants behind it. Rows are tried from
// the top, and the JACK row must stay first because JackDevice takes kBackends[0] for its error
// message. PulseAudio carries no MIDI, so its row names ALSA's.
struct Backend {
  const char* name;
  RtAudio::Api audio;
  RtMidi::Api midi;
};
// In the order tried when none is asked for.
const Backend kBackends[] = {{"jack", RtAudio::UNIX_JACK, RtMidi::UNIX_JACK},
                             {"alsa", RtAudio::LINUX_ALSA, RtMidi::LINUX_ALSA},
                             {"pulse", RtAudio::LINUX_PULSE, RtMidi::LINUX_ALSA}};

// Asked before an RtAudio is made for this API: given one it was not built with, the constructor
// would fall back to another back end, and the caller would list or play on the wrong one.
bool compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// A device keeps RtAudio's own index beside its description, because outputDevices leaves entries
// out: when device 0 has inputs only, the first entry of the list has id 1, and that id is what
// openStream needs.
struct Device {
  unsigned int id;
  RtAudio::DeviceInfo info;
};

// Lists the devices that can play, in RtAudio's order. An empty result means that the back end
// cannot be used now.
std::vector<Device> outputDevices(RtAudio& audio) {
  std::vector<Device> out;
  unsigned int count = audio.getDeviceCount();
  // RtAudio's JACK count opens a client of its own, which a busy server refuses now and then.
  for (int retry = 0; count == 0 && audio.getCurrentApi() == RtAudio::UNIX_JACK && retry < 10 && jackServerRunning();
       ++retry) {
    // At most ten waits, so about half a second is added before the back end counts as having no
    // device; the loop ends sooner once a device shows or the server is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = audio.getDeviceCount();
  }
  for (unsigned int i = 0; i < count; ++i) {
    // The try stands inside the loop so that one device that cannot be queried is skipped and the
    // others are still listed.
    try {
      RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
      // The other fields of the info mean nothing unless `probed` is set, so it is tested first.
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

// Gives, for example, "Card" (2 channels, 44100, 48000 Hz, default), with the name in quotes.
std::string describe(const Device& d) {
  return "\"" + d.info.name + "\" (" + std::to_string(d.info.outputChannels) + " channels, " +
         rateList(d.info.sampleRates) + " Hz" + (d.info.isDefaultOutput ? ", default" : "") + ")";
}

// Entries are parted by semicolons because each description has commas of its own.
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
    // Each back end is probed with an RtAudio that lives for one turn of the loop. One that throws
    // counts as having no device, so building an error message does not fail with another error.
    try {
      RtAudio audio(b.audio);
      audio.showWarnings(false);
      if (!outputDevices(audio).empty()) s.push_back(b.name);
    } catch (const RtAudioError&) {
    }
  }
  return joinList(s, "none");
}

// Probes every compiled back end to name alternatives, which opens clients and may wait in
// outputDevices, so it belongs on error paths only.
std::string noDeviceMessage(const Backend& b) {
  const std::string others = backendsWithDevices();
  if (b.audio == RtAudio::UNIX_JACK) {
    // Names the server when the variable chooses one: with "studio" set, the text begins: no JACK
    // server "studio" is running. Unset and empty are treated alike.
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return std::string("no JACK server") +
           (name != nullptr && *name != 0 ? " \"" + std::string(name) + "\"" : std::string()) +
           " is running; back ends with a device: " + others;
  }
  return std::string("the ") + b.name + " back end has no output device; back ends with a device: " + others;
}

// ---------------------------------------------------------------- MIDI

std::vector<std::string> midiPorts(RtMidiIn& in) {
  std::vector<std::string> names;
  const unsigned int count = in.getPortCount();
  // A name's place in the list is its port number, which lets openRtMidi hand the index found
  // straight to openPort.
  for (unsigned int i = 0; i < count; ++i) names.push_back(in.getPortName(i));
  return names;
}

// A channel voice message, or a system message the transport follows (clock, Start, Continue,
// Stop, Song Position Pointer), from the wire; false for anything else (SysEx, active sensing, a
// message cut short).
bool channelMessage(const unsigned char* bytes, size_t size, MidiMessage* m) {
  // Must come before the status byte is read, since an empty message has no first byte. On every
  // false return *m is left as it was.
  if (size == 0) return false;
  const uint8_t status = bytes[0];
  if (status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC) {
    *m = {status, 0, 0};
    return true;
  }
  // Song Position Pointer carries 14 bits, the low seven first: F2 10 02 gives data1 16 and data2
  // 2, which is position 2 * 128 + 16 = 272.
  if (status == 0xF2) {
    if (size < 3) return false;
    *m = {status, static_cast<uint8_t>(bytes[1] & 0x7F), static_cast<uint8_t>(bytes[2] & 0x7F)};
    return true;
  }
  const int32_t n = midiDataBytes(status);
  // The size must cover the status and its n data bytes. With n = 2, the two bytes 90 3C are
  // refused as cut short; with n = 1, C0 05 passes and data2 becomes 0. Bytes beyond those needed
  // are ignored.
  if (n == 0 || size < static_cast<size_t>(n) + 1) return false;
  m->status = status;
  // The mask keeps data within 0 to 127 even if a byte arrives with its top bit set.
  m->data1 = bytes[1] & 0x7F;
  m->data2 = n == 2 ? bytes[2] & 0x7F : 0;
  return true;
}

// Runs on RtMidi's input thread. The time is taken before the message is parsed, so that it stays
// close to the arrival; the engine later turns that time into a frame. RtMidi's own delta time is
// not used.
void rtMidiCallback(double, std::vector<unsigned char>* message, void* user) {
  const int64_t now = monotonicNanoseconds();
  MidiMessage m;
  if (message != nullptr && channelMessage(message->data(), message->size(), &m))
    static_cast<LiveEngine*>(user)->midiArrived(m, now);
}

// MIDI in through RtMidi (ALSA's sequencer, or JACK's MIDI beside a device that is not JACK):
// messages stamped on arrival. A virtual port of our own by default; a port asked for by name that
// is not there is an error, a virtual port that cannot open only a warning (a MIDI file still
// drives the patch).
std::unique_ptr<RtMidiIn> openRtMidi(RtMidi::Api api, const LiveOptions& options, LiveEngine& engine,
                                     LiveReport& report) {
  std::unique_ptr<RtMidiIn> midi;
  try {
    QuietStderr quiet;
    midi = std::make_unique<RtMidiIn>(api, options.clientName);
    midi->ignoreTypes(true, false, true);  // SysEx and active sensing out; the clock in, for the transport
    // Set before any port opens, so that the first message already reaches the callback instead of
    // RtMidi's queue. The engine is held as a bare pointer and must outlive the port.
    midi->setCallback(&rtMidiCallback, &engine);
    if (options.midiIn.empty()) {
      // Nothing is connected here: other programs connect to the virtual port.
      midi->openVirtualPort(options.clientName);
      report.midiPort = options.clientName + ":" + options.clientName + " (virtual)";
      return midi;
    }
    const std::vector<std::string> ports = midiPorts(*midi);
    const int found = findPort(ports, options.midiIn);
    // Thrown inside the try, but the handler below takes RtMidiError alone, so this message keeps
    // its own wording.
    if (found < 0) throw HostError("no MIDI input port \"" + options.midiIn + "\" (ports: " + joinQuoted(ports) + ")");
    midi->openPort(static_cast<unsigned int>(found), options.clientName);
    report.midiPort = ports[static_cast<size_t>(found)];
  } catch (const RtMidiError& e) {
    // A port the user named is a requirement, so its failure ends the play; without a name the
    // play goes on and the reason goes into the report.
    if (!options.midiIn.empty())
      throw HostError("cannot open MIDI input \"" + options.midiIn + "\": " + e.getMessage());
    report.midiWarning = "no MIDI input (" + e.getMessage() + ")";
    // Null means playing without live MIDI, so callers test the pointer before they close the
    // port.
    return nullptr;
  }
  return midi;
}

// Every name other than "jack" gives ALSA, the empty one included; openLiveDevice has refused
// unknown names before a device is made.
RtMidi::Api rtMidiApi(const std::string& name) { return name == "jack" ? RtMidi::UNIX_JACK : RtMidi::LINUX_ALSA; }

// ---------------------------------------------------------------- the play loop

// Waits for the end of a play: `stop`, the duration, the patch's end, or the device failing
// (`failure` answers a message), calling `status` four times a second. A device that takes no
// frame for two seconds while the patch still plays has stopped.
void waitForEnd(LiveEngine& engine, double duration, const std::function<bool()>& stop,
                const std::function<std::string()>& failure, const std::function<void()>& status) {
  // The duration becomes a count of frames: 2.5 s at 48000 Hz is 120000. A negative duration gives
  // -1, which means no limit, and 0 ends the play on the first pass.
  const int64_t limit = duration >= 0.0 ? static_cast<int64_t>(std::llround(duration * engine.sampleRate())) : -1;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  auto nextStatus = now();
  auto lastProgress = now();
  // No real count is -1, so the first pass counts as progress and starts the two-second watch
  // afresh.
  int64_t lastPlayed = -1;
  for (;;) {
    if (stop && stop()) return;
    const LiveStats s = engine.stats();
    // Tested before the failure, so a play that has reached its end is not reported as broken.
    // framesPlayed counts frames taken from the ring, not silence filled in for an underrun, so
    // dropouts lengthen the play instead of cutting the patch short.
    if (engine.drained() || (limit >= 0 && s.framesPlayed >= limit)) return;
    const std::string failed = failure();
    if (!failed.empty()) throw HostError(failed);
    if (s.framesPlayed != lastPlayed) {
      lastPlayed = s.framesPlayed;
      lastProgress = now();
    } else if (now() - lastProgress > std::chrono::seconds(2)) {
      throw HostError("the device stopped calling back (no frame played for 2 s)");
    }
    if (status && now() >= nextStatus) {
      // Moved on by a fixed step, not set from the present time, so the 10 ms polling does not
      // slow the average rate; after a slow `status` call the next ones follow closely until it
      // has caught up.
      nextStatus += std::chrono::milliseconds(250);
      status();
    }
    // The end is noticed up to about 10 ms late, so a limit may be passed by some 480 frames at
    // 48000 Hz, plus the device's period.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs `cleanup` when it goes, however the play ends.
class Guard {
 public:
  explicit Guard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  // Also runs while an exception unwinds the stack. A destructor does not let exceptions out by
  // default, so one thrown by the cleanup would end the program.
  ~Guard() {
    if (cleanup_) cleanup_();
  }
  // A copy would run the same cleanup twice.
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::function<void()> cleanup_;
};

// Six significant digits without trailing zeros: 48000 gives "48000" and 44100.5 gives "44100.5",
// where std::to_string would add six decimals.
std::string hertz(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

// ---------------------------------------------------------------- JACK

// The longest period a JACK server runs at.
constexpr int32_t kMaxJackPeriod = 8192;

// A JACK client of our own: the audio outports, a MIDI inport whose every message keeps its frame
// in the period, and the server's buffer-size changes and shutdown followed.
class JackDevice final : public LiveDevice {
 public:
  explicit JackDevice(const LiveOptions& options) : options_(options) {
    backend_ = "jack";
    jack_status_t status;
    // JackNoStartServer makes the call fail when no server runs, instead of launching one as a
    // side effect.
    client_ = jack_client_open(options.clientName.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) throw HostError(noDeviceMessage(kBackends[0]));
    rate_ = jack_get_sample_rate(client_);
    chooseDevice();
  }
  ~JackDevice() override {
    if (client_ != nullptr) jack_client_close(client_);
  }

  // A JACK server runs all its clients at one rate, so the patch's wish is ignored and the caller
  // has to build the patch for this answer; checkRate refuses any other.
  double rateFor(double) const override { return rate_; }
  void checkRate(double rate) const override {
    if (rate != rate_)
      throw HostError(where() + " does not run at the patch's sample rate of " + hertz(rate) + " Hz (it runs at " +
                      hertz(rate_) + " Hz)");
  }
  int32_t channels() const override { return static_cast<int32_t>(playback_.size()); }
  // Asked anew on each call, because a server can change its period while it runs.
  int32_t period() const override { return static_cast<int32_t>(jack_get_buffer_size(client_)); }

  LiveReport play(LiveEngine& engine, const std::function<bool()>& stop,
                  const std::function<void(const LiveReport&)>& status) override {
    LiveReport report;
    checkRate(engine.sampleRate());
    // Done before activation: process reads outs_, midiIn_ and interleaved_ on JACK's thread
    // without a lock, so they must be complete by then and stay unchanged.
    registerPorts(engine);
    engine_ = &engine;
    // Declared before the Guard, and so destroyed after it: the cleanup still finds the pointer
    // valid.
    std::unique_ptr<RtMidiIn> rtMidi;
    // The callback is stopped before the engine it calls. This also runs after a normal end, where
    // active_ is already false and a second engine.stop() finds no thread left to join.
    const Guard stopped([&] {
      if (active_) jack_deactivate(client_);
      active_ = false;
      if (rtMidi) rtMidi->closePort();
      engine.stop();
    });
    // Creates the ring and returns once the render thread has filled it or has nothing more to
    // render, so the first callback finds samples waiting. It must come before jack_activate.
    engine.start(static_cast<int32_t>(jack_get_buffer_size(client_)));
    // JACK accepts these callbacks only while the client is inactive.
    jack_set_process_callback(client_, &JackDevice::onProcess, this);
    jack_set_xrun_callback(client_, &JackDevice::onXrun, this);
    jack_on_info_shutdown(client_, &JackDevice::onShutdown, this);
    if (jack_activate(client_) != 0) throw HostError(where() + ": cannot activate the JACK client");
    active_ = true;
    // Ports of an inactive client cannot be connected, so this follows jack_activate. Until it is
    // done the callback already plays, to no one.
    connectOutputs(engine.channels());
    if (options_.midi) {
      // midiIn_ exists unless another MIDI back end was asked for; the choice was made in
      // registerPorts.
      if (midiIn_ != nullptr) connectMidi(report);
      else rtMidi = openRtMidi(RtMidi::LINUX_ALSA, options_, engine, report);
    }
    report.backend = backend_;
    report.device = name_;
    jack_latency_range_t range{0, 0};
    // Read after the outputs are connected, since the latency depends on what lies behind the
    // port. front() is valid because a LiveEngine has at least one channel. A maximum of 512
    // frames at 48000 Hz is reported as about 10.7 ms.
    jack_port_get_latency_range(outs_.front(), JackPlaybackLatency, &range);
    report.deviceLatencySeconds = static_cast<double>(range.max) / rate_;

    const auto update = [&] {
      report.stats = engine.stats();
      report.seconds = static_cast<double>(report.stats.framesPlayed) / rate_;
      report.deviceXruns = xruns_.load(std::memory_order_relaxed);
      report.period = engine.period();
      // From a message to its sound: the engine's delay of one ring and one period, then the
      // device's. With 1024 + 512 frames at 48000 Hz that is 32 ms, and a device latency of 10.7
      // ms makes it 42.7 ms.
      report.midiLatencySeconds = static_cast<double>(engine.midiLatencyFrames()) / rate_ + report.deviceLatencySeconds;
    };
    update();
    if (!report.midiWarning.empty() && options_.warning) options_.warning(report.midiWarning);
    waitForEnd(
        engine, options_.duration, stop, [this] { return failure(); },
        [&] {
          update();
          if (status) status(report);
        });
    // Once this returns no callback runs, so the counts taken after engine.stop() are final.
    jack_deactivate(client_);
    active_ = false;
    engine.stop();
    update();
    // An exception in the render thread is kept by the engine and marks the patch finished, so
    // waitForEnd returns normally after the ring has played out; here it becomes an error for the
    // caller.
    const std::string error = engine.error();
    if (!error.empty()) throw HostError(error);
    return report;
  }

 private:
  // The device is a client with audio inputs (the server's "system" by default), its ports in order.
  void chooseDevice() {
    const JackPlaybackDevice device = chooseJackDevice(client_, options_.device, rate_);
    name_ = device.name;
    playback_ = device.playback;
  }

  void registerPorts(const LiveEngine& engine) {
    // Only too many channels are refused; a patch with fewer than the device has is accepted.
    if (engine.channels() > channels())
      throw HostError(where() + " has " + std::to_string(channels()) + " output channels; the patch plays " +
                      std::to_string(engine.channels()));
    // The order matters: a port's index in outs_ is its channel in the interleaved block, and
    // outs_.size() is the step from frame to frame in process.
    for (int32_t c = 0; c < engine.channels(); ++c) {
      jack_port_t* port = jack_port_register(client_, ("outport " + std::to_string(c)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsOutput, 0);
      if (port == nullptr) throw HostError(where() + ": cannot register an output port");
      outs_.push_back(port);
    }
    // An empty choice means JACK's MIDI here, while the RtAudio device takes it as ALSA's.
    const bool jackMidi = options_.midiBackend.empty() || options_.midiBackend == "jack";
    if (options_.midi && jackMidi) {
      midiIn_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      if (midiIn_ == nullptr) throw HostError(where() + ": cannot register a MIDI input port");
    }
    // Sized for the longest period accepted, so the callback has no need to allocate when the
    // server changes its period: two channels take 8192 * 2 = 16384 floats.
    interleaved_.assign(static_cast<size_t>(kMaxJackPeriod) * static_cast<size_t>(engine.channels()), 0.0f);
  }

  // Each channel to the device's port of its number; a mono patch to both sides of a stereo device.
  void connectOutputs(int32_t channels) { connectJackOutputs(client_, outs_, playback_, channels); }

  void connectMidi(LiveReport& report) {
    report.midiPort = jack_port_name(midiIn_);
    // Without a name the port stays unconnected, for the user to wire up; the report then shows
    // our own port.
    if (options_.midiIn.empty()) return;
    std::vector<std::string> sources;
    // The sources for our input are the ports JACK calls outputs. The result is null when there
    // are none, which the loop and the release both allow for.
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) sources.emplace_back(ports[i]);
    // The array belongs to JACK's allocator and goes back through jack_free; the names were copied
    // into `sources` first.
    if (ports != nullptr) jack_free(ports);
    const int found = findPort(sources, options_.midiIn);
    if (found < 0)
      throw HostError("no MIDI input port \"" + options_.midiIn + "\" (ports: " + joinQuoted(sources) + ")");
    const std::string& source = sources[static_cast<size_t>(found)];
    if (jack_connect(client_, source.c_str(), jack_port_name(midiIn_)) != 0)
      throw HostError("cannot connect MIDI port \"" + source + "\" to " + report.midiPort);
    report.midiPort = source;
  }

  std::string failure() const {
    // The acquire pairs with the release in onShutdown, so the reason text is complete by the time
    // the flag is seen. waitForEnd polls this on the thread of play.
    if (shutdown_.load(std::memory_order_acquire))
      return "the JACK server stopped" +
             std::string(shutdownReason_[0] != 0 ? " (" + std::string(shutdownReason_) + ")" : "");
    if (tooLong_.load(std::memory_order_acquire))
      return "the JACK server runs at a period of more than " + std::to_string(kMaxJackPeriod) + " frames";
    return std::string();
  }

  static int onProcess(jack_nframes_t frames, void* self) { return static_cast<JackDevice*>(self)->process(frames); }
  // Runs on JACK's real-time thread, so nothing here may lock, allocate or wait. Port buffers are
  // fetched in every period, because JACK does not promise the same address twice.
  int process(jack_nframes_t nframes) {
    const auto frames = static_cast<int32_t>(nframes);
    // A longer period would run past the end of interleaved_. It is played as silence and flagged,
    // and waitForEnd turns the flag into an error on the other thread.
    if (frames > kMaxJackPeriod) {
      for (jack_port_t* port : outs_) std::memset(jack_port_get_buffer(port, nframes), 0, nframes * sizeof(float));
      tooLong_.store(true, std::memory_order_release);
      // Zero even now: any other value would make JACK drop the client from its graph.
      return 0;
    }
    if (midiIn_ != nullptr) {
      void* buffer = jack_port_get_buffer(midiIn_, nframes);
      const uint32_t count = jack_midi_get_event_count(buffer);
      for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        MidiMessage m;
        // event.time is the message's frame within this period, so its place is exact instead of
        // depending on when the callback ran. Messages are handed over before the engine processes
        // the period.
        if (jack_midi_event_get(&event, buffer, i) == 0 && channelMessage(event.buffer, event.size, &m))
          engine_->midiArrivedInPeriod(m, static_cast<int32_t>(event.time));
      }
    }
    engine_->process(interleaved_.data(), frames, monotonicNanoseconds());
    const size_t channels = outs_.size();
    for (size_t c = 0; c < channels; ++c) {
      auto* out = static_cast<float*>(jack_port_get_buffer(outs_[c], nframes));
      // Takes one channel out of the interleaved block: with two channels, frame 3 of channel 1 is
      // at 3 * 2 + 1 = 7. The engine fills any shortage with silence, so no samples of an earlier
      // period remain in this range.
      for (int32_t f = 0; f < frames; ++f) out[f] = interleaved_[static_cast<size_t>(f) * channels + c];
    }
    return 0;
  }
  static int onXrun(void* self) {
    static_cast<JackDevice*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  static void onShutdown(jack_status_t, const char* reason, void* self) {
    auto* device = static_cast<JackDevice*>(self);
    // The text is written before the flag below is raised, and cut to the array's size; `reason`
    // may be null.
    std::snprintf(device->shutdownReason_, sizeof device->shutdownReason_, "%s", reason != nullptr ? reason : "");
    device->shutdown_.store(true, std::memory_order_release);
  }

  LiveOptions options_;
  jack_client_t* client_ = nullptr;
  double rate_ = 0.0;
  std::vector<std::string> playback_;
  std::vector<jack_port_t*> outs_;
  jack_port_t* midiIn_ = nullptr;
  LiveEngine* engine_ = nullptr;
  std::vector<float> interleaved_;
  // Touched only by the thread that calls play, so it needs no atomic.
  bool active_ = false;
  std::atomic<uint64_t> xruns_{0};
  std::atomic<bool> shutdown_{false}, tooLong_{false};
  char shutdownReason_[256] = {};
};

// ---------------------------------------------------------------- RtAudio (ALSA, PulseAudio)

struct CallbackContext {
  LiveEngine* engine = nullptr;
  bool duplicate = false;   // a mono patch on both sides of the device
  std::vector<float> mono;  // its samples, before they are doubled
  std::atomic<uint64_t> xruns{0};
};

// Runs on RtAudio's thread, with the same limits as JACK's callback. Without doubling, the engine
// writes straight into the device's buffer, whose channels match the patch's.
int audioCallback(void* output, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  if ((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) context->xruns.fetch_add(1, std::memory_order_relaxed);
  auto* out = static_cast<float*>(output);
  // Doubling goes through `mono`, so no more frames than it holds are rendered: for a callback of
  // 10000 frames and room for 8192, n is 8192 and the last 1808 frames are cleared below.
  const auto n = static_cast<int32_t>(std::min<size_t>(frames, context->duplicate ? context->mono.size() : frames));
  if (!context->duplicate) {
    context->engine->process(out, n, monotonicNanoseconds());
    return 0;
  }
  context->engine->process(context->mono.data(), n, monotonicNanoseconds());
  // Each sample goes to both sides: frame 3 fills out[6] and out[7].
  for (int32_t f = 0; f < n; ++f) out[2 * f] = out[2 * f + 1] = context->mono[static_cast<size_t>(f)];
  std::memset(out + 2 * static_cast<size_t>(n), 0, (frames - static_cast<size_t>(n)) * 2 * sizeof(float));
  return 0;
}

class RtAudioDevice final : public LiveDevice {
 public:
  RtAudioDevice(const Backend& backend, std::unique_ptr<RtAudio> audio, std::vector<Device> devices,
                const LiveOptions& options)
      : options_(options), audio_(std::move(audio)), devices_(std::move(devices)), api_(backend) {
    backend_ = backend.name;
    if (options.device.empty()) {
      // The device marked as default is taken, or else the first in the list. openRtAudio passes a
      // list that is not empty, which front() relies on.
      for (const auto& d : devices_)
        if (d.info.isDefaultOutput && device_ == nullptr) device_ = &d;
      if (device_ == nullptr) device_ = &devices_.front();
    } else {
      // The name must match in full. If several devices share it, the last one is taken.
      for (const auto& d : devices_)
        if (d.info.name == options.device) device_ = &d;
      if (device_ == nullptr)
        throw HostError("no output device \"" + options.device + "\" on " + backend.name +
                        " (devices: " + deviceList(devices_) + ")");
    }
    name_ = device_->info.name;
  }

  // The patch's own rate wins if the device has it, then the device's preferred rate, then the
  // last one listed. For 48000 on a device with 44100 and 96000 that prefers 44100, the answer is
  // 44100. With no rates known, the patch's rate is returned, and checkRate will refuse it.
  double rateFor(double patchRate) const override {
    const auto& rates = device_->info.sampleRates;
    for (unsigned int r : rates)
      if (static_cast<double>(r) == patchRate) return patchRate;
    if (device_->info.preferredSampleRate != 0) return device_->info.preferredSampleRate;
    return rates.empty() ? patchRate : rates.back();
  }
  void checkRate(double rate) const override {
    const auto& rates = device_->info.sampleRates;
    const auto r = static_cast<unsigned int>(rate);
    // Converting back catches fractions: 44100.5 becomes 44100, which differs from the rate asked
    // for, so it is refused even if 44100 is listed.
    if (static_cast<double>(r) != rate || std::find(rates.begin(), rates.end(), r) == rates.end())
      throw HostError(where() + " does not run at the patch's sample rate of " + hertz(rate) + " Hz (it runs at " +
                      rateList(rates) + " Hz)");
  }
  int32_t channels() const override { return static_cast<int32_t>(device_->info.outputChannels); }
  // This is what will be asked for, with a floor of 16 frames; the device may settle on another
  // value, which openStream returns.
  int32_t period() const override { return std::max(options_.period, 16); }

  LiveReport play(LiveEngine& engine, const std::function<bool()>& stop,
                  const std::function<void(const LiveReport&)>& status) override {
    LiveReport report;
    checkRate(engine.sampleRate());
    // Lives on this stack frame while the stream holds its address, so the stream must be closed
    // before play returns. The Guard, declared later and so destroyed earlier, sees to that.
    CallbackContext context;
    context.engine = &engine;
    context.duplicate = engine.channels() == 1 && channels() >= 2;
    if (engine.channels() > channels())
      throw HostError(where() + " has " + std::to_string(channels()) + " output channels; the patch plays " +
                      std::to_string(engine.channels()));
    // The stream is opened before the engine starts because the engine's ring and MIDI latency are
    // computed from the period the device really grants.
    unsigned int period = openStream(engine, context);
    std::unique_ptr<RtMidiIn> midi;
    const Guard closed([&] {
      if (midi) midi->closePort();
      // Errors are swallowed because this may run during unwinding, and the steps after it must
      // still be taken.
      try {
        if (audio_->isStreamRunning()) audio_->stopStream();
      } catch (const RtAudioError&) {
      }
      if (audio_->isStreamOpen()) audio_->closeStream();
      engine.stop();
    });
    // Fills the ring before startStream lets the first callback run.
    engine.start(static_cast<int32_t>(period));
    if (options_.midi) {
      const std::string midiBackend = options_.midiBackend.empty() ? "alsa" : options_.midiBackend;
      midi = openRtMidi(rtMidiApi(midiBackend), options_, engine, report);
      if (!report.midiWarning.empty() && options_.warning) options_.warning(report.midiWarning);
    }
    report.backend = backend_;
    report.device = name_;
    report.period = static_cast<int32_t>(period);
    try {
      audio_->startStream();
      report.deviceLatencySeconds = static_cast<double>(audio_->getStreamLatency()) / engine.sampleRate();
    } catch (const RtAudioError& e) {
      throw HostError(where() + ": cannot start: " + e.what());
    }
    // Computed once, since this device's period and latency are treated as fixed during play; only
    // the counters in `update` change.
    report.midiLatencySeconds =
        static_cast<double>(engine.midiLatencyFrames()) / engine.sampleRate() + report.deviceLatencySeconds;
    const auto update = [&] {
      report.stats = engine.stats();
      report.seconds = static_cast<double>(report.stats.framesPlayed) / engine.sampleRate();
      report.deviceXruns = context.xruns.load(std::memory_order_relaxed);
    };
    // The failure check has nothing to report for RtAudio; a device that dies shows as two seconds
    // without a frame played.
    waitForEnd(
        engine, options_.duration, stop, [] { return std::string(); },
        [&] {
          update();
          if (status) status(report);
        });
    if (midi) midi->closePort();
    // A device that fails to stop does not turn a finished play into an error; the Guard still
    // closes the stream.
    try {
      audio_->stopStream();
    } catch (const RtAudioError&) {
    }
    engine.stop();
    update();
    const std::string error = engine.error();
    if (!error.empty()) throw HostError(error);
    return report;
  }

 private:
  unsigned int openStream(const LiveEngine& engine, CallbackContext& context) {
    RtAudio::StreamParameters parameters;
    parameters.deviceId = device_->id;
    // A doubled mono patch opens a stereo stream, which audioCallback relies on when it writes two
    // samples per frame.
    parameters.nChannels = context.duplicate ? 2u : static_cast<unsigned int>(engine.channels());
    parameters.firstChannel = 0;
    RtAudio::StreamOptions streamOptions;
    streamOptions.streamName = options_.clientName;
    streamOptions.numberOfBuffers = 2;
    // A request only: openStream overwrites it with the frames per callback it granted, say 1024
    // for 256, and that value is returned to size the engine.
    unsigned int period = static_cast<unsigned int>(std::max(options_.period, 16));
    try {
      audio_->openStream(&parameters, nullptr, RTAUDIO_FLOAT32, static_cast<unsigned int>(engine.sampleRate()), &period,
                         &audioCallback, &context, &streamOptions);
    } catch (const RtAudioError& e) {
      throw HostError(where() + ": cannot open: " + e.what());
    }
    // Room for the longest callback the device may make, before it makes any.
    if (context.duplicate) context.mono.assign(std::max<size_t>(period, 8192), 0.0f);
    return period;
  }

  LiveOptions options_;
  std::unique_ptr<RtAudio> audio_;
  std::vector<Device> devices_;
  // Points into devices_, so that vector must not change after construction.
  const Device* device_ = nullptr;
  Backend api_;
};

// The RtAudio back end asked for, or the first that has an output device; null when `name` is
// "jack" or none is asked for and a JACK server runs.
std::unique_ptr<LiveDevice> openRtAudio(const std::string& name, const LiveOptions& options) {
  for (const Backend& b : kBackends) {
    // With a name, only its own row is considered and every obstacle is an error; without one, a
    // row that cannot play is passed over for the next.
    if (!name.empty() && name != b.name) continue;
    if (!compiled(b.audio)) {
      if (!name.empty()) throw HostError("this RtAudio has no " + name + " back end");
      continue;
    }
    auto audio = std::make_unique<RtAudio>(b.audio);
    audio->showWarnings(false);
    std::vector<Device> devices = outputDevices(*audio);
    if (devices.empty()) {
      if (!name.empty()) throw HostError(noDeviceMessage(b));
      continue;
    }
    return std::make_unique<RtAudioDevice>(b, std::move(audio), std::move(devices), options);
  }
  throw HostError("no sound output: no JACK server runs, and ALSA and PulseAudio have no output device");
}

}  // namespace

std::unique_ptr<LiveDevice> openLiveDevice(const LiveOptions& options) {
  silenceLibraries();
  // Names are checked before any device is opened, so a misspelt one gets the list of choices and
  // not a device error.
  if (!options.backend.empty() && options.backend != "jack" && options.backend != "alsa" && options.backend != "pulse")
    throw HostError("unknown back end \"" + options.backend + "\" (back ends: jack, alsa, pulse)");
  if (!options.midiBackend.empty() && options.midiBackend != "jack" && options.midiBackend != "alsa")
    throw HostError("unknown MIDI back end \"" + options.midiBackend + "\" (MIDI back ends: jack, alsa)");
  // With no choice made, a running server wins over ALSA and PulseAudio, and if its client then
  // fails the error is passed on instead of trying another back end.
  if (options.backend == "jack" || (options.backend.empty() && jackServerRunning()))
    return std::make_unique<JackDevice>(options);
  return openRtAudio(options.backend, options);
}

LiveReport playLive(LiveEngine& engine, const LiveOptions& options, const std::function<bool()>& stop,
                    const std::function<void(const LiveReport&)>& status) {
  // The device lives for this one play and is closed on return. The engine must already run at a
  // rate the device has, or play throws.
  const std::unique_ptr<LiveDevice> device = openLiveDevice(options);
  return device->play(engine, stop, status);
}

std::vector<std::string> listAudioDevices() {
  silenceLibraries();
  std::vector<std::string> lines;
  for (const Backend& b : kBackends) {
    if (!compiled(b.audio)) continue;
    std::vector<Device> devices;
    // The list is declared outside the try, so a back end that throws is left with an empty one
    // and gets the same line as a back end without devices.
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
    // Asked before RtMidi opens a client, so that a stopped server is told apart from a server
    // without ports.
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
    // A failed client leaves `ports` empty too, so it is tested first to keep "not available"
    // apart from "no ports"; the loop below then adds nothing.
    if (!available) lines.push_back(std::string(name) + ": not available (no sequencer)");
    else if (ports.empty()) lines.push_back(std::string(name) + ": no MIDI input ports");
    for (const auto& p : ports) lines.push_back(std::string(name) + ": \"" + p + "\"");
  }
  return lines;
}

}  // namespace host
