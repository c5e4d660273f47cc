// Live play without a sound card: the engine driven by a thread that stands in for the device, as
// a device would call it (one period at a time, at its own pace), compared with an offline render
// of the same patch; and what the callback does, watched.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "callback_watch.h"
#include "engine/patch.h"
#include "jack_harness.h"
#include "live/live_device.h"
#include "live/live_engine.h"
#include "stream_compare.h"

using host::LiveEngine;
using host::Patch;
using host::PatchDescription;
using host::PatchSource;
using host::PatchValue;

namespace {

// Noise (unlike any shifted copy of itself) and a rescaled sine that reaches beyond +-1.0 (10 V).
PatchDescription noiseAndSine(double seconds, double rate = 8000, int32_t block = 96) {
  PatchDescription d;
  d.sampleRate = rate;
  d.blockSize = block;
  d.duration = seconds;
  d.pluginDir = KELVANE_PLUGIN_DIR;
  PatchSource noise;
  noise.name = "noise";
  noise.type = PatchSource::Type::Noise;
  noise.oscillator.amplitude = 8.0;
  d.sources.push_back(noise);
  PatchSource sine;
  sine.name = "sine";
  sine.type = PatchSource::Type::Sine;
  sine.oscillator.frequency = 31.0;
  sine.oscillator.amplitude = 5.0;
  d.sources.push_back(sine);
  host::PatchModule up;
  up.name = "up";
  up.library = "rescaler";
  // Maps the sine's 5 V peaks to 12 V, which is 1.2 in the stream, so its tops are clipped when
  // played.
  up.settings = {{"Out Low", PatchValue::of(-12.0), ""},
                 {"Out High", PatchValue::of(12.0), ""},
                 {"In Low", PatchValue::of(-5.0), ""},
                 {"In High", PatchValue::of(5.0), ""}};
  d.modules.push_back(up);
  d.wires.push_back({"sine", "up.Input", "/wires/0"});
  // One output with two signals makes a stereo stream: noise on the left, the rescaled sine on the
  // right. This is why the engines below are given output 0 and 2 channels.
  d.outputs.push_back({"", {"noise", "up.Output"}, "/outputs/0"});
  return d;
}

struct Interleaved : host::OutputSink {
  std::vector<float> samples;
  void write(size_t output, const float* data, int32_t frames, int32_t channels) override {
    // Blocks arrive interleaved and are appended in order, so the result is one stream that can be
    // indexed as frame * channels + channel.
    if (output == 0) samples.insert(samples.end(), data, data + static_cast<size_t>(frames) * channels);
  }
};

std::vector<float> offline(const PatchDescription& d) {
  // A patch of its own, apart from the one the engine plays. The comparisons rely on two patches
  // built from one description giving the same samples, noise included.
  Patch patch(d);
  Interleaved sink;
  patch.render(&sink);
  return sink.samples;
}

// A device: `callbacks` calls of `period` frames, one every `pace`.
std::vector<float> drive(LiveEngine& engine, int32_t period, int32_t callbacks, std::chrono::microseconds pace) {
  std::vector<float> played;
  std::thread device([&] {
    std::vector<float> buffer(static_cast<size_t>(period) * engine.channels());
    // The deadlines are counted from one starting time, not from the end of each call, so a call
    // that comes late does not shift those after it.
    auto next = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < callbacks; ++k) {
      engine.process(buffer.data(), period, host::monotonicNanoseconds());
      // Keeps everything the device was handed, silence included: callbacks * period frames. The
      // copy may allocate, but it lies outside process() and so outside what the observer watches.
      played.insert(played.end(), buffer.begin(), buffer.end());
      next += pace;
      std::this_thread::sleep_until(next);
    }
  });
  device.join();
  return played;
}

float clip(float v) { return v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v; }

