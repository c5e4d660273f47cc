/*
 * Serves a patch to browser pages over HTTP and WebSocket. runServer binds the port, builds one
 * Hub and runs a single-threaded io_context, on which the handlers here run one after another, so
 * Hub and its pages share state without locks. An accepted socket becomes a Connection, which
 * checks host and token, answers files, or hands its socket to a Page on a WebSocket upgrade. A
 * Page passes its text messages to Hub::message, and Hub changes the session and queues answers
 * through Page::send. Sound is rendered on demand: the listening page's "consumed" reports drive
 * pump(), or a 2 ms timer does when a device plays.
 */
#include "serve/server.h"

#include <sys/random.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include "analysis/signal_analysis.h"
#include "host/host_error.h"
#include "manual_files.h"
#include "offline_render.h"
#include "page_files.h"
#include "serve/device_output.h"
#include "serve/midi_port.h"
#include "serve/patch_editor.h"

namespace serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Returns 32 hex digits made from 16 random bytes, the high half of a byte first: 0xA7 gives "a7".
// Throws HostError when the system gives no random bytes.
std::string makeToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has until the array is full.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw host::HostError(std::string("serve: no random source for the token: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

bool hostAllowed(const std::string& host, unsigned short port) {
  // The last colon is taken because an IPv6 address has colons of its own.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  std::string name = host.substr(0, colon);
  if (name == "localhost") return true;
  // Brackets are stripped for make_address, which takes the bare address. An IPv6 address without
  // them is refused, as its end and the port could not be told apart.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  else if (name.find(':') != std::string::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;  // an address literal: no name that a page's own DNS could point here
}

namespace {

// Equal texts, in a time that does not depend on where they differ.
bool sameToken(std::string_view a, std::string_view b) {
  // Returning early on length tells nothing about the content: the server's token is always 32
  // digits long.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Returns the first value given for key, as it stands: percent escapes are not decoded, which hex
// tokens do not need. "a=1&token=ab" gives "ab" for "token". A missing key gives an empty text,
// which sameToken then refuses for its length.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    // Without a further '&', amp is npos and substr takes the whole rest; the loop then ends after
    // this part.
    const std::string_view part = query.substr(0, amp);
    const size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

class Hub;

// One page's WebSocket.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(tcp::socket socket, Hub& hub) : ws_(std::move(socket)), hub_(hub) {}
  void start(http::request<http::string_body> request);
  void send(std::string message, bool binary);
  void close(websocket::close_code code, const std::string& reason);
  // Frames of the current play that this page says it has played; onPlay sets it back to 0 and
  // onConsumed updates it.
  int64_t consumed = 0;
  std::string probe;     // the endpoint this page probes; empty: none
  double probeMs = 100;  // the scope's window

 private:
  void read();
  void write();
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // Messages waiting to be sent, each with its binary flag. The front one is being written while
  // writing_ is true and must stay in place until that write completes.
  std::deque<std::pair<bool, std::string>> queue_;
  // Bytes in queue_, including the message being written; send() holds it under its limit.
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  // Set once the page is closing or its read has failed. From then on send() drops what it is
  // given.
  bool closed_ = false;
  Hub& hub_;
};

// What every page shares: the patch, its play, the pages.
class Hub {
 public:
  Hub(asio::io_context& io, const ServeOptions& options, std::string token)
      : io_(io),
        session_(options.session),
        editor_(options.session),
        token_(std::move(token)),
        probeTimer_(io),
        midiTimer_(io),
        render_([&io](std::function<void()> f) { asio::post(io, std::move(f)); },
                [this](const json& m) { broadcast(m); }) {
    if (!options.midiIn.empty()) midiPort_ = std::make_unique<MidiPort>(options.midiIn);
    // Runs before the device is opened, so that openDeviceOutput is handed a session that already
    // holds the patch.
    if (editor_.created()) session_.reload(editor_.document());  // an empty patch, created by the first Save
    if (options.device) device_ = openDeviceOutput(options.deviceName, session_, options.session.patchPath);
  }
  const PatchEditor& editor() const { return editor_; }
  const DeviceOutput* device() const { return device_.get(); }
  const MidiPort* midiPort() const { return midiPort_.get(); }
  PatchSession& session() { return session_; }
  const std::string& token() const { return token_; }
  // The port really bound, set by runServer before the first connection is accepted, since
  // Connection compares Host headers with it.
  unsigned short port = 0;

  void add(const std::shared_ptr<Page>& page) {
    // The greeting is queued in the same handler as the insert, so it precedes any broadcast to
    // this page. It carries the full state because later messages report changes.
    pages_.insert(page);
    json hello = {{"type", "hello"},
                  {"patch", session_.describe()},
                  {"playing", session_.playing()},
                  {"statuses", session_.statuses()},
                  {"underruns", underruns_},
                  {"maxMessageBytes", kMaxMessageBytes},
                  {"modules", editor_.catalog()},
                  {"editor", editor_.state()},
                  {"device", device_ ? json(device_->name()) : json(nullptr)}};
    if (!session_.loadError().empty()) hello["error"] = session_.loadError();
    page->send(hello.dump(), false);
    for (const json& r : render_.forNewPage()) page->send(r.dump(), false);
  }
  // Also reached for a page that is already out of the set, for example after a too big message or
  // after shutdown(); erase then does nothing. The page leaves pages_ first, so that its probe no
  // longer counts and the end of the play is not sent to it.
  void remove(const std::shared_ptr<Page>& page) {
    pages_.erase(page);
    watchProbes();
    if (listener_.lock() == page && session_.playing()) endPlay("the page that played was closed");
  }

  // One message from a page: each type has its handler; anything else is answered with an error.
  void message(const std::shared_ptr<Page>& page, const std::string& text) {
    // With exceptions turned off, parse returns a discarded value for bad JSON instead of
    // throwing.
    const json m = json::parse(text, nullptr, false);
    if (m.is_discarded()) return error(page, "malformed message: not JSON");
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string())
      return error(page, "malformed message: an object with a \"type\" is expected");
    const std::string type = m["type"];
    if (type == "set") return onSet(page, m);
    if (type == "play") return onPlay(page);
    if (type == "stop") {
      if (session_.playing()) endPlay("stopped");
      return;
    }
    if (type == "consumed") return onConsumed(page, m);
    if (type == "midi") return onMidi(page, m);
    if (type == "probe") return onProbe(page, m);
    if (type == "manual") return page->send(manualMessage(m, session_).dump(), false);
    if (type == "render" || type == "renderStop" || type == "renderView") {
      if (json reply = render_.message(m, session_); !reply.is_null()) page->send(reply.dump(), false);
      return;
    }
    if (PatchEditor::handles(type)) return onEdit(page, m);
    error(page, "unknown message type \"" + type + "\"");
  }

  void onSet(const std::shared_ptr<Page>& page, const json& m) {
    // The handlers test contains() before they index m: operator[] on a const json is undefined
    // for a missing key.
    if (!m.contains("control") || !m["control"].is_string() || !m.contains("value"))
      return error(page, "\"set\" needs \"control\" (a name) and \"value\"");
    try {
      json change = session_.set(m["control"], m["value"]);
      // How far the change is from what the playing page has played: the delay to its sound.
      if (auto l = listener_.lock(); l && !change["sample"].is_null()) change["consumed"] = l->consumed;
      if (device_ && !change["sample"].is_null()) change["consumed"] = device_->playedOfPlay();
      broadcast(change);
      // Reached only when the session took the value, so a refused one is not recorded in the
      // editor.
      editor_.recordSet(m["control"], session_.document());
      broadcast({{"type", "editor"}, {"editor", editor_.state()}});
    } catch (const SessionError& e) {
      // The error names the control; the page puts it back to the value it has.
      json reply = {{"type", "error"}, {"message", e.what()}};
      // Read after the refusal, so this is the value still in force. An unknown control is not
      // among the values, and the reply then carries the message alone.
      const json values = session_.values();
      const std::string name = m["control"];
      if (values.contains(name)) {
        reply["control"] = name;
        reply["value"] = values[name];
      }
      page->send(reply.dump(), false);
    }
  }

  // An edit of the patch (patch_editor.h): the session is built again from the edited document and
  // every page gets the new patch. A play under way starts again from sample 0 with it.
  void onEdit(const std::shared_ptr<Page>& page, const json& m) {
    EditResult r;
    try {
      // Applied before anything else is touched: if the editor refuses the edit, the session and a
      // play under way go on as they were.
      r = editor_.apply(m);
    } catch (const EditError& e) {
      json reply = {{"type", "error"}, {"message", e.what()}, {"edit", m["type"]}};
      if (e.offerSaveAs()) reply["offerSaveAs"] = true;
      return page->send(reply.dump(), false);
    }
    // Taken before endPlay(), which resets listener_ and ends the play. Afterwards neither the
    // page to restart for nor the fact that something was playing could be found out.
    const auto listener = listener_.lock();
    const bool restart = r.changed && session_.playing() && (listener != nullptr || device_ != nullptr);
    if (r.changed) {
      if (session_.playing()) endPlay("the patch was edited");
      session_.reload(editor_.document());
      try {
        // The session was built again, so the probed outputs have to be named to it again. An edit
        // may have removed one; then all pages lose their probe and the empty list is set.
        watchProbes();
      } catch (const SessionError&) {
        for (const auto& p : pages_) p->probe.clear();  // a probed output that is gone
        watchProbes();
      }
    }
    json said = {{"type", "patch"},
                 {"edit", m["type"]},
                 {"note", r.note + (restart ? " (play restarts)" : "")},
                 {"editor", editor_.state()},
                 {"statuses", session_.statuses()}};
    if (!r.name.empty()) said["name"] = r.name;
    if (r.changed) said["patch"] = session_.describe();
    if (!session_.loadError().empty()) said["error"] = session_.loadError();
    // Sent before onPlay(), so that pages hold the new patch when the "playing" message arrives.
    broadcast(said);
    // With a device there is no listener; the editing page stands in, and onPlay() does not make
    // it one.
    if (restart) onPlay(listener != nullptr ? listener : page);
  }

  // Starts a play from the beginning, ending one under way, so the page that asked last becomes
  // the listener. If the start fails, the earlier play stays ended and the error goes to the
  // asking page alone.
  void onPlay(const std::shared_ptr<Page>& page) {
    try {
      if (session_.playing()) endPlay("");
      if (device_) device_->prepare(session_);  // the patch's rate and channels, as edited
      session_.play();
    } catch (const host::HostError& e) {
      std::fprintf(stderr, "patchhost: %s\n", e.what());
      return error(page, e.what());
    }
    if (!device_) listener_ = page;
    // onSet() sends this count along with a change, so one left from an earlier play would give a
    // wrong delay until the page's next report.
    page->consumed = 0;
    underruns_ = 0;
    json playing = {{"type", "playing"},
                    {"playing", true},
                    {"sampleRate", session_.sampleRate()},
                    {"channels", session_.channels()},
                    {"blockSize", session_.blockSize()}};
    if (device_) {
      device_->start();
      playing["device"] = device_->name();  // the device plays: no page gets audio frames
    }
    // All pages hear of the play, but at most one is told it is the listener. This message is
    // queued before pump() sends the first frames, so the page knows rate and channels when they
    // arrive.
    for (const auto& p : pages_) {
      playing["listener"] = p == page && !device_;
      p->send(playing.dump(), false);
    }
    pump();
  }

  // The listening page's report is what keeps a play going: it raises the count and pump() renders
  // on from there. Negative numbers and fractions are refused by is_number_unsigned.
  void onConsumed(const std::shared_ptr<Page>& page, const json& m) {
    if (!m.contains("frames") || !m["frames"].is_number_unsigned())
      return error(page, "\"consumed\" needs \"frames\", a whole number");
    // Reports from other pages are ignored without an error, since one may still be under way from
    // a page that has just lost the play to another.
    if (listener_.lock() != page) return;
    page->consumed = m["frames"].get<int64_t>();
    if (m.contains("underruns") && m["underruns"].is_number_unsigned() &&
        m["underruns"].get<uint64_t>() != underruns_) {
      underruns_ = m["underruns"].get<uint64_t>();
      broadcast({{"type", "underruns"}, {"count", underruns_}});
    }
    pump();
  }

  void onMidi(const std::shared_ptr<Page>& page, const json& m) {
    // Gives -1 for a missing or non-integer field, which the range test below then refuses along
    // with numbers out of range.
    const auto byte = [&](const char* key) {
      return m.contains(key) && m[key].is_number_integer() ? m[key].get<int64_t>() : int64_t{-1};
    };
    // data2 may be left out, as two-byte messages such as program change have none; if present it
    // must still be a whole number.
    const int64_t status = byte("status"), data1 = byte("data1"), data2 = m.contains("data2") ? byte("data2") : 0;
    if (status < 0 || status > 255 || data1 < 0 || data1 > 255 || data2 < 0 || data2 > 255)
      return error(page, "\"midi\" needs \"status\", \"data1\" (and \"data2\"): whole numbers");
    try {
      session_.midi(static_cast<int>(status), static_cast<int>(data1), static_cast<int>(data2));
    } catch (const SessionError& e) {
      return error(page, e.what());
    }
  }

  void onProbe(const std::shared_ptr<Page>& page, const json& m) {
    if (!m.contains("endpoint") || !(m["endpoint"].is_string() || m["endpoint"].is_null()))
      return error(page, "\"probe\" needs \"endpoint\": an output's name, or null to close it");
    double ms = 100;
    if (m.contains("window")) {
      if (!m["window"].is_number() || !(m["window"].get<double>() >= 20 && m["window"].get<double>() <= 2000))
        return error(page, "\"window\" is 20 to 2000 (milliseconds)");
      ms = m["window"].get<double>();
    }
    const std::string endpoint = m["endpoint"].is_null() ? std::string() : m["endpoint"].get<std::string>();
    const std::string before = page->probe;
    // Set before watchProbes(), which collects the names from the pages. If the session refuses
    // the new name, the earlier one is put back and the list is set again.
    page->probe = endpoint;
    page->probeMs = ms;
    try {
      watchProbes();
    } catch (const SessionError& e) {
      page->probe = before;
      watchProbes();
      return error(page, e.what());
    }
  }

  // Builds the list anew from the pages still in the set, so a page that left or closed its probe
  // is simply absent from it. Two pages on one output put its name in twice.
  void watchProbes() {
    std::vector<std::string> endpoints;
    for (const auto& p : pages_)
      if (!p->probe.empty()) endpoints.push_back(p->probe);
    session_.watch(endpoints);
  }

  // About 30 times a second: each probing page gets its signal's scope and spectrum.
  void startProbes() {
    probeTimer_.expires_after(std::chrono::milliseconds(33));
    probeTimer_.async_wait([this](beast::error_code ec) {
      // shutdown() cancels the timer, which arrives here as an error; returning without arming it
      // again ends the cycle. The MIDI and device timers end the same way.
      if (ec) return;
      if (session_.playing())
        for (const auto& p : pages_)
          if (!p->probe.empty()) p->send(probeMessage(p->probe, p->probeMs).dump(), false);
      startProbes();
    });
  }

  json probeMessage(const std::string& endpoint, double ms) const {
    const double rate = session_.sampleRate();
    // The window in samples: 100 ms at 48000 Hz is 4800. Two is the least, as a rising crossing is
    // a pair of samples.
    const size_t window = std::max<size_t>(2, static_cast<size_t>(ms * rate / 1000.0));
    // Two windows are asked for, so that a crossing can be sought in the earlier one and a full
    // window still follows it. Short windows ask for 4096 samples anyway, for the spectrum.
    const std::vector<float> recent = session_.recent(endpoint, std::max<size_t>(2 * window, 4096));
    json r = {{"type", "probe"}, {"endpoint", endpoint}, {"window", ms}, {"sampleRate", rate}};
    if (recent.empty()) return r;
    // Samples are shown as volts at ten to one: 0.5 reads as 5 V.
    r["value"] = static_cast<double>(recent.back()) * 10.0;
    // The scope: the window from the first rising zero crossing in the window before the last one.
    const size_t from = recent.size() > window ? recent.size() - std::min(recent.size(), 2 * window) : 0;
    // Used when no crossing is found: the latest window, or all there is.
    size_t start = recent.size() > window ? recent.size() - window : 0;
    bool triggered = false;
    for (size_t i = from + 1; i + window <= recent.size(); ++i) {
      if (recent[i - 1] < 0.0f && recent[i] >= 0.0f) {
        start = i;
        triggered = true;
        break;
      }
    }
    const size_t shown = std::min(window, recent.size() - start);
    // Rounded up so that at most 1000 points are sent: 4800 samples give a step of 5 and 960
    // points. Samples between the points are skipped, and secondsPerPoint tells the page the
    // spacing.
    const size_t step = std::max<size_t>(1, (shown + 999) / 1000);
    json volts = json::array();
    for (size_t i = 0; i < shown; i += step) volts.push_back(static_cast<double>(recent[start + i]) * 10.0);
    r["scope"] = {{"volts", volts}, {"secondsPerPoint", static_cast<double>(step) / rate}, {"triggered", triggered}};
    // The spectrum of the latest 4096 samples (FFTW), in dB re 1 V peak, the bins taken four by four.
    const size_t n = std::min<size_t>(4096, recent.size());
    const std::vector<float> last(recent.end() - static_cast<std::ptrdiff_t>(n), recent.end());
    const host::Spectrum spectrum = host::amplitudeSpectrum(last, rate, 4096);
    json db = json::array();
    const size_t group = 4;
    for (size_t b = 0; b < spectrum.amplitude.size(); b += group) {
      // A group shows its strongest bin, so a narrow peak keeps its height where an average would
      // flatten it. -300 dB is the floor for silence.
      double top = -300.0;
      for (size_t k = b; k < std::min(b + group, spectrum.amplitude.size()); ++k)
        top = std::max(top, spectrum.decibels(k));
      db.push_back(std::round(top * 10.0) / 10.0);
    }
    r["spectrum"] = {{"binHz", spectrum.binHz * group}, {"db", db}};
    return r;
  }

  // Renders as far as the listening page has consumed, plus the lead, and sends it the frames.
  void pump() {
    if (device_) return pumpDevice();
    auto page = listener_.lock();
    if (!session_.playing() || page == nullptr) return;
    // The lead is 0.1 s or two blocks, whichever is more: at 48000 Hz, blocks of 64 give 4800
    // frames and blocks of 4096 give 8192.
    const int64_t lead = std::max<int64_t>(2 * session_.blockSize(), static_cast<int64_t>(session_.sampleRate() * 0.1));
    // Read before render(), which moves it on: it is the position of the first new frame and goes
    // into the message's header.
    const int64_t start = session_.rendered();
    // Never further ahead of the page than the lead, however far its count runs.
    const int64_t upTo = std::min(page->consumed, start) + lead;
    frames_.clear();
    const bool more = session_.render(upTo, frames_);
    if (!frames_.empty()) {
      // The message is the start position in 8 bytes, lowest first, then the samples: 4800, or
      // 0x12C0, begins with the bytes C0 12.
      std::string frame(8 + frames_.size() * sizeof(float), '\0');
      const uint64_t s = static_cast<uint64_t>(start);
      for (int i = 0; i < 8; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((s >> (8 * i)) & 0xff);
      std::memcpy(frame.data() + 8, frames_.data(), frames_.size() * sizeof(float));  // little-endian floats (x86)
      page->send(std::move(frame), true);
    }
    sendStatuses();
    // The last frames are already queued at this point, so the page receives them before it hears
    // that the play has ended.
    if (!more)
      endPlayWith(session_.failure(),
                  session_.failure().empty() ? "the patch's duration is played" : "the patch failed");
  }

  // The end of a play that was not asked for: `why` (the failure, if any) on stderr and every page.
  void endPlayWith(const std::string& why, const std::string& reason) {
    if (!why.empty()) {
      std::fprintf(stderr, "patchhost: %s\n", why.c_str());
      broadcast({{"type", "error"}, {"message", why}});
      sendStatuses();
    }
    endPlay(reason);
  }

  // The one way a play ends, whether asked for, replaced, finished or failed. If stopping the
  // session throws, the error is shown and the rest still runs, so the listener is released and no
  // page goes on believing that something plays.
  void endPlay(const std::string& reason) {
    if (device_) device_->end();
    std::string said;
    try {
      said = session_.stop();
    } catch (const host::HostError& e) {
      std::fprintf(stderr, "patchhost: %s\n", e.what());
      broadcast({{"type", "error"}, {"message", e.what()}});
    }
    if (!said.empty()) std::printf("%s\n", said.c_str());
    // Flushed at once, since stdout is buffered in full when it is not a terminal and the server
    // may run on for long.
    std::fflush(stdout);
    listener_.reset();
    broadcast({{"type", "playing"}, {"playing", false}, {"reason", reason}, {"listener", false}});
    sendStatuses();
  }

  // Every 2 ms: what arrived on the MIDI input port goes to the session at the first sample not yet
  // rendered, as a key of the page does; while nothing plays (or the patch has no MIDI sources) it
  // is dropped.
  void startMidi() {
    if (!midiPort_) return;
    midiTimer_.expires_after(std::chrono::milliseconds(2));
    midiTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      int status = 0, data1 = 0, data2 = 0;
      while (midiPort_->next(status, data1, data2)) {
        // Goes on to the next message instead of leaving the loop, so that the port is emptied
        // while nothing plays and old notes do not sound at the next play.
        if (!session_.playing() || !session_.hasMidiSources()) continue;
        try {
          session_.midi(status, data1, data2);
        } catch (const SessionError&) {
          // the play has ended: the message is dropped
        }
      }
      startMidi();
    });
  }

  // --device: every 2 ms the device's ring is topped up to the lead (the device's clock leads, as
  // the page's does otherwise) and its underruns go to every page.
  void startDevice() {
    if (!device_) return;
    deviceTimer_.expires_after(std::chrono::milliseconds(2));
    deviceTimer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      device_->flush();
      if (session_.playing()) pumpDevice();
      startDevice();
    });
  }

  void pumpDevice() {
    // A tick may find the play already ended, and pump() comes here without testing for one.
    if (!session_.playing()) return;
    const std::string failed = device_->failure();
    // A device that has failed is not fed any more. `more` is then false, as it is when feed() has
    // nothing further to play.
    const bool more = failed.empty() && device_->feed(session_);
    // Both counts belong to the current play, as onPlay() sets underruns_ to 0, and pages hear of
    // a change alone, not of each tick.
    if (device_->underrunsOfPlay() != underruns_) {
      underruns_ = device_->underrunsOfPlay();
      broadcast({{"type", "underruns"}, {"count", underruns_}});
    }
    sendStatuses();
    if (more) return;
    // The device's failure goes before the session's. With neither, `why` is empty and the play
    // has simply reached its end.
    const std::string why = !failed.empty() ? device_->where() + ": " + failed : session_.failure();
    endPlayWith(why, !failed.empty() ? "the device stopped"
                     : why.empty()   ? "the patch's duration is played"
                                     : "the patch failed");
  }

  void shutdown() {
    probeTimer_.cancel();
    midiTimer_.cancel();
    deviceTimer_.cancel();
    render_.cancel();
    // Comes before the pages are closed: send() drops messages for a closed page, so the end of
    // the play would not reach them.
    if (session_.playing()) endPlay("the server stopped");
    for (const auto& p : std::set<std::shared_ptr<Page>>(pages_))
      p->close(websocket::close_code::going_away, "the server stopped");
    pages_.clear();
  }

 private:
  void error(const std::shared_ptr<Page>& page, const std::string& text) {
    page->send(json{{"type", "error"}, {"message", text}}.dump(), false);
  }
  void broadcast(const json& message) {
    const std::string text = message.dump();
    // send() does not change pages_, even when it closes a page that lags: the page is removed
    // later, from its read handler. The loop's iterators therefore stay valid.
    for (const auto& p : pages_) p->send(text, false);
  }
  void sendStatuses() {
    auto now = session_.statuses();
    // Called after each pump, so it stays quiet unless something differs from the statuses last
    // broadcast.
    if (now == statuses_) return;
    statuses_ = now;
    broadcast({{"type", "statuses"}, {"statuses", now}});
  }

  // Members are destroyed in reverse order, so render_, the device and the timers go before the
  // session they work on.
  asio::io_context& io_;
  PatchSession session_;
  PatchEditor editor_;
  std::string token_;
  std::set<std::shared_ptr<Page>> pages_;
  // The page that gets the audio; empty while nothing plays and while a device plays. Being weak,
  // it does not keep a closed page alive.
  std::weak_ptr<Page> listener_;
  std::map<std::string, std::string> statuses_;
  std::vector<float> frames_;
  // Of the current play, as reported by the listening page or by the device.
  uint64_t underruns_ = 0;
  asio::steady_timer probeTimer_;
  std::unique_ptr<MidiPort> midiPort_;
  asio::steady_timer midiTimer_;
  std::unique_ptr<DeviceOutput> device_;
  asio::steady_timer deviceTimer_{io_};
  OfflineRender render_;

 public:
  const OfflineRender& render() const { return render_; }
};

