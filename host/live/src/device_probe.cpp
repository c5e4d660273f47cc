#include "live/device_probe.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace host {

namespace {
void quiet(const char*) {}
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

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
  std::cerr.flush();
  std::fflush(stderr);
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
}

}  // namespace host
