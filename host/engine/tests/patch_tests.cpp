// The patch engine through real module libraries: the rescaler, and a probe module that shows on its
// outputs what the host tells it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/patch.h"
#include "test_support.h"
#include "wave_writer.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

using host::HostError;
using host::Patch;
using host::PatchDescription;
using host::PatchSource;
using host::PatchValue;

namespace {

namespace fs = std::filesystem;

// The probe is a test fixture, not a deliverable: patches name it by its path.
const std::string kProbe = host::pluginPath(KELVANE_FIXTURE_DIR, "patchprobe");

// A fresh folder for files a test writes.
fs::path freshFolder(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       (name + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  return dir;
}

// A 16-bit mono WAVE file of silence.
void writeSilentWave(const fs::path& path, uint32_t frames, uint32_t rate) {
  wavetest::Format format;
  format.rate = rate;
  const wavetest::Bytes bytes = wavetest::wave(format, std::vector<int32_t>(frames, 0));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

PatchDescription describe(double sampleRate, int32_t blockSize, double seconds) {
  PatchDescription d;
  d.sampleRate = sampleRate;
  d.blockSize = blockSize;
  d.duration = seconds;
  d.pluginDir = KELVANE_PLUGIN_DIR;
  return d;
}

PatchSource constant(const std::string& name, double volts) {
  PatchSource s;
  s.name = name;
  s.type = PatchSource::Type::Constant;
  s.value = volts;
  return s;
}

PatchSource sine(const std::string& name, double hz, double volts) {
  PatchSource s;
  s.name = name;
  s.type = PatchSource::Type::Sine;
  s.oscillator.frequency = hz;
  s.oscillator.amplitude = volts;
  return s;
}

void addModule(PatchDescription& d, const std::string& name, const std::string& library,
               std::vector<host::PatchSetting> settings = {}) {
  host::PatchModule m;
  m.name = name;
  m.library = library;
  m.settings = std::move(settings);
  m.place = "/modules/" + name;
  d.modules.push_back(m);
}

void addWire(PatchDescription& d, const std::string& from, const std::string& to) {
  d.wires.push_back({from, to, "/wires/" + std::to_string(d.wires.size())});
}

void addChange(PatchDescription& d, double time, const std::string& module, const std::string& pin, PatchValue v) {
  d.changes.push_back({time, module, pin, v, "/changes/" + std::to_string(d.changes.size())});
}

// Keeps every recorded channel.
struct Capture : host::OutputSink {
  std::vector<std::vector<std::vector<float>>> outputs;  // [output][channel][frame]
  void write(size_t output, const float* data, int32_t frames, int32_t channels) override {
    if (outputs.size() <= output) outputs.resize(output + 1);
    auto& o = outputs[output];
    o.resize(static_cast<size_t>(channels));
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t c = 0; c < channels; ++c) o[c].push_back(data[f * channels + c]);
  }
  const std::vector<float>& channel(size_t output, size_t c = 0) const { return outputs.at(output).at(c); }
};

std::vector<float> renderOne(PatchDescription d, const std::string& signal) {
  d.outputs.push_back({"x.wav", {signal}, "/outputs/0"});
  Patch patch(d, true);
  Capture capture;
  patch.render(&capture);
  return capture.channel(0);
}

// The message of the HostError that building `d` throws ("" if none).
std::string buildError(const PatchDescription& d) {
  try {
    Patch patch(d, true);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

bool hasReport(const host::ModuleInstance& m, int32_t pin, int32_t status, int64_t clock) {
  for (const auto& r : m.statusReports())
    if (r.pin == pin && r.status == status && r.clock == static_cast<uint32_t>(clock) && r.hostClock == clock)
      return true;
  return false;
}

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kOutput = 1;  // the rescaler's Output pin

}  // namespace

TEST(Patch, RescalesAHostSineThroughAChainOfWires) {
  // -5..5 V onto 0..10 V, then back again: the second rescaler reads the first one's buffer.
  PatchDescription d = describe(8000, 64, 0.25);
  d.sources.push_back(sine("osc", 50, 5));
  addModule(d, "up", "rescaler");
  addModule(d, "down", "rescaler",
            {{"In Low", PatchValue::of(0.0), ""},
             {"In High", PatchValue::of(10.0), ""},
             {"Out Low", PatchValue::of(-5.0), ""},
             {"Out High", PatchValue::of(5.0), ""}});
  addWire(d, "osc", "up.Input");
  addWire(d, "up.Output", "down.Input");
  d.outputs.push_back({"a.wav", {"osc", "up.Output", "down.Output"}, "/outputs/0"});
  Patch patch(d, true);
  Capture capture;
  patch.render(&capture);
  const auto& osc = capture.channel(0, 0);
  const auto& up = capture.channel(0, 1);
  const auto& down = capture.channel(0, 2);
  ASSERT_EQ(osc.size(), 2000u);
  for (size_t k = 0; k < osc.size(); ++k) {
    EXPECT_NEAR(osc[k], 0.5 * std::sin(2 * kPi * 50 * k / 8000.0), 1e-6) << k;
    EXPECT_NEAR(up[k], osc[k] + 0.5f, 1e-6) << k;
    EXPECT_NEAR(down[k], osc[k], 1e-6) << k;
  }
  EXPECT_NEAR(*std::max_element(up.begin(), up.end()) * 10.0, 10.0, 1e-4);  // the 0..10 V channel
  // A varying source makes both run continuously: Running forwarded at the first sample clock.
  EXPECT_TRUE(hasReport(patch.instance("up"), kOutput, PinStatus::Running, 0));
  EXPECT_TRUE(hasReport(patch.instance("down"), kOutput, PinStatus::Running, 0));
  EXPECT_EQ(patch.instance("down").sleepRequests(), 0);
}

TEST(Patch, InitialStatusFollowsWhatFeedsTheInput) {
  // The rescaler forwards its Input's status (a silent constant as OneShot) and shows the value.
  auto recording = std::make_shared<host::AudioData>();
  recording->sampleRate = 1000;
  recording->channels = 1;
  recording->frames = 100;
  recording->samples.assign(100, 0.25f);
  struct Case {
    const char* name;
    std::function<void(PatchDescription&)> feed;
    int32_t initial;
    float value;  // the rescaler's output at the first sample
    bool sleeps;
  };
  const Case cases[] = {
      {"sine",
       [](PatchDescription& d) {
         d.sources.push_back(sine("s", 3, 2));
         addWire(d, "s", "r.Input");
       },
       PinStatus::Running, 0.5f, false},
      {"constant",
       [](PatchDescription& d) {
         d.sources.push_back(constant("s", 3));
         addWire(d, "s", "r.Input");
       },
       PinStatus::Stopped, 0.8f, true},
      {"silent constant",
       [](PatchDescription& d) {
         d.sources.push_back(constant("s", 0));
         addWire(d, "s", "r.Input");
       },
       PinStatus::OneShot, 0.5f, true},
      {"flat sine",
       [](PatchDescription& d) {
         d.sources.push_back(sine("s", 3, 0));
         addWire(d, "s", "r.Input");
       },
       PinStatus::OneShot, 0.5f, true},
      {"unwired, in volts",
       [](PatchDescription& d) {
         d.modules[0].settings.push_back({"Input", PatchValue::of(3.0), ""});
       },
       PinStatus::Stopped, 0.8f, true},
      {"unwired default", [](PatchDescription&) {}, PinStatus::OneShot, 0.5f, true},
      {"recording",
       [&](PatchDescription& d) {
         PatchSource s;
         s.name = "s";
         s.type = PatchSource::Type::Recording;
         s.recording = recording;
         d.sources.push_back(s);
         addWire(d, "s", "r.Input");
       },
       PinStatus::Running, 0.75f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDescription d = describe(1000, 16, 0.5);
    addModule(d, "r", "rescaler");
    c.feed(d);
    d.outputs.push_back({"x.wav", {"r.Output"}, ""});
    Patch patch(d, true);
    Capture capture;
    patch.render(&capture);
    const auto& r = patch.instance("r");
    ASSERT_FALSE(r.statusReports().empty());
    EXPECT_EQ(r.statusReports().front().status, c.initial);
    EXPECT_EQ(r.statusReports().front().hostClock, 0);
    EXPECT_NEAR(capture.channel(0)[0], c.value, 1e-6);
    EXPECT_EQ(r.sleepRequests() > 0, c.sleeps);
  }
}

TEST(Patch, RecordingThatEndsSendsStoppedAtItsLastSample) {
  auto data = std::make_shared<host::AudioData>();
  data->sampleRate = 1000;
  data->channels = 2;
  data->frames = 101;
  for (int i = 0; i < 101; ++i) data->samples.insert(data->samples.end(), {0.1f * (i % 3), -0.5f});
  PatchDescription d = describe(1000, 32, 0.5);
  PatchSource s;
  s.name = "take";
  s.type = PatchSource::Type::Recording;
  s.recording = data;
  s.channel = 1;
  d.sources.push_back(s);
  addModule(d, "r", "rescaler");
  addWire(d, "take", "r.Input");
  const auto out = [&] {
    d.outputs.push_back({"x.wav", {"take"}, ""});
    Patch patch(d, true);
    Capture capture;
    patch.render(&capture);
    // Running from the first sample; at the end of the sound the input stops and reads 0.
    EXPECT_TRUE(hasReport(patch.instance("r"), kOutput, PinStatus::Running, 0));
    EXPECT_TRUE(hasReport(patch.instance("r"), kOutput, PinStatus::OneShot, 101));
    return capture.channel(0);
  }();
  EXPECT_EQ(out[100], -0.5f);
  EXPECT_EQ(out[101], 0.0f);
}

TEST(Patch, RecordingAtAnotherRateKeepsItsPitchAndLength) {
  // 4 frames at 500 Hz played at 1 kHz: every other sample lies halfway, and the sound lasts 8 samples.
  auto data = std::make_shared<host::AudioData>();
  data->sampleRate = 500;
  data->channels = 1;
  data->frames = 4;
  data->samples = {0.0f, 0.5f, -0.5f, 0.25f};
  PatchDescription d = describe(1000, 3, 0.012);
  PatchSource s;
  s.name = "take";
  s.type = PatchSource::Type::Recording;
  s.recording = data;
  d.sources.push_back(s);
  const std::vector<float> expect = {0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.125f, 0.25f, 0.125f, 0, 0, 0, 0};
  EXPECT_EQ(renderOne(d, "take"), expect);
}

TEST(Patch, TimedChangesArriveAtTheirExactSampleThroughAWire) {
  // At 8 kHz, 0.125125 s is clock 1001, inside a block for every size below. The downstream module
  // is declared first, so only the dependency order lets it see the upstream report in time.
  for (int32_t blockSize : {1, 7, 64, 256, 4000}) {
    SCOPED_TRACE(blockSize);
    for (double volts : {0.0, 3.0}) {  // a silent input lets both modules sleep before the change
      PatchDescription d = describe(8000, blockSize, 0.5);
      d.sources.push_back(constant("dc", volts));
      addModule(d, "down", "rescaler",
                {{"In Low", PatchValue::of(0.0), ""},
                 {"In High", PatchValue::of(10.0), ""},
                 {"Out Low", PatchValue::of(-5.0), ""},
                 {"Out High", PatchValue::of(5.0), ""}});
      addModule(d, "up", "rescaler");
      addWire(d, "up.Output", "down.Input");
      addWire(d, "dc", "up.Input");
      addChange(d, 0.125125, "up", "Out Low", PatchValue::of(2.0));
      addChange(d, 0.125125, "up", "Out High", PatchValue::of(12.0));
      d.outputs.push_back({"x.wav", {"down.Output"}, ""});
      Patch patch(d, true);
      EXPECT_EQ(patch.order(), (std::vector<std::string>{"up", "down"}));
      Capture capture;
      patch.render(&capture);
      const auto& out = capture.channel(0);
      ASSERT_EQ(out.size(), 4000u);
      const float before = static_cast<float>(volts) * 0.1f;
      for (size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], k < 1001 ? before : before + 0.2f, 1e-6) << k;
      const int32_t status = volts == 0.0 ? PinStatus::OneShot : PinStatus::Stopped;
      EXPECT_TRUE(hasReport(patch.instance("up"), kOutput, status, 1001));
      EXPECT_TRUE(hasReport(patch.instance("down"), kOutput, status, 1001));
    }
  }
}

TEST(Patch, ModuleClocksAreTakenBackToTheFullClockAcrossTheWrap) {
  constexpr int64_t k2to32 = int64_t{1} << 32;
  struct Case {
    uint32_t clock;
    int64_t near, expect;
  };
  const Case cases[] = {{3, k2to32 + 5, k2to32 + 3},             // a little before the host's moment
                        {1, k2to32 - 2, k2to32 + 1},             // just past the wrap
                        {0xFFFFFFFEu, k2to32 + 1, k2to32 - 2},   // just before it
                        {0xFFFFFFFEu, 5, -2},                    // before the start: delivered at once
                        {0x80000000u, 0, -(int64_t{1} << 31)}};  // half the range away
  for (const auto& c : cases) EXPECT_EQ(host::unwrapClock(c.clock, c.near), c.expect) << c.clock << " near " << c.near;
}

TEST(Patch, WiringLoopsAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> wires;
    std::string expect;
  };
  const Case cases[] = {
      {{{"a.Output", "a.Input"}}, "at /wires/0: wiring loop: \"a\" -> \"a\""},
      {{{"src", "a.Input"}, {"b.Output", "c.Input"}, {"c.Output", "b.Input"}},
       "at /wires/2: wiring loop: \"b\" -> \"c\" -> \"b\" (wires \"b.Output\" -> \"c.Input\", \"c.Output\" -> \"b.Input\")"},
      {{{"src", "a.Input"}, {"a.Output", "b.Input"}, {"src", "b.Input"}},
       "at /wires/2: input \"b.Input\" is wired twice"},
      {{{"a.Output", "b.Input"}, {"b.Output", "c.Input"}, {"c.Output", "a.Input"}},
       "at /wires/2: wiring loop: \"a\" -> \"b\" -> \"c\" -> \"a\" (wires \"a.Output\" -> \"b.Input\", "
       "\"b.Output\" -> \"c.Input\", \"c.Output\" -> \"a.Input\")"},
  };
  for (const auto& c : cases) {
    PatchDescription d = describe(1000, 16, 0.1);
    d.sources.push_back(constant("src", 1));
    for (const char* name : {"a", "b", "c"}) addModule(d, name, "rescaler");
    for (const auto& w : c.wires) addWire(d, w.first, w.second);
    EXPECT_NE(buildError(d).find(c.expect), std::string::npos) << buildError(d);
  }
}

TEST(Patch, BadDescriptionsNameThePlaceAndTheValidNames) {
  struct Case {
    const char* name;
    std::function<void(PatchDescription&)> spoil;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"unknown library",
       [](PatchDescription& d) { d.modules[0].library = "rescalar"; },
       {"at /modules/r/library: no module library \"rescalar\" in ", "\"rescaler\""}},
      {"missing library file",
       [](PatchDescription& d) { d.modules[0].library = "lib/none.so"; },
       {"at /modules/r/library: no module library file ", "none.so (relative to the patch's folder "}},
      {"unknown setting",
       [](PatchDescription& d) {
         d.modules[0].settings.push_back({"In Lo", PatchValue::of(1.0), "/modules/r/settings/In Lo"});
       },
       {"at /modules/r/settings/In Lo: module \"r\" (Rescaler) has no input or setting \"In Lo\" (pins: \"Input\", \"In Low\", \"In High\", \"Out Low\", \"Out High\")"}},
      {"text for a number",
       [](PatchDescription& d) {
         d.modules[0].settings.push_back({"In Low", PatchValue::of("low"), "/s"});
       },
       {"at /s: \"In Low\" of module \"r\" (Rescaler) is a number and takes a number, not the text \"low\""}},
      {"setting on a wired input",
       [](PatchDescription& d) {
         addWire(d, "src", "r.Input");
         d.modules[0].settings.push_back({"Input", PatchValue::of(1.0), "/s"});
       },
       {"at /s: \"Input\" of module \"r\" (Rescaler) is wired, so it takes no setting"}},
      {"wire to an unknown module",
       [](PatchDescription& d) { addWire(d, "src", "q.Input"); },
       {"at /wires/0: no module \"q\" (modules: \"r\", \"p\")"}},
      {"wire to an output",
       [](PatchDescription& d) { addWire(d, "src", "r.Output"); },
       {"at /wires/0: module \"r\" (Rescaler) has no stream input \"Output\" (stream inputs: \"Input\")"}},
      {"wire to a setting",
       [](PatchDescription& d) { addWire(d, "src", "r.In Low"); },
       {"has no stream input \"In Low\""}},
      {"wire from an unknown source",
       [](PatchDescription& d) { addWire(d, "sine", "r.Input"); },
       {"at /wires/0: no source \"sine\" (sources: \"src\")"}},
      {"wire from a module without a pin",
       [](PatchDescription& d) { addWire(d, "p", "r.Input"); },
       {"no source \"p\"", "a module's output is written \"p.pin\""}},
      {"wire from an input",
       [](PatchDescription& d) { addWire(d, "r.Input", "r.Input"); },
       {"has no output \"Input\" (outputs: \"Output\")"}},
      {"choice not in the list",
       [](PatchDescription& d) {
         d.modules[1].settings.push_back({"Mode", PatchValue::of(5.0), "/m"});
       },
       {"at /m: \"Mode\" of module \"p\" (PatchProbe) has no choice with the value 5 (choices: \"Off\" = 0, \"Slow\" = 4, \"Fast\" = 8)"}},
      {"choice label unknown",
       [](PatchDescription& d) {
         d.modules[1].settings.push_back({"Mode", PatchValue::of("Medium"), "/m"});
       },
       {"has no choice \"Medium\" (choices: \"Off\" = 0"}},
      {"number for a file",
       [](PatchDescription& d) {
         d.modules[1].settings.push_back({"File", PatchValue::of(1.0), "/f"});
       },
       {"at /f: \"File\" of module \"p\" (PatchProbe) is a text and takes a text, not a number"}},
      {"missing file",
       [](PatchDescription& d) {
         d.modules[1].settings.push_back({"File", PatchValue::of("none/here.wav"), "/f"});
       },
       {"at /f: no file \"none/here.wav\": looked for " + host::absolutePath("none/here.wav", ".") +
            " (relative to the patch's folder ",
        "); for \"File\" of module \"p\""}},
      {"change of an unknown module",
       [](PatchDescription& d) { addChange(d, 1, "x", "In Low", PatchValue::of(1.0)); },
       {"at /changes/0: no module \"x\" (modules: \"r\", \"p\")"}},
      {"change at a negative time",
       [](PatchDescription& d) { addChange(d, -1, "r", "In Low", PatchValue::of(1.0)); },
       {"at /changes/0: the time must be 0 or more seconds"}},
      {"change at no time",
       [](PatchDescription& d) { addChange(d, std::nan(""), "r", "In Low", PatchValue::of(1.0)); },
       {"at /changes/0: the time must be 0 or more seconds"}},
      {"change after the end of an unknown pin",
       [](PatchDescription& d) { addChange(d, 1e300, "r", "In Lo", PatchValue::of(1.0)); },
       {"at /changes/0: module \"r\" (Rescaler) has no input or setting \"In Lo\""}},
      {"output of an unknown pin",
       [](PatchDescription& d) {
         d.outputs.push_back({"o.wav", {"r.Out"}, "/outputs/0"});
       },
       {"at /outputs/0: module \"r\" (Rescaler) has no output \"Out\""}},
      {"two modules of one name",
       [](PatchDescription& d) { addModule(d, "r", "rescaler"); },
       {"at /modules/r: a second module named \"r\""}},
      {"dotted module name",
       [](PatchDescription& d) { addModule(d, "a.b", "rescaler"); },
       {"at /modules/a.b: a module name must be non-empty and have no dot"}},
      {"block size 0", [](PatchDescription& d) { d.blockSize = 0; }, {"at /blockSize: "}},
      {"negative tempo", [](PatchDescription& d) { d.transport.tempo = -1; }, {"at /transport/tempo: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDescription d = describe(1000, 16, 0.1);
    d.sources.push_back(constant("src", 1));
    addModule(d, "r", "rescaler");
    addModule(d, "p", kProbe);
    c.spoil(d);
    const std::string message = buildError(d);
    for (const auto& e : c.expect) EXPECT_NE(message.find(e), std::string::npos) << message;
  }
}

TEST(Patch, ThePluginFolderHoldsTheDeliverablesOnly) {
  // It is what users copy into Kelvane, and what an unknown library name lists.
  EXPECT_EQ(host::listDeliverables(KELVANE_PLUGIN_DIR),
            (std::vector<std::string>{"bpmclock", "granulator", "rescaler", "stepsequencer", "svfilter", "voltstofreq",
                                      "waveplayer"}));
}

TEST(Patch, ChoicesTakeTheirLabelOrTheirValue) {
  struct Case {
    PatchValue value;
    float expect;
  };
  const Case cases[] = {{PatchValue::of("Slow"), 4},
                        {PatchValue::of("  Fast "), 8},
                        {PatchValue::of(8.0), 8},
                        {PatchValue::of("Off"), 0}};
  for (const auto& c : cases) {
    PatchDescription d = describe(1000, 16, 0.05);
    addModule(d, "p", kProbe, {{"Mode", c.value, ""}});
    EXPECT_EQ(renderOne(d, "p.Mode Value").back(), c.expect);
  }
  // A timed change takes effect at its sample.
  PatchDescription d = describe(1000, 16, 0.05);
  addModule(d, "p", kProbe, {{"Mode", PatchValue::of("Slow"), ""}});
  addChange(d, 0.02, "p", "Mode", PatchValue::of("Fast"));
  const auto out = renderOne(d, "p.Mode Value");
  EXPECT_EQ(out[19], 4.0f);
  EXPECT_EQ(out[20], 8.0f);
}

TEST(Patch, TransportChangesTakeEffectAtTheNextBlockStartWithOneTimeInfoPerBlock) {
  // At 1 kHz: 120 bpm from beat 0; 60 bpm at clock 1010; stopped at 2003; jump to beat 16 and play
  // at 3030. Kelvane reads the transport once per block, so each change takes effect at the first
  // block start at or after it, from the beat reached there; within a block the beat of every
  // sample is the block's position plus beats per sample times the buffer position.
  for (int32_t blockSize : {1, 64, 1000}) {
    SCOPED_TRACE(blockSize);
    const auto blockAt = [&](int64_t clock) { return (clock + blockSize - 1) / blockSize * blockSize; };
    const int64_t slower = blockAt(1010), stop = blockAt(2003), jump = blockAt(3030);
    const auto expected = [&](int64_t k) {
      if (k < slower) return 0.002 * k;
      if (k < stop) return 0.002 * slower + 0.001 * (k - slower);
      if (k < jump) return 0.002 * slower + 0.001 * (stop - slower);
      return 16.0 + 0.001 * (k - jump);
    };
    PatchDescription d = describe(1000, blockSize, 4.0);
    d.transport.tempo = 120;
    d.transportChanges.push_back({1.010, 60.0, std::nullopt, std::nullopt, "/transport/changes/0"});
    d.transportChanges.push_back({2.003, std::nullopt, false, std::nullopt, "/transport/changes/1"});
    d.transportChanges.push_back({3.030, std::nullopt, true, 16.0, "/transport/changes/2"});
    addModule(d, "p", kProbe);
    d.outputs.push_back({"x.wav", {"p.Position", "p.Tempo", "p.Playing"}, ""});
    Patch patch(d, true);
    Capture capture;
    patch.render(&capture);
    const auto& position = capture.channel(0, 0);
    const auto& tempo = capture.channel(0, 1);
    const auto& playing = capture.channel(0, 2);
    ASSERT_EQ(position.size(), 4000u);
    for (int64_t k = 0; k < 4000; ++k) {
      ASSERT_NEAR(position[k], expected(k), 2e-5) << k;
      ASSERT_EQ(tempo[k], k < slower ? 120.0f : 60.0f) << k;
      ASSERT_EQ(playing[k], k >= stop && k < jump ? 0.0f : 1.0f) << k;
    }
    // No process call was split for the transport: the probe asked for the TimeInfo at block starts only.
    for (const auto& call : patch.instance("p").calls()) {
      if (call.opcode == static_cast<int32_t>(HostOpcode::GetTimeInfo)) {
        ASSERT_EQ(call.hostClock % blockSize, 0) << call.hostClock;
      }
    }
    // With blocks of 1000 the jump would come at the block start 4 s, the end of the render.
    EXPECT_EQ(patch.warnings().size(), blockSize == 1000 ? 1u : 0u);
  }
}

// Every instance keeps a log of the module's requests only when asked: renders do not grow it.
TEST(Patch, KeepsTheRequestLogOnlyWhenAskedTo) {
  for (bool logging : {false, true}) {
    PatchDescription d = describe(1000, 100, 0.5);
    addModule(d, "p", kProbe);
    Patch patch(d, logging);
    patch.render(nullptr);
    EXPECT_EQ(patch.instance("p").calls().empty(), !logging) << logging;  // the probe asks for the TimeInfo
  }
  host::ModuleInstance unlogged(host::ModuleLibrary::load(kProbe));
  unlogged.open();
  unlogged.runBlocks(2);
  EXPECT_TRUE(unlogged.calls().empty());
  EXPECT_TRUE(unlogged.statusReports().empty());
}

#if defined(__SSE__) || defined(__x86_64__)
TEST(Patch, DenormalsFlushToZeroWhileRenderingUnlessAskedNot) {
  const unsigned before = _mm_getcsr();
  ASSERT_NE(before & 0x8040u, 0x8040u);
  for (bool flush : {true, false}) {
    PatchDescription d = describe(1000, 16, 0.05);
    addModule(d, "p", kProbe);
    d.outputs.push_back({"x.wav", {"p.Flushing"}, ""});
    Patch patch(d, true);
    Capture capture;
    host::RenderOptions options;
    options.denormalsToZero = flush;
    patch.render(&capture, options);
    EXPECT_EQ(capture.channel(0).back(), flush ? 1.0f : 0.0f);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, before & ~0x3Fu);  // the mode; the low bits are sticky exception flags
  }
}
#endif

TEST(Patch, FileNamesBecomePathsTheModuleCanOpen) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("patch-files-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir / "takes");
  std::ofstream(dir / "takes" / "a.wav") << "x";
  std::ofstream(dir / "b.wav") << "y";
  PatchDescription d = describe(1000, 16, 0.1);
  d.baseDir = dir.string();
  addModule(d, "p", kProbe, {{"File", PatchValue::of("takes/a.wav"), ""}});
  addChange(d, 0.05, "p", "File", PatchValue::of("takes/../b.wav"));
  d.outputs.push_back({"x.wav", {"p.File Opened"}, ""});
  {
    Patch patch(d, true);
    Capture capture;
    patch.render(&capture);
    EXPECT_EQ(capture.channel(0)[0], 1.0f);
    EXPECT_EQ(capture.channel(0).back(), 1.0f);
    auto& p = patch.instance("p");
    const std::string text = p.text(p.pin("File"));
    EXPECT_TRUE(fs::path(text).is_absolute()) << text;
    EXPECT_TRUE(fs::equivalent(text, dir / "b.wav")) << text;
    // The change reached the module as OneShot on the pin at its sample.
    bool seen = false;
    for (const auto& call : p.calls())
      seen = seen || (call.opcode == static_cast<int32_t>(HostOpcode::GetPinFilePath) && call.hostClock == 50);
    EXPECT_TRUE(seen);
  }
  fs::remove_all(dir);
}

TEST(Patch, FilePathsLongerThanAModuleTakesAreRefusedNotCut) {
  // The module asks for its file name with a 300-byte buffer: a path of 299 bytes opens, a longer
  // one is refused with its length and the limit, as a setting and as a timed change.
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("patch-long-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string parent = (dir / std::string(150, 'd')).string() + "/";
  const auto fileOf = [&](size_t bytes) { return parent + std::string(bytes - parent.size(), 'f'); };
  fs::create_directories(parent);
  const std::string fits = fileOf(299), tooLong = fileOf(300);
  std::ofstream(fits) << "x";
  std::ofstream(tooLong) << "y";
  {
    PatchDescription d = describe(1000, 16, 0.05);
    addModule(d, "p", kProbe, {{"File", PatchValue::of(fits), ""}});
    d.outputs.push_back({"x.wav", {"p.File Opened"}, ""});
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    EXPECT_EQ(capture.channel(0).back(), 1.0f);
  }
  // The path in brackets is the absolute one the module would get (on Windows, with backslashes).
  const std::string given = "the path of \"" + tooLong + "\" is 300 bytes long (";
  const std::string limit = "); a module's file name takes at most 299 bytes";
  for (bool asChange : {false, true}) {
    PatchDescription d = describe(1000, 16, 0.05);
    if (asChange) {
      addModule(d, "p", kProbe, {{"File", PatchValue::of(fits), ""}});
      addChange(d, 0.01, "p", "File", PatchValue::of(tooLong));
    } else {
      addModule(d, "p", kProbe, {{"File", PatchValue::of(tooLong), "/modules/p/settings/File"}});
    }
    try {
      Patch patch(d);
      ADD_FAILURE() << "a path of 300 bytes was taken";
    } catch (const host::HostError& e) {
      EXPECT_NE(std::string(e.what()).find(given), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(limit), std::string::npos) << e.what();
      if (!asChange) {
        EXPECT_EQ(std::string(e.what()).rfind("at /modules/p/settings/File: ", 0), 0u) << e.what();
      }
    }
  }
  fs::remove_all(dir);
}

TEST(Patch, ModulesOpenWithThePatchsTransport) {
  // A module that reads the transport in its open sees what the first block will give it.
  for (bool playing : {true, false}) {
    PatchDescription d = describe(1000, 16, 0.05);
    d.transport.tempo = 60;
    d.transport.playing = playing;
    addModule(d, "p", kProbe);
    d.outputs.push_back({"x.wav", {"p.Open Tempo", "p.Open Playing"}, ""});
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    EXPECT_EQ(capture.channel(0, 0)[0], 60.0f);
    EXPECT_EQ(capture.channel(0, 1)[0], playing ? 1.0f : 0.0f);
  }
}

TEST(Patch, SourcesGiveTheirLevelsInVolts) {
  PatchDescription d = describe(1000, 64, 1.0);
  auto add = [&](const char* name, PatchSource::Type type) {
    PatchSource s;
    s.name = name;
    s.type = type;
    s.oscillator.frequency = 4;
    s.oscillator.amplitude = 5;
    s.oscillator.offset = 5;
    s.from = -2;
    s.to = 8;
    s.value = 3;
    d.sources.push_back(s);
  };
  add("square", PatchSource::Type::Square);
  add("saw", PatchSource::Type::Saw);
  add("ramp", PatchSource::Type::Ramp);
  add("noise", PatchSource::Type::Noise);
  d.outputs.push_back({"x.wav", {"square", "saw", "ramp", "noise"}, ""});
  Patch patch(d, true);
  Capture c;
  patch.render(&c);
  EXPECT_EQ(c.channel(0, 0)[0], 1.0f);    // 10 V for the first half period
  EXPECT_EQ(c.channel(0, 0)[130], 0.0f);  // then 0 V
  EXPECT_NEAR(c.channel(0, 1)[0], 0.0f, 1e-7);
  EXPECT_NEAR(c.channel(0, 1)[125], 0.5f, 1e-6);
  EXPECT_NEAR(c.channel(0, 2)[0], -0.2f, 1e-7);
  EXPECT_NEAR(c.channel(0, 2)[500], 0.3f, 1e-7);
  float lo = 1, hi = 0;
  for (float v : c.channel(0, 3)) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_GE(lo, 0.0f);
  EXPECT_LT(hi, 1.0f);
  EXPECT_GT(hi - lo, 0.9f);
  // The same seed gives the same noise.
  Patch again(d);
  Capture c2;
  again.render(&c2);
  EXPECT_EQ(c.channel(0, 3), c2.channel(0, 3));
  // The last block is cut to the duration.
  EXPECT_EQ(c.channel(0, 0).size(), 1000u);
}

TEST(Patch, AChangedStreamConstantHoldsFromItsSampleOnInEveryBlockSize) {
  // 5 V reaches the input at 0.01 s, clock 441 at 44.1 kHz. From there every sample carries it: in
  // the block the change falls into and in every block after, whatever the block size.
  struct Case {
    const char* library;
    const char* input;
    const char* output;
  };
  const Case cases[] = {{"rescaler", "Input", "Output"}, {"voltstofreq", "Volts", "Freq"}};
  for (const auto& c : cases) {
    const std::string output = std::string("m.") + c.output;
    // What the module gives for each constant when it is set from the start.
    const auto steady = [&](double volts) {
      PatchDescription d = describe(44100, 64, 0.01);
      addModule(d, "m", c.library, {{c.input, PatchValue::of(volts), ""}});
      return renderOne(d, output).back();
    };
    const float before = steady(0.0), after = steady(5.0);
    ASSERT_NE(before, after) << c.library;
    for (int32_t blockSize : {1, 17, 256, 1000}) {
      SCOPED_TRACE(std::string(c.library) + ", blocks of " + std::to_string(blockSize));
      PatchDescription d = describe(44100, blockSize, 0.1);
      addModule(d, "m", c.library);
      addChange(d, 0.01, "m", c.input, PatchValue::of(5.0));
      const auto out = renderOne(d, output);
      ASSERT_EQ(out.size(), 4410u);
      for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k < 441 ? before : after) << k;
    }
  }
}

TEST(Patch, AWavePlayerRewoundByAChangePlaysOnInEveryBlockSize) {
  // The gate is high from the start; Rewind goes to 5 V at clock 441 and stays there: one rising
  // edge, one rewind. The file's rate is the patch's, so the position moves one frame per sample.
  const fs::path dir = freshFolder("patch-rewind");
  constexpr uint32_t kFrames = 10000;
  writeSilentWave(dir / "silence.wav", kFrames, 44100);
  for (int32_t blockSize : {1, 17, 256, 1000}) {
    SCOPED_TRACE(blockSize);
    PatchDescription d = describe(44100, blockSize, 0.1);
    d.baseDir = dir.string();
    addModule(d, "wp", "waveplayer",
              {{"Wave File in", PatchValue::of("silence.wav"), ""}, {"Gate", PatchValue::of(10.0), ""}});
    addChange(d, 0.01, "wp", "Rewind", PatchValue::of(5.0));
    const auto position = renderOne(d, "wp.File Pos");  // 0 to 1.0 over the file
    ASSERT_EQ(position.size(), 4410u);
    for (size_t k = 0; k < position.size(); ++k) {
      const double frames = static_cast<double>(position[k]) * (kFrames - 1);
      ASSERT_NEAR(frames, k < 441 ? k : k - 441.0, 2.0) << k;
    }
  }
  fs::remove_all(dir);
}

TEST(Patch, ChangesThatNeverHappenAreWarnedOf) {
  // One second in blocks of 100 at 1 kHz.
  PatchDescription d = describe(1000, 100, 1.0);
  addModule(d, "r", "rescaler");
  addChange(d, 0.999, "r", "In Low", PatchValue::of(1.0));
  addChange(d, 1.0, "r", "In Low", PatchValue::of(2.0));
  addChange(d, 1e300, "r", "In Low", PatchValue::of(3.0));
  d.transportChanges.push_back({0.9, 60.0, std::nullopt, std::nullopt, "/transport/changes/0"});
  d.transportChanges.push_back({0.95, 30.0, std::nullopt, std::nullopt, "/transport/changes/1"});
  Patch patch(d, true);
  EXPECT_EQ(patch.warnings(),
            (std::vector<std::string>{
                "at /transport/changes/1: the transport change at 0.95 s takes effect at the next block start, 1 s, "
                "which is at or after the end of the render (1 s): it never happens",
                "at /changes/1: the change at 1 s is at or after the end of the render (1 s): it never happens",
                "at /changes/2: the change at 1e+300 s is at or after the end of the render (1 s): it never happens"}));
  patch.render(nullptr);
  // The rescaler answers each status change it hears with a report at its clock: the last one came
  // from the change at 0.999 s.
  ASSERT_FALSE(patch.instance("r").statusReports().empty());
  EXPECT_EQ(patch.instance("r").statusReports().back().hostClock, 999);
  EXPECT_EQ(patch.timeInfo().tempo, 60.0);
}

TEST(Patch, TheHostCallsOnlyTheProcessEntryItWasToldOf) {
  // At 0.02 s the probe puts another entry into its record without ProcessFunctionChanged; the host
  // keeps calling the one it took, which shows the Mode.
  PatchDescription d = describe(1000, 16, 0.05);
  addModule(d, "p", kProbe, {{"Mode", PatchValue::of("Slow"), ""}});
  addChange(d, 0.02, "p", "Untold Switch", PatchValue::of(1.0));
  d.outputs.push_back({"x.wav", {"p.Mode Value"}, ""});
  Patch patch(d, true);
  const host::ModuleInstance& p = patch.instance("p");
  EXPECT_EQ(p.hostProcessFunction(), p.processFunction());  // taken at Open, when told
  Capture capture;
  patch.render(&capture);
  for (float v : capture.channel(0)) ASSERT_EQ(v, 4.0f);
  EXPECT_NE(p.hostProcessFunction(), p.processFunction());
}

TEST(ModuleInstance, InsideAnEventTheSampleClockIsTheEventsClock) {
  host::InstanceOptions options;
  options.blockSize = 16;
  host::ModuleInstance m(testsupport::fixture("patchprobe"), options);
  m.open();
  const int32_t out = m.pin("Event Clock", PinDirection::Out);
  struct Case {
    int64_t blockStart;
    uint32_t eventClock;
    float expect;
  };
  // The module gives 32 bits; the host answers with them too.
  const Case cases[] = {{1000, 1010, 1010.0f}, {1000, 1000, 1000.0f}, {(int64_t{1} << 32) + 16, 20, 20.0f}};
  for (const auto& c : cases) {
    m.setBlockStartClock(c.blockStart);
    EventRecord event{};
    event.sampleClock = static_cast<int32_t>(c.eventClock);
    event.kind = static_cast<int32_t>(EventKind::DataMessage);
    m.sendEvent(event);
    m.process(0, 16);
    EXPECT_EQ(m.buffer(out)[15], c.expect) << c.blockStart;
  }
}

TEST(ModuleInstance, AFilePathLongerThanTheModulesBufferIsAnsweredAsNoNameNotCut) {
  // Cut to the probe's 300-byte buffer, this path would name another file, which exists.
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("instance-long-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string parent = (dir / std::string(150, 'd')).string() + "/";
  const std::string path = parent + std::string(320 - parent.size(), 'f');
  fs::create_directories(parent);
  std::ofstream(path) << "x";
  std::ofstream(path.substr(0, 299)) << "another file";
  host::InstanceOptions options;
  options.blockSize = 16;
  host::ModuleInstance m(testsupport::fixture("patchprobe"), options);
  m.open();
  const int32_t out = m.pin("File Opened", PinDirection::Out);
  m.setText(m.pin("File"), path);
  m.queueStatus(m.pin("File"), PinStatus::OneShot, 0);
  m.runBlock();
  EXPECT_EQ(m.buffer(out)[15], 0.0f);
  fs::remove_all(dir);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// The address-space limit below means nothing under AddressSanitizer, which reserves terabytes.
TEST(PatchDeathTest, RunningOutOfMemoryNamesTheModuleAndWhatItNeeded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Room for a few more megabytes than this process has, not for a hundred modules of
        // 8 MiB blocks.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
        setrlimit(RLIMIT_AS, &limit);
        PatchDescription d = describe(44100, 1 << 20, 1.0);
        for (int i = 0; i < 100; ++i) addModule(d, "r" + std::to_string(i), "rescaler");
        try {
          Patch patch(d, true);
        } catch (const HostError& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(3),
      "^at /modules/r[0-9]+: not enough memory for module \"r[0-9]+\" \\(Rescaler\\): its 2 stream buffers of 1048576 "
      "samples \\(8\\.0 MiB\\) could not be allocated\n$");
}
#endif
