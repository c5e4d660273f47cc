// Patch files, WAV files and rendering a patch file to its outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files/patch_json.h"
#include "files/patch_render.h"
#include "files/wav_file.h"
#include "host/library.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed afterwards.
class PatchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    fs::create_directories(dir / "out");
  }

  // The name is relative to the scratch folder, and the returned path can go straight to
  // renderPatchFile(). A name starting with "out/" puts the file among the outputs.
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  host::RenderFileOptions options() const {
    host::RenderFileOptions o;
    o.outDir = (dir / "out").string();
    o.pluginDir = KELVANE_PLUGIN_DIR;
    return o;
  }
  // The message of the error rendering `text` gives ("" if none).
  std::string renderError(const std::string& text) {
    // Every call overwrites the same bad.json, so a table of cases can expect one fixed path at
    // the start of each message. The file also serves as an existing file that is not sound.
    const std::string path = write("bad.json", text);
    try {
      host::renderPatchFile(path, options());
    } catch (const host::HostError& e) {
      return e.what();
    }
    return "";
  }
  // Folders are listed as well as files, by last name only, so "sub/r.wav" shows up as "sub" and
  // "r.wav".
  std::vector<std::string> filesIn(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }

  testsupport::ScratchFolder scratch{"patchfile"};
  fs::path dir;
};

// The rescaler maps -5..5 to 0..10, so the constant 3 gives 8 V. From 0.5 s on, Out Low is 2 and
// the result is 2 + (3 + 5) / 10 * 8 = 8.4 V. At 1000 Hz the change falls on frame 500, which is
// 52 frames into a block of 64, so it has to take effect inside a block.
const char* kGood = R"({
  // a comment is allowed
  "sampleRate": 1000, "blockSize": 64, "duration": 1.0,
  "sources": {"dc": {"type": "constant", "value": 3}, "osc": {"type": "sine", "frequency": 5}},
  "modules": {"r": {"library": "rescaler", "settings": {"In Low": -5, "In High": 5, "Out Low": 0, "Out High": 10}}},
  "wires": [["dc", "r.Input"]],
  "changes": [{"time": 0.5, "module": "r", "pin": "Out Low", "value": 2}],
  "outputs": [{"file": "sub/r.wav", "signals": ["r.Output", "dc"]}, {"file": "osc.wav", "signal": "osc"}]
})";

}  // namespace

TEST_F(PatchFiles, RendersFloatWavFilesOfStreamValues) {
  const std::string patch = write("good.json", kGood);
  const auto files = host::renderPatchFile(patch, options());
  // The results come in the order of the patch's "outputs", so files[0] is the two-channel r.wav
  // and files[1] the sine.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, (dir / "out" / "sub" / "r.wav").string());
  EXPECT_DOUBLE_EQ(files[0].seconds, 1.0);
  EXPECT_NEAR(files[0].peakVolts, 8.4, 1e-5);  // 8 V, then 8.4 V after the change; the source 3 V
  EXPECT_NEAR(files[1].peakVolts, 5.0, 1e-3);
  // 5 Hz over one second is five whole periods, so the RMS is that of an ideal sine: 5 / sqrt(2),
  // about 3.536 V.
  EXPECT_NEAR(files[1].rmsVolts, 5.0 / std::sqrt(2.0), 1e-3);

  const auto wav = host::readSoundFile(files[0].path);
  EXPECT_EQ(wav->sampleRate, 1000);
  ASSERT_EQ(wav->channels, 2);
  ASSERT_EQ(wav->frames, 1000);
  // Samples are interleaved, so 2 * 499 is the first channel of frame 499, the last one before the
  // change; frame 500 must already hold the new value.
  EXPECT_NEAR(wav->samples[2 * 499], 0.8f, 1e-6);  // a sample of 1.0 is 10 V
  EXPECT_NEAR(wav->samples[2 * 500], 0.84f, 1e-6);
  // Index 1 is the second channel of frame 0, the constant 3 V stored as 0.3.
  EXPECT_EQ(wav->samples[1], 0.3f);
  // Nothing but the two files is left behind.
  auto names = filesIn(dir / "out");
  // A directory iterator promises no order, so the names are sorted before comparing. The patch
  // itself lies one folder up and is not listed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"osc.wav", "r.wav", "sub"}));
}

