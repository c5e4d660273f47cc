/*
 * Runs a private jackd for a test and records what is played through it. Server forks jackd, then
 * probes it with short-lived clients until one connects. Client registers its ports and allocates
 * its buffers before activation, after which libjack calls process() once per cycle on its own
 * thread. The test thread and that thread meet in two atomics: state_ asks for recording and ends
 * it, and recorded_ tells how many frames are complete.
 */
#include "jack_harness.h"

#include <fcntl.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace jack_harness {

namespace {

void quiet(const char*) {}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Server::Server(const std::string& name, int rate, int period, int playback) {
  // The probes below fail until jackd is up, and libjack would print each failure.
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  // Set before the fork: jackd inherits the name from the environment, and the probe looks for the
  // same one.
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  logPath_ = "/tmp/" + name + ".log";
  const std::string r = std::to_string(rate), p = std::to_string(period), outs = std::to_string(playback);
  pid_ = fork();
  if (pid_ == 0) {
    // SIGTERM, not SIGKILL: a server that is killed leaves its entry in libjack's registry of
    // servers (eight at most, machine-wide), and the next servers cannot start.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Synchronous: each cycle waits for every client, so a client that is late on a busy machine
    // delays the cycle instead of leaving last cycle's samples in its ports.
    execlp("jackd", "jackd", "--no-realtime", "--sync", "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(), "-P",
           outs.c_str(), static_cast<char*>(nullptr));
    // Reached only if jackd could not be executed. _exit leaves out the parent's exit handlers and
    // copied stdio buffers, and the parent sees the exit in its wait below.
    _exit(127);
  }
  if (pid_ < 0) return;
  // Ready once a client can connect.
  const auto start = std::chrono::steady_clock::now();
  while (since(start) < 10.0) {
    int status = 0;
    // The server ended while starting. It is reaped here, so pid_ is cleared: the number may soon
    // belong to another process, and the destructor must not signal it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    jack_status_t st;
    // JackNoStartServer keeps libjack from starting a server by itself, which would make the probe
    // succeed without ours.
    jack_client_t* c = jack_client_open("probe", JackNoStartServer, &st);
    if (c != nullptr) {
      jack_client_close(c);
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Server::~Server() {
  std::remove(logPath_.c_str());
  // Nothing to end after kill() or a failed start. A server that never became ready still has its
  // pid_ and is ended here; SIGKILL comes only after 5 s without an exit.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (since(start) > 5.0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Server::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Makes a second kill() and the destructor do nothing, and running() false.
  pid_ = -1;
}

std::string Server::logText() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Client::Client(const std::string& name, int inputs, double seconds) {
  jack_status_t status;
  client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client_ == nullptr) return;
  // Frames kept for each input: 2.0 s at 44100 Hz are 88200. The buffers get their full size here,
  // so process() only copies into them.
  capacity_ = static_cast<size_t>(seconds * jack_get_sample_rate(client_));
  for (int i = 0; i < inputs; ++i) {
    inputs_.push_back(jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsInput, 0));
    buffers_.emplace_back(capacity_);
  }
  midiOut_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client_, &Client::onProcess, this);
  jack_activate(client_);
}

Client::~Client() {
  if (client_ != nullptr) {
    // Stops the callback before the buffers it writes to are destroyed.
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

std::string Client::inputName(int i) const { return jack_port_name(inputs_.at(static_cast<size_t>(i))); }
std::string Client::midiOutName() const { return jack_port_name(midiOut_); }
int Client::rate() const { return static_cast<int>(jack_get_sample_rate(client_)); }
int Client::period() const { return static_cast<int>(jack_get_buffer_size(client_)); }

bool Client::waitForPort(const std::string& name, double seconds) const {
  const auto start = std::chrono::steady_clock::now();
  while (since(start) < seconds) {
    if (jack_port_by_name(client_, name.c_str()) != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> Client::ports(const char* type, unsigned long flags) const {
  std::vector<std::string> names;
  const char** list = jack_get_ports(client_, nullptr, type, flags);
  for (const char** p = list; p != nullptr && *p != nullptr; ++p) names.push_back(*p);
  // The list belongs to the caller and is freed with libjack's own function; the names were copied
  // above. It is null when no port matches.
  if (list != nullptr) jack_free(list);
  return names;
}

bool Client::connect(const std::string& from, const std::string& to) const {
  // A port of a client that is not active yet refuses connections: try for a while.
  const auto start = std::chrono::steady_clock::now();
  while (since(start) < 10.0) {
    const int r = jack_connect(client_, from.c_str(), to.c_str());
    // EEXIST means the two ports are connected already, which is what was asked for.
    if (r == 0 || r == EEXIST) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Client::record(std::vector<Scheduled> midi) {
  // The messages must be in ascending frame order, since process() walks them with one index.
  // state_ is stored last, so the callback finds the list, the results and the index ready when it
  // sees 1.
  midi_ = std::move(midi);
  sent_.assign(midi_.size(), -1);
  nextMidi_ = 0;
  state_.store(1);
}

bool Client::waitRecorded(int64_t frames, double timeoutSeconds) const {
  const auto start = std::chrono::steady_clock::now();
  while (since(start) < timeoutSeconds) {
    const size_t n = recorded_.load();
    // A full buffer also counts as success, as no more frames will come however many were asked
    // for.
    if (static_cast<int64_t>(n) >= frames || n >= capacity_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Client::stop() { state_.store(3); }

std::vector<float> Client::recorded(int i) const {
  const auto& b = buffers_.at(static_cast<size_t>(i));
  return std::vector<float>(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(recorded_.load()));
}

std::vector<int64_t> Client::sentAt() const { return sent_; }

int Client::onProcess(jack_nframes_t frames, void* self) { return static_cast<Client*>(self)->process(frames); }

int Client::process(jack_nframes_t frames) {
  void* midiBuffer = jack_port_get_buffer(midiOut_, frames);
  // Cleared in every cycle, idle ones included, or an earlier cycle's events could go out again.
  jack_midi_clear_buffer(midiBuffer);
  int state = state_.load();
  if (state == 1) {
    // The frame time of this cycle's start. Recording begins in this same cycle, so it belongs to
    // recorded frame 0.
    firstFrame_ = jack_last_frame_time(client_);
    state_.store(state = 2);
  }
  if (state != 2) return 0;
  const size_t at = recorded_.load(std::memory_order_relaxed);
  // Once the buffer is full n is 0 and the position stays where it is.
  const size_t n = std::min<size_t>(frames, capacity_ - at);
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(inputs_[i], frames));
    std::memcpy(buffers_[i].data() + at, in, n * sizeof(float));
  }
  // This cycle's messages, at their offsets.
  while (nextMidi_ < midi_.size() && midi_[nextMidi_].frame < static_cast<int64_t>(at + frames)) {
    const Scheduled& m = midi_[nextMidi_];
    // With 512 frames recorded, a message for frame 600 goes out at offset 88. One whose frame has
    // passed goes out at offset 0, and sent_ then holds the later frame.
    const int64_t offset = m.frame < static_cast<int64_t>(at) ? 0 : m.frame - static_cast<int64_t>(at);
    // A message that does not fit the port's buffer is not tried again; its entry in sent_ stays
    // -1.
    if (jack_midi_event_write(midiBuffer, static_cast<jack_nframes_t>(offset), m.bytes.data(), m.bytes.size()) == 0)
      sent_[nextMidi_] = static_cast<int64_t>(at) + offset;
    ++nextMidi_;
  }
  recorded_.store(at + n, std::memory_order_release);
  return 0;
}

}  // namespace jack_harness
