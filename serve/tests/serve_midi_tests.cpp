// `patchhost serve --midi-in`: a MIDI input port that plays the session's MIDI sources, through a
// JACK server of the test's own and a client that sends a note to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/host_error.h"
#include "jack_harness.h"
#include "serve/midi_port.h"
#include "serve/patch_session.h"
#include "serve/server.h"
#include "serve_test_client.h"
#include "test_support.h"

namespace {

const char* kKeys = R"({
  "sampleRate": 48000, "blockSize": 64, "duration": 60,
  "sources": {"gate": {"type": "midi", "signal": "gate"}, "pitch": {"type": "midi", "signal": "pitch"}},
  "modules": {"vcf": {"library": "svfilter"}},
  "wires": [["pitch", "vcf.Pitch"]],
  "outputs": [{"file": "keys.wav", "signals": ["gate", "pitch"]}]
})";

TEST(ServeMidiIn, ANoteFromAJackClientOpensTheGateAtABlockStart) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server server("serve-midi-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(server.running()) << server.logText();
  jack_harness::Client sender("sender", 0, 2.0);
  ASSERT_TRUE(sender.ok());
  serve::MidiPort port(sender.midiOutName());
  EXPECT_EQ(port.name(), "jack: " + sender.midiOutName());

  testsupport::ScratchFolder dir("serve-midi");
  serve::PatchSession session({dir.write("keys.json", kKeys), KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  session.play();
  std::vector<float> frames;
  session.render(4096, frames);
  // Note on C4, then note off, as the server's thread takes them between its renders.
  sender.record({{0, {0x90, 60, 100}}, {24000, {0x80, 60, 0}}});
  int64_t onAt = -1, offAt = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (offAt < 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0, data1 = 0, data2 = 0;
    while (port.next(status, data1, data2)) {
      (status & 0xF0) == 0x90 ? onAt = session.rendered() : offAt = session.rendered();
      session.midi(status, data1, data2);
    }
    session.render(session.rendered() + 64, frames);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(onAt, 0) << "the note on never arrived";
  ASSERT_GT(offAt, onAt) << "the note off never arrived";
  session.render(session.rendered() + 64, frames);
  session.stop();

  // The gate is shut before the note, open from the block start where it was taken until the note
  // off, and the pitch is C4's: 4.25 V (5 V is A4, 1 V/octave), a tenth of it in the frames.
  const auto gate = [&](int64_t f) { return frames[static_cast<size_t>(2 * f)]; };
  EXPECT_EQ(onAt % 64, 0);
  EXPECT_EQ(gate(onAt - 1), 0.0f);
  EXPECT_GT(gate(onAt), 0.0f);
  EXPECT_GT(gate(offAt - 1), 0.0f);
  EXPECT_EQ(gate(offAt), 0.0f);
  EXPECT_FLOAT_EQ(frames[static_cast<size_t>(2 * onAt + 1)], 0.425f);
}

// The whole server: a page's WebSocket presses Play and says what it consumed as the browser would,
// the JACK client plays a note on the server's --midi-in port, and the frames the page gets show the
// gate open and shut at block starts.
TEST(ServeMidiIn, TheServerPlaysTheNotesOfItsPortIntoThePage) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server jack("serve-midi-page-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  jack_harness::Client sender("sender", 0, 3.0);
  ASSERT_TRUE(sender.ok());

  testsupport::ScratchFolder dir("serve-midi-page");
  serve::ServeOptions options;
  options.session = {dir.write("keys.json", kKeys), KELVANE_PLUGIN_DIR, "", ""};
  options.port = 0;
  options.midiIn = sender.midiOutName();
  servetest::RunningServer server(options);
  ASSERT_NE(server.port(), "") << server.line();
  servetest::PageSocket page(server);
  page.next("hello");
  page.send({{"type", "play"}});

  // Frames as they come (start sample, then gate and pitch), until the gate has opened and shut;
  // the note once 0.2 s are played.
  boost::beast::flat_buffer buffer;
  std::vector<float> frames;
  std::vector<int64_t> edges;
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (edges.size() < 2 && frames.size() < 2 * 50 * 48000 && std::chrono::steady_clock::now() < deadline) {
    if (page.read(buffer)) {
      const auto* bytes = static_cast<const char*>(buffer.data().data());
      uint64_t start = 0;
      std::memcpy(&start, bytes, 8);
      ASSERT_EQ(start, frames.size() / 2);
      const size_t count = (buffer.size() - 8) / sizeof(float);
      frames.resize(frames.size() + count);
      std::memcpy(frames.data() + frames.size() - count, bytes + 8, count * sizeof(float));
      for (size_t f = std::max<size_t>(1, start); f < frames.size() / 2; ++f)
        if ((frames[2 * f] > 0) != (frames[2 * f - 2] > 0)) edges.push_back(static_cast<int64_t>(f));
      if (!sent && frames.size() >= 2 * 9600) {
        sender.record({{0, {0x90, 60, 100}}, {12000, {0x80, 60, 0}}});
        sent = true;
      }
      // The page has played what it has, 10 ms at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      page.send({{"type", "consumed"}, {"frames", frames.size() / 2}});
    }
    buffer.clear();
  }
  page.send({{"type", "stop"}});

  ASSERT_EQ(edges.size(), 2u) << "the gate opens and shuts once";
  EXPECT_EQ(edges[0] % 64, 0);
  EXPECT_EQ(edges[1] % 64, 0);
  EXPECT_GT(frames[static_cast<size_t>(2 * edges[0])], 0.0f);
  EXPECT_GE(edges[0], 9600);
  // The note lasts 12000 frames of the JACK clock; the page here runs ahead of it, so loosely.
  EXPECT_GT(edges[1] - edges[0], 4000);
}

TEST(ServeMidiIn, AMissingPortIsRefusedNamingThePortsThereAre) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server server("serve-midi-missing-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(server.running()) << server.logText();
  jack_harness::Client sender("sender", 0, 1.0);
  ASSERT_TRUE(sender.ok());
  try {
    serve::MidiPort port("no-such-port");
    FAIL() << "opened " << port.name();
  } catch (const host::HostError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("no MIDI input port \"no-such-port\""), std::string::npos) << text;
    EXPECT_NE(text.find(sender.midiOutName()), std::string::npos) << text;
  }
}

}  // namespace
