// The patch engine through real module libraries: the rescaler, and a probe module that shows on its
// outputs what the host tells it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/patch.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

using host::HostError;
using host::Patch;
using host::PatchDescription;
using host::PatchSource;
using host::PatchValue;

namespace {

// Gives a patch with no modules, sources or outputs yet. Library names such as "rescaler" are
// looked up in the plugin directory fixed at build time.
PatchDescription describe(double sampleRate, int32_t blockSize, double seconds) {
  PatchDescription d;
  d.sampleRate = sampleRate;
  d.blockSize = blockSize;
  d.duration = seconds;
  d.pluginDir = KELVANE_PLUGIN_DIR;
  return d;
}

// Levels are given in volts, while captured samples hold volts divided by 10, so a constant of 3
// shows up as 0.3.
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
  // The place is what error messages quote, as in "at /modules/r/library", so tests can predict it
  // from the module name.
  m.place = "/modules/" + name;
  d.modules.push_back(m);
}

void addWire(PatchDescription& d, const std::string& from, const std::string& to) {
  // The place is built before the wire is appended, so the first wire is /wires/0 and the tests
  // can count wires in the order they add them.
  d.wires.push_back({from, to, "/wires/" + std::to_string(d.wires.size())});
}

void addChange(PatchDescription& d, double time, const std::string& module, const std::string& pin, PatchValue v) {
  d.changes.push_back({time, module, pin, v, "/changes/" + std::to_string(d.changes.size())});
}

// Keeps every recorded channel.
struct Capture : host::OutputSink {
  std::vector<std::vector<std::vector<float>>> outputs;  // [output][channel][frame]
  void write(size_t output, const float* data, int32_t frames, int32_t channels) override {
    // Grows on demand, so the sink needs no setup and outputs may report in any order.
    if (outputs.size() <= output) outputs.resize(output + 1);
    auto& o = outputs[output];
    // On later blocks the channel count is the same, so this keeps the samples gathered so far and
    // the loop appends to them.
    o.resize(static_cast<size_t>(channels));
    for (int32_t f = 0; f < frames; ++f)
      for (int32_t c = 0; c < channels; ++c) o[c].push_back(data[f * channels + c]);
  }
  // Uses at, so asking for an output or channel that was never written throws instead of reading
  // past the end.
  const std::vector<float>& channel(size_t output, size_t c = 0) const { return outputs.at(output).at(c); }
};

// Takes the description by value, so the output added here does not reach the caller, who can go
// on using its own copy.
std::vector<float> renderOne(PatchDescription d, const std::string& signal) {
  d.outputs.push_back({"x.wav", {signal}, "/outputs/0"});
  Patch patch(d);
  Capture capture;
  patch.render(&capture);
  return capture.channel(0);
}

