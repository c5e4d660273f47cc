// `patchhost play` through a JACK server of the test's own (dummy driver, no sound card): what a
// test client records equals `patchhost render` of the same patch, and MIDI sent from a JACK client
// reaches the patch's MIDI sources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "engine/patch.h"
#include "files/wav_file.h"
#include "jack_harness.h"
#include "smf_writer.h"
#include "stream_compare.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// patchhost with `args`, its output (stdout and stderr) into a file; the process id.
pid_t start(const std::vector<std::string>& args, const std::string& outputPath) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(PATCHHOST)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PATCHHOST, argv.data());
    _exit(127);
  }
  return pid;
}

// Its exit status once it ends (-1 if it had to be killed after `seconds`).
int finish(pid_t pid, double seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() - t0 > std::chrono::duration<double>(seconds)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
    dir = scratch.path();
  }
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  std::string server(const char* what) const { return std::string("kelvane-") + what + "-" + std::to_string(getpid()); }
  void midiThroughJack(int period);
  testsupport::ScratchFolder scratch{"play"};
  fs::path dir;
};

// Records the player's `channels` outports for `seconds` once it has played a while.
std::vector<std::vector<float>> recordPlayer(jack_harness::Client& recorder, int channels, double seconds,
                                             std::vector<jack_harness::Scheduled> midi = {}) {
  for (int c = 0; c < channels; ++c)
    if (!recorder.connect("patchhost:outport " + std::to_string(c), recorder.inputName(c))) return {};
  // Somewhere in the play, not at its start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.record(std::move(midi));
  recorder.waitRecorded(static_cast<int64_t>(seconds * recorder.rate()), seconds + 10.0);
  recorder.stop();
  std::vector<std::vector<float>> out;
  for (int c = 0; c < channels; ++c) out.push_back(recorder.recorded(c));
  return out;
}

TEST_F(Play, WhatJackRecordsEqualsTheRenderFromTheFirstRecordedSampleAndCtrlCEndsCleanly) {
  jack_harness::Server jack(server("play"), 44100, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  // Noise (never the same twice) and a saw through the filter, which reaches beyond 10 V.
  const std::string patch = write("p.json", R"({
    "sampleRate": 44100, "blockSize": 128, "duration": 5,
    "sources": {"noise": {"type": "noise", "amplitude": 3, "seed": 7},
                "saw": {"type": "saw", "frequency": 110, "amplitude": 12}},
    "modules": {"vcf": {"library": "svfilter", "settings": {"Resonance": 6}}},
    "wires": [["saw", "vcf.Signal"]],
    "outputs": [{"file": "p.wav", "signals": ["noise", "vcf.Lowpass"]}]
  })");
  const std::string plugins = KELVANE_PLUGIN_DIR;
  ASSERT_EQ(finish(start({"render", patch, "--plugins", plugins}, (dir / "render.txt").string()), 60.0), 0)
      << testsupport::readFile((dir / "render.txt").string());
  const auto rendered = host::readSoundFile((dir / "p.wav").string());

  const std::string log = (dir / "play.txt").string();
  const pid_t player = start({"play", patch, "--backend", "jack", "--plugins", plugins}, log);
  jack_harness::Client recorder("recorder", 2, 2.0);
  ASSERT_TRUE(recorder.ok());
  ASSERT_TRUE(recorder.waitForPort("patchhost:outport 1", 15.0)) << testsupport::readFile(log);
  const auto recorded = recordPlayer(recorder, 2, 1.5);
  // Ctrl-C: the device closed, a summary, exit 0.
  kill(player, SIGINT);
  EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
  ASSERT_EQ(recorded.size(), 2u);
  ASSERT_GE(recorded[0].size(), 66150u);

  std::vector<float> played, expected(rendered->samples.size());
  for (size_t i = 0; i < recorded[0].size(); ++i) played.insert(played.end(), {recorded[0][i], recorded[1][i]});
  // At 0 dB the device gets the stream values; beyond +-1.0 they are clipped.
  uint64_t beyond = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const float v = rendered->samples[i];
    expected[i] = v > 1.0f ? 1.0f : v < -1.0f ? -1.0f : v;
  }
  const int64_t first = stream_compare::findFrame(expected, 2, played[0]);
  ASSERT_GT(first, 0) << "the first recorded sample is nowhere in the render";
  for (size_t i = static_cast<size_t>(first) * 2;
       i < static_cast<size_t>(first) * 2 + played.size() && i < expected.size(); ++i)
    beyond += rendered->samples[i] != expected[i];
  EXPECT_GT(beyond, 0u) << "the patch never went beyond 10 V while recorded";
  const int64_t gaps = stream_compare::gapsAgainst(played, expected, 2, static_cast<size_t>(first));
  EXPECT_GE(gaps, 0);

  const std::string summary = testsupport::readFile(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      summary, m, std::regex(R"(underruns (\d+) \((\d+) frames\), device xruns (\d+), clipped (\d+) samples)")))
      << summary;
  EXPECT_EQ(std::stoll(m[2]), gaps) << "silent frames in the recording other than the underruns reported";
  EXPECT_GT(std::stoll(m[4]), 0);
  std::printf("%s", summary.c_str());
}