TEST(LiveEngine, PlaysTheStreamValuesUnchangedAtTheDevicePace) {
  const PatchDescription d = noiseAndSine(1.0);
  const std::vector<float> expected = offline(d);
  // Counts single samples, not frames, as it is compared with the engine's clipped count below.
  // The assertion makes sure that the patch does clip; otherwise the clipping checks would prove
  // nothing.
  uint64_t beyond = 0;
  for (float v : expected) beyond += std::fabs(v) > 1.0f;
  ASSERT_GT(beyond, 0u);

  Patch patch(d);
  LiveEngine engine(patch, 0, 2, nullptr, {});
  engine.start(64);
  // 64 frames at 8 kHz: a callback every 8 ms, for the whole second and a little more.
  const std::vector<float> played = drive(engine, 64, 130, std::chrono::microseconds(8000));
  // The device asked for 130 * 64 = 8320 frames and the patch has 8000, or 125 periods. The five
  // spare calls let late frames still come out before the engine is stopped.
  engine.stop();
  const host::LiveStats stats = engine.stats();

  // Clipped where the stream goes beyond +-1.0, and only there.
  std::vector<float> clipped(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) clipped[i] = clip(expected[i]);
  const int64_t gaps = stream_compare::gapsAgainst(played, clipped, 2);
  // Compared with the engine's own count instead of zero: a slow machine may cause gaps, but each
  // has to be reported.
  EXPECT_EQ(gaps, static_cast<int64_t>(stats.underrunFrames)) << "silent frames other than the underruns reported";
  EXPECT_EQ(stats.framesPlayed, 8000);
  EXPECT_TRUE(stats.finished);
  EXPECT_EQ(stats.clipped, beyond);
  // The silence after the patch's end is no underrun; the render thread keeping up is the
  // machine's, so underruns are shown rather than asserted.
  std::printf("underruns: %llu (%llu frames)\n", static_cast<unsigned long long>(stats.underruns),
              static_cast<unsigned long long>(stats.underrunFrames));
}

TEST(LiveEngine, GainScalesBeforeClippingAndCountsWhatItClips) {
  const PatchDescription d = noiseAndSine(0.25);
  const std::vector<float> expected = offline(d);
  Patch patch(d);
  host::LiveEngineOptions options;
  options.gainDb = -20.0;  // x 0.1: nothing reaches 1.0
  LiveEngine engine(patch, 0, 2, nullptr, options);
  engine.start(256);
  const std::vector<float> played = drive(engine, 256, 10, std::chrono::microseconds(32000));
  engine.stop();
  // -20 dB is 10^(-20/20) = 0.1. The sine's peaks of 1.2 become 0.12, so nothing is clipped if the
  // gain comes first; clipping first would flatten them at 0.1 and count them.
  const float gain = static_cast<float>(std::pow(10.0, -1.0));
  std::vector<float> scaled(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) scaled[i] = expected[i] * gain;
  EXPECT_EQ(stream_compare::gapsAgainst(played, scaled, 2), static_cast<int64_t>(engine.stats().underrunFrames));
  EXPECT_EQ(engine.stats().clipped, 0u);
}

TEST(LiveEngine, ADeviceFasterThanTheRenderGetsSilenceCountedAsUnderruns) {
  const PatchDescription d = noiseAndSine(2.0);
  const std::vector<float> expected = offline(d);
  Patch patch(d);
  LiveEngine engine(patch, 0, 2, nullptr, {});
  engine.start(64);
  // A callback every 200 us, where 64 frames at 8 kHz last 8 ms: the ring runs dry again and again,
  // while the render thread (woken every 2 ms) still gets through the patch within the 0.6 s.
  const std::vector<float> played = drive(engine, 64, 3000, std::chrono::microseconds(200));
  // 3000 calls every 200 us take 0.6 s and ask for 192000 frames, while the patch has only 16000.
  // Most of what is played is therefore silence, either between rendered frames or after the end.
  engine.stop();
  const host::LiveStats stats = engine.stats();
  std::vector<float> clipped(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) clipped[i] = clip(expected[i]);
  EXPECT_EQ(stream_compare::gapsAgainst(played, clipped, 2), static_cast<int64_t>(stats.underrunFrames));
  EXPECT_GT(stats.underruns, 0u);
  // One callback can miss at most its own 64 frames, so the frames are bounded by the number of
  // underruns times the period.
  EXPECT_LE(stats.underrunFrames, stats.underruns * 64);
  // Every rendered frame is played, late but whole.
  EXPECT_EQ(stats.framesPlayed, 16000);
}

