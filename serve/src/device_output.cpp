/*
 * Plays a patch session on the machine's sound device as a JACK client. The constructor joins a
 * running server and picks the device; prepare() checks rate and channels and, when the present
 * ring does not fit, calls open() to register ports and start the callback. From then on two
 * threads meet at the ring: feed() renders the session ahead into it, and process() empties it on
 * JACK's thread. Atomic counters and flags carry played frames, underruns and failures back.
 * Rendered frames the ring has no room for wait in pending_, so none are lost.
 */
#include "serve/device_output.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_error.h"
#include "live/device_probe.h"
#include "serve/patch_session.h"

namespace serve {

namespace {

// The longest period a JACK server runs at (as in `patchhost play`).
constexpr int32_t kMaxPeriod = 8192;

// Told true before and false after each process callback, on JACK's own thread; null means nobody
// watches. It is atomic because it may be set while callbacks run.
std::atomic<void (*)(bool)> callbackObserver{nullptr};

// %g drops trailing zeros, so 44100.0 reads "44100" where std::to_string would give
// "44100.000000".
std::string hertz(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

}  // namespace

DeviceOutput::DeviceOutput(const std::string& device, const std::string& clientName) {
  host::silenceLibraries();
  jack_status_t status;
  // JackNoStartServer makes the call fail when no server runs, where JACK would otherwise try to
  // launch one.
  client_ = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
  if (client_ == nullptr) {
    const char* server = std::getenv("JACK_DEFAULT_SERVER");
    throw host::HostError(std::string("serve --device: no JACK server \"") +
                          (server != nullptr && *server != 0 ? server : "default") +
                          "\" is running (serve plays on the device through JACK only: start a JACK server, or "
                          "serve without --device to play in the page)");
  }
  rate_ = jack_get_sample_rate(client_);
  // A constructor that throws gets no destructor call, so the client has to be closed here before
  // the error goes on.
  try {
    chooseDevice(device);
  } catch (...) {
    jack_client_close(client_);
    throw;
  }
}

DeviceOutput::~DeviceOutput() {
  if (active_) jack_deactivate(client_);
  jack_client_close(client_);
}

// Asked of JACK at each call and not kept, because a server's buffer size can change while it
// runs.
int32_t DeviceOutput::period() const { return static_cast<int32_t>(jack_get_buffer_size(client_)); }

// The device is a client with audio inputs (the server's "system" by default), its ports in order.
void DeviceOutput::chooseDevice(const std::string& wanted) {
  try {
    const host::JackPlaybackDevice device = host::chooseJackDevice(client_, wanted, rate_);
    name_ = device.name;
    playback_ = device.playback;
  } catch (const host::HostError& e) {
    throw host::HostError(std::string("serve --device: ") + e.what());
  }
}

// Nothing here resamples, so the rates must be equal. Fewer channels than the device has are fine:
// 2 channels pass on a device of 8 ports, 10 do not.
void DeviceOutput::check(double rate, int32_t channels) const {
  if (rate != rate_)
    throw host::HostError(where() + " does not run at the patch's sample rate of " + hertz(rate) + " Hz (it runs at " +
                          hertz(rate_) + " Hz)");
  if (static_cast<size_t>(channels) > playback_.size())
    throw host::HostError(where() + " has " + std::to_string(playback_.size()) + " output channels; the patch plays " +
                          std::to_string(channels));
}

// Builds ports, ring and callback afresh for a channel count. The client is deactivated first
// because process() uses outs_, ring_ and scratch_ without a lock; they may change only while no
// callback can run.
void DeviceOutput::open(int32_t channels, int32_t ringFrames) {
  if (active_) jack_deactivate(client_);  // the callback has returned and is not called again
  active_ = false;
  for (jack_port_t* port : outs_) jack_port_unregister(client_, port);
  outs_.clear();
  pending_.clear();
  // What the old ring still held is dropped with it, so the written count starts again from the
  // frames really played.
  written_ = played();
  for (int32_t c = 0; c < channels; ++c) {
    jack_port_t* port = jack_port_register(client_, ("outport " + std::to_string(c)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
    if (port == nullptr) throw host::HostError(where() + ": cannot register an output port");
    outs_.push_back(port);
  }
  ring_ = std::make_unique<host::FrameRing>(ringFrames, channels);
  // Sized for the longest period now, so that the callback never has to allocate.
  scratch_.assign(static_cast<size_t>(kMaxPeriod) * static_cast<size_t>(channels), 0.0f);
  jack_set_process_callback(client_, &DeviceOutput::onProcess, this);
  jack_on_info_shutdown(client_, &DeviceOutput::onShutdown, this);
  // Callbacks are set before activation, and ports are connected after it: JACK refuses
  // connections for a client that is not active.
  if (jack_activate(client_) != 0) throw host::HostError(where() + ": cannot activate the JACK client");
  active_ = true;
  // Each channel to the device's port of its number; a mono patch to both sides of a stereo device.
  host::connectJackOutputs(client_, outs_, playback_, channels);
}

std::vector<std::string> DeviceOutput::ports() const {
  std::vector<std::string> names;
  for (jack_port_t* p : outs_) names.emplace_back(jack_port_name(p));
  return names;
}

std::string DeviceOutput::shown() const {
  std::string line = "device: " + name() + " at " + hertz(rate_) + " Hz, period " + std::to_string(period());
  const std::vector<std::string> names = ports();
  for (size_t i = 0; i < names.size(); ++i) line += (i == 0 ? ", ports " : ", ") + names[i];
  return line;
}

// Empty while all is well. The acquire load pairs with the release store in onShutdown(), so the
// reason text is complete once the flag is seen.
std::string DeviceOutput::failure() const {
  if (shutdown_.load(std::memory_order_acquire))
    return "the JACK server stopped" +
           std::string(shutdownReason_[0] != 0 ? " (" + std::string(shutdownReason_) + ")" : "");
  if (tooLong_.load(std::memory_order_acquire))
    return "the JACK server runs at a period of more than " + std::to_string(kMaxPeriod) + " frames";
  return std::string();
}

void DeviceOutput::setCallbackObserver(void (*observer)(bool)) { callbackObserver.store(observer); }

int DeviceOutput::onProcess(jack_nframes_t frames, void* self) {
  void (*const observer)(bool) = callbackObserver.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(true);
  const int r = static_cast<DeviceOutput*>(self)->process(frames);
  if (observer != nullptr) observer(false);
  return r;
}

// JACK's thread: copies out of the ring, silence for what it lacks. No allocation, lock, wait or print.
int DeviceOutput::process(jack_nframes_t nframes) {
  const auto frames = static_cast<int32_t>(nframes);
  // scratch_ holds kMaxPeriod frames at most, so a longer period gets silence and a flag that
  // failure() reports; nothing is taken from the ring.
  if (frames > kMaxPeriod) {
    for (jack_port_t* port : outs_) std::memset(jack_port_get_buffer(port, nframes), 0, nframes * sizeof(float));
    tooLong_.store(true, std::memory_order_release);
    return 0;
  }
  const int32_t got = ring_->read(scratch_.data(), frames);
  // Only frames that came from the ring count as played; the silence filled in after them does
  // not.
  if (got > 0) played_.fetch_add(got, std::memory_order_acq_rel);
  const bool playing = playing_.load(std::memory_order_acquire);
  // An underrun counts only after the play's first frames have arrived, so waiting for the first
  // render is not one. With a period of 256, reads of 0, 256 and 100 frames count one underrun:
  // the 0 comes before arming, the 256 arms, the 100 falls short.
  if (!playing) armed_ = false;
  else if (got < frames && armed_) underruns_.fetch_add(1, std::memory_order_acq_rel);
  else if (got > 0) armed_ = true;
  const size_t channels = outs_.size();
  for (size_t c = 0; c < channels; ++c) {
    auto* out = static_cast<float*>(jack_port_get_buffer(outs_[c], nframes));
    // The ring is interleaved while JACK wants one buffer per port: with 2 channels, frame 3 of
    // channel 1 is scratch_[7].
    for (int32_t f = 0; f < got; ++f) out[f] = scratch_[static_cast<size_t>(f) * channels + c];
    std::fill(out + got, out + frames, 0.0f);
  }
  return 0;
}

void DeviceOutput::onShutdown(jack_status_t, const char* reason, void* self) {
  auto* device = static_cast<DeviceOutput*>(self);
  // The text is written before the flag's release store; the other order could let failure() read
  // half a reason.
  std::snprintf(device->shutdownReason_, sizeof device->shutdownReason_, "%s", reason != nullptr ? reason : "");
  device->shutdown_.store(true, std::memory_order_release);
}

// Marks where this play begins in the running count of frames, behind any still waiting: 1000
// written and 512 pending samples of 2 channels give a base of 1256. The underrun base makes that
// count start anew for the play too.
void DeviceOutput::start() {
  playBase_ = written_ + static_cast<int64_t>(pending_.size() / outs_.size());
  underrunBase_ = underruns();
  playing(true);
}

// How many frames to keep ahead of the device: the largest of the fixed time, two blocks and two
// periods. Blocks of 256 and a period of 1024 ask for at least 2048.
int64_t DeviceOutput::lead(int32_t blockSize) const {
  return std::max({static_cast<int64_t>(rate_ * kDeviceLeadSeconds), int64_t{2} * blockSize, int64_t{2} * period()});
}

// The ring may take fewer frames than offered; the rest stays at the front of pending_, in order,
// for the next call.
void DeviceOutput::flush() {
  if (pending_.empty()) return;
  const size_t channels = outs_.size();
  const int32_t n = write(pending_.data(), static_cast<int32_t>(pending_.size() / channels));
  written_ += n;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(n) * channels));
}

// Tops the device up to its lead and returns whether the play goes on. Rendering goes by whole
// blocks and may overshoot: with a lead of 2048, 1500 frames held and blocks of 256, 548 are
// wanted and three blocks, 768 frames, come. Older pending frames are flushed first to keep the
// order.
bool DeviceOutput::feed(PatchSession& session) {
  flush();
  const int64_t held = queued() + static_cast<int64_t>(pending_.size() / outs_.size());
  const int64_t wanted = lead(session.blockSize()) - held;
  if (wanted <= 0) return session.playing();
  frames_.clear();
  const bool more = session.render(session.rendered() + wanted, frames_);
  pending_.insert(pending_.end(), frames_.begin(), frames_.end());
  flush();
  return more;
}

void DeviceOutput::prepare(const PatchSession& session) {
  check(session.sampleRate(), session.channels());
  // The lead and up to a block beyond it, with the longest period JACK runs at.
  const int64_t most = std::max({static_cast<int64_t>(session.sampleRate() * kDeviceLeadSeconds),
                                 int64_t{2} * kMaxPeriod, int64_t{2} * session.blockSize()});
  // Using kMaxPeriod instead of the present period lets the ring outlast a change of JACK's buffer
  // size. Blocks of 256 give at least 16384 + 512 = 16896 frames.
  const auto frames = static_cast<int32_t>(most + 2 * session.blockSize());
  // A ring that is large enough and has the same channels is kept, and with it the ports and their
  // connections.
  if (ring_ && ring_->channels() == session.channels() && ring_->capacity() >= frames) return;
  open(session.channels(), frames);
}

// For a patch that failed to load, the device comes back without ports or ring; prepare() has to
// succeed before anything is fed to it.
std::unique_ptr<DeviceOutput> openDeviceOutput(const std::string& name, const PatchSession& session,
                                               const std::string& patchPath) {
  auto device = std::make_unique<DeviceOutput>(name);
  if (!session.loadError().empty()) return device;  // the page shows why; Play is refused
  try {
    device->prepare(session);
  } catch (const host::HostError& e) {
    throw host::HostError(patchPath + ": " + e.what());
  }
  return device;
}

}  // namespace serve
