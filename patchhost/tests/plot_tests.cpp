// PNG plots of rendered files and of the filter's response, through the command, and
// `patchhost validate`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using testsupport::CommandResult;

// patchhost with `args`, after `environment` (variable assignments for the shell).
CommandResult run(const std::string& args, const std::string& environment = "") {
  // The assignments stand before the program name, so the shell applies them to this one command
  // and a KELVANE_GNUPLOT set for one run does not reach the next. With no environment the command
  // just starts with a space, which the shell skips.
  return testsupport::runCommand(environment + " " + std::string(PATCHHOST) + " " + args);
}

// The defaults describe a file that could not be read: not valid, with zero sizes, so expectPlot
// fails on it without a separate check that the file exists.
struct Png {
  bool valid = false;
  uint32_t width = 0, height = 0;
  uintmax_t bytes = 0;
};

// The signature and the header chunk's size.
Png readPng(const fs::path& path) {
  Png png;
  std::ifstream f(path, std::ios::binary);
  // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type, 4 of
  // width and 4 of height.
  unsigned char head[24] = {};
  // A missing file or one shorter than 24 bytes fails here and returns the defaults.
  if (!f.read(reinterpret_cast<char*>(head), sizeof head)) return png;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // PNG stores integers with the high byte first. Each byte is widened to uint32_t before its
  // shift, as a plain int could overflow at 24 bits. The bytes 00 00 04 B0 give 4 * 256 + 176 =
  // 1200.
  const auto be32 = [&](int at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) | (uint32_t{head[at + 2]} << 8) | head[at + 3];
  };
  // The type follows the chunk length, at byte 12. It has no terminating zero, so its length of 4
  // is given explicitly.
  png.valid =
      std::equal(signature, signature + 8, head) && std::string(reinterpret_cast<char*>(head + 12), 4) == "IHDR";
  png.width = be32(16);
  png.height = be32(20);
  png.bytes = fs::file_size(path);
  return png;
}

class Plots : public ::testing::Test {
 protected:
  void SetUp() override { dir = scratch.path(); }
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  // Files in the folder other than these, such as temporaries left behind.
  std::vector<std::string> others(const std::vector<std::string>& expected) const {
    // Only unexpected names are collected. An expected file that is absent goes unreported, so
    // tests check separately that the images exist.
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) extra.push_back(name);
    }
    return extra;
  }
  // Both height bounds are inclusive, so passing the same value twice demands that exact height.
  void expectPlot(const std::string& name, uint32_t width, uint32_t minHeight, uint32_t maxHeight) {
    // The checks below are shared by all images, so a failure needs the name to show which one it
    // concerns.
    SCOPED_TRACE(name);
    const Png png = readPng(dir / name);
    EXPECT_TRUE(png.valid);
    EXPECT_EQ(png.width, width);
    EXPECT_GE(png.height, minHeight);
    EXPECT_LE(png.height, maxHeight);
    EXPECT_GT(png.bytes, 5000u);  // axes, labels and a curve, not an empty frame
    EXPECT_LT(png.bytes, 2000000u);
  }

  testsupport::ScratchFolder scratch{"plots"};
  fs::path dir;
};

// sound.wav carries two signals and control.wav one, which also covers both the "signals" and
// "signal" keys. In the 1.0 second rendered, osc runs 220 cycles and lfo half a cycle.
const char* kPatch = R"({
  "sampleRate": 44100, "duration": 1.0,
  "sources": {"osc": {"type": "saw", "frequency": 220, "amplitude": 5},
              "lfo": {"type": "sine", "frequency": 0.5, "amplitude": 5}},
  "modules": {"r": {"library": "rescaler", "settings": {"In Low": -5, "In High": 5, "Out Low": 0, "Out High": 10}}},
  "wires": [["lfo", "r.Input"]],
  "outputs": [{"file": "sound.wav", "signals": ["osc", "r.Output"]}, {"file": "control.wav", "signal": "r.Output"}]
})";

TEST_F(Plots, RenderPlotsWaveformsOfEveryFileAndSpectraOfAudio) {
  const std::string patch = write("p.json", kPatch);
  const CommandResult r = run("render " + patch + " --plot --plugins " + KELVANE_PLUGIN_DIR);
  // Stops the test on failure, since everything below needs the rendered files.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("plot: "), std::string::npos) << r.output;
  expectPlot("sound_waveform.png", 1200, 400, 600);  // two panels
  expectPlot("sound_spectrum.png", 1200, 400, 800);
  expectPlot("control_waveform.png", 1200, 200, 400);
  // The control voltage alone has no spectrum; nothing temporary is left.
  EXPECT_EQ(others({"p.json", "sound.wav", "control.wav", "sound_waveform.png", "sound_spectrum.png",
                    "control_waveform.png"}),
            std::vector<std::string>{});

  // `plot` on the files alone draws the same set again.
  for (const char* f : {"sound_waveform.png", "sound_spectrum.png", "control_waveform.png"}) fs::remove(dir / f);
  // The images were removed first, so the checks below can pass only on newly drawn ones. The
  // command gets no patch, yet must still leave control.wav without a spectrum.
  const CommandResult p = run("plot " + (dir / "sound.wav").string() + " " + (dir / "control.wav").string());
  ASSERT_EQ(p.status, 0) << p.output;
  expectPlot("sound_waveform.png", 1200, 400, 600);
  expectPlot("sound_spectrum.png", 1200, 400, 800);
  expectPlot("control_waveform.png", 1200, 200, 400);
  EXPECT_FALSE(fs::exists(dir / "control_spectrum.png"));
}