// The message of the HostError that building `d` throws ("" if none).
std::string buildError(const PatchDescription& d) {
  // Only construction is tried, with no rendering, so errors expected through this helper must be
  // found while the patch is being built.
  try {
    Patch patch(d);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

// A report carries a 32-bit clock and the host's 64-bit one. Both must agree with the expected
// moment, the first after the cast drops the upper bits.
bool hasReport(const host::ModuleInstance& m, int32_t pin, int32_t status, int64_t clock) {
  for (const auto& r : m.statusReports())
    if (r.pin == pin && r.status == status && r.clock == static_cast<uint32_t>(clock) && r.hostClock == clock) return true;
  return false;
}

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kOutput = 1;  // the rescaler's Output pin

}  // namespace

// Feeds a 5 V sine through two rescalers that undo each other. The first has default settings and
// adds 5 V, which is 0.5 in samples; the second maps 0..10 V back to -5..5 V. An error in either
// module or in the wire between them shows in the last channel.
TEST(Patch, RescalesAHostSineThroughAChainOfWires) {
  // -5..5 V onto 0..10 V, then back again: the second rescaler reads the first one's buffer.
  PatchDescription d = describe(8000, 64, 0.25);
  d.sources.push_back(sine("osc", 50, 5));
  addModule(d, "up", "rescaler");
  addModule(d, "down", "rescaler",
            {{"In Low", PatchValue::of(0.0), ""}, {"In High", PatchValue::of(10.0), ""},
             {"Out Low", PatchValue::of(-5.0), ""}, {"Out High", PatchValue::of(5.0), ""}});
  addWire(d, "osc", "up.Input");
  addWire(d, "up.Output", "down.Input");
  d.outputs.push_back({"a.wav", {"osc", "up.Output", "down.Output"}, "/outputs/0"});
  Patch patch(d);
  Capture capture;
  patch.render(&capture);
  const auto& osc = capture.channel(0, 0);
  const auto& up = capture.channel(0, 1);
  const auto& down = capture.channel(0, 2);
  // 0.25 s at 8000 Hz is 2000 frames, which is 31 blocks of 64 and a last one of 16.
  ASSERT_EQ(osc.size(), 2000u);
  for (size_t k = 0; k < osc.size(); ++k) {
    EXPECT_NEAR(osc[k], 0.5 * std::sin(2 * kPi * 50 * k / 8000.0), 1e-6) << k;
    EXPECT_NEAR(up[k], osc[k] + 0.5f, 1e-6) << k;
    EXPECT_NEAR(down[k], osc[k], 1e-6) << k;
  }
  EXPECT_NEAR(patch.stats(0).peakVolts(), 10.0, 1e-4);  // the 0..10 V channel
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
    // Whether the module asked to sleep at least once during the render.
    bool sleeps;
  };
  const Case cases[] = {
      {"sine",
       [](PatchDescription& d) {
         // This input keeps moving until the end, so the module must not ask to sleep.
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
         // With amplitude 0 the sine never moves, and it is expected to count as a silent constant
         // rather than as a varying source.
         d.sources.push_back(sine("s", 3, 0));
         addWire(d, "s", "r.Input");
       },
       PinStatus::OneShot, 0.5f, true},
      {"unwired, in volts",
       [](PatchDescription& d) {
         // A setting on an unwired stream input is in volts as well, so 3.0 must give the same
         // result as the wired constant of 3. It relies on the module having been added before
         // feed is called.
         d.modules[0].settings.push_back({"Input", PatchValue::of(3.0), ""});
       },
       PinStatus::Stopped, 0.8f, true},
      {"unwired default", [](PatchDescription&) {}, PinStatus::OneShot, 0.5f, true},
      {"recording",
       [&](PatchDescription& d) {
         // The recording lasts 100 samples of a 500 sample render. It begins as Running at 0.25 +
         // 0.5 = 0.75, and the module can sleep once the sound has ended.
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
    // Comes after the module is added, because the feeds wire to "r" or change the first module's
    // settings.
    c.feed(d);
    d.outputs.push_back({"x.wav", {"r.Output"}, ""});
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    const auto& r = patch.instance("r");
    ASSERT_FALSE(r.statusReports().empty());
    // Only the first report matters here, since later ones may follow, as when the recording ends.
    EXPECT_EQ(r.statusReports().front().status, c.initial);
    EXPECT_EQ(r.statusReports().front().hostClock, 0);
    EXPECT_NEAR(capture.channel(0)[0], c.value, 1e-6);
    EXPECT_EQ(r.sleepRequests() > 0, c.sleeps);
  }
}

// The end of a recording must be reported at its own sample and not at a block boundary: 101
// frames in blocks of 32 end 5 samples into the fourth block.
TEST(Patch, RecordingThatEndsSendsStoppedAtItsLastSample) {
  auto data = std::make_shared<host::AudioData>();
  data->sampleRate = 1000;
  data->channels = 2;
  data->frames = 101;
  // The two channels differ so that a wrong channel is noticed. At frame 100 the first holds 0.1
  // and the second -0.5, and the second is the one expected below.
  for (int i = 0; i < 101; ++i) data->samples.insert(data->samples.end(), {0.1f * (i % 3), -0.5f});
  PatchDescription d = describe(1000, 32, 0.5);
  PatchSource s;
  s.name = "take";
  s.type = PatchSource::Type::Recording;
  s.recording = data;
  // Channels count from 0, so this picks the second one.
  s.channel = 1;
  d.sources.push_back(s);
  addModule(d, "r", "rescaler");
  addWire(d, "take", "r.Input");
  // Rendering and the report checks share a lambda because the reports belong to the patch, which
  // is gone once the lambda returns; only the samples are handed out.
  const auto out = [&] {
    d.outputs.push_back({"x.wav", {"take"}, ""});
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    // Running from the first sample; at the end of the sound the input stops and reads 0.
    EXPECT_TRUE(hasReport(patch.instance("r"), kOutput, PinStatus::Running, 0));
    EXPECT_TRUE(hasReport(patch.instance("r"), kOutput, PinStatus::OneShot, 101));
    return capture.channel(0);
  }();
  // Index 100 is the last of the 101 frames. The drop to 0 comes at 101, the same clock as the
  // OneShot report.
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
  // 12 samples in blocks of 3 make four blocks, so the reading position has to carry over between
  // blocks, including from a halfway point.
  PatchDescription d = describe(1000, 3, 0.012);
  PatchSource s;
  s.name = "take";
  s.type = PatchSource::Type::Recording;
  s.recording = data;
  d.sources.push_back(s);
  // Samples in between are means of their neighbours, as in (-0.5 + 0.25) / 2 = -0.125. The last
  // recorded value fades halfway to silence, 0.25 / 2 = 0.125, before the zeros begin.
  const std::vector<float> expect = {0.0f, 0.25f, 0.5f, 0.0f, -0.5f, -0.125f, 0.25f, 0.125f, 0, 0, 0, 0};
  EXPECT_EQ(renderOne(d, "take"), expect);
}

// Changes the first of two chained rescalers in the middle of a render and expects both modules to
// react at the same sample, whatever the block size and even if they were asleep.
TEST(Patch, TimedChangesArriveAtTheirExactSampleThroughAWire) {
  // At 8 kHz, 0.125125 s is clock 1001, inside a block for every size below. The downstream module
  // is declared first, so only the dependency order lets it see the upstream report in time.
  for (int32_t blockSize : {1, 7, 64, 256, 4000}) {
    SCOPED_TRACE(blockSize);
    for (double volts : {0.0, 3.0}) {  // a silent input lets both modules sleep before the change
      PatchDescription d = describe(8000, blockSize, 0.5);
      d.sources.push_back(constant("dc", volts));
      addModule(d, "down", "rescaler",
                {{"In Low", PatchValue::of(0.0), ""}, {"In High", PatchValue::of(10.0), ""},
                 {"Out Low", PatchValue::of(-5.0), ""}, {"Out High", PatchValue::of(5.0), ""}});
      addModule(d, "up", "rescaler");
      addWire(d, "up.Output", "down.Input");
      addWire(d, "dc", "up.Input");
      // Both ends move at the same clock so that the gain stays 1. With only one of them applied
      // the range would stretch, and the output would no longer be the input plus a fixed offset.
      addChange(d, 0.125125, "up", "Out Low", PatchValue::of(2.0));
      addChange(d, 0.125125, "up", "Out High", PatchValue::of(12.0));
      d.outputs.push_back({"x.wav", {"down.Output"}, ""});
      Patch patch(d);
      // The order follows the wires and not the declarations. If "down" ran first, it would work
      // on a buffer that "up" had not filled yet.
      EXPECT_EQ(patch.order(), (std::vector<std::string>{"up", "down"}));
      Capture capture;
      patch.render(&capture);
      const auto& out = capture.channel(0);
      // 4000 frames are also the largest block size above, so in that case the whole render is a
      // single block with the change inside it.
      ASSERT_EQ(out.size(), 4000u);
      // At first the two modules cancel out. After the change "up" adds 0.7 and "down" takes off
      // 0.5, so an input of 0.3 goes from 0.3 to 0.5.
      const float before = static_cast<float>(volts) * 0.1f;
      for (size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], k < 1001 ? before : before + 0.2f, 1e-6) << k;
      // The status comes from the source and is passed along the chain: a silent constant stays
      // OneShot even though "up" puts out a level that is not zero.
      const int32_t status = volts == 0.0 ? PinStatus::OneShot : PinStatus::Stopped;
      EXPECT_TRUE(hasReport(patch.instance("up"), kOutput, status, 1001));
      EXPECT_TRUE(hasReport(patch.instance("down"), kOutput, status, 1001));
    }
  }
}

// A module's clock has 32 bits, which at 48 kHz wrap after about 25 hours. The full clock is the
// one with the same low 32 bits that lies closest to the host's moment, so it may fall on either
// side of it.
TEST(Patch, ModuleClocksAreTakenBackToTheFullClockAcrossTheWrap) {
  constexpr int64_t k2to32 = int64_t{1} << 32;
  struct Case {
    uint32_t clock;
    int64_t near, expect;
  };
  // The host's moment is 5 past the wrap and the module's clock is 3, so the full clock lies 2
  // samples back. In the next case the clock 1 lies 3 samples ahead, beyond the wrap. At exactly
  // half the range both directions are equally far, and the earlier one is expected.
  const Case cases[] = {{3, k2to32 + 5, k2to32 + 3},               // a little before the host's moment
                        {1, k2to32 - 2, k2to32 + 1},               // just past the wrap
                        {0xFFFFFFFEu, k2to32 + 1, k2to32 - 2},     // just before it
                        {0xFFFFFFFEu, 5, -2},                      // before the start: delivered at once
                        {0x80000000u, 0, -(int64_t{1} << 31)}};    // half the range away
  for (const auto& c : cases) EXPECT_EQ(host::unwrapClock(c.clock, c.near), c.expect) << c.clock << " near " << c.near;
}

// The rescaler has one stream input and one output, so these wires can make only simple rings. The
// message must name the modules of the ring in order and point to a wire.
TEST(Patch, WiringLoopsAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> wires;
    std::string expect;
  };
  // In the second case "a" is fed but lies outside the ring, so it must not be listed. The third
  // has no ring at all: "b.Input" simply gets a second wire, and the later of the two is blamed.
  const Case cases[] = {
      {{{"a.Output", "a.Input"}}, "at /wires/0: wiring loop: \"a\" -> \"a\""},
      {{{"src", "a.Input"}, {"b.Output", "c.Input"}, {"c.Output", "b.Input"}},
       "at /wires/2: wiring loop: \"b\" -> \"c\" -> \"b\" (wires \"b.Output\" -> \"c.Input\", \"c.Output\" -> \"b.Input\")"},
      {{{"src", "a.Input"}, {"a.Output", "b.Input"}, {"src", "b.Input"}}, "at /wires/2: input \"b.Input\" is wired twice"},
      {{{"a.Output", "b.Input"}, {"b.Output", "c.Input"}, {"c.Output", "a.Input"}},
       "at /wires/2: wiring loop: \"a\" -> \"b\" -> \"c\" -> \"a\" (wires \"a.Output\" -> \"b.Input\", "
       "\"b.Output\" -> \"c.Input\", \"c.Output\" -> \"a.Input\")"},
  };
  for (const auto& c : cases) {
    PatchDescription d = describe(1000, 16, 0.1);
    // The source exists even in cases that do not wire it, so it cannot be the cause of an error
    // there.
    d.sources.push_back(constant("src", 1));
    for (const char* name : {"a", "b", "c"}) addModule(d, name, "rescaler");
    for (const auto& w : c.wires) addWire(d, w.first, w.second);
    // Looks for the text inside the message, so wording around it may change without breaking the
    // test.
    EXPECT_NE(buildError(d).find(c.expect), std::string::npos) << buildError(d);
  }
}