// 12 V would be a sample of 1.2 and has to stop at full scale; without clipping it could wrap to a
// negative value. The second channel shows that a value in range passes unchanged.
TEST_F(PatchFiles, IntegerOutputsClipAtFullScale) {
  const std::string patch = write("pcm.json", R"({"duration": 0.01, "sampleRate": 1000,
    "sources": {"hot": {"type": "constant", "value": 12}, "half": {"type": "constant", "value": -5}},
    "outputs": [{"file": "p16.wav", "signals": ["hot", "half"], "format": "pcm16"},
                {"file": "p24.wav", "signals": ["hot", "half"], "format": "pcm24"}]})");
  const auto files = host::renderPatchFile(patch, options());
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const auto wav = host::readSoundFile(f.path);
    ASSERT_EQ(wav->frames, 10);
    // The largest positive 16-bit sample reads back as 32767 / 32768, about 0.99997, hence the
    // tolerance.
    EXPECT_NEAR(wav->samples[0], 1.0f, 1e-4);
    // -0.5 is exact at both depths (-16384 of 32768 at 16 bits), so equality holds.
    EXPECT_EQ(wav->samples[1], -0.5f);
  }
  // The patch has no source "s" either; the expected message shows that the unknown format is
  // reported ahead of the missing signal.
  EXPECT_NE(renderError(R"({"duration": 1, "outputs": [{"file": "a.wav", "signal": "s", "format": "pcm8"}]})")
                .find("at /outputs/0/format: unknown format \"pcm8\" (formats: \"float\", \"pcm16\", \"pcm24\")"),
            std::string::npos);
}

TEST_F(PatchFiles, RecordingsAreFoundBesideThePatchOrAmongEarlierOutputs) {
  // The first patch writes a recording into the output folder; the second plays channel 1 of it.
  host::renderPatchFile(write("a.json", kGood), options());
  // No sub/r.wav exists beside b.json, so the search has to go on to the output folder. Channels
  // count from 0: channel 1 is the constant 3 V, while channel 0 would give a peak of 8.4.
  const std::string second = write("b.json", R"({"duration": 1.0, "sampleRate": 1000,
    "sources": {"take": {"type": "wav", "file": "sub/r.wav", "channel": 1}},
    "modules": {"r": {"library": "rescaler"}},
    "wires": [["take", "r.Input"]],
    "outputs": [{"file": "copy.wav", "signal": "take"}]})");
  const auto files = host::renderPatchFile(second, options());
  // A sample of 0.3 read from the file becomes 3 V again. Peak and RMS agree only if the value
  // holds for the whole second, so a recording that ended early would show up in the RMS.
  EXPECT_NEAR(files[0].peakVolts, 3.0, 1e-6);
  EXPECT_NEAR(files[0].rmsVolts, 3.0, 1e-6);
}