void Page::start(http::request<http::string_body> request) {
  // 0 turns off the library's own limit, so that read() can refuse a big message with its own
  // reason.
  ws_.read_message_max(0);  // the limit is read()'s own
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "patchhost serve"); }));
  // The page joins the hub once the handshake is done, so nothing is sent on the socket before
  // that. If it fails, the handler's `self` is the last owner and the page goes with it.
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->hub_.add(self);
    self->read();
  });
}

void Page::read() {
  // A message is read piece by piece, so that one above the limit is refused before it is held:
  // the socket is closed with 1009 through the closing handshake (its rest is read and dropped).
  ws_.async_read_some(buffer_, 16 * 1024, [self = shared_from_this()](beast::error_code ec, size_t) {
    // A normal close by the browser ends here too. No new read is started, so the page is freed
    // once its remaining handlers are done.
    if (ec) {
      self->closed_ = true;
      self->hub_.remove(self);
      return;
    }
    if (self->buffer_.size() > kMaxMessageBytes) {
      self->buffer_.consume(self->buffer_.size());
      self->close(websocket::close_code::too_big,
                  "message too big (the limit is " + std::to_string(kMaxMessageBytes) + " bytes)");
      self->hub_.remove(self);
      return;
    }
    // A partial message stays in buffer_ and the next piece is added to it.
    if (!self->ws_.is_message_done()) return self->read();
    const bool text = self->ws_.got_text();
    std::string message = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (!text)
      self->send(json{{"type", "error"}, {"message", "malformed message: binary messages are not taken"}}.dump(),
                 false);
    else self->hub_.message(self, message);
    // The next read begins after the message is handled, so a page's messages are taken one at a
    // time and in order.
    self->read();
  });
}

