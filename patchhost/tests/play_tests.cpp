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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/patch.h"
#include "files/wav_file.h"
#include "jack_harness.h"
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
  for (size_t i = static_cast<size_t>(first) * 2; i < static_cast<size_t>(first) * 2 + played.size() && i < expected.size(); ++i)
    beyond += rendered->samples[i] != expected[i];
  EXPECT_GT(beyond, 0u) << "the patch never went beyond 10 V while recorded";
  const int64_t gaps = stream_compare::gapsAgainst(played, expected, 2, static_cast<size_t>(first));
  EXPECT_GE(gaps, 0);

  const std::string summary = testsupport::readFile(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(underruns (\d+) \((\d+) frames\), device xruns (\d+), clipped (\d+) samples)")))
      << summary;
  EXPECT_EQ(std::stoll(m[2]), gaps) << "silent frames in the recording other than the underruns reported";
  EXPECT_GT(std::stoll(m[4]), 0);
  std::printf("%s", summary.c_str());
}

// Plays a patch whose device channels are its MIDI sources on a server running at `period`, sends
// notes and a controller from a JACK client, and checks where they land in the recording.
void Play::midiThroughJack(int period) {
  jack_harness::Server jack(server(("midi" + std::to_string(period)).c_str()), 48000, period, 3);
  ASSERT_TRUE(jack.running()) << "jackd did not start: " << jack.logText();
  // The MIDI sources themselves go to the device's channels.
  const std::string patch = write("p.json", R"({
    "sampleRate": 48000, "blockSize": 64, "duration": 10,
    "sources": {"kbd": {"type": "midi", "signal": "pitch"}, "gate": {"type": "midi", "signal": "gate"},
                "cut": {"type": "midi", "signal": "cc", "cc": 74, "channel": 1}},
    "play": ["kbd", "gate", "cut"]
  })");
  const std::string log = (dir / ("play" + std::to_string(period) + ".txt")).string();
  const pid_t player = start({"play", patch, "--backend", "jack", "--duration", "30"}, log);
  jack_harness::Client client("keyboard", 3, 2.0);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.waitForPort("patchhost:outport 2", 15.0)) << testsupport::readFile(log);
  // The player's virtual MIDI input: the one MIDI input port that is not ours.
  std::string midiIn;
  for (int i = 0; i < 500 && midiIn.empty(); ++i) {
    for (const auto& p : client.ports(JACK_DEFAULT_MIDI_TYPE, JackPortIsInput))
      if (p.rfind("keyboard:", 0) != 0) midiIn = p;
    if (midiIn.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(midiIn.empty()) << testsupport::readFile(log);
  ASSERT_TRUE(client.connect(client.midiOutName(), midiIn));
  // Frames from the first recorded one: note 69, note 81 over it, controller 74 to 127, 81 released
  // (back to 69), 69 released (gate off, pitch kept).
  const std::vector<jack_harness::Scheduled> midi = {
      {9000, {0x90, 69, 100}}, {21000, {0x90, 81, 100}}, {33100, {0xB0, 74, 127}}, {45000, {0x80, 81, 0}}, {57000, {0x80, 69, 0}}};
  const auto recorded = recordPlayer(client, 3, 1.5, midi);
  kill(player, SIGINT);
  EXPECT_EQ(finish(player, 15.0), 0) << testsupport::readFile(log);
  ASSERT_EQ(recorded.size(), 3u);
  const std::vector<int64_t> sent = client.sentAt();
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_GE(sent[i], 0) << "message " << i << " was not sent";

  const std::string summary = testsupport::readFile(log);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"(MIDI to sound [0-9.]+ ms \((\d+) frames in the engine)"))) << summary;
  const int64_t latency = std::stoll(m[1]);
  ASSERT_TRUE(std::regex_search(summary, m, std::regex(R"((\d+) messages \((\d+) late)"))) << summary;
  EXPECT_EQ(std::stoll(m[1]), 5);
  EXPECT_EQ(std::stoll(m[2]), 0);

  // Each signal: the first frame at or after `from` where it is `value`.
  const auto changeTo = [&](int channel, float value, int64_t from) {
    const auto& r = recorded[static_cast<size_t>(channel)];
    for (size_t f = static_cast<size_t>(std::max<int64_t>(from, 0)); f < r.size(); ++f)
      if (r[f] == value) return static_cast<int64_t>(f);
    return int64_t{-1};
  };
  struct Expected {
    size_t message;
    int channel;
    double volts;
  } expected[] = {{0, 1, 10.0}, {1, 0, 6.0}, {2, 2, 10.0}, {3, 0, 5.0}, {4, 1, 0.0}};  // note 69 is 5 V, as before any note
  std::printf("%s", summary.c_str());
  for (const Expected& e : expected) {
    SCOPED_TRACE("message " + std::to_string(e.message) + ", channel " + std::to_string(e.channel));
    const int64_t place = sent[e.message] + latency;
    const int64_t at = changeTo(e.channel, host::voltsToStream(e.volts), sent[e.message]);
    ASSERT_GE(at, 0) << "never changed";
    EXPECT_LE(std::llabs(at - place), period) << "changed at " << at << ", its place is " << place;
    std::printf("period %d: message %zu sent at frame %lld, heard at %lld: %.2f ms later\n", period, e.message,
                static_cast<long long>(sent[e.message]), static_cast<long long>(at), 1e3 * static_cast<double>(at - sent[e.message]) / 48000.0);
  }
  // Pitch keeps its value after the last release.
  EXPECT_EQ(recorded[0].back(), host::voltsToStream(5.0));
}

TEST_F(Play, MidiFromAJackClientReachesPitchGateAndControllerWithinOnePeriodOfItsPlace) {
  for (int period : {64, 256}) {
    SCOPED_TRACE("period " + std::to_string(period));
    midiThroughJack(period);
  }
}

TEST_F(Play, WithoutAServerOneLineSaysWhatIsThere) {
  setenv("JACK_DEFAULT_SERVER", server("none").c_str(), 1);
  const std::string patch = write("p.json", R"({"duration": 1, "sources": {"s": {"type": "sine", "frequency": 440}}, "play": ["s"]})");
  const std::string log = (dir / "play.txt").string();
  EXPECT_EQ(finish(start({"play", patch, "--backend", "jack"}, log), 30.0), 1);
  const std::string text = testsupport::readFile(log);
  EXPECT_EQ(text.rfind("patchhost: " + patch + ": no JACK server \"" + server("none") + "\" is running; back ends with a device: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