TEST_F(PatchFiles, BadPatchesNameTheFileAndThePlace) {
  // An empty decoy of the same name as the real recording below. The channel case expects
  // "mono.wav has 1 channel(s)", which holds only if the patch's folder is searched before the
  // output folder; the decoy could not be read as sound.
  write("out/mono.wav", "");
  {
    host::WavWriter w((dir / "mono.wav").string(), 1000, 1);
    const float x[2] = {0.5f, 0.25f};
    w.write(x, 2);
    // close() completes the header, so the file is whole before a patch reads it.
    w.close();
  }
  const std::string plugins = KELVANE_PLUGIN_DIR;
  // This module is built outside the plug-in folder, so its case gives "library" a path instead of
  // a name.
  const std::string probe = host::pluginPath(KELVANE_FIXTURE_DIR, "patchprobe");
  // Each text in `expect` must occur somewhere in the message; the path of the patch file in front
  // is checked apart from them, in the loop.
  struct Case {
    std::string text;
    std::vector<std::string> expect;
  };
  // Lines and columns count from 1: the first text is 15 characters long, so its end is reported
  // as column 16. Places are JSON pointers, where "~" is written ~0 and "/" is written ~1, which
  // turns the name a~/b into a~0~1b and keeps it one level deep. In the "In Low" case the same
  // words also stand in a comment between the two members and must not be taken for a member.
  const Case cases[] = {
      {R"({"duration": 1,)", {"invalid JSON: parse error at line 1, column 16"}},
      {R"({"duration": 1e400})", {"invalid JSON: number overflow parsing '1e400'"}},
      {R"([1, 2])", {"at /: expected an object, found an array"}},
      {R"({"sampleRate": 1000})", {"at /: the member \"duration\" is missing"}},
      {R"({"duration": 1, "modles": {}})",
       {"at /modles: unknown member \"modles\" (members here: \"sampleRate\", \"blockSize\""}},
      {R"({"duration": "1"})", {"at /duration: expected a number, found a text"}},
      {R"({"duration": 1, "blockSize": 2.5})", {"at /blockSize: expected a whole number from 1 to 1048576"}},
      {R"({"duration": 1, "transport": {"tempo": true}})",
       {"at /transport/tempo: expected a number, found true or false"}},
      {R"({"duration": 1, "transport": {"changes": [{"time": 1}]}})",
       {"at /transport/changes/0: a transport change sets"}},
      {R"({"duration": 1, "sources": {"s": {"type": "sin", "frequency": 1}}})",
       {"at /sources/s/type: unknown source type \"sin\" (types: \"sine\", \"square\", \"saw\", \"noise\", \"constant\", \"ramp\", \"wav\", \"midi\")"}},
      {R"({"duration": 1, "sources": {"s": {"type": "sine"}}})",
       {"at /sources/s: the member \"frequency\" is missing"}},
      {R"({"duration": 1, "sources": {"s": {"type": "sine", "frequency": 1, "amp": 1}}})",
       {"at /sources/s/amp: unknown member \"amp\" (members here: \"type\", \"frequency\", \"amplitude\", \"offset\", \"phase\")"}},
      {R"({"duration": 1, "sources": {"s": {"type": "wav", "file": "none.wav"}}})",
       {"at /sources/s/file: no file \"none.wav\": looked for " + (dir / "none.wav").string() +
        " (relative to the patch's folder " + dir.string() + ") and " + (dir / "out" / "none.wav").string() +
        " (relative to the output folder " + (dir / "out").string() + ")"}},
      {R"({"duration": 1, "sources": {"s": {"type": "wav", "file": "bad.json"}}})",
       {"at /sources/s/file: ", "cannot read the sound file"}},
      {R"({"duration": 1, "sources": {"s": {"type": "wav", "file": "mono.wav", "channel": 1}}})",
       {"at /sources/s/channel: channel 1 does not exist: ", "mono.wav has 1 channel(s)"}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescalr"}}})",
       {"at /modules/r/library: no module library \"rescalr\" in " + plugins + " (found: ", "\"rescaler\""}},
      {R"({"duration": 1, "modules": {"r": {"settings": {}}}})", {"at /modules/r: the member \"library\" is missing"}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescaler", "settings": {"In Lo": 1}}}})",
       {"at /modules/r/settings/In Lo: module \"r\" (Rescaler) has no input or setting \"In Lo\" (pins: \"Input\", \"In Low\""}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescaler", "settings": {"In Low": true}}}})",
       {"at /modules/r/settings/In Low: expected a number or a text, found true or false"}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescaler", "settings": {"In Low": "x"}}}})",
       {"at /modules/r/settings/In Low: \"In Low\" of module \"r\" (Rescaler) is a number and takes a number"}},
      {R"({"duration": 1, "modules": {"p": {"library": ")" + probe + R"(", "settings": {"File": "gone.wav"}}}})",
       {"at /modules/p/settings/File: no file \"gone.wav\": looked for " + (dir / "gone.wav").string()}},
      // A member given twice is refused at both places, however deep.
      {"{\"duration\": 1,\n  \"duration\": 2}",
       {"at /duration: the member \"duration\" is given twice, at line 1, column 2 and at line 2, column 3"}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescaler", "settings": {"In Low": 1, /* "In Low" */ "In Low": 2}}}})",
       {"at /modules/r/settings/In Low: the member \"In Low\" is given twice, at line 1, column 71 and at line 1, column 99"}},
      {R"({"duration": 1, "changes": [{}, {"time": 1, "ti\"me": 2, "ti\"me": 3}]})",
       {"at /changes/1/ti\"me: the member \"ti\"me\" is given twice, at line 1, column 45 and at line 1, column 58"}},
      {R"({"duration": 1, "sources": {"a~/b": {"type": "constant", "value": 1}, "a~/b": {"type": "constant", "value": 2}}})",
       {"at /sources/a~0~1b: the member \"a~/b\" is given twice, at line 1, column 29 and at line 1, column 71"}},
      {R"({"duration": 1, "wires": [["a", "b", "c"]]})",
       {"at /wires/0: a wire is [\"from\", \"module.pin\"], found an array of 3"}},
      {R"({"duration": 1, "modules": {"r": {"library": "rescaler"}}, "wires": [["r.Output", "r.Input"]]})",
       {"at /wires/0: wiring loop: \"r\" -> \"r\""}},
      {R"({"duration": 1, "changes": [{"time": 1, "module": "r", "pin": "In Low"}]})",
       {"at /changes/0: the member \"value\" is missing"}},
      // A source's parameter changes with "source" and "parameter", and takes a number.
      {R"({"duration": 1, "sources": {"s": {"type": "sine", "frequency": 1}},
          "changes": [{"time": 0.5, "source": "s", "parameter": "frequency", "value": "high"}]})",
       {"at /changes/0/value: expected a number, found a text"}},
      {R"({"duration": 1, "changes": [{"time": 0.5, "source": "s", "module": "r", "pin": "x", "value": 1}]})",
       {"at /changes/0: a change names a \"module\" (with a \"pin\") or a \"source\" (with a \"parameter\"), not both"}},
      {R"({"duration": 1, "changes": [{"time": 0.5, "source": "s", "pin": "x", "value": 1}]})",
       {"at /changes/0/pin: unknown member \"pin\" (members here: \"time\", \"source\", \"parameter\", \"value\")"}},
      {R"({"duration": 1, "sources": {"s": {"type": "sine", "frequency": 1}},
          "changes": [{"time": 0, "source": "s", "parameter": "phase", "value": 1}, {"time": 0.5, "source": "s", "parameter": "fase", "value": 1}]})",
       {"at /changes/1: source \"s\" (sine) has no parameter \"fase\" (parameters: \"frequency\", \"amplitude\", \"offset\", \"phase\")"}},
      {R"({"duration": 1, "sources": {"s": {"type": "noise"}},
          "changes": [{"time": 0.5, "source": "s", "parameter": "seed", "value": 1}]})",
       {"at /changes/0: the \"seed\" of source \"s\" (noise) cannot change while it plays"}},
      {R"({"duration": 1, "outputs": [{"file": "a.wav"}]})",
       {"at /outputs/0: an output has either \"signal\" or \"signals\""}},
      {R"({"duration": 1, "sources": {"s": {"type": "constant", "value": 1}},
          "outputs": [{"file": "a.wav", "signal": "s"}, {"file": "./a.wav", "signal": "s"}]})",
       {"at /outputs/1/file: a second output to "}},
      {R"({"duration": 1, "outputs": [{"file": "a.wav", "signal": "nothing"}]})",
       {"at /outputs/0: no source \"nothing\""}},
  };
  const std::string path = (dir / "bad.json").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = renderError(c.text);
    // The message must start with the patch's own path, so a user with several patches sees which
    // one is at fault.
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    for (const auto& e : c.expect) EXPECT_NE(message.find(e), std::string::npos) << message;
  }
  // Some of the cases ask for outputs, a.wav among them. The unchanged folder shows that a refused
  // patch leaves neither a finished nor a partial file behind.
  EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{"mono.wav"});  // the one written above, nothing else

  // Stays empty if nothing is thrown, so the comparison below fails in that case too.
  std::string missing;
  try {
    host::readPatchFile((dir / "nowhere.json").string(), KELVANE_PLUGIN_DIR);
  } catch (const host::HostError& e) {
    missing = e.what();
  }
  // Compared as a whole: with no file to read there is no place inside it, so no "at" part follows
  // the path.
  EXPECT_EQ(missing, (dir / "nowhere.json").string() + ": no such patch file");
}

// An output is written under a temporary name and takes its final name only once rendering has
// succeeded, so stopping midway must leave an earlier result untouched.
TEST_F(PatchFiles, AnInterruptedRenderLeavesNoPartialFileAndKeepsTheOldOne) {
  const std::string patch = write("good.json", kGood);
  write("out/osc.wav", "old");
  auto o = options();
  int polls = 0;
  // Answers false five times and true from the sixth poll on, so the render has begun when it is
  // told to stop. `polls` is captured by reference and has to outlive the render.
  o.cancelled = [&] { return ++polls > 5; };
  EXPECT_THROW(host::renderPatchFile(patch, o), host::HostError);
  // The folder "sub", made for r.wav, stays behind; r.wav itself and any partial file must not.
  EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"osc.wav", "sub"}));
  // The name alone would not tell an old file from a new one, so the content is compared as well.
  EXPECT_EQ(testsupport::readFile(dir / "out" / "osc.wav"), "old");
}