// Queues a message and starts writing if no write is under way, as a WebSocket stream allows one
// at a time. Messages leave in the order they were queued.
void Page::send(std::string message, bool binary) {
  if (closed_) return;
  // A page that does not read what it is sent is let go rather than held in memory.
  if (queuedBytes_ + message.size() > 64u * 1024u * 1024u)
    return close(websocket::close_code::policy_error, "the page does not keep up");
  queuedBytes_ += message.size();
  queue_.emplace_back(binary, std::move(message));
  if (!writing_) write();
}

void Page::write() {
  writing_ = true;
  ws_.binary(queue_.front().first);
  // asio::buffer refers to the string without copying it. The message therefore stays at the front
  // until the handler removes it; a deque leaves it in place when others are added behind it.
  ws_.async_write(asio::buffer(queue_.front().second), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->queuedBytes_ -= self->queue_.front().second.size();
    self->queue_.pop_front();
    if (ec) {
      self->writing_ = false;
      return;
    }
    // Once the page is closing, the rest of the queue is left unsent, as no message may follow a
    // close frame.
    if (!self->queue_.empty() && !self->closed_) self->write();
    else self->writing_ = false;
  });
}

// Starts the closing handshake once; further calls do nothing. The reason must be short, as a
// close frame has room for 123 bytes of it. The empty handler holds the page until the handshake
// is over.
void Page::close(websocket::close_code code, const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  ws_.async_close(websocket::close_reason(code, reason), [self = shared_from_this()](beast::error_code) {});
}