// Each case spoils the same small patch in one way, and the message must say where the mistake is
// and, for a wrong name, which names would have worked.
TEST(Patch, BadDescriptionsNameThePlaceAndTheValidNames) {
  struct Case {
    const char* name;
    std::function<void(PatchDescription&)> spoil;
    // Pieces that must all appear in the message. Leaving out the parts between them keeps paths
    // that depend on the machine out of the test.
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"unknown library", [](PatchDescription& d) { d.modules[0].library = "rescalar"; },
       {"at /modules/r/library: no module library \"rescalar\" in ", "\"rescaler\"", "\"patchprobe\""}},
      {"missing library file", [](PatchDescription& d) { d.modules[0].library = "lib/none.so"; },
       {"at /modules/r/library: no module library file ", "none.so"}},
      {"unknown setting", [](PatchDescription& d) { d.modules[0].settings.push_back({"In Lo", PatchValue::of(1.0), "/modules/r/settings/In Lo"}); },
       {"at /modules/r/settings/In Lo: module \"r\" (Rescaler) has no input or setting \"In Lo\" (pins: \"Input\", \"In Low\", \"In High\", \"Out Low\", \"Out High\")"}},
      {"text for a number", [](PatchDescription& d) { d.modules[0].settings.push_back({"In Low", PatchValue::of("low"), "/s"}); },
       {"at /s: \"In Low\" of module \"r\" (Rescaler) is a number and takes a number, not the text \"low\""}},
      {"setting on a wired input", [](PatchDescription& d) {
         // The wire and the setting would each be accepted alone; it is having both on one input
         // that is refused.
         addWire(d, "src", "r.Input");
         d.modules[0].settings.push_back({"Input", PatchValue::of(1.0), "/s"});
       },
       {"at /s: \"Input\" of module \"r\" (Rescaler) is wired, so it takes no setting"}},
      {"wire to an unknown module", [](PatchDescription& d) { addWire(d, "src", "q.Input"); },
       {"at /wires/0: no module \"q\" (modules: \"r\", \"p\")"}},
      {"wire to an output", [](PatchDescription& d) { addWire(d, "src", "r.Output"); },
       {"at /wires/0: module \"r\" (Rescaler) has no stream input \"Output\" (stream inputs: \"Input\")"}},
      {"wire to a setting", [](PatchDescription& d) { addWire(d, "src", "r.In Low"); }, {"has no stream input \"In Low\""}},
      {"wire from an unknown source", [](PatchDescription& d) { addWire(d, "sine", "r.Input"); },
       {"at /wires/0: no source \"sine\" (sources: \"src\")"}},
      {"wire from a module without a pin", [](PatchDescription& d) { addWire(d, "p", "r.Input"); },
       {"no source \"p\"", "a module's output is written \"p.pin\""}},
      {"wire from an input", [](PatchDescription& d) { addWire(d, "r.Input", "r.Input"); },
       {"has no output \"Input\" (outputs: \"Output\")"}},
      {"choice not in the list", [](PatchDescription& d) { d.modules[1].settings.push_back({"Mode", PatchValue::of(5.0), "/m"}); },
       {"at /m: \"Mode\" of module \"p\" (PatchProbe) has no choice with the value 5 (choices: \"Off\" = 0, \"Slow\" = 4, \"Fast\" = 8)"}},
      {"choice label unknown", [](PatchDescription& d) { d.modules[1].settings.push_back({"Mode", PatchValue::of("Medium"), "/m"}); },
       {"has no choice \"Medium\" (choices: \"Off\" = 0"}},
      {"number for a file", [](PatchDescription& d) { d.modules[1].settings.push_back({"File", PatchValue::of(1.0), "/f"}); },
       {"at /f: \"File\" of module \"p\" (PatchProbe) is a text and takes a text, not a number"}},
      {"missing file", [](PatchDescription& d) { d.modules[1].settings.push_back({"File", PatchValue::of("none/here.wav"), "/f"}); },
       {"at /f: no file ", "here.wav (for \"File\" of module \"p\""}},
      {"change of an unknown module", [](PatchDescription& d) { addChange(d, 1, "x", "In Low", PatchValue::of(1.0)); },
       {"at /changes/0: no module \"x\" (modules: \"r\", \"p\")"}},
      {"change at a negative time", [](PatchDescription& d) { addChange(d, -1, "r", "In Low", PatchValue::of(1.0)); },
       {"at /changes/0: the time must be 0 or more seconds"}},
      {"output of an unknown pin", [](PatchDescription& d) { d.outputs.push_back({"o.wav", {"r.Out"}, "/outputs/0"}); },
       {"at /outputs/0: module \"r\" (Rescaler) has no output \"Out\""}},
      {"two modules of one name", [](PatchDescription& d) { addModule(d, "r", "rescaler"); }, {"at /modules/r: a second module named \"r\""}},
      {"dotted module name", [](PatchDescription& d) { addModule(d, "a.b", "rescaler"); }, {"at /modules/a.b: a module name must be non-empty and have no dot"}},
      {"block size 0", [](PatchDescription& d) { d.blockSize = 0; }, {"at /blockSize: "}},
      {"negative tempo", [](PatchDescription& d) { d.transport.tempo = -1; }, {"at /transport/tempo: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDescription d = describe(1000, 16, 0.1);
    d.sources.push_back(constant("src", 1));
    addModule(d, "r", "rescaler");
    // Modules are reached by index in the cases above, so "r" must be added first and "p" second.
    addModule(d, "p", "patchprobe");
    // Runs last, so a case can change or add to a description that is already filled in.
    c.spoil(d);
    const std::string message = buildError(d);
    for (const auto& e : c.expect) EXPECT_NE(message.find(e), std::string::npos) << message;
  }
}

// A choice can be given by its label or by its number. The probe puts the chosen number out as it
// is, without the division by 10 used for volts.
TEST(Patch, ChoicesTakeTheirLabelOrTheirValue) {
  struct Case {
    PatchValue value;
    float expect;
  };
  // Spaces around a label are ignored. A number is matched to a choice's value and not to its
  // position in the list: 8 means "Fast", though that is the third choice.
  const Case cases[] = {{PatchValue::of("Slow"), 4}, {PatchValue::of("  Fast "), 8}, {PatchValue::of(8.0), 8},
                        {PatchValue::of("Off"), 0}};
  for (const auto& c : cases) {
    PatchDescription d = describe(1000, 16, 0.05);
    addModule(d, "p", "patchprobe", {{"Mode", c.value, ""}});
    EXPECT_EQ(renderOne(d, "p.Mode Value").back(), c.expect);
  }
  // A timed change takes effect at its sample.
  PatchDescription d = describe(1000, 16, 0.05);
  addModule(d, "p", "patchprobe", {{"Mode", PatchValue::of("Slow"), ""}});
  addChange(d, 0.02, "p", "Mode", PatchValue::of("Fast"));
  const auto out = renderOne(d, "p.Mode Value");
  // 0.02 s at 1 kHz is clock 20, which is 4 samples into the second block of 16. The sample before
  // must still show the old choice.
  EXPECT_EQ(out[19], 4.0f);
  EXPECT_EQ(out[20], 8.0f);
}

// Checks position, tempo and play state at each sample, so that a change applied too early, too
// late or only at the next block is caught.
TEST(Patch, TransportAnswersTheBeatOfEverySampleAcrossChanges) {
  // At 1 kHz: 120 bpm from beat 0; 60 bpm from clock 1010; stopped at 2003; jump to beat 16 and play
  // at 3030. The changes fall inside blocks, so the engine must split there.
  const auto expected = [](int64_t k) {
    // At 120 bpm a sample at 1 kHz lasts 0.002 beats, so clock 1010 is beat 2.02. The next 993
    // samples at 60 bpm add 0.993, and the position then holds at 3.013 while stopped.
    if (k < 1010) return 0.002 * k;
    if (k < 2003) return 2.02 + 0.001 * (k - 1010);
    if (k < 3030) return 3.013;
    return 16.0 + 0.001 * (k - 3030);
  };
  for (int32_t blockSize : {1, 64, 1000}) {
    SCOPED_TRACE(blockSize);
    PatchDescription d = describe(1000, blockSize, 4.0);
    d.transport.tempo = 120;
    // An empty field leaves that part of the transport as it was. This change sets only the tempo,
    // and the jump further down sets no tempo, so playing goes on at 60 bpm.
    d.transportChanges.push_back({1.010, 60.0, std::nullopt, std::nullopt, ""});
    d.transportChanges.push_back({2.003, std::nullopt, false, std::nullopt, ""});
    d.transportChanges.push_back({3.030, std::nullopt, true, 16.0, ""});
    addModule(d, "p", "patchprobe");
    d.outputs.push_back({"x.wav", {"p.Position", "p.Tempo", "p.Playing"}, ""});
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    const auto& position = capture.channel(0, 0);
    const auto& tempo = capture.channel(0, 1);
    const auto& playing = capture.channel(0, 2);
    ASSERT_EQ(position.size(), 4000u);
    for (int64_t k = 0; k < 4000; ++k) {
      // Positions arrive as floats, which near 16 are about 0.000002 apart, so they are compared
      // with a tolerance. Tempo and play state are whole numbers and can be compared exactly.
      ASSERT_NEAR(position[k], expected(k), 2e-5) << k;
      ASSERT_EQ(tempo[k], k < 1010 ? 120.0f : 60.0f) << k;
      // A change already counts at its own clock: 2003 is the first stopped sample and 3030 the
      // first one playing again.
      ASSERT_EQ(playing[k], k >= 2003 && k < 3030 ? 0.0f : 1.0f) << k;
    }
  }
}

#if defined(__SSE__) || defined(__x86_64__)
TEST(Patch, DenormalsFlushToZeroWhileRenderingUnlessAskedNot) {
  // The control register belongs to the thread, so its mode is noted here to check that rendering
  // puts it back.
  const unsigned before = _mm_getcsr();
  // These two bits are flush-to-zero and denormals-are-zero. If both were set already, a render
  // that forgot to restore the mode would go unnoticed.
  ASSERT_NE(before & 0x8040u, 0x8040u);
  for (bool flush : {true, false}) {
    PatchDescription d = describe(1000, 16, 0.05);
    addModule(d, "p", "patchprobe");
    d.outputs.push_back({"x.wav", {"p.Flushing"}, ""});
    Patch patch(d);
    Capture capture;
    host::RenderOptions options;
    options.denormalsToZero = flush;
    patch.render(&capture, options);
    // The probe reports the mode it sees while processing, so this shows what was in force inside
    // the render, not what was requested.
    EXPECT_EQ(capture.channel(0).back(), flush ? 1.0f : 0.0f);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, before & ~0x3Fu);  // the mode; the low bits are sticky exception flags
  }
}
#endif

