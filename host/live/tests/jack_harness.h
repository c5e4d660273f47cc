// A JACK server of the test's own (the dummy driver: no sound card) and a test client that records
// audio ports and sends MIDI, both in sample frames of the server's clock.
#pragma once

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace jack_harness {

// ThreadSanitizer reads libjack's own locking (the library is not instrumented) as double locks and
// races, so the JACK tests are left to the other presets.
constexpr bool kUnderThreadSanitizer =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
constexpr const char* kThreadSanitizerNote =
    "libjack under ThreadSanitizer reports its own locking; run on the other presets";

// `jackd --no-realtime -d dummy -r RATE -p PERIOD -P PLAYBACK` under its own name (JACK_DEFAULT_SERVER, set in
// this process too, so that every client here and every child started afterwards finds it). The
// server is ended by its process id when the object goes, and ends with this process (SIGTERM) if it
// is killed first.
class Server {
 public:
  Server(const std::string& name, int rate, int period, int playback = 2);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  bool running() const { return pid_ > 0 && ready_; }
  // Ends the server now (SIGTERM by its process id, waiting for it), as a server that goes away
  // does. Never SIGKILL: a killed server stays in libjack's machine-wide registry of servers.
  void kill();
  const std::string& log() const { return logPath_; }
  std::string logText() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string logPath_;
};

// A MIDI message to send at a frame counted from the first recorded frame.
struct Scheduled {
  int64_t frame;
  std::vector<uint8_t> bytes;
};

// A client with `inputs` audio inputs and one MIDI output. Recording starts on record(): from the
// next cycle on every input's samples are kept (up to `seconds`), and the MIDI messages given are
// sent at their frames.
class Client {
 public:
  Client(const std::string& name, int inputs, double seconds);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return client_ != nullptr; }
  std::string inputName(int i) const;
  std::string midiOutName() const;
  // Waits up to `seconds` for a port of that name to exist.
  bool waitForPort(const std::string& name, double seconds) const;
  // Full names of the ports of `type` with `flags` (JackPortIsInput, JackPortIsOutput).
  std::vector<std::string> ports(const char* type, unsigned long flags) const;
  // Connects two ports, waiting up to 10 s for their clients to be active.
  bool connect(const std::string& from, const std::string& to) const;
  int rate() const;
  int period() const;

  void record(std::vector<Scheduled> midi);
  // Waits until `frames` frames are recorded (or the capacity is full); false on a timeout.
  bool waitRecorded(int64_t frames, double timeoutSeconds) const;
  void stop();
  // Recorded samples of input `i`.
  std::vector<float> recorded(int i) const;
  // The server's frame time of the first recorded frame.
  uint32_t firstFrame() const { return firstFrame_; }
  // Frames (from the first recorded one) at which each scheduled message went out.
  std::vector<int64_t> sentAt() const;

 private:
  static int onProcess(jack_nframes_t frames, void* self);
  int process(jack_nframes_t frames);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> inputs_;
  jack_port_t* midiOut_ = nullptr;
  std::vector<std::vector<float>> buffers_;
  size_t capacity_ = 0;
  std::vector<Scheduled> midi_;
  std::vector<int64_t> sent_;
  std::atomic<int> state_{0};  // 0 idle, 1 asked to record, 2 recording, 3 stopped
  std::atomic<size_t> recorded_{0};
  uint32_t firstFrame_ = 0;
  size_t nextMidi_ = 0;
};

}  // namespace jack_harness
