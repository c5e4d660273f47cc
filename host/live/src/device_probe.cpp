/*
 * Picks and wires the JACK ports that live play sounds on, finds ports by name, and keeps library
 * messages off the terminal. chooseJackDevice groups the server's audio input ports by owning
 * client, and the full port names it returns are what connectJackOutputs takes as `playback`.
 * Silencing works at two levels: silenceLibraries swaps the libraries' message handlers and never
 * restores them, while QuietStderr redirects file descriptor 2, so other threads' output is lost
 * too while it lives.
 */
#include "live/device_probe.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>

#include "host/host_error.h"

namespace host {

namespace {
void quiet(const char*) {}
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

std::string hertz(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}
}  // namespace

JackPlaybackDevice chooseJackDevice(jack_client_t* client, const std::string& wanted, double rate) {
  std::vector<std::pair<std::string, std::vector<std::string>>> devices;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
  const std::string self = std::string(jack_get_client_name(client)) + ":";
  for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
    const std::string port = ports[i];
    // The colon in `self` matters: without it a client "a" would also skip the ports of a client
    // "a2".
    if (port.rfind(self, 0) == 0) continue;
    const std::string owner = port.substr(0, port.find(':'));
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.first == owner; });
    if (it == devices.end()) it = devices.insert(devices.end(), {owner, {}});
    it->second.push_back(port);
  }
  if (ports != nullptr) jack_free(ports);
  const std::string name = wanted.empty() ? "system" : wanted;
  JackPlaybackDevice chosen;
  for (const auto& d : devices)
    if (d.first == name) chosen = {d.first, d.second};
  // Only an empty request falls back to the first device; a name asked for but not found goes on
  // to the error.
  if (chosen.playback.empty() && wanted.empty() && !devices.empty())
    chosen = {devices.front().first, devices.front().second};
  if (!chosen.playback.empty()) return chosen;
  std::string list;
  for (const auto& d : devices)
    list += (list.empty() ? "\"" : "; \"") + d.first + "\" (" + std::to_string(d.second.size()) + " channels, " +
            hertz(rate) + " Hz" + (d.first == "system" ? ", default" : "") + ")";
  if (wanted.empty()) throw HostError("the JACK server has no playback ports");
  throw HostError("no output device \"" + wanted + "\" on jack (devices: " + (list.empty() ? "none" : list) + ")");
}

void connectJackOutputs(jack_client_t* client, const std::vector<jack_port_t*>& outs,
                        const std::vector<std::string>& playback, int32_t channels) {
  for (size_t p = 0; p < playback.size(); ++p) {
    // With mono, ports 0 and 1 both take output 0. For later ports the index becomes
    // playback.size(), at least 3, which the bound below rejects as there is one output.
    const size_t c = channels == 1 ? (p < 2 ? 0 : playback.size()) : p;
    if (c < outs.size()) jack_connect(client, jack_port_name(outs[c]), playback[p].c_str());
  }
}

bool jackServerRunning() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    jack_status_t status;
    jack_client_t* client = jack_client_open("kelvane-live-probe", JackNoStartServer, &status);
    if (client != nullptr) {
      jack_client_close(client);
      return true;
    }
  }
  return false;
}

int findPort(const std::vector<std::string>& ports, const std::string& wanted) {
  for (size_t i = 0; i < ports.size(); ++i)
    if (ports[i] == wanted) return static_cast<int>(i);
  // Partial matches wait for a full exact pass, so "In 1" finds "In 1" even when "In 10" is listed
  // before it.
  for (size_t i = 0; i < ports.size(); ++i)
    if (ports[i].find(wanted) != std::string::npos) return static_cast<int>(i);
  return -1;
}

void silenceLibraries() {
  static const bool done = [] {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    snd_lib_error_set_handler(quietAlsa);
    return true;
  }();
  (void)done;
}

QuietStderr::QuietStderr() {
  // Text buffered before the switch must reach the real stderr.
  std::cerr.flush();
  std::fflush(stderr);
  saved_ = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

QuietStderr::~QuietStderr() {
  // Flushed before the restore, so text still buffered goes to /dev/null and not to the terminal.
  std::cerr.flush();
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}

}  // namespace host
