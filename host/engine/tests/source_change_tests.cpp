// Timed changes of host sources' parameters, and a module that breaks the boundary's rules while
// the patch runs, through the patch engine.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/patch.h"
#include "test_support.h"

using host::HostError;
using host::Patch;
using host::PatchDescription;
using host::PatchSource;
using host::PatchValue;

namespace {

const std::string kStatusFault = host::pluginPath(KELVANE_FIXTURE_DIR, "statusfault");

// 1024 Hz: a frequency of 32 Hz is 1/32 of a cycle a sample, so every phase below is exact in binary.
PatchDescription describe(double seconds = 0.25, int32_t blockSize = 64) {
  PatchDescription d;
  d.sampleRate = 1024;
  d.blockSize = blockSize;
  d.duration = seconds;
  d.pluginDir = KELVANE_PLUGIN_DIR;
  return d;
}

PatchSource source(const std::string& name, PatchSource::Type type) {
  PatchSource s;
  s.name = name;
  s.type = type;
  s.oscillator.frequency = 32;
  s.oscillator.amplitude = 4;
  s.oscillator.offset = 1;
  s.place = "/sources/" + name;
  return s;
}

void addChange(PatchDescription& d, double time, const std::string& source, const std::string& parameter,
               double value) {
  d.sourceChanges.push_back(
      {time, source, parameter, value, "/changes/" + std::to_string(d.changes.size() + d.sourceChanges.size())});
}

struct Capture : host::OutputSink {
  std::vector<float> samples;  // the first channel of the first output
  void write(size_t output, const float* data, int32_t frames, int32_t channels) override {
    if (output != 0) return;
    for (int32_t f = 0; f < frames; ++f) samples.push_back(data[f * channels]);
  }
};

std::vector<float> render(PatchDescription d, const std::string& signal) {
  d.outputs.push_back({"x.wav", {signal}, "/outputs/0"});
  Patch patch(d, true);
  Capture capture;
  patch.render(&capture);
  return capture.samples;
}

std::string buildError(const PatchDescription& d) {
  try {
    Patch patch(d);
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

// A sound of two channels: channel c of frame i is (c + 1) * (i + 1) / 1024.
std::shared_ptr<host::AudioData> twoChannels(int64_t frames) {
  auto data = std::make_shared<host::AudioData>();
  data->sampleRate = 1024;
  data->channels = 2;
  data->frames = frames;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) data->samples.push_back(static_cast<float>((c + 1) * (i + 1)) / 1024.0f);
  return data;
}

constexpr int64_t kAt = 48;  // the change's sample: inside the first block, where 32 Hz has run 1.5 cycles

}  // namespace

// Each kind of source changed at sample 48 sounds, from there, as the documented rule says: checked
// against a fresh render of a source that starts with the new parameters (the phase it had reached
// given as its starting phase), or against the rule's own numbers.
TEST(SourceChanges, EachSourceGoesOnFromTheChangedSampleAsDocumented) {
  using T = PatchSource::Type;
  struct Case {
    const char* name;
    PatchSource before;
    const char* parameter;
    double value;
    // What sounds from the change on: a fresh source whose sample k is the changed one's 48 + k...
    std::function<PatchSource()> fresh;
    int64_t freshFrom;  // ...from this sample of the fresh one
  };
  auto with = [](PatchSource s, const std::function<void(PatchSource&)>& edit) {
    edit(s);
    return s;
  };
  const PatchSource sine = source("s", T::Sine), saw = source("s", T::Saw), square = source("s", T::Square);
  PatchSource noise = source("s", T::Noise);
  noise.seed = 7;
  PatchSource constant = source("s", T::Constant);
  constant.value = 3;
  PatchSource wav = source("s", T::Recording);
  wav.recording = twoChannels(1024);
  // 1.5 cycles in at 32 Hz, the wave is half way through a period: a fresh one starts at 180 degrees.
  const Case cases[] = {
      {"sine frequency", sine, "frequency", 64,
       [&] { return with(sine, [](PatchSource& s) { s.oscillator.frequency = 64, s.oscillator.phase = 180; }); }, 0},
      {"saw frequency", saw, "frequency", 16,
       [&] { return with(saw, [](PatchSource& s) { s.oscillator.frequency = 16, s.oscillator.phase = 180; }); }, 0},
      {"square frequency", square, "frequency", 128,
       [&] { return with(square, [](PatchSource& s) { s.oscillator.frequency = 128, s.oscillator.phase = 180; }); }, 0},
      {"sine amplitude", sine, "amplitude", 2,
       [&] { return with(sine, [](PatchSource& s) { s.oscillator.amplitude = 2; }); }, kAt},
      {"saw offset", saw, "offset", -3, [&] { return with(saw, [](PatchSource& s) { s.oscillator.offset = -3; }); },
       kAt},
      {"square phase", square, "phase", 90,
       [&] { return with(square, [](PatchSource& s) { s.oscillator.phase = 90; }); }, kAt},
      {"sine phase", sine, "phase", -45, [&] { return with(sine, [](PatchSource& s) { s.oscillator.phase = -45; }); },
       kAt},
      // The same random numbers run on, at the new level.
      {"noise amplitude", noise, "amplitude", 0.5,
       [&] { return with(noise, [](PatchSource& s) { s.oscillator.amplitude = 0.5; }); }, kAt},
      {"noise offset", noise, "offset", 2.5,
       [&] { return with(noise, [](PatchSource& s) { s.oscillator.offset = 2.5; }); }, kAt},
      {"constant value", constant, "value", -7, [&] { return with(constant, [](PatchSource& s) { s.value = -7; }); },
       0},
      // The other channel of the sound, from the same place on.
      {"wav channel", wav, "channel", 1, [&] { return with(wav, [](PatchSource& s) { s.channel = 1; }); }, kAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int32_t blockSize : {64, 7, 1}) {  // the change inside a block, and at a block start
      SCOPED_TRACE(blockSize);
      PatchDescription d = describe(0.25, blockSize);
      d.sources.push_back(c.before);
      addChange(d, static_cast<double>(kAt) / 1024.0, "s", c.parameter, c.value);
      const std::vector<float> changed = render(d, "s");
      PatchDescription unchanged = describe(0.25, blockSize), fresh = describe(0.5, blockSize);
      unchanged.sources.push_back(c.before);
      fresh.sources.push_back(c.fresh());
      const std::vector<float> before = render(unchanged, "s"), after = render(fresh, "s");
      ASSERT_EQ(changed.size(), 256u);
      for (int64_t k = 0; k < 256; ++k) {
        const float expected = k < kAt ? before[k] : after[static_cast<size_t>(c.freshFrom + k - kAt)];
        ASSERT_EQ(changed[k], expected) << "sample " << k;
      }
      EXPECT_NE(changed, before) << "the change changes something";
    }
  }
}

TEST(SourceChanges, ARampGoesOnFromWhereItIsToItsNewEndAndABendRangeBendsAtOnce) {
  // A ramp from -2 V to 8 V over 256 samples, its end moved to 0 V at sample 48.
  PatchDescription d = describe();
  PatchSource ramp = source("r", PatchSource::Type::Ramp);
  ramp.from = -2;
  ramp.to = 8;
  d.sources.push_back(ramp);
  addChange(d, 48.0 / 1024.0, "r", "to", 0);
  const std::vector<float> r = render(d, "r");
  const double reached = -2.0 + 10.0 * 48.0 / 256.0;  // -0.125 V
  for (int k = 0; k < 256; ++k) {
    const double volts = k < 48 ? -2.0 + 10.0 * k / 256.0 : reached + (0.0 - reached) * (k - 48) / (256.0 - 48.0);
    ASSERT_NEAR(r[k], volts / 10.0, 1e-7) << k;
  }

  // A pitch bent fully up by 2 semitones bends by 12 from sample 48 on.
  auto midi = std::make_shared<host::MidiInput>();
  host::MidiMessage bend;
  bend.status = 0xE0;
  bend.data1 = 0x7F;
  bend.data2 = 0x7F;
  midi->add(10, bend);
  PatchDescription m = describe();
  m.midiInput = midi;
  PatchSource pitch = source("p", PatchSource::Type::Midi);
  pitch.midi.signal = host::MidiSignal::Pitch;
  m.sources.push_back(pitch);
  addChange(m, 48.0 / 1024.0, "p", "bendRange", 12);
  const std::vector<float> p = render(m, "p");
  const double up = 8191.0 / 8192.0;
  EXPECT_FLOAT_EQ(p[9], 0.5f);
  EXPECT_FLOAT_EQ(p[47], static_cast<float>((5.0 + 2.0 * up / 12.0) / 10.0));
  EXPECT_FLOAT_EQ(p[48], static_cast<float>((5.0 + 12.0 * up / 12.0) / 10.0));
}

// A rescaler after a constant sleeps: the change wakes it with OneShot. An oscillator without a
// level starts to vary: Running. One that stops varying holds a value: OneShot.
TEST(SourceChanges, TheInputsHearOfAChangeAtItsSample) {
  struct Case {
    const char* name;
    PatchSource before;
    const char* parameter;
    double value;
    int32_t status;  // that the rescaler forwards at the change
  };
  PatchSource constant = source("s", PatchSource::Type::Constant), flat = source("s", PatchSource::Type::Sine),
              sine = flat;
  constant.value = 3;
  flat.oscillator.amplitude = 0;
  const Case cases[] = {
      {"constant", constant, "value", 4, PinStatus::OneShot},
      {"sine given a level", flat, "amplitude", 2, PinStatus::Running},
      {"sine losing its level", sine, "amplitude", 0, PinStatus::OneShot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchDescription d = describe(0.5, 16);
    d.modules.push_back({"r", "rescaler", {}, "/modules/r"});
    d.sources.push_back(c.before);
    d.wires.push_back({"s", "r.Input", "/wires/0"});
    addChange(d, 200.0 / 1024.0, "s", c.parameter, c.value);
    d.outputs.push_back({"x.wav", {"r.Output"}, "/outputs/0"});
    Patch patch(d, true);
    Capture changed;
    patch.render(&changed);
    bool reported = false;
    for (const auto& r : patch.instance("r").statusReports())
      reported = reported || (r.status == c.status && r.hostClock == 200);
    EXPECT_TRUE(reported);
    // From the change on, the rescaler gives what it gives a source that had the new value all along.
    PatchDescription fresh = d;
    fresh.sourceChanges.clear();
    PatchSource& s = fresh.sources[0];
    if (std::string(c.parameter) == "value") s.value = c.value;
    else s.oscillator.amplitude = c.value;
    Patch again(fresh);
    Capture expected;
    again.render(&expected);
    for (size_t k = 200; k < 512; ++k) ASSERT_EQ(changed.samples[k], expected.samples[k]) << k;
  }
}

// Live: a change at the first sample not yet rendered is the same as the patch's own change there,
// and comes after the patch's own change of that sample.
TEST(SourceChanges, ALiveChangeIsTheTimedChangeOfItsSample) {
  PatchDescription d = describe(0.25, 64);
  d.sources.push_back(source("s", PatchSource::Type::Saw));
  addChange(d, 128.0 / 1024.0, "s", "frequency", 48);
  d.outputs.push_back({"x.wav", {"s"}, "/outputs/0"});
  PatchDescription timed = d;
  addChange(timed, 64.0 / 1024.0, "s", "amplitude", 2);
  addChange(timed, 128.0 / 1024.0, "s", "frequency", 8);
  Patch live(d);
  Capture played;
  live.renderBlock(&played);
  live.changeSource("s", "amplitude", 2);
  live.renderBlock(&played);
  live.changeSource("s", "frequency", 8);
  while (live.renderBlock(&played)) {
  }
  Patch file(timed);
  Capture rendered;
  file.render(&rendered);
  EXPECT_EQ(played.samples, rendered.samples);
  EXPECT_THROW(live.changeSource("s", "seed", 1), HostError);
}

TEST(SourceChanges, RefusedChangesNameTheirPlaceAndWhatIsAllowed) {
  using T = PatchSource::Type;
  struct Case {
    PatchSource::Type type;
    const char* source;
    const char* parameter;
    double value;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {T::Sine, "t", "frequency", 1, "at /changes/0: no source \"t\" (sources: \"s\")"},
      {T::Sine, "s", "freq", 1,
       "at /changes/0: source \"s\" (sine) has no parameter \"freq\" (parameters: \"frequency\", \"amplitude\", "
       "\"offset\", \"phase\")"},
      {T::Sine, "s", "frequency", nan,
       "at /changes/0: the \"frequency\" of source \"s\" (sine) cannot be NaN: the value must be a finite number"},
      {T::Constant, "s", "value", HUGE_VAL, "cannot be infinity: the value must be a finite number"},
      {T::Noise, "s", "seed", 2,
       "at /changes/0: the \"seed\" of source \"s\" (noise) cannot change while it plays (it can change "
       "\"amplitude\", \"offset\")"},
      {T::Ramp, "s", "from", 2,
       "the \"from\" of source \"s\" (ramp) cannot change while it plays (it can change \"to\")"},
      {T::Recording, "s", "file", 2, "the \"file\" of source \"s\" (wav) cannot change"},
      {T::Recording, "s", "channel", 2, "channel 2 does not exist: the sound has 2 channel(s), counted from 0"},
      {T::Recording, "s", "channel", 0.5, "a channel is a whole number from 0"},
      {T::Midi, "s", "bendRange", 97, "the bend range must be 0 to 96 semitones"},
      {T::Midi, "s", "channel", 2, "the \"channel\" of source \"s\" (midi) cannot change while it plays"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PatchDescription d = describe();
    PatchSource s = source("s", c.type);
    s.recording = twoChannels(16);
    d.sources.push_back(s);
    addChange(d, 0.1, c.source, c.parameter, c.value);
    EXPECT_NE(buildError(d).find(c.message), std::string::npos) << buildError(d);
  }
  // A change at or after the end is checked, then dropped with a warning.
  PatchDescription late = describe();
  late.sources.push_back(source("s", T::Sine));
  addChange(late, 1.0, "s", "frequency", 2);
  Patch patch(late);
  ASSERT_EQ(patch.warnings().size(), 1u);
  EXPECT_NE(patch.warnings()[0].find("at /changes/0: the change at 1 s"), std::string::npos);
  addChange(late, 2.0, "s", "seed", 2);
  EXPECT_NE(buildError(late).find("at /changes/1: "), std::string::npos);
}

// A module that reports a status that does not exist stops the render with one error that names
// it and the sample; nothing it said is passed on.
TEST(ModuleFailure, AStatusThatDoesNotExistStopsTheRenderNamingTheModule) {
  PatchDescription d = describe(1.0, 64);
  d.sources.push_back(source("s", PatchSource::Type::Sine));
  d.modules.push_back({"bad", kStatusFault, {}, "/modules/bad"});
  d.modules.push_back({"r", "rescaler", {}, "/modules/r"});
  d.wires.push_back({"s", "bad.Input", "/wires/0"});
  d.wires.push_back({"bad.Output", "r.Input", "/wires/1"});
  d.changes.push_back({300.0 / 1024.0, "bad", "Fail", PatchValue::of(1.0), "/changes/0"});
  d.outputs.push_back({"x.wav", {"r.Output"}, "/outputs/0"});
  Patch patch(d, true);
  Capture capture;
  try {
    patch.render(&capture);
    FAIL() << "the render went on";
  } catch (const HostError& e) {
    EXPECT_EQ(std::string(e.what()),
              "at /modules/bad: module \"bad\" (StatusFault) failed at sample 300: it reported the status 7 on "
              "\"Output\" (a status is 0, Stopped; 1, OneShot; or 2, Running)");
  }
  EXPECT_EQ(capture.samples.size(), 256u) << "the blocks before the failing one";
  for (const auto& r : patch.instance("r").statusReports()) EXPECT_LE(r.status, PinStatus::Running);
  // Without the fault the same patch renders.
  d.changes.clear();
  Patch fine(d);
  EXPECT_NO_THROW(fine.render(nullptr));
}