// Relative file names in a setting and in a timed change are resolved against the patch's base
// directory. The module must be able to open the result, and the host must keep it as an absolute
// path.
TEST(Patch, FileNamesBecomePathsTheModuleCanOpen) {
  namespace fs = std::filesystem;
  // The clock reading in the name keeps runs from sharing a directory, since this one is deleted
  // at the end.
  const fs::path dir = fs::temp_directory_path() / ("patch-files-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir / "takes");
  std::ofstream(dir / "takes" / "a.wav") << "x";
  std::ofstream(dir / "b.wav") << "y";
  PatchDescription d = describe(1000, 16, 0.1);
  d.baseDir = dir.string();
  addModule(d, "p", "patchprobe", {{"File", PatchValue::of("takes/a.wav"), ""}});
  // The detour through ".." must still lead to b.wav in the base directory.
  addChange(d, 0.05, "p", "File", PatchValue::of("takes/../b.wav"));
  d.outputs.push_back({"x.wav", {"p.File Opened"}, ""});
  {
    // The patch is destroyed at the end of this inner scope, before the directory with its files
    // is removed.
    Patch patch(d);
    Capture capture;
    patch.render(&capture);
    EXPECT_EQ(capture.channel(0)[0], 1.0f);
    EXPECT_EQ(capture.channel(0).back(), 1.0f);
    auto& p = patch.instance("p");
    const std::string text = p.text(p.pin("File"));
    EXPECT_TRUE(fs::path(text).is_absolute()) << text;
    // Compares the files themselves and not the spelling, so the path passes whether or not the
    // ".." was folded away.
    EXPECT_TRUE(fs::equivalent(text, dir / "b.wav")) << text;
    // The change reached the module as OneShot on the pin at its sample.
    bool seen = false;
    // The stored text alone would not show that the module was told. Here the probe must have
    // asked for the path at clock 50, which is 0.05 s at 1 kHz and 2 samples into a block.
    for (const auto& call : p.calls())
      seen = seen || (call.opcode == static_cast<int32_t>(HostOpcode::GetPinFilePath) && call.hostClock == 50);
    EXPECT_TRUE(seen);
  }
  fs::remove_all(dir);
}

// Four kinds of source share one set of values, and the samples are compared with the volts
// divided by 10.
TEST(Patch, SourcesGiveTheirLevelsInVolts) {
  PatchDescription d = describe(1000, 64, 1.0);
  auto add = [&](const char* name, PatchSource::Type type) {
    PatchSource s;
    s.name = name;
    s.type = type;
    // 4 Hz at 1 kHz gives a period of 250 samples. Amplitude 5 around offset 5 spans 0..10 V, so
    // the square is 1.0 for 125 samples and then 0.
    s.oscillator.frequency = 4;
    s.oscillator.amplitude = 5;
    s.oscillator.offset = 5;
    // The ramp climbs from -2 V to 8 V over the 1 s render, so it starts at -0.2 and passes 3 V,
    // or 0.3, at sample 500.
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
  Patch patch(d);
  Capture c;
  patch.render(&c);
  EXPECT_EQ(c.channel(0, 0)[0], 1.0f);     // 10 V for the first half period
  EXPECT_EQ(c.channel(0, 0)[130], 0.0f);   // then 0 V
  EXPECT_NEAR(c.channel(0, 1)[0], 0.0f, 1e-7);
  // Half a period in, the saw has risen from 0 V to 5 V.
  EXPECT_NEAR(c.channel(0, 1)[125], 0.5f, 1e-6);
  EXPECT_NEAR(c.channel(0, 2)[0], -0.2f, 1e-7);
  EXPECT_NEAR(c.channel(0, 2)[500], 0.3f, 1e-7);
  // Both start at the far end of the range, so the first samples replace them. The spread checked
  // below rules out noise that stays in a narrow band.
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
  EXPECT_EQ(patch.stats(0).frames, 1000);
}