// One HTTP connection: the page's files, or the WebSocket handshake.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) {}
  void read() {
    // A parser takes a single message, so each request on a kept connection gets a new one.
    // buffer_ stays, since it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(16 * 1024);
    // The deadline runs from here until the next read() sets it again, so it also covers the
    // answer and closes an idle kept connection.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->shut();
      self->answer(self->parser_->release());
    });
  }

 private:
  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  void respond(http::response<http::string_body> response, bool keepAlive) {
    response.set(http::field::server, "patchhost serve");
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.keep_alive(keepAlive);
    response.prepare_payload();
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto shared = std::make_shared<http::response<http::string_body>>(std::move(response));
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, size_t) {
      if (ec || !shared->keep_alive()) return self->shut();
      self->read();
    });
  }
  // Answers with a line of plain text and then ends the connection.
  void refuse(const http::request<http::string_body>& request, http::status status, const std::string& why) {
    http::response<http::string_body> r{status, request.version()};
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = why + "\n";
    respond(std::move(r), false);
  }
  void answerFile(const http::request<http::string_body>& request, FileAnswer file) {
    http::response<http::string_body> r{static_cast<http::status>(file.status), request.version()};
    r.set(http::field::content_type, file.type);
    if (!file.disposition.empty()) r.set(http::field::content_disposition, file.disposition);
    if (request.method() == http::verb::head) r.content_length(file.body.size());
    else r.body() = std::move(file.body);
    respond(std::move(r), request.keep_alive());
  }
  // Checks in a fixed order: host, token, then upgrade or method, then path. Plain files need the
  // token as well, and without it a caller is not told which paths exist.
  void answer(http::request<http::string_body> request) {
    const std::string hostHeader(request[http::field::host]);
    if (!hostAllowed(hostHeader, hub_.port))
      return refuse(request, http::status::forbidden, "forbidden: this server answers to its own address only");
    // target and path are views into request, so they must not be used after it is moved from.
    const std::string_view target(request.target().data(), request.target().size());
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string token = q == std::string_view::npos ? std::string() : queryValue(target.substr(q + 1), "token");
    if (!sameToken(token, hub_.token()))
      return refuse(request, http::status::forbidden, "forbidden: the address needs the token the server printed");
    if (websocket::is_upgrade(request)) {
      if (path != "/socket") return refuse(request, http::status::not_found, "not found");
      // Browsers let a page open a WebSocket to any host and merely name the page's origin, so it
      // has to match the address used here. A client that sends no Origin is refused too.
      const std::string origin(request[http::field::origin]);
      if (origin != "http://" + hostHeader)
        return refuse(request, http::status::forbidden, "forbidden: a WebSocket from another page");
      // The socket leaves this connection, whose 30 second deadline stays behind with stream_. The
      // connection starts no further read and ends with this handler.
      std::make_shared<Page>(stream_.release_socket(), hub_)->start(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return refuse(request, http::status::method_not_allowed, "only GET");
    if (path.substr(0, 8) == "/render/") return answerFile(request, hub_.render().file(path));
    const PageFile* file = findPageFile(path == "/index.html" ? std::string_view("/") : path);
    if (file == nullptr) file = findManualFile(path);
    if (file == nullptr) return refuse(request, http::status::not_found, "not found");
    http::response<http::string_body> r{http::status::ok, request.version()};
    r.set(http::field::content_type, std::string(file->type));
    std::string body(file->data);
    if (file->path == "/") {
      // The page's own requests carry the token.
      for (size_t at; (at = body.find("{{TOKEN}}")) != std::string::npos;) body.replace(at, 9, hub_.token());
      r.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws://" + hostHeader +
                "; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    }
    if (request.method() == http::verb::head) r.content_length(body.size());
    else r.body() = std::move(body);
    respond(std::move(r), request.keep_alive());
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Hub& hub_;
};

// Keeps one accept waiting and starts the next after each connection. Closing the acceptor aborts
// the waiting one and ends the chain; after other errors it goes on. The acceptor and hub are held
// by reference and must outlive io.run().
void accept(tcp::acceptor& acceptor, Hub& hub) {
  acceptor.async_accept([&acceptor, &hub](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Connection>(std::move(socket), hub)->read();
    accept(acceptor, hub);
  });
}

// Asks stop() every 50 ms on the server's own thread, so the shutdown cannot run in the middle of
// another handler. The arguments are held by reference and live in runServer.
void watch(asio::steady_timer& timer, const std::function<bool()>& stop, Hub& hub, tcp::acceptor& acceptor,
           asio::io_context& io) {
  timer.expires_after(std::chrono::milliseconds(50));
  timer.async_wait([&timer, &stop, &hub, &acceptor, &io](beast::error_code ec) {
    if (ec) return;
    if (stop()) {
      beast::error_code ignored;
      acceptor.close(ignored);
      hub.shutdown();
      // The pages' close handshakes get a moment, then everything ends.
      timer.expires_after(std::chrono::milliseconds(200));
      // io.stop() is needed because a kept HTTP connection could otherwise hold io.run() until its
      // deadline.
      timer.async_wait([&io](beast::error_code) { io.stop(); });
      return;
    }
    watch(timer, stop, hub, acceptor, io);
  });
}

}  // namespace

// Runs until stop() returns true, blocking the caller. Throws HostError for a bad port or address
// and when it cannot listen.
void runServer(const ServeOptions& options, const std::function<bool()>& stop) {
  // Tested before the cast to unsigned short below, which would turn 65536 into 0 and so pick a
  // free port.
  if (options.port < 0 || options.port > 65535) throw host::HostError("serve: the port is 0 to 65535");
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.bind, ec);
  if (ec) throw host::HostError("serve: --bind " + options.bind + ": not an IP address");
  if (!address.is_loopback())
    std::fprintf(stderr,
                 "patchhost: warning: serving on %s, which other machines may reach; anyone with the address and its "
                 "token can play and change the patch\n",
                 options.bind.c_str());

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of the previous one are still winding down.
  // After the first error the steps that follow are skipped, so ec keeps its cause.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string text =
        "serve: cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + ec.message();
    if (ec == asio::error::address_in_use)
      text += " (another program serves there; --port N picks another, --port 0 a free one)";
    throw host::HostError(text);
  }

  // Built after the port is secured, so a taken port is reported before a device or MIDI port is
  // opened. Declared after io, so its timers are destroyed while io still exists.
  Hub hub(io, options, makeToken());
  // Asked from the socket, as options.port may be 0 for a free one.
  hub.port = acceptor.local_endpoint().port();
  // Not fatal: the server still starts, and each page gets the error in its greeting.
  if (!hub.session().loadError().empty()) std::fprintf(stderr, "patchhost: %s\n", hub.session().loadError().c_str());
  const std::string shownAddress = address.is_unspecified() ? "127.0.0.1"
                                   : address.is_v6()        ? "[" + options.bind + "]"
                                                            : options.bind;
  std::printf("serving %s at http://%s:%u/?token=%s\n", options.session.patchPath.c_str(), shownAddress.c_str(),
              static_cast<unsigned>(hub.port), hub.token().c_str());
  if (hub.editor().created())
    std::printf("%s does not exist yet: an empty patch (%g Hz, blocks of %d, %g s); Save creates it\n",
                options.session.patchPath.c_str(), hub.session().sampleRate(), hub.session().blockSize(),
                PatchEditor::kNewDuration);
  if (hub.midiPort() != nullptr) std::printf("MIDI in: %s\n", hub.midiPort()->name().c_str());
  if (hub.device() != nullptr) std::printf("%s\n", hub.device()->shown().c_str());
  // Without this the address could sit in the buffer for as long as the server runs when stdout is
  // a pipe.
  std::fflush(stdout);

  // These calls arm the first operations; their handlers do not run until io.run(). Without a MIDI
  // port or a device, the matching start call does nothing.
  accept(acceptor, hub);
  hub.startProbes();
  hub.startMidi();
  hub.startDevice();
  asio::steady_timer timer(io);
  watch(timer, stop, hub, acceptor, io);
  io.run();
}

}  // namespace serve
