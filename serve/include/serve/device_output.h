// The machine's sound device for `patchhost serve --device`: a JACK client of our own with one audio
// output port per play signal, connected to the device's playback ports as `patchhost play` connects
// its own.
//
// The server's thread renders and writes the frames into a lock-free ring (host::FrameRing); JACK's
// process callback only copies them out of it into the ports and counts what it played. A callback
// that finds the ring short plays silence for the rest: one underrun, counted while a play is under
// way and after its first frame reached the device. Every frame written plays, in order: a play's
// last frames still sound after Stop (at most the lead), and a new play follows them.
#pragma once

#include <jack/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "live/rings.h"

namespace serve {

class PatchSession;

// How far the server renders ahead of what the device has played, at least: the delay from a knob
// to its sample. The server's thread is no real-time one (it also serves the pages), hence a margin
// of many periods; the page's lead is twice as long, for the network and the browser.
constexpr double kDeviceLeadSeconds = 0.05;

class DeviceOutput {
 public:
  // Opens the JACK client (without starting a server) and finds the device: the JACK client named
  // `device` whose audio inputs are its playback ports, else "system", else the first such client
  // when no name was asked for. Throws host::HostError naming the server tried, or the devices there
  // are.
  explicit DeviceOutput(const std::string& device, const std::string& clientName = "patchhost-serve");
  ~DeviceOutput();
  DeviceOutput(const DeviceOutput&) = delete;
  DeviceOutput& operator=(const DeviceOutput&) = delete;

  double sampleRate() const { return rate_; }
  int32_t period() const;
  // "jack "system"", for the page and the terminal; where(): "device "system" (jack)", for messages.
  std::string name() const { return "jack \"" + name_ + "\""; }
  std::string where() const { return "device \"" + name_ + "\" (jack)"; }
  // The terminal's line: "device: jack "system" at 48000 Hz, period 256, ports NAME, NAME".
  std::string shown() const;
  // Throws host::HostError unless the device runs at `rate` and has `channels` playback ports (a
  // mono patch plays on both sides of a stereo device, as in `patchhost play`).
  void check(double rate, int32_t channels) const;

  // Ready for a play of `session` (its patch as it stands, edits included): its rate and channels
  // checked (host::HostError), and the ports and the ring made when its channels or its block size
  // need others than the ones there are (see open()).
  void prepare(const PatchSession& session);
  // The full names of the output ports, in channel order.
  std::vector<std::string> ports() const;

  // A play starts or ends: underruns are counted only between the two, from its first frame played.
  void playing(bool on) { playing_.store(on, std::memory_order_release); }
  // Writes up to `frames` frames (interleaved), as many as the ring takes now; returns how many.
  int32_t write(const float* interleaved, int32_t frames) { return ring_ ? ring_->write(interleaved, frames) : 0; }
  // Frames written and not yet played.
  int32_t queued() const { return ring_ ? ring_->readable() : 0; }
  // Frames the device has played out of the ring since open(), and underruns since open().
  int64_t played() const { return played_.load(std::memory_order_acquire); }
  uint64_t underruns() const { return underruns_.load(std::memory_order_acquire); }
  // Why the device stopped (the JACK server went away, a period too long); empty while it plays.
  std::string failure() const;
  // Called on entering (true) and leaving (false) every process callback, on JACK's thread, when
  // set: tests watch what the callback does with it. Null by default.
  static void setCallbackObserver(void (*observer)(bool entering));

  // The server's side of a play (its thread): start() at Play, end() at Stop.
  void start();
  void end() { playing(false); }
  // Renders whole blocks of the session's play while the device holds less than the lead, and
  // writes them to the ring. False when the play has ended (PatchSession::render).
  bool feed(PatchSession& session);
  // Writes what the ring could not take yet (called every tick, also after Stop: every frame
  // rendered is played).
  void flush();
  // Frames the device holds ahead of what it played: the largest of kDeviceLeadSeconds, two blocks
  // and two periods.
  int64_t lead(int32_t blockSize) const;
  // Frames of this play the device has played, and its underruns.
  int64_t playedOfPlay() const { return std::max<int64_t>(0, played() - playBase_); }
  uint64_t underrunsOfPlay() const { return underruns() - underrunBase_; }

 private:
  static int onProcess(jack_nframes_t frames, void* self);
  int process(jack_nframes_t frames);
  static void onShutdown(jack_status_t code, const char* reason, void* self);
  void chooseDevice(const std::string& wanted);
  // Registers `channels` output ports ("outport 0" and up) and a ring of `ringFrames`, activates the
  // client and connects the ports to the device. Ports there were go first, the client deactivated
  // meanwhile: the frames they had not yet played are dropped. Throws host::HostError.
  void open(int32_t channels, int32_t ringFrames);

  jack_client_t* client_ = nullptr;
  double rate_ = 0.0;
  std::string name_;
  std::vector<std::string> playback_;  // the device's ports
  std::vector<jack_port_t*> outs_;
  std::unique_ptr<host::FrameRing> ring_;
  std::vector<float> scratch_;           // one period, interleaved (the callback's)
  std::vector<float> frames_, pending_;  // the server's: rendered, and not yet taken by the ring
  int64_t written_ = 0, playBase_ = 0;   // frames written in all, and when this play's first was
  uint64_t underrunBase_ = 0;
  bool active_ = false;
  bool armed_ = false;  // the callback's: this play's first frame has been played
  std::atomic<bool> playing_{false};
  std::atomic<int64_t> played_{0};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<bool> shutdown_{false}, tooLong_{false};
  char shutdownReason_[256] = {};
};

// The device named `name` (empty: the default) for the session's play signals, its rate and
// channels checked against the patch's (unless the patch did not load) and its ports open. Throws
// host::HostError naming the patch file.
std::unique_ptr<DeviceOutput> openDeviceOutput(const std::string& name, const PatchSession& session,
                                               const std::string& patchPath);

}  // namespace serve
