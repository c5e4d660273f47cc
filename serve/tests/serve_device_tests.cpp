// `patchhost serve --device`: the whole server plays on a JACK server of the test's own (dummy
// driver), a page's WebSocket presses Play, turns a knob and presses Stop, and a JACK client of the
// test's own records the server's output ports.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "callback_watch.h"
#include "files/patch_render.h"
#include "files/wav_file.h"
#include "host/host_error.h"
#include "jack_harness.h"
#include "serve/device_output.h"
#include "serve/patch_session.h"
#include "serve/server.h"
#include "serve_test_client.h"
#include "test_support.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

// A saw through the filter, both of its outputs played, at 48 kHz in blocks of 64.
const char* kPatch = R"({
  "sampleRate": 48000, "blockSize": 64, "duration": 60,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5}},
  "modules": {"vcf": {"library": "svfilter", "settings": {"Pitch": 4, "Resonance": 1}}},
  "wires": [["osc", "vcf.Signal"]],
  "play": ["vcf.Lowpass", "vcf.Bandpass"]
})";

using servetest::PageSocket;
using servetest::RunningServer;

// `patchhost serve --device` on a free port, on the patch file `patchPath` (recording into `wav` if
// one is given).
serve::ServeOptions deviceOptions(const std::string& patchPath, const std::string& wav = "") {
  serve::ServeOptions options;
  options.session = {patchPath, KELVANE_PLUGIN_DIR, "", wav};
  options.port = 0;
  options.device = true;
  return options;
}

bool silent(const std::vector<float>& a, const std::vector<float>& b, size_t i) { return a[i] == 0.0f && b[i] == 0.0f; }

double msBetween(jack_time_t from, jack_time_t to) {
  return static_cast<double>(static_cast<int64_t>(to) - static_cast<int64_t>(from)) / 1000.0;
}

