// `patchhost serve`: a local HTTP and WebSocket server (Boost.Beast) that shows a patch in the
// browser, plays it there and lets the page turn its knobs. The protocol is in serve/PROTOCOL.md.
//
// Security: the server listens on 127.0.0.1 unless told otherwise; every request and the WebSocket
// handshake carry a fresh 128-bit token (403 without it); a request whose Host is not an address of
// this server (a name other than localhost: DNS rebinding) is refused, and so is a WebSocket whose
// Origin is not this server's page; a message above kMaxMessageBytes closes its socket (1009).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "serve/patch_session.h"

namespace serve {

constexpr size_t kMaxMessageBytes = 64 * 1024;
constexpr int kDefaultPort = 8765;

struct ServeOptions {
  SessionOptions session;
  std::string bind = "127.0.0.1";
  int port = kDefaultPort;  // 0: a free port
  std::string midiIn;       // a MIDI input port (see midi_port.h); empty: none
  bool device = false;      // play on the machine's device (device_output.h), not in the page
  std::string deviceName;   // with `device`: the JACK client to play to; empty: the default
};

// A token of 128 bits from the system's random source (getrandom), in hex.
std::string makeToken();

// Whether `host` (a Host header) names this server listening on `port`: "localhost" or an IP
// address literal, with that port.
bool hostAllowed(const std::string& host, unsigned short port);

// Serves until `stop` answers true (asked every 50 ms), then ends the play (writing its recording)
// and returns. Prints "serving PATCH at http://ADDRESS:PORT/?token=TOKEN" on stdout once listening;
// a patch that cannot be loaded is said on stderr and shown in the page. Throws host::HostError when
// the address cannot be listened on.
void runServer(const ServeOptions& options, const std::function<bool()>& stop);

}  // namespace serve