// The patch of the MIDI test: the MIDI sources themselves go to the device's channels.
const char kMidiPatch[] = R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 10,
    "sources": {"kbd": {"type": "midi", "signal": "pitch"}, "gate": {"type": "midi", "signal": "gate"},
                "cut": {"type": "midi", "signal": "cc", "cc": 74, "channel": 1}},
    "play": ["kbd", "gate", "cut"]
  })";

// Frames from the first recorded one: note 69, note 81 over it, controller 74 to 127, 81 released
// (back to 69), 69 released (gate off, pitch kept).
const std::vector<jack_harness::Scheduled>& midiMessages() {
  static const std::vector<jack_harness::Scheduled> midi = {{9000, {0x90, 69, 100}},
                                                            {21000, {0x90, 81, 100}},
                                                            {33100, {0xB0, 74, 127}},
                                                            {45000, {0x80, 81, 0}},
                                                            {57000, {0x80, 69, 0}}};
  return midi;
}

// Connects the client's MIDI output to the player's virtual MIDI input, once the player's ports are
// there: the one MIDI input port that is not the client's.
void connectToPlayerMidiIn(jack_harness::Client& client, const std::string& log) {
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.waitForPort("patchhost:outport 2", 15.0)) << testsupport::readFile(log);
  std::string midiIn;
  for (int i = 0; i < 500 && midiIn.empty(); ++i) {
    for (const auto& p : client.ports(JACK_DEFAULT_MIDI_TYPE, JackPortIsInput))
      if (p.rfind("keyboard:", 0) != 0) midiIn = p;
    if (midiIn.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(midiIn.empty()) << testsupport::readFile(log);
  ASSERT_TRUE(client.connect(client.midiOutName(), midiIn));
}

// What the player's channels recorded while the client sent the messages, the frames they were sent
// at, and the player's summary.
struct MidiRecording {
  std::vector<std::vector<float>> recorded;
  std::vector<int64_t> sent;
  std::string summary;
};

// Records the player while sending the messages, stops the player, and checks that it ended well and
// that every message went out.
void recordMidiPlay(jack_harness::Client& client, pid_t player, const std::string& log, MidiRecording& out) {
  out.recorded = recordPlayer(client, 3, 1.5, midiMessages());
  kill(player, SIGINT);
  EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
  ASSERT_EQ(out.recorded.size(), 3u);
  out.sent = client.sentAt();
  for (size_t i = 0; i < out.sent.size(); ++i) ASSERT_GE(out.sent[i], 0) << "message " << i << " was not sent";
  out.summary = testsupport::readFile(log);
}

// The player's MIDI latency in frames from its summary, which must count all five messages and none late.
void readMidiSummary(const std::string& summary, int64_t& latency) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(MIDI to sound [0-9.]+ ms \((\d+) frames in the engine)")))
      << summary;
  latency = std::stoll(m[1]);
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+) messages \(0 from the file, (\d+) late)"))) << summary;
  EXPECT_EQ(std::stoll(m[1]), 5);
  EXPECT_EQ(std::stoll(m[2]), 0);
}

// The first frame at or after `from` where a recorded signal is `value` (-1 if none).
int64_t changeTo(const std::vector<float>& r, float value, int64_t from) {
  for (size_t f = static_cast<size_t>(std::max<int64_t>(from, 0)); f < r.size(); ++f)
    if (r[f] == value) return static_cast<int64_t>(f);
  return int64_t{-1};
}

