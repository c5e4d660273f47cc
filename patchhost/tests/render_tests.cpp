// `patchhost render` and `patchhost info`: what the command prints and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "host/instance.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CommandResult;

CommandResult run(const std::string& args) { return testsupport::runCommand(std::string(PATCHHOST) + " " + args); }

// A fresh folder per test, removed afterwards.
class Render : public ::testing::Test {
 protected:
  // --out gets a folder that already exists, apart from the patches, which lie directly in dir.
  void SetUp() override {
    dir = scratch.path();
    fs::create_directories(dir / "out");
  }
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }

  testsupport::ScratchFolder scratch{"render"};
  fs::path dir;
};

// One output lists two signals, one channel each, under a subfolder that no test creates; the
// other names a single signal. The change at half time raises the peak, so a run that skipped it
// would show.
const char* kGood = R"({
  // a comment is allowed
  "sampleRate": 1000, "blockSize": 64, "duration": 1.0,
  "sources": {"dc": {"type": "constant", "value": 3}, "osc": {"type": "sine", "frequency": 5}},
  "modules": {"r": {"library": "rescaler", "settings": {"In Low": -5, "In High": 5, "Out Low": 0, "Out High": 10}}},
  "wires": [["dc", "r.Input"]],
  "changes": [{"time": 0.5, "module": "r", "pin": "Out Low", "value": 2}],
  "outputs": [{"file": "sub/r.wav", "signals": ["r.Output", "dc"]}, {"file": "osc.wav", "signal": "osc"}]
})";

TEST_F(Render, CommandRendersAndReportsEachFile) {
  const std::string patch = write("good.json", kGood);
  const CommandResult ok =
      run("render " + patch + " --out " + (dir / "out").string() + " --plugins " + KELVANE_PLUGIN_DIR);
  EXPECT_EQ(ok.status, 0) << ok.output;
  // Before the change 3 V maps to 8 V. With Out Low at 2 the slope is (10 - 2) / 10 = 0.8, so (3 +
  // 5) * 0.8 + 2 = 8.4 V, which is the peak; dc stays at 3 V.
  EXPECT_NE(ok.output.find("r.wav: 1.000 s, 2 channels, peak 8.400 V, RMS "), std::string::npos) << ok.output;
  // Five whole cycles fit into the second, so the RMS of the 5 V sine is 5 / sqrt(2) = 3.536 V.
  EXPECT_NE(ok.output.find("osc.wav: 1.000 s, 1 channel, peak 5.000 V, RMS 3.536 V"), std::string::npos) << ok.output;

  // Without --out the files go beside the patch.
  EXPECT_EQ(run("render " + patch + " --plugins " + KELVANE_PLUGIN_DIR + " --no-denormals-to-zero").status, 0);
  // The first run wrote under out, so only the second can have made this file and its subfolder.
  EXPECT_TRUE(fs::exists(dir / "sub" / "r.wav"));

  const CommandResult bad =
      run("render " + write("bad.json", R"({"duration": 1, "modules": {"r": {"library": "nosuch"}}})") + " --plugins " +
          KELVANE_PLUGIN_DIR);
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 matches only at the very start, so nothing may be printed before the
  // message.
  EXPECT_EQ(
      bad.output.rfind(
          "patchhost: " + (dir / "bad.json").string() + ": at /modules/r/library: no module library \"nosuch\"", 0),
      0u)
      << bad.output;
  EXPECT_EQ(std::count(bad.output.begin(), bad.output.end(), '\n'), 1) << bad.output;
  EXPECT_NE(run("render").status, 0);
}

TEST(PatchHostInfo, PrintsIdentityAboutAndPins) {
  // The default plug-in folder is ../plugins beside the program.
  const CommandResult r = run("info rescaler");
  EXPECT_EQ(r.status, 0) << r.output;
  // Each text is searched for on its own, so their order is not checked. The closing newline fixes
  // the end of the line: anything printed after the last column fails.
  for (const char* line : {"Id:          Rescaler\n", "Name:        Tavrisk Rescaler v1.0\n", "sdkVersion:  2230\n",
                           "  This rescales the output of a basic Oscillator to the\n", "Pins (6):\n",
                           "pin  name        direction  type    default  list  flags\n",
                           "0    \"Input\"     In         Stream  \"0\"      -     -\n",
                           "5    \"Out High\"  Parameter  Float   \"10\"     -     -\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;

  // By path too; code page 1252 texts come out as UTF-8; the choice list and the flag show.
  const CommandResult probe = run("info " + host::pluginPath(KELVANE_FIXTURE_DIR, "patchprobe"));
  EXPECT_EQ(probe.status, 0) << probe.output;
  // In UTF-8 the accented e takes two bytes and the euro sign three, so text passed through in its
  // one-byte code page would not match.
  EXPECT_NE(probe.output.find("caf\xC3\xA9 au lait, 5 \xE2\x82\xAC."), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("\"Off, Slow = 4 ,Fast=8\""), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("FileName"), std::string::npos) << probe.output;

  const CommandResult missing = run(std::string("info nosuch --plugins ") + KELVANE_PLUGIN_DIR);
  EXPECT_EQ(missing.status, 1);
  // The match stops where the list of found libraries begins, so the test holds whatever else the
  // folder contains.
  EXPECT_NE(missing.output.find("no module library \"nosuch\" in " + std::string(KELVANE_PLUGIN_DIR) + " (found: "),
            std::string::npos)
      << missing.output;
}

TEST_F(Render, CommandWarnsOfAChangeThatNeverHappens) {
  // At 1000 Hz a 0.5 s render has samples 0 to 499, and the change falls on 500, one past the end.
  // That earns a warning, not an error: the status stays 0 and the file is still written.
  const std::string patch = write("late.json", R"({"duration": 0.5, "sampleRate": 1000,
    "modules": {"r": {"library": "rescaler"}},
    "changes": [{"time": 0.5, "module": "r", "pin": "In Low", "value": 1}],
    "outputs": [{"file": "r.wav", "signal": "r.Output"}]})");
  const CommandResult r =
      run("render " + patch + " --out " + (dir / "out").string() + " --plugins " + KELVANE_PLUGIN_DIR);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("patchhost: " + patch +
                          ": warning: at /changes/0: the change at 0.5 s is at or after the end of the "
                          "render (0.5 s): it never happens\n"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::exists(dir / "out" / "r.wav"));
}

}  // namespace