// Play, a knob turned 5 s in, Stop at 10 s: the device's ports carry exactly FILE.wav (after the
// silence before the play's first frame), FILE.json renders it again bit for bit, and the knob
// changes the sound from the sample the server said on.
TEST(ServeDevice, ThePortsCarryTheRecordingAndTheKnobChangesThem) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server jack("serve-device-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  jack_harness::Client recorder("recorder", 2, 16.0);
  ASSERT_TRUE(recorder.ok());
  jack_status_t status;
  jack_client_t* clock = jack_client_open("clock", JackNoStartServer, &status);
  ASSERT_NE(clock, nullptr);
  struct Close {
    jack_client_t* c;
    ~Close() { jack_client_close(c); }
  } closeClock{clock};

  testsupport::ScratchFolder dir("serve-device");
  const std::string wav = (dir.path() / "take.wav").string();
  serve::ServeOptions options = deviceOptions(dir.write("saw.json", kPatch), wav);
  // JACK's process thread, watched over every callback from Play to Stop.
  validator::installCallWatch();
  RunningServer server(options);
  ASSERT_NE(server.port(), "") << server.line();
  for (int c = 0; c < 2; ++c) {
    const std::string port = "patchhost-serve:outport " + std::to_string(c);
    ASSERT_TRUE(recorder.waitForPort(port, 10.0)) << port;
    ASSERT_TRUE(recorder.connect(port, recorder.inputName(c)));
  }
  recorder.record({});
  ASSERT_TRUE(recorder.waitRecorded(4800, 10.0));

  PageSocket page(server);
  const json hello = page.next("hello");
  EXPECT_EQ(hello["device"], "jack \"system\"");
  serve::DeviceOutput::setCallbackObserver(&callback_watch::section);
  const jack_time_t playSent = jack_get_time();
  page.send({{"type", "play"}});
  const json playing = page.next("playing");
  EXPECT_EQ(playing["playing"], true);
  EXPECT_EQ(playing["listener"], false) << "no page plays: the device does";
  EXPECT_EQ(playing["device"], "jack \"system\"");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const jack_time_t moveSent = jack_get_time();
  page.send({{"type", "set"}, {"control", "vcf.Pitch"}, {"value", 1.5}});
  const json moved = page.next("value");
  const int64_t moveAt = moved["sample"].get<int64_t>();
  EXPECT_EQ(moveAt % 64, 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  page.send({{"type", "stop"}});
  EXPECT_EQ(page.next("playing")["playing"], false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the frames still in the device
  serve::DeviceOutput::setCallbackObserver(nullptr);
  EXPECT_GT(callback_watch::sections.load(), 1800u) << "10 s of periods of 256 frames";
  callback_watch::expectNone();
  recorder.stop();
  EXPECT_EQ(page.binary, 0) << "the page got audio frames";

  // The ports: silence, then FILE.wav frame by frame (with silence where an underrun was), then silence.
  const auto take = host::readSoundFile(wav);
  ASSERT_EQ(take->channels, 2);
  ASSERT_GT(take->frames, 9 * 48000);
  const std::vector<float> left = recorder.recorded(0), right = recorder.recorded(1);
  size_t p = 0;
  while (p < left.size() && silent(left, right, p)) ++p;
  int64_t k = 0;
  while (k < take->frames && take->samples[static_cast<size_t>(2 * k)] == 0.0f &&
         take->samples[static_cast<size_t>(2 * k + 1)] == 0.0f)
    ++k;
  ASSERT_LT(p, left.size()) << "the ports carried nothing";
  ASSERT_GE(p, static_cast<size_t>(k));
  const size_t first = p - static_cast<size_t>(k);  // where the play's sample 0 sounded
  int64_t gaps = 0, moveFrame = -1;
  p = first;
  for (int64_t f = 0; f < take->frames; ++f) {
    const float l = take->samples[static_cast<size_t>(2 * f)], r = take->samples[static_cast<size_t>(2 * f + 1)];
    while (p < left.size() && page.underruns > 0 && !(left[p] == l && right[p] == r) && silent(left, right, p)) {
      ++p;
      ++gaps;
    }
    ASSERT_LT(p, left.size()) << "the ports end at frame " << f << " of " << take->frames;
    ASSERT_TRUE(left[p] == l && right[p] == r) << "frame " << f << " of the recording differs on the ports";
    if (f == moveAt) moveFrame = static_cast<int64_t>(p);
    ++p;
  }
  for (; p < left.size(); ++p) ASSERT_TRUE(silent(left, right, p)) << "after the play, port frame " << p;

  // FILE.json renders FILE.wav again, the move a timed change in it.
  const std::string recordedPatch = (dir.path() / "take.json").string();
  const json saved = json::parse(testsupport::readFile(recordedPatch));
  ASSERT_EQ(saved["changes"].size(), 1u);
  host::RenderFileOptions render;
  render.pluginDir = KELVANE_PLUGIN_DIR;
  render.outDir = (dir.path() / "again").string();
  host::renderPatchFile(recordedPatch, render);
  EXPECT_TRUE(testsupport::readFile(wav) == testsupport::readFile(dir.path() / "again" / "take.wav"))
      << "the render of the recording differs from what the device played";

  // Without the move the play is the same up to its sample and differs from there on.
  serve::PatchSession unmoved({dir.write("unmoved.json", kPatch), KELVANE_PLUGIN_DIR, "", ""});
  unmoved.play();
  std::vector<float> reference;
  unmoved.render(take->frames, reference);
  const auto at = static_cast<size_t>(2 * moveAt);
  EXPECT_TRUE(
      std::equal(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(at), take->samples.begin()));
  EXPECT_FALSE(std::equal(reference.begin() + static_cast<std::ptrdiff_t>(at),
                          reference.begin() + static_cast<std::ptrdiff_t>(at + 2 * 480), take->samples.begin() + at))
      << "the knob did not change the device's sound within 10 ms of its sample";

  // The figures: Play to the first frame out of the device (the JACK cycle that carried it began at
  // jack_frames_to_time, which may be before Play arrived; the device puts it out its playback
  // latency later), the knob to its sample, the underruns.
  jack_latency_range_t latency{0, 0};
  jack_port_get_latency_range(jack_port_by_name(clock, "system:playback_1"), JackPlaybackLatency, &latency);
  const double deviceMs = 1000.0 * latency.max / 48000.0;
  const uint32_t start = recorder.firstFrame();
  const double playMs = msBetween(playSent, jack_frames_to_time(clock, start + static_cast<uint32_t>(first)));
  const double moveMs = msBetween(moveSent, jack_frames_to_time(clock, start + static_cast<uint32_t>(moveFrame)));
  std::printf(
      "[ figures ] Play to the first frame: %.1f ms in its JACK cycle, %.1f ms out of the device; knob to its sample: "
      "%.1f ms in its cycle, %.1f ms out of the device (%lld frames after the %lld the device had played); underruns "
      "in %.1f s: %llu (%lld silent frames); period %d, device latency %u frames\n",
      playMs, playMs + deviceMs, moveMs, moveMs + deviceMs,
      static_cast<long long>(moveAt - moved["consumed"].get<int64_t>()),
      static_cast<long long>(moved["consumed"].get<int64_t>()), static_cast<double>(take->frames) / 48000.0,
      static_cast<unsigned long long>(page.underruns), static_cast<long long>(gaps), recorder.period(), latency.max);
  EXPECT_GT(playMs + deviceMs, 0.0);
  EXPECT_GT(moveMs, 0.0);
}

// The device plays on when the page that pressed Play closes; a page opened then sees it playing on
// the device and stops it.
TEST(ServeDevice, ThePlayOutlivesThePageThatStartedIt) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server jack("serve-device-pages-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  testsupport::ScratchFolder dir("serve-device-pages");
  serve::ServeOptions options = deviceOptions(dir.write("saw.json", kPatch));
  RunningServer server(options);
  ASSERT_NE(server.port(), "") << server.line();
  {
    PageSocket first(server);
    first.next("hello");
    first.send({{"type", "play"}});
    EXPECT_EQ(first.next("playing")["playing"], true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  PageSocket second(server);
  const json hello = second.next("hello");
  EXPECT_EQ(hello["playing"], true);
  EXPECT_EQ(hello["device"], "jack \"system\"");
  EXPECT_EQ(hello["statuses"]["vcf"], "running");
  second.send({{"type", "stop"}});
  const json ended = second.next("playing");
  EXPECT_EQ(ended["playing"], false);
  EXPECT_EQ(ended["reason"], "stopped");
}

// An edit while playing starts the play again on the device with the patch's new channels (the
// ports follow); a rate the device does not run at is refused at that Play.
TEST(ServeDevice, AnEditWhilePlayingPlaysOnWithItsChannelsOrIsRefusedAtAnotherRate) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server jack("serve-device-edit-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  jack_harness::Client recorder("recorder", 1, 2.0);
  ASSERT_TRUE(recorder.ok());
  testsupport::ScratchFolder dir("serve-device-edit");
  json patch = json::parse(kPatch);
  patch.erase("play");
  patch["outputs"] = {{{"file", "out.wav"}, {"signals", {"vcf.Lowpass", "vcf.Bandpass"}}}};
  serve::ServeOptions options = deviceOptions(dir.write("edit.json", patch.dump()));
  RunningServer server(options);
  ASSERT_NE(server.port(), "") << server.line();
  const auto ports = [&] { return recorder.ports(JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput); };
  const auto has = [&](const std::string& port) {
    const auto all = ports();
    return std::find(all.begin(), all.end(), port) != all.end();
  };
  EXPECT_TRUE(has("patchhost-serve:outport 1"));
  PageSocket page(server);
  page.next("hello");
  page.send({{"type", "play"}});
  EXPECT_EQ(page.next("playing")["channels"], 2);

  page.send({{"type", "setOutputs"}, {"outputs", {{{"file", "out.wav"}, {"signals", {"vcf.Lowpass"}}}}}});
  EXPECT_EQ(page.next("playing")["reason"], "the patch was edited");
  const json again = page.next("playing");
  EXPECT_EQ(again["playing"], true);
  EXPECT_EQ(again["channels"], 1);
  EXPECT_TRUE(has("patchhost-serve:outport 0"));
  EXPECT_FALSE(has("patchhost-serve:outport 1"));
  ASSERT_TRUE(recorder.connect("patchhost-serve:outport 0", recorder.inputName(0)));
  recorder.record({});
  ASSERT_TRUE(recorder.waitRecorded(9600, 10.0));
  recorder.stop();
  const std::vector<float> played = recorder.recorded(0);
  EXPECT_TRUE(std::any_of(played.begin(), played.end(), [](float v) { return v != 0.0f; })) << "the device is silent";

  page.send({{"type", "setPatch"}, {"sampleRate", 44100}});
  EXPECT_EQ(page.next("playing")["reason"], "the patch was edited");
  EXPECT_EQ(page.next("error")["message"],
            "device \"system\" (jack) does not run at the patch's sample rate of 44100 Hz (it runs at 48000 Hz)");
}

// A JACK server that goes away while it plays: one error on the page and on stderr, and the play
// ends; the server goes on serving.
TEST(ServeDevice, AServerThatGoesAwayEndsThePlayWithAnError) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server jack("serve-device-gone-" + std::to_string(getpid()), 48000, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  testsupport::ScratchFolder dir("serve-device-gone");
  serve::ServeOptions options = deviceOptions(dir.write("saw.json", kPatch));
  RunningServer server(options);
  ASSERT_NE(server.port(), "") << server.line();
  PageSocket page(server);
  page.next("hello");
  page.send({{"type", "play"}});
  EXPECT_EQ(page.next("playing")["playing"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  jack.kill();
  const std::string stopped = "device \"system\" (jack): the JACK server stopped";  // and JACK's reason
  EXPECT_EQ(page.next("error")["message"].get<std::string>().rfind(stopped, 0), 0u);
  const json ended = page.next("playing");
  EXPECT_EQ(ended["playing"], false);
  EXPECT_EQ(ended["reason"], "the device stopped");
  page.send({{"type", "play"}});
  EXPECT_EQ(page.next("error")["message"].get<std::string>().rfind(stopped, 0), 0u);
}

// What is refused at the start, before the server listens: each one message and an exception (the
// command's status 1).
TEST(ServeDevice, NoServerAnotherRateOrAnUnknownDeviceIsRefusedAtTheStart) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  testsupport::ScratchFolder dir("serve-device-refused");
  serve::ServeOptions options = deviceOptions(dir.write("saw.json", kPatch));
  const auto refusal = [&] {
    try {
      serve::runServer(options, [] { return true; });
    } catch (const host::HostError& e) {
      return std::string(e.what());
    }
    return std::string("(served)");
  };

  const std::string none = "serve-device-none-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", none.c_str(), 1);
  EXPECT_EQ(refusal(), "serve --device: no JACK server \"" + none +
                           "\" is running (serve plays on the device through JACK only: start a JACK server, or serve "
                           "without --device to play in the page)");

  jack_harness::Server jack("serve-device-rate-" + std::to_string(getpid()), 44100, 256);
  ASSERT_TRUE(jack.running()) << jack.logText();
  EXPECT_EQ(refusal(), options.session.patchPath +
                           ": device \"system\" (jack) does not run at the patch's sample rate of 48000 Hz (it runs at "
                           "44100 Hz)");
  options.deviceName = "speakers";
  EXPECT_EQ(refusal(),
            "serve --device: no output device \"speakers\" on jack (devices: \"system\" (2 channels, 44100 Hz, "
            "default))");
}

}  // namespace