// Each message changes its channel within one period of its place (the frame it was sent at plus the
// latency); the pitch keeps its value after the last release.
void checkMidiPlaces(const MidiRecording& rec, int64_t latency, int period) {
  struct Expected {
    size_t message;
    int channel;
    double volts;
  } expected[] = {
      {0, 1, 10.0}, {1, 0, 6.0}, {2, 2, 10.0}, {3, 0, 5.0}, {4, 1, 0.0}};  // note 69 is 5 V, as before any note
  for (const Expected& e : expected) {
    SCOPED_TRACE("message " + std::to_string(e.message) + ", channel " + std::to_string(e.channel));
    const int64_t sent = rec.sent[e.message];
    const int64_t place = sent + latency;
    const int64_t at = changeTo(rec.recorded[static_cast<size_t>(e.channel)], host::voltsToStream(e.volts), sent);
    ASSERT_GE(at, 0) << "never changed";
    EXPECT_LE(std::llabs(at - place), period) << "changed at " << at << ", its place is " << place;
    std::printf("period %d: message %zu sent at frame %lld, heard at %lld: %.2f ms later\n", period, e.message,
                static_cast<long long>(sent), static_cast<long long>(at),
                1e3 * static_cast<double>(at - sent) / 48000.0);
  }
  EXPECT_EQ(rec.recorded[0].back(), host::voltsToStream(5.0));
}

// Plays a patch whose device channels are its MIDI sources on a server running at `period`, sends
// notes and a controller from a JACK client, and checks where they land in the recording.
void Play::midiThroughJack(int period) {
  jack_harness::Server jack(server(("midi" + std::to_string(period)).c_str()), 48000, period, 3);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write("p.json", kMidiPatch);
  const std::string log = (dir / ("play" + std::to_string(period) + ".txt")).string();
  const pid_t player = start({"play", patch, "--backend", "jack", "--duration", "30"}, log);
  jack_harness::Client client("keyboard", 3, 2.0);
  connectToPlayerMidiIn(client, log);
  if (HasFatalFailure()) return;
  MidiRecording rec;
  recordMidiPlay(client, player, log, rec);
  if (HasFatalFailure()) return;
  int64_t latency = 0;
  readMidiSummary(rec.summary, latency);
  if (HasFatalFailure()) return;
  std::printf("%s", rec.summary.c_str());
  checkMidiPlaces(rec, latency, period);
}

TEST_F(Play, MidiFromAJackClientReachesPitchGateAndControllerWithinOnePeriodOfItsPlace) {
  for (int period : {64, 256}) {
    SCOPED_TRACE("period " + std::to_string(period));
    midiThroughJack(period);
  }
}