TEST(LiveEngine, TheCallbackMakesNoCallItMustNot) {
  validator::installCallWatch();
  // The render thread allocates as the patch needs (its event queues, the modules' own): only the
  // callback's thread is watched.
  const PatchDescription d = noiseAndSine(0.5);
  Patch patch(d);
  // The engine gets a MIDI input here, so the messages sent below have somewhere to go while the
  // callback runs.
  LiveEngine engine(patch, 0, 2, std::make_shared<host::MidiInput>(true), {});
  // The observer is set for the class, not for this engine, so it has to be taken away again at
  // the end or later tests would be watched too.
  LiveEngine::setCallbackObserver(&callback_watch::section);
  engine.start(64);
  // The watch's counters add up over the whole process, so only the difference between two
  // snapshots belongs to this test.
  const callback_watch::Counts before = callback_watch::counts();
  // Messages come from a thread of their own, as from a MIDI driver. 50 of them 1 ms apart take
  // about 50 ms, well within the 640 ms of callbacks, so both sides work at the same time.
  std::thread midi([&] {
    for (int i = 0; i < 50; ++i) {
      engine.midiArrived({0x90, 60, 100}, host::monotonicNanoseconds());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  drive(engine, 64, 80, std::chrono::microseconds(8000));
  midi.join();
  engine.stop();
  LiveEngine::setCallbackObserver(nullptr);
  const callback_watch::Counts after = callback_watch::counts();
  // One section for each of the 80 callbacks. Without this check, an observer that was never
  // called would pass as a callback that does nothing forbidden.
  EXPECT_EQ(after.sections - before.sections, 80u);
  callback_watch::expectNone(before, after);
  EXPECT_EQ(engine.stats().midiMessages, 50u);
}

TEST(LiveEngine, TheWatchSeesWhatACallbackMustNotDo) {
  // The watch itself: what it must catch, it catches.
  validator::installCallWatch();
  std::mutex m;
  const callback_watch::Counts before = callback_watch::counts();
  // Stands in for a callback on the test's own thread: the counts are kept by thread, so what is
  // watched must happen on the thread that opened the section.
  callback_watch::section(true);
  auto* p = new std::vector<int>(100);
  // Nobody else holds the mutex, so this checks that even a lock that does not wait is seen.
  m.lock();
  m.unlock();
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  callback_watch::section(false);
  // Deleted after the section has ended, so that the section holds only the allocation.
  delete p;
  const callback_watch::Counts after = callback_watch::counts();
  for (auto kind : {validator::CallKind::Alloc, validator::CallKind::Lock, validator::CallKind::Sleep}) {
    // A kind that is not watched here is passed over, as its count says nothing.
    if (validator::callKindWatched(kind)) {
      EXPECT_GE(after.calls[static_cast<int>(kind)] - before.calls[static_cast<int>(kind)], 1u)
          << validator::callKindName(kind);
    }
  }
}

// ---------------------------------------------------------------- through JACK

std::string serverName(const char* what) { return std::string("kelvane-") + what + "-" + std::to_string(getpid()); }

// Plays `engine` through JACK in a thread of its own until stopped.
class Player {
 public:
  Player(LiveEngine& engine, const host::LiveOptions& options) {
    // The options are copied into the thread, since the caller's may change or go; the engine is
    // held by reference and must outlive the player. Starting the thread in the constructor's body
    // means that the members declared after thread_ exist before it uses them.
    thread_ = std::thread([this, &engine, options] {
      try {
        report_ = host::playLive(
            engine, options, [this] { return stop_.load(); }, nullptr);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole test program, so its
        // text is kept for the test to check.
        error_ = e.what();
      }
      done_ = true;
    });
  }
  ~Player() { finish(); }
  void finish() {
    // The flag comes before the join, as the play returns once it sees it. A second call finds the
    // thread joined already, so a test can finish early and leave the rest to the destructor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  const host::LiveReport& report() const { return report_; }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
  host::LiveReport report_;
  std::string error_;
};

TEST(LiveJack, WhatJackRecordsIsTheOfflineRenderSampleForSample) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  jack_harness::Server server(serverName("play"), 44100, 256);
  ASSERT_TRUE(server.running()) << "jackd did not start: " << server.logText();
  const PatchDescription d = noiseAndSine(4.0, 44100, 256);
  const std::vector<float> expected = offline(d);

  Patch patch(d);
  LiveEngine engine(patch, 0, 2, nullptr, {});
  host::LiveOptions options;
  options.backend = "jack";
  options.clientName = "kelvane-play";
  options.midi = false;
  // The device's own callback thread, watched over the whole play.
  validator::installCallWatch();
  // Set before the player starts, so that the play's first callback is watched too.
  LiveEngine::setCallbackObserver(&callback_watch::section);
  const callback_watch::Counts before = callback_watch::counts();
  Player player(engine, options);
  // Room for 2 s, or 88200 frames, which is more than the 66150 waited for below.
  jack_harness::Client recorder("recorder", 2, 2.0);
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.waitForPort("kelvane-play:outport 1", 10.0)) << player.error();
  // The player's ports count from 0 and the recorder's names from 1, but inputName() takes an
  // index from 0: outport 0 goes to in_1.
  ASSERT_TRUE(recorder.connect("kelvane-play:outport 0", recorder.inputName(0)));
  ASSERT_TRUE(recorder.connect("kelvane-play:outport 1", recorder.inputName(1)));
  // Recording starts somewhere in the play, not at its start.
  for (int i = 0; i < 500 && engine.stats().framesPlayed < 10000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // At least 10000 frames should have been played by now. With the 66150 to record, this stays
  // well inside the 176400 frames of the 4 s patch, so the recording is not of the silence after
  // its end.
  recorder.record({});
  ASSERT_TRUE(recorder.waitRecorded(44100 + 22050, 10.0));
  recorder.stop();
  // Joins the play's thread, after which its report can be read from here.
  player.finish();
  LiveEngine::setCallbackObserver(nullptr);
  const callback_watch::Counts after = callback_watch::counts();
  ASSERT_EQ(player.error(), "");
  // 66150 frames at 256 a period are about 258 cycles, so more than 200 callbacks must have been
  // seen during the recording alone.
  EXPECT_GT(after.sections - before.sections, 200u);
  callback_watch::expectNone(before, after);

  const std::vector<float> left = recorder.recorded(0), right = recorder.recorded(1);
  ASSERT_GE(left.size(), 66150u);
  std::vector<float> recorded;
  // The recorder keeps each input apart; the samples are woven together to match the order of the
  // render.
  for (size_t i = 0; i < left.size(); ++i) recorded.insert(recorded.end(), {left[i], right[i]});
  std::vector<float> clipped(expected.size());
  for (size_t i = 0; i < expected.size(); ++i) clipped[i] = clip(expected[i]);
  // The recording starts wherever the play was when the ports were connected.
  const int64_t first = stream_compare::findFrame(clipped, 2, recorded[0]);
  // The search goes by the first recorded left sample. That channel is noise, whose values, unlike
  // a sine's, do not come back every period.
  ASSERT_GE(first, 0) << "the first recorded sample is nowhere in the render";
  const int64_t gaps = stream_compare::gapsAgainst(recorded, clipped, 2, static_cast<size_t>(first));
  // Underruns depend on the machine, so the number of gaps is left open and only a negative result
  // fails.
  EXPECT_GE(gaps, 0);
  const host::LiveReport& r = player.report();
  EXPECT_EQ(r.backend, "jack");
  EXPECT_EQ(r.period, 256);
  std::printf(
      "recorded from rendered frame %lld; underruns %llu (%llu frames), device xruns %llu, engine latency %d frames\n",
      static_cast<long long>(first), static_cast<unsigned long long>(r.stats.underruns),
      static_cast<unsigned long long>(r.stats.underrunFrames), static_cast<unsigned long long>(r.deviceXruns),
      engine.midiLatencyFrames());
}

TEST(LiveJack, AMissingServerOrDeviceSaysWhatThereIs) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  const PatchDescription d = noiseAndSine(1.0, 44100, 256);
  Patch patch(d);
  std::atomic<bool> stop{false};
  host::LiveOptions options;
  options.backend = "jack";
  options.midi = false;
  {
    const std::string absent = serverName("absent");
    // Points libjack at a name under which no server runs. The Server made further down sets the
    // variable to its own name, so this part has to come first.
    setenv("JACK_DEFAULT_SERVER", absent.c_str(), 1);
    LiveEngine engine(patch, 0, 2, nullptr, {});
    try {
      host::playLive(
          engine, options, [&] { return stop.load(); }, nullptr);
      ADD_FAILURE() << "played without a server";
    } catch (const host::HostError& e) {
      // rfind with position 0 tests that the message begins with this text; what follows, the list
      // of back ends, depends on the machine.
      EXPECT_EQ(
          std::string(e.what()).rfind("no JACK server \"" + absent + "\" is running; back ends with a device: ", 0), 0u)
          << e.what();
    }
  }
  // Runs at 48000 Hz on purpose, while the patch has 44100: the first case needs the two to
  // differ.
  jack_harness::Server server(serverName("devices"), 48000, 256);
  ASSERT_TRUE(server.running()) << server.logText();
  struct Case {
    const char* backend;
    const char* device;
    const char* message;
  } cases[] = {
      {"jack", "",
       "device \"system\" (jack) does not run at the patch's sample rate of 44100 Hz (it runs at 48000 Hz)"},
      {"jack", "speakers", "no output device \"speakers\" on jack (devices: \"system\" (2 channels, 48000 Hz"},
      {"oss", "", "unknown back end \"oss\" (back ends: jack, alsa, pulse)"},
  };
  for (const Case& c : cases) {
    // Shows which case failed, as they all share the same checks.
    SCOPED_TRACE(c.message);
    options.backend = c.backend;
    options.device = c.device;
    LiveEngine engine(patch, 0, 2, nullptr, {});
    try {
      host::playLive(
          engine, options, [&] { return stop.load(); }, nullptr);
      ADD_FAILURE() << "played";
    } catch (const host::HostError& e) {
      // Looks for the text anywhere in the message: some cases give only its beginning, such as
      // the device list cut off after the rate.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
