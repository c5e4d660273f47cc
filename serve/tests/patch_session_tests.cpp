// The patch behind `patchhost serve`, without the network: knob moves during a play, and the
// recording they leave, rendered again by the render command's own code.
#include <gtest/gtest.h>

#include <filesystem>

#include "recording_support.h"
#include "serve/patch_session.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// A saw through the filter at 48 kHz in blocks of 64, with changes of its own: the cutoff inside
// block 960..1023 (at 1000), the resonance mode at the block start 2048.
const char* kPatch = R"({
  "sampleRate": 48000, "blockSize": 64, "duration": 1.0,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5}},
  "modules": {"vcf": {"library": "svfilter", "settings": {"Pitch": 4, "Resonance": 1, "Reso is": "Q"}}},
  "wires": [["osc", "vcf.Signal"]],
  "changes": [{"time": 0.0208333333333333333, "module": "vcf", "pin": "Pitch", "value": 2},
              {"time": 0.0426666666666666667, "module": "vcf", "pin": "Reso is", "value": "1 Volt/4 dB"}],
  "outputs": [{"file": "out.wav", "signals": ["vcf.Lowpass", "vcf.Bandpass"]}]
})";

struct Move {
  int64_t after;  // samples rendered before the move
  const char* control;
  json value;
  int64_t expected;  // where it takes effect
};

TEST(PatchSession, MovesTakeEffectWhereARenderOfTheRecordingPutsThem) {
  testsupport::ScratchFolder dir("serve-session");
  const std::string patch = dir.write("patch.json", kPatch);
  const std::string wav = (dir.path() / "take.wav").string();
  serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", wav});
  ASSERT_EQ(session.loadError(), "");

  const Move moves[] = {
      {640, "vcf.Resonance", 3.5, 640},    // a block start clear of the file's changes
      {1024, "vcf.Pitch", 6.0, 1088},      // the file changes Pitch inside the block before
      {2048, "vcf.Reso is", "Q", 2112},    // the file changes it at that very sample
      {2048, "vcf.Resonance", 0.5, 2048},  // another pin at that sample: no reason to wait
      {4096, "vcf.Resolution", "Samplerate/2", 4096},
  };
  session.play();
  std::vector<float> frames;
  for (const Move& m : moves) {
    session.render(m.after, frames);
    ASSERT_EQ(session.rendered(), m.after);
    const json said = session.set(m.control, m.value);
    EXPECT_EQ(said["sample"], m.expected) << m.control;
  }
  session.render(8192, frames);
  ASSERT_EQ(session.rendered(), 8192);
  session.stop();

  // The recording holds the frames rendered, and its patch renders them again bit for bit.
  const std::string recorded = (dir.path() / "take.json").string();
  const json saved = json::parse(testsupport::readFile(recorded));
  ASSERT_EQ(saved["changes"].size(), 2u + std::size(moves));
  const auto [first, again] = recording_support::renderAgain(recorded, wav, dir.path() / "again");
  ASSERT_GT(first.size(), 8192u * 2 * 4);
  EXPECT_TRUE(first == again) << "the render of the recording differs from what was played";
  EXPECT_EQ(first.compare(first.size() - frames.size() * 4, frames.size() * 4,
                          std::string(reinterpret_cast<const char*>(frames.data()), frames.size() * 4)),
            0)
      << "the recording holds the frames rendered";
}

TEST(PatchSession, RefusedSettingsLeaveTheControlAsItWas) {
  testsupport::ScratchFolder dir("serve-session");
  serve::PatchSession session({dir.write("patch.json", kPatch), KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(session.loadError(), "");
  const std::pair<const char*, json> refused[] = {
      {"vcf.Signal", 1.0},               // wired
      {"vcf.Pitch", "high"},             // a text for volts
      {"vcf.Pitch", 1e300},              // beyond any volts
      {"vcf.Reso is", "loud"},           // no such choice
      {"vcf.Resolution", 3},             // no item of that value
      {"vcf.Resolution", 1e10},          // nor of a huge one
      {"vcf.Nothing", 1.0},              // no such pin
      {"osc.frequency", json::array()},  // not a number
  };
  const json before = session.values();
  for (const auto& [control, value] : refused)
    EXPECT_THROW(session.set(control, value), serve::SessionError) << control << " = " << value.dump();
  EXPECT_EQ(session.values(), before);
  // Taken while stopped: the next Play starts with them.
  EXPECT_TRUE(session.set("vcf.Resolution", 2)["sample"].is_null());
  EXPECT_EQ(session.values()["vcf.Resolution"], 2);
  EXPECT_EQ(session.values()["vcf.Freq Scale"], nullptr) << "a choice without a default shows none";
}

}  // namespace