// The player's MIDI input: the one MIDI input port that is not `client`'s (waits up to 15 s).
std::string playerMidiIn(const jack_harness::Client& client, const std::string& name) {
  for (int i = 0; i < 750; ++i) {
    for (const auto& p : client.ports(JACK_DEFAULT_MIDI_TYPE, JackPortIsInput))
      if (p.rfind(name + ":", 0) != 0) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::string();
}

// Frames at which a recorded signal rises to `high` from below it and falls back.
struct Edges {
  std::vector<int64_t> rises, falls;
};
Edges edges(const std::vector<float>& r, float high) {
  Edges e;
  for (size_t f = 1; f < r.size(); ++f) {
    if (r[f] == high && r[f - 1] != high) e.rises.push_back(static_cast<int64_t>(f));
    if (r[f] != high && r[f - 1] == high) e.falls.push_back(static_cast<int64_t>(f));
  }
  return e;
}

int64_t risingZeroCrossings(const std::vector<float>& r) {
  int64_t n = 0;
  for (size_t f = 1; f < r.size(); ++f) n += r[f - 1] < 0.0f && r[f] >= 0.0f;
  return n;
}

// The largest step between neighbouring samples: a gap of silence in a sine shows as a jump.
float largestStep(const std::vector<float>& r) {
  float step = 0.0f;
  for (size_t f = 1; f < r.size(); ++f) step = std::max(step, std::fabs(r[f] - r[f - 1]));
  return step;
}

// A 44.1 kHz mono patch on a 48 kHz server: it runs at the server's rate (a 1 kHz sine stays 1 kHz)
// on both sides, and goes on through a change of the server's buffer size to the end of its
// duration.
TEST_F(Play, AMonoPatchOfAnotherRatePlaysBothSidesAtTheServersRateThroughABufferSizeChange) {
  jack_harness::Server jack(server("bufsize"), 48000, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write("p.json", R"({
    "sampleRate": 44100, "blockSize": 64, "duration": 10,
    "sources": {"s": {"type": "sine", "frequency": 1000, "amplitude": 5}}, "play": ["s"]
  })");
  const std::string log = (dir / "play.txt").string();
  const pid_t player = start({"play", patch, "--duration", "6"}, log);
  // The sine's largest step at 48 kHz, with a little room.
  const float step = static_cast<float>(2.0 * M_PI * 1000.0 / 48000.0 * 0.5 * 1.05);
  {
    jack_harness::Client recorder("before", 2, 0.5);
    ASSERT_TRUE(recorder.ok());
    ASSERT_TRUE(recorder.waitForPort("patchhost:outport 0", 15.0)) << testsupport::readFile(log);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(recorder.connect("patchhost:outport 0", recorder.inputName(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.record({});
    ASSERT_TRUE(recorder.waitRecorded(24000, 10.0));
    recorder.stop();
    const auto left = recorder.recorded(0), right = recorder.recorded(1);
    EXPECT_EQ(left, right) << "a mono patch plays the same on both sides";
    EXPECT_NEAR(risingZeroCrossings(left), 500, 2) << "1 kHz at 48 kHz";
    EXPECT_LE(largestStep(left), step);
  }
  ASSERT_EQ(std::system("jack_bufsize 512 >/dev/null 2>&1"), 0);
  jack_harness::Client recorder("after", 1, 1.0);
  ASSERT_TRUE(recorder.ok());
  for (int i = 0; i < 200 && recorder.period() != 512; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(recorder.period(), 512);
  ASSERT_TRUE(recorder.connect("patchhost:outport 0", recorder.inputName(0)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  recorder.record({});
  ASSERT_TRUE(recorder.waitRecorded(48000, 10.0)) << testsupport::readFile(log);
  recorder.stop();
  const auto after = recorder.recorded(0);
  EXPECT_NEAR(risingZeroCrossings(after), 1000, 2);
  EXPECT_LE(largestStep(after), step) << "a gap in the sound after the change";

  // It ends at its duration, on its own.
  EXPECT_EQ(finish(player, 20.0), 0) << testsupport::readFile(log);
  const std::string text = testsupport::readFile(log);
  std::printf("%s", text.c_str());
  EXPECT_NE(text.find(patch + ": played 6.000 s of s on jack \"system\" at 48000 Hz, period 512\n"), std::string::npos)
      << text;
  const std::string said =
      "patchhost: " + patch +
      ": playing at 48000 Hz, the rate of device \"system\" (jack) (the patch says 44100 Hz; --rate chooses)\n";
  EXPECT_EQ(text.find(said), 0u) << text;
  EXPECT_EQ(text.find(said, 1), std::string::npos) << "said more than once";
}

// A server that goes away: one error, status 1, within a second or so.
TEST_F(Play, TheServerStoppingEndsThePlayWithOneError) {
  jack_harness::Server jack(server("gone"), 48000, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write(
      "p.json",
      R"({"sampleRate": 48000, "duration": 10, "sources": {"s": {"type": "sine", "frequency": 440}}, "play": ["s"]})");
  const std::string log = (dir / "play.txt").string();
  const pid_t player = start({"play", patch}, log);
  jack_harness::Client watcher("watcher", 0, 0.1);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.waitForPort("patchhost:outport 0", 15.0)) << testsupport::readFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stopped = std::chrono::steady_clock::now();
  jack.kill();
  const int status = finish(player, 10.0);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  const std::string text = testsupport::readFile(log);
  EXPECT_EQ(status, 1) << text;
  EXPECT_LT(took, 1.5) << text;
  EXPECT_NE(text.find("patchhost: " + patch + ": the JACK server stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find("played"), std::string::npos) << "no summary of success: " << text;
}

// Notes sent at eight different offsets in their periods, each shorter than a period, all sound
// the same number of frames after they were sent, each gate exactly as long as its note.
TEST_F(Play, EveryNoteSoundsTheSameFramesAfterItWasSentAndKeepsItsLength) {
  for (int period : {64, 256}) {
    SCOPED_TRACE("period " + std::to_string(period));
    jack_harness::Server jack(server(("offsets" + std::to_string(period)).c_str()), 48000, period);
    ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
    const std::string patch = write("p.json", R"({
      "sampleRate": 48000, "blockSize": 64, "duration": 10, "sources": {"gate": {"type": "midi", "signal": "gate"}}, "play": ["gate"]
    })");
    const std::string log = (dir / ("play" + std::to_string(period) + ".txt")).string();
    const pid_t player = start({"play", patch}, log);
    jack_harness::Client keyboard("keyboard", 1, 2.0);
    ASSERT_TRUE(keyboard.ok());
    const std::string midiIn = playerMidiIn(keyboard, "keyboard");
    ASSERT_FALSE(midiIn.empty()) << testsupport::readFile(log);
    ASSERT_TRUE(keyboard.connect(keyboard.midiOutName(), midiIn));
    ASSERT_TRUE(keyboard.connect("patchhost:outport 0", keyboard.inputName(0)));
    constexpr int64_t kLength = 50;  // shorter than either period
    std::vector<jack_harness::Scheduled> midi;
    for (int64_t k = 0; k < 8; ++k) {
      const int64_t at = 4800 * (k + 1) + k * 29;  // offsets 0, 29, ... apart in the period
      midi.push_back({at, {0x90, static_cast<uint8_t>(60 + k), 100}});
      midi.push_back({at + kLength, {0x80, static_cast<uint8_t>(60 + k), 0}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keyboard.record(midi);
    ASSERT_TRUE(keyboard.waitRecorded(48000 + 24000, 15.0));
    keyboard.stop();
    kill(player, SIGINT);
    EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
    const std::vector<int64_t> sent = keyboard.sentAt();
    const Edges e = edges(keyboard.recorded(0), host::voltsToStream(10.0));
    ASSERT_EQ(e.rises.size(), 8u) << testsupport::readFile(log);
    ASSERT_EQ(e.falls.size(), 8u);
    std::set<int64_t> offsets, delays;
    for (size_t k = 0; k < 8; ++k) {
      offsets.insert(sent[2 * k] % period);
      delays.insert(e.rises[k] - sent[2 * k]);
      EXPECT_EQ(sent[2 * k + 1] - sent[2 * k], kLength);
      EXPECT_EQ(e.falls[k] - e.rises[k], kLength) << "note " << k;
    }
    EXPECT_EQ(offsets.size(), 8u) << "the notes were not at eight offsets in their periods";
    EXPECT_EQ(delays.size(), 1u) << "the delay varies";
    std::printf("period %d: every note sounds %lld frames (%.2f ms) after it was sent\n", period,
                static_cast<long long>(*delays.begin()), 1e3 * static_cast<double>(*delays.begin()) / 48000.0);
  }
}

// Three voices from a JACK client: each note its voice, the pedal holding them over their note offs
// until it is released, a fourth note taking the oldest voice, and a retrigger pulse at every note
// on, legato ones included; every change the same frames after it was sent.
TEST_F(Play, ThreeVoicesThePedalAndARetriggerAtEveryNote) {
  jack_harness::Server jack(server("voices"), 48000, 256, 4);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write("p.json", R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 10,
    "sources": {"v1": {"type": "midi", "signal": "gate", "voices": 3, "voice": 1},
                "v2": {"type": "midi", "signal": "gate", "voices": 3, "voice": 2},
                "v3": {"type": "midi", "signal": "gate", "voices": 3, "voice": 3},
                "trig": {"type": "midi", "signal": "retrigger"}},
    "play": ["v1", "v2", "v3", "trig"]
  })");
  const std::string log = (dir / "play.txt").string();
  const pid_t player = start({"play", patch}, log);
  jack_harness::Client keyboard("keyboard", 4, 1.5);
  ASSERT_TRUE(keyboard.ok());
  ASSERT_TRUE(keyboard.waitForPort("patchhost:midi_in", 15.0)) << testsupport::readFile(log);
  ASSERT_TRUE(keyboard.connect(keyboard.midiOutName(), "patchhost:midi_in"));
  for (int c = 0; c < 4; ++c)
    ASSERT_TRUE(keyboard.connect("patchhost:outport " + std::to_string(c), keyboard.inputName(c)));
  const std::vector<jack_harness::Scheduled> midi = {
      {4800, {0x90, 60, 100}}, {9600, {0x90, 64, 100}}, {14400, {0x90, 67, 100}}, {19200, {0xB0, 64, 127}},
      {24000, {0x80, 60, 0}},  {24000, {0x80, 64, 0}},  {24000, {0x80, 67, 0}},   {28800, {0x90, 72, 100}},
      {33600, {0xB0, 64, 0}},  {38400, {0x80, 72, 0}}};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keyboard.record(midi);
  ASSERT_TRUE(keyboard.waitRecorded(48000, 15.0));
  keyboard.stop();
  kill(player, SIGINT);
  EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
  const float high = host::voltsToStream(10.0);
  const Edges v1 = edges(keyboard.recorded(0), high), v2 = edges(keyboard.recorded(1), high),
              v3 = edges(keyboard.recorded(2), high), trig = edges(keyboard.recorded(3), high);
  ASSERT_EQ(v1.rises.size(), 1u) << testsupport::readFile(log);
  const int64_t delay = v1.rises[0] - 4800;
  const auto at = [&](std::vector<int64_t> frames) {
    for (auto& f : frames) f += delay;
    return frames;
  };
  // Voice 1: note 60, then 72 (the oldest voice, taken while sounding) until 72 is released.
  EXPECT_EQ(v1.falls, at({38400}));
  EXPECT_EQ(v2.rises, at({9600}));
  EXPECT_EQ(v2.falls, at({33600})) << "held by the pedal until it is released";
  EXPECT_EQ(v3.rises, at({14400}));
  EXPECT_EQ(v3.falls, at({33600}));
  EXPECT_EQ(trig.rises, at({4800, 9600, 14400, 28800}));
  EXPECT_EQ(trig.falls, at({4848, 9648, 14448, 28848})) << "1 ms pulses";
  std::printf("voices: every change %lld frames after it was sent\n", static_cast<long long>(delay));
}

// A sequencer's MIDI clock at 140 BPM with a Start, from a JACK client: the patch's transport
// follows it, and a tempo clock at Pulse Divide 4 pulses every 60 / 140 / 4 s within 1 %.
TEST_F(Play, TheTransportFollowsMidiClockFromJack) {
  jack_harness::Server jack(server("clock"), 48000, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write("p.json", R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 30, "transport": {"follow": "midi"},
    "modules": {"clk": {"library": "bpmclock", "settings": {"Pulse Divide": "4"}}}, "play": ["clk.Pulse Out"]
  })");
  const std::string log = (dir / "play.txt").string();
  const pid_t player = start({"play", patch, "--plugins", KELVANE_PLUGIN_DIR}, log);
  jack_harness::Client sequencer("sequencer", 1, 4.0);
  ASSERT_TRUE(sequencer.ok());
  ASSERT_TRUE(sequencer.waitForPort("patchhost:midi_in", 15.0)) << testsupport::readFile(log);
  ASSERT_TRUE(sequencer.connect(sequencer.midiOutName(), "patchhost:midi_in"));
  ASSERT_TRUE(sequencer.connect("patchhost:outport 0", sequencer.inputName(0)));
  const double clockFrames = 48000.0 * 60.0 / 140.0 / 24.0;
  std::vector<jack_harness::Scheduled> midi = {{100, {0xFA}}};
  for (int i = 0; i < 24 * 9; ++i) midi.push_back({100 + static_cast<int64_t>(std::llround(i * clockFrames)), {0xF8}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sequencer.record(midi);
  ASSERT_TRUE(sequencer.waitRecorded(4 * 48000, 15.0));
  sequencer.stop();
  kill(player, SIGINT);
  EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
  const auto r = sequencer.recorded(0);
  std::vector<int64_t> rises;
  for (size_t f = 1; f < r.size(); ++f)
    if (r[f - 1] < 0.5f && r[f] >= 0.5f) rises.push_back(static_cast<int64_t>(f));
  const double expected = 60.0 / 140.0 / 4.0 * 48000.0;
  size_t checked = 0;
  // From the second beat (the tempo is the mean spacing of up to 24 clocks) to the clock's end.
  for (size_t i = 1; i < rises.size(); ++i) {
    if (rises[i - 1] < 48000 || rises[i] > 100 + static_cast<int64_t>(24 * 9 * clockFrames)) continue;
    EXPECT_NEAR(static_cast<double>(rises[i] - rises[i - 1]), expected, expected * 0.01) << "pulse " << i;
    ++checked;
  }
  EXPECT_GE(checked, 20u) << testsupport::readFile(log);
}

// 3 million controller messages over 600 s (5000 a second): each block's work stays constant, the
// play keeps up, and the summary counts the file's messages.
TEST_F(Play, ADenseMidiFilePlaysWithoutUnderruns) {
  // Ticks of 200 us: division 500 at 100000 us per quarter note; one message each tick, running status.
  smf::Bytes body = smf::vlq(0);
  body.insert(body.end(), {0xFF, 0x51, 0x03, 0x01, 0x86, 0xA0});
  body.insert(body.end(), {0x00, 0xB0, 74, 0});
  for (uint32_t i = 1; i < 3000000; ++i) body.insert(body.end(), {0x01, 74, static_cast<uint8_t>(i & 0x7F)});
  body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
  smf::Bytes header;
  smf::be(header, 0, 2);
  smf::be(header, 1, 2);
  smf::be(header, 500, 2);
  smf::Bytes file = smf::chunk("MThd", header), track = smf::chunk("MTrk", body);
  file.insert(file.end(), track.begin(), track.end());
  const std::string midiPath = (dir / "dense.mid").string();
  std::ofstream(midiPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

  jack_harness::Server jack(server("dense"), 48000, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  const std::string patch = write("p.json", R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 10, "sources": {"cut": {"type": "midi", "signal": "cc", "cc": 74}}, "play": ["cut"]
  })");
  const std::string log = (dir / "play.txt").string();
  EXPECT_EQ(finish(start({"play", patch, "--midi", midiPath, "--duration", "10"}, log), 120.0), 0)
      << testsupport::readFile(log);
  const std::string text = testsupport::readFile(log);
  std::printf("%s", text.c_str());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(underruns (\d+) \((\d+) frames\).*engine CPU ([0-9.]+) %)")))
      << text;
  EXPECT_EQ(std::stoll(m[1]), 0) << text;
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex(R"(MIDI in patchhost:midi_in: (\d+) messages \((\d+) from the file)")))
      << text;
  // 10 s of 5000 a second, and the ones the engine rendered ahead of the end.
  EXPECT_NEAR(std::stoll(m[2]), 50000, 200) << text;
  EXPECT_EQ(std::stoll(m[1]), std::stoll(m[2]));
}

// Usage errors before any device; SIGTERM ends a play like a render; what is given but not used
// is said before the play.
TEST_F(Play, UsageErrorsSignalsAndWarnings) {
  const std::string sine = write(
      "sine.json",
      R"({"sampleRate": 48000, "duration": 10, "sources": {"s": {"type": "sine", "frequency": 440}}, "play": ["s"]})");
  const std::string log = (dir / "play.txt").string();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"play", sine, "--duration", "nan"},
                                               {"play", sine, "--gain", "nan"},
                                               {"play", sine, "--duration", "inf"},
                                               {"play", sine, "--rate", "nan"},
                                               {"play", sine, "--block", "0"},
                                               {"play", sine, "--midi-backend", "oss"},
                                               {"render", sine, "--rate", "-1"}}) {
    SCOPED_TRACE(args[1] + " " + args[2] + " " + args[3]);
    EXPECT_EQ(finish(start(args, log), 10.0), 1) << testsupport::readFile(log);
  }

  // render --rate: the patch's 440 Hz at the rate asked for.
  const std::string rendered = write("rendered.json", R"({"sampleRate": 44100, "duration": 1,
    "sources": {"s": {"type": "sine", "frequency": 440}}, "outputs": [{"file": "rendered.wav", "signal": "s"}]})");
  ASSERT_EQ(finish(start({"render", rendered, "--rate", "32000"}, log), 20.0), 0) << testsupport::readFile(log);
  const auto sound = host::readSoundFile((dir / "rendered.wav").string());
  EXPECT_EQ(sound->sampleRate, 32000.0);
  EXPECT_EQ(sound->frames, 32000);
  int64_t crossings = 0;
  for (size_t f = 1; f < sound->samples.size(); ++f)
    crossings += sound->samples[f - 1] < 0.0f && sound->samples[f] >= 0.0f;
  EXPECT_NEAR(crossings, 440, 1);

  jack_harness::Server jack(server("signals"), 48000, 256);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  // A song of 2 s: notes every 0.25 s (480 ticks per quarter note at 120 bpm).
  smf::Track song;
  for (int i = 0; i < 8; ++i)
    song.event(i == 0 ? 0 : 120, {0x90, 60, 100}).event(120, {0x80, 60, 0});  // the last off at 1.875 s
  const smf::Bytes bytes = smf::file(0, 480, {song.end()});
  const std::string midiPath = (dir / "song.mid").string();
  std::ofstream(midiPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  const pid_t player = start({"play", sine, "--midi", midiPath, "--midi-in", "keys"}, log);
  jack_harness::Client watcher("watcher", 0, 0.1);
  ASSERT_TRUE(watcher.waitForPort("patchhost:outport 0", 15.0)) << testsupport::readFile(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(player, SIGTERM);
  EXPECT_EQ(finish(player, 15.0), 128 + SIGTERM);
  std::string text = testsupport::readFile(log);
  EXPECT_NE(text.find("patchhost: " + sine + ": the patch has no MIDI sources and does not follow MIDI clock: " +
                      midiPath + " plays into nothing\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("patchhost: " + sine +
                ": the patch has no MIDI sources and does not follow MIDI clock: MIDI input \"keys\" is not opened\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(sine + ": played "), std::string::npos) << "the summary: " << text;

  // A block that makes the delay long is said before the play.
  EXPECT_EQ(finish(start({"play", sine, "--block", "65536", "--duration", "0.5"}, log), 20.0), 0)
      << testsupport::readFile(log);
  text = testsupport::readFile(log);
  EXPECT_EQ(text.rfind("patchhost: " + sine +
                           ": a block of 65536 frames makes the delay from a MIDI message to its sound 2.74 s\n",
                       0),
            0u)
      << text;

  const std::string gate = write(
      "gate.json",
      R"({"sampleRate": 48000, "duration": 10, "sources": {"g": {"type": "midi", "signal": "gate"}}, "play": ["g"]})");
  EXPECT_EQ(finish(start({"play", gate, "--midi", midiPath, "--duration", "1"}, log), 20.0), 0);
  text = testsupport::readFile(log);
  EXPECT_NE(text.find("patchhost: " + gate + ": " + midiPath + " lasts 1.875 s, longer than the 1 s played\n"),
            std::string::npos)
      << text;
  // Four notes on and four off in the first second, and the next on if the engine rendered that far ahead.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(MIDI in patchhost:midi_in: (\d+) messages \((\d+) from the file, 0 late, 0 dropped\))")))
      << text;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_GE(std::stoll(m[2]), 8);
  EXPECT_LE(std::stoll(m[2]), 9);

  // ALSA's MIDI beside JACK's audio: its virtual port, or (where there is no ALSA sequencer, as in
  // a container) a warning and the play without one; never JACK's MIDI port.
  EXPECT_EQ(finish(start({"play", gate, "--midi-backend", "alsa", "--duration", "0.5"}, log), 20.0), 0)
      << testsupport::readFile(log);
  text = testsupport::readFile(log);
  EXPECT_TRUE(text.find("MIDI in patchhost:patchhost (virtual)") != std::string::npos ||
              text.find("patchhost: no MIDI input (") != std::string::npos)
      << text;
  EXPECT_EQ(text.find("patchhost:midi_in"), std::string::npos) << text;
}

TEST_F(Play, WithoutAServerOneLineSaysWhatIsThere) {
  setenv("JACK_DEFAULT_SERVER", server("none").c_str(), 1);
  const std::string patch =
      write("p.json", R"({"duration": 1, "sources": {"s": {"type": "sine", "frequency": 440}}, "play": ["s"]})");
  const std::string log = (dir / "play.txt").string();
  EXPECT_EQ(finish(start({"play", patch, "--backend", "jack"}, log), 30.0), 1);
  const std::string text = testsupport::readFile(log);
  EXPECT_EQ(text.rfind("patchhost: " + patch + ": no JACK server \"" + server("none") +
                           "\" is running; back ends with a device: ",
                       0),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