TEST_F(Plots, FailuresSayWhyAndLeaveNoPartialImage) {
  const std::string patch = write("p.json", kPatch);
  // Rendering without --plot leaves only the patch and the two sound files, the baseline for the
  // check on leftovers below.
  ASSERT_EQ(run("render " + patch + " --plugins " + KELVANE_PLUGIN_DIR).status, 0);
  // A plotting program that fails: an error naming the image, and no image, partial or whole.
  const CommandResult failing = run("plot " + (dir / "sound.wav").string(), "KELVANE_GNUPLOT=false");
  // The standard `false` command starts and then exits with a failure, whereas the path in the
  // next run cannot be started at all. Each case has its own message.
  EXPECT_EQ(failing.status, 1);
  EXPECT_NE(failing.output.find("sound_waveform.png: false failed"), std::string::npos) << failing.output;
  const CommandResult missing = run("plot " + (dir / "sound.wav").string(), "KELVANE_GNUPLOT=/nonexistent/gnuplot");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot run /nonexistent/gnuplot"), std::string::npos) << missing.output;
  // One look at the folder covers both failed runs.
  EXPECT_EQ(others({"p.json", "sound.wav", "control.wav"}), std::vector<std::string>{});

  const CommandResult noFile = run("plot " + (dir / "nosuch.wav").string());
  EXPECT_EQ(noFile.status, 1);
  EXPECT_NE(noFile.output.find("nosuch.wav: cannot read the sound file"), std::string::npos) << noFile.output;
}

TEST_F(Plots, ResponseCommandPlotsTheMeasuredFilter) {
  const CommandResult r = run("response --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
  ASSERT_EQ(r.status, 0) << r.output;
  // No module is named in the command, so this also fixes svfilter as the default.
  expectPlot("svfilter_response.png", 1200, 900, 900);
  const CommandResult wrong = run("response rescaler --out " + dir.string() + " --plugins " + KELVANE_PLUGIN_DIR);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.output.find("Signal"), std::string::npos) << wrong.output;
  // These cover a value that is not a number, an infinity, a huge negative and one just above the
  // limit of 10. NaN needs its own case because every ordered comparison with it is false.
  for (const char* volts : {"nan", "inf", "-1e30", "10.5"}) {
    const CommandResult refused = run(std::string("response --resonance ") + volts + " --out " + dir.string() +
                                      " --plugins " + KELVANE_PLUGIN_DIR);
    EXPECT_NE(refused.status, 0) << volts;
    EXPECT_NE(refused.output.find("Resonance takes -10 to 10 volts"), std::string::npos) << refused.output;
  }
}

TEST(PatchHostValidate, HandsTheLibraryToTheValidatorAndReturnsItsStatus) {
  const std::string plugins = std::string(" --plugins ") + KELVANE_PLUGIN_DIR;
  const CommandResult ok = run("validate rescaler --seed 1" + plugins);
  EXPECT_EQ(ok.status, 0) << ok.output;
  // The leading space matters: without it, "10 failed" would match too.
  EXPECT_NE(ok.output.find(" 0 failed"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("seed 1"), std::string::npos) << ok.output;

  const CommandResult json = run("validate --json rescaler --seed 1 --check pin-table" + plugins);
  EXPECT_EQ(json.status, 0) << json.output;
  // Searching backwards from position 0 can match only at the very start, so any text printed
  // ahead of the JSON fails this.
  EXPECT_EQ(json.output.rfind("{", 0), 0u) << json.output;

  // A library that cannot be loaded fails its checks; an unknown name or option is a usage error.
  EXPECT_EQ(run("validate /nonexistent/lib.so --seed 1 --timeout 5").status, 1);
  const CommandResult unknown = run("validate nosuch" + plugins);
  EXPECT_EQ(unknown.status, 2);
  // The message for an unknown name must mention a library that does exist, in quotes.
  EXPECT_NE(unknown.output.find("\"rescaler\""), std::string::npos) << unknown.output;
  EXPECT_EQ(run("validate rescaler --bogus" + plugins).status, 2);
}

}  // namespace
