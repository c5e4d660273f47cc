// A host source's parameters moved while the patch plays in `patchhost serve`: each move sounds
// from the first sample not yet rendered, and the recording's patch, rendered by the render
// command's own code, gives the played samples again bit for bit.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/patch_json.h"
#include "recording_support.h"
#include "serve/patch_editor.h"
#include "serve/patch_session.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// A saw and a sine (heard directly), and a constant that sets a filter's pitch, at 48 kHz in blocks
// of 64. The patch moves the saw's frequency itself at the block start 2048.
const char* kPatch = R"({
  "sampleRate": 48000, "blockSize": 64, "duration": 1.0,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5},
              "lfo": {"type": "sine", "frequency": 3, "amplitude": 2, "offset": 1},
              "pitch": {"type": "constant", "value": 4},
              "hiss": {"type": "noise", "amplitude": 1}},
  "modules": {"vcf": {"library": "svfilter", "settings": {"Resonance": 2}}},
  "wires": [["osc", "vcf.Signal"], ["pitch", "vcf.Pitch"]],
  "changes": [{"time": 0.0426666666666666667, "source": "osc", "parameter": "frequency", "value": 330}],
  "play": ["vcf.Lowpass", "osc", "lfo"],
  "outputs": [{"file": "out.wav", "signals": ["vcf.Lowpass"]}]
})";

struct Move {
  int64_t after;  // samples rendered before the move
  const char* control;
  double value;
};

TEST(SourceLive, SourcesMovedWhilePlayingRenderAgainFromTheRecording) {
  testsupport::ScratchFolder dir("serve-source-live");
  const std::string patch = dir.write("patch.json", kPatch);
  const std::string wav = (dir.path() / "take.wav").string();
  serve::PatchSession session({patch, KELVANE_PLUGIN_DIR, "", wav});
  ASSERT_EQ(session.loadError(), "");

  const Move moves[] = {
      {640, "osc.frequency", 110},  // the saw runs on at half its rate
      {640, "lfo.amplitude", 4},    // another source at the same sample
      {1280, "pitch.value", 6},     // a constant: the filter hears OneShot there
      {2048, "osc.frequency", 55},  // where the patch moves it too: the move comes after, and wins
      {3072, "lfo.phase", 90},     {4096, "osc.amplitude", 0},  // the saw falls silent
  };
  session.play();
  std::vector<float> frames;
  for (const Move& m : moves) {
    session.render(m.after, frames);
    ASSERT_EQ(session.rendered(), m.after);
    const json said = session.set(m.control, m.value);
    EXPECT_EQ(said["sample"], m.after) << m.control;
    EXPECT_FALSE(said.contains("note")) << said.dump();
  }
  // A noise's seed cannot change while it plays: it waits for the next Play, and is not recorded.
  const json seed = session.set("hiss.seed", 5);
  EXPECT_TRUE(seed["sample"].is_null());
  EXPECT_NE(seed["note"].get<std::string>().find("cannot change while it plays"), std::string::npos);
  EXPECT_EQ(session.values()["hiss.seed"], 5);
  session.render(8192, frames);
  ASSERT_EQ(session.rendered(), 8192);
  session.stop();

  const std::string recorded = (dir.path() / "take.json").string();
  const json saved = json::parse(testsupport::readFile(recorded));
  ASSERT_EQ(saved["changes"].size(), 1u + std::size(moves));
  EXPECT_EQ(saved["changes"][1],
            (json{{"time", 640.0 / 48000.0}, {"source", "osc"}, {"parameter", "frequency"}, {"value", 110.0}}));
  const auto [first, again] = recording_support::renderAgain(recorded, wav, dir.path() / "again");
  ASSERT_GT(first.size(), 8192u * 3 * 4);
  EXPECT_TRUE(first == again) << "the render of the recording differs from what was played";

  // The moves are heard: the saw (channel 1) from sample 4096 on is silent, before it was not;
  // the filter (channel 0) differs from a play without moves from sample 640 on.
  auto sample = [&](const std::vector<float>& f, int64_t frame, int c) {
    return f[static_cast<size_t>(frame * 3 + c)];
  };
  ASSERT_EQ(frames.size(), 8192u * 3);
  EXPECT_NE(sample(frames, 4095, 1), 0.0f);
  for (int64_t k = 4096; k < 8192; ++k) ASSERT_EQ(sample(frames, k, 1), 0.0f) << k;
  serve::PatchSession still({patch, KELVANE_PLUGIN_DIR, "", ""});
  still.play();
  std::vector<float> unmoved;
  still.render(8192, unmoved);
  ASSERT_EQ(unmoved.size(), frames.size());
  for (int64_t k = 0; k < 640; ++k) ASSERT_EQ(sample(frames, k, 0), sample(unmoved, k, 0)) << k;
  int differing = 0;
  for (int64_t k = 640; k < 1280; ++k) differing += sample(frames, k, 1) != sample(unmoved, k, 1) ? 1 : 0;
  EXPECT_GT(differing, 500) << "the saw at its new rate";
}

// A source's timed changes go with it when the page renames or deletes it, and save in the format's
// order.
TEST(SourceLive, TheEditorKeepsASourcesChangesWithIt) {
  testsupport::ScratchFolder dir("serve-source-edit");
  const std::string patch = dir.write("patch.json", kPatch);
  serve::PatchEditor editor({patch, KELVANE_PLUGIN_DIR, "", ""});
  ASSERT_EQ(editor.loadError(), "");
  auto loads = [&](const json& doc) {
    host::parsePatchText(doc.dump(), patch, dir.path().string(), KELVANE_PLUGIN_DIR);
    return true;
  };
  editor.apply({{"type", "rename"}, {"from", "osc"}, {"to", "vco"}});
  EXPECT_EQ(editor.document()["changes"][0]["source"], "vco");
  EXPECT_TRUE(loads(editor.document()));
  EXPECT_NE(serve::PatchEditor::format(editor.document())
                .find(R"({"time": 0.042666666666666665, "source": "vco", "parameter": "frequency", "value": 330})"),
            std::string::npos)
      << serve::PatchEditor::format(editor.document());
  editor.apply({{"type", "delete"}, {"name", "vco"}});
  EXPECT_FALSE(editor.document().contains("changes"));
  EXPECT_TRUE(loads(editor.document()));
}

}  // namespace
