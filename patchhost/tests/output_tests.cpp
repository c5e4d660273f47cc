// patchhost's output files (summaries, identical bytes, RF64, what an output may replace, all or
// none), misbehaving modules (ending the program, never returning), signals, plots and escaped texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "files/patch_render.h"
#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "host/library.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::CommandResult;

// patchhost with `args`, after `environment` (variable assignments for the shell).
CommandResult run(const std::string& args, const std::string& environment = "") {
  // The shell reads the NAME=value words before the program as variables for this one command. The
  // arguments are shell text too, so a path with spaces, quotes or a newline has to go through
  // shellWord first.
  return testsupport::runCommand(environment + " " + std::string(PATCHHOST) + " " + args);
}

// A word for the shell: in single quotes, a quote inside as '\''.
std::string shellWord(const fs::path& p) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds \' outside it
  // and opens a new one: a'b becomes 'a'\''b'. Other bytes pass unchanged, newlines and
  // backslashes included.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Needs four bytes from `at` on. Going through unsigned char keeps a byte of 0x80 or more from
// being sign-extended into the higher bits; the bytes 10 00 00 00 (hex) give 16.
uint32_t le32(const std::string& s, size_t at) {
  const auto b = [&](size_t i) { return uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// Googletest builds a new fixture object for each test, so `scratch` and `dir` are not shared
// between tests. Several tests compare the folder's complete listing, so a file added to one of
// them, even a log, has to be added to its expected names as well.
class Outputs : public ::testing::Test {
 protected:
  void SetUp() override { dir = scratch.path(); }
  std::string write(const std::string& name, const std::string& text) { return scratch.write(name, text); }
  // Begins with a space, as fixtures() does, so that it can be appended straight to a command's
  // arguments.
  std::string plugins() const { return std::string(" --plugins ") + KELVANE_PLUGIN_DIR; }
  std::string fixtures() const { return std::string(" --plugins ") + KELVANE_FIXTURE_DIR; }
  // The message of a render that must fail ("" if it does not), without "patchhost: ".
  std::string renderError(const std::string& patch) {
    const CommandResult r = run("render " + shellWord(patch) + plugins());
    const std::string prefix = "patchhost: ";
    // A failure with another status, or with anything printed ahead of the prefix, gives "" too.
    // Callers search the result for their message, so such a run fails their check instead of
    // passing unnoticed.
    if (r.status != 1 || r.output.rfind(prefix, 0) != 0) return "";
    return r.output.substr(prefix.size());
  }
  // Every name in the folder, recursively, sorted; temporaries begin with a dot.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The iterator lists a link to a folder but does not go into it, so what lies behind a link
    // appears once, under its real path. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (fs::path(n).filename().string()[0] == '.') out.push_back(n);
    return out;
  }
  // A patch of one misbehaving module recorded to m.wav, besides a constant 2 V to c.wav.
  std::string misbehaving(const std::string& misdeed, double seconds = 1.0) {
    // `misdeed` is a name from the pin's list, so "Non-finite" with its hyphen, not the
    // enumerator. The default second at 1000 Hz is 1000 samples in ten blocks of 100.
    // std::to_string writes 1e6 as 1000000.000000, which is a valid JSON number. A later call in
    // the same test replaces m.json.
    return write("m.json", R"({"sampleRate": 1000, "blockSize": 100, "duration": )" + std::to_string(seconds) + R"(,
      "sources": {"c": {"type": "constant", "value": 2}},
      "modules": {"m": {"library": "misbehavingmodule", "settings": {"Misdeed": ")" +
                               misdeed + R"("}}},
      "outputs": [{"file": "m.wav", "signal": "m.Out"}, {"file": "c.wav", "signal": "c"}]})");
  }

  testsupport::ScratchFolder scratch{"outputs"};
  fs::path dir;
};

// 500 frames for each output. The first output names no format and is written as float, the second
// as 16-bit samples, so one render covers both kinds.
const char* kTwoOutputs = R"({"sampleRate": 1000, "duration": 0.5,
  "sources": {"s": {"type": "sine", "frequency": 10, "amplitude": 4}},
  "outputs": [{"file": "a.wav", "signal": "s"}, {"file": "b.wav", "signal": "s", "format": "pcm16"}]})";

TEST_F(Outputs, TheSummarySaysHowManySamplesAreNotFinite) {
  // The module counts samples across calls, so the pattern does not restart with a block: 1000
  // samples are 100 rounds of ten, giving 100 NaN, 200 infinities and 700 finite samples. Such
  // samples are reported but do not fail the render.
  const CommandResult r = run("render " + misbehaving("Non-finite") + fixtures());
  ASSERT_EQ(r.status, 0) << r.output;
  // Of every ten samples one is NaN and two are infinite; the others are 1 V.
  EXPECT_NE(r.output.find("m.wav: 1.000 s, 1 channel, peak 1.000 V, RMS 1.000 V of the finite samples; "
                          "300 not finite (100 NaN, 200 infinite)\n"),
            std::string::npos)
      << r.output;
  // The newline in the searched text matters: it shows that a file with finite samples alone gets
  // no remark after its RMS.
  EXPECT_NE(r.output.find("c.wav: 1.000 s, 1 channel, peak 2.000 V, RMS 2.000 V\n"), std::string::npos) << r.output;
}

TEST_F(Outputs, IdenticalRendersGiveIdenticalBytes) {
  const std::string patch = write("p.json", kTwoOutputs);
  ASSERT_EQ(run("render " + shellWord(patch)).status, 0);
  const std::string a = testsupport::readFile(dir / "a.wav"), b = testsupport::readFile(dir / "b.wav");
  // The float file keeps its PEAK chunk (version 1, the peak and where it is), stamped 0.
  const size_t peak = a.find("PEAK");
  ASSERT_NE(peak, std::string::npos);
  EXPECT_LT(peak, a.find("data"));
  // Offsets from the chunk's name: the size is at 4, the version at 8, the time stamp at 12, then
  // for the first channel the peak value at 16 and its frame at 20.
  EXPECT_EQ(le32(a, peak + 8), 1u);
  EXPECT_EQ(le32(a, peak + 12), 0u);
  float value;
  // Copied because the bytes in the string need not be aligned for a float. 4 V is 0.4 in the
  // file, where 10 V is 1.0.
  std::memcpy(&value, a.data() + peak + 16, 4);
  EXPECT_NEAR(value, 0.4f, 1e-6f);
  EXPECT_EQ(le32(a, peak + 20), 25u);  // a quarter period of 10 Hz at 1000 Hz
  // A later render of the same patch: the same bytes.
  std::this_thread::sleep_for(1100ms);  // a time stamp would differ by now
  // The stamp of a PEAK chunk counts whole seconds, so the pause has to be longer than one second
  // for a stamped file to differ with certainty.
  ASSERT_EQ(run("render " + shellWord(patch)).status, 0);
  // Compared inside EXPECT_TRUE so that a difference does not print two binary files, as EXPECT_EQ
  // would.
  EXPECT_TRUE(testsupport::readFile(dir / "a.wav") == a);
  EXPECT_TRUE(testsupport::readFile(dir / "b.wav") == b);
}

TEST_F(Outputs, FilesTooLargeForRiffWaveAreRf64) {
  // The limit comes from RIFF's 32-bit sizes, which end at 2^32 - 1 bytes. 2^31 frames of two
  // bytes are exactly 2^32 and no longer fit, while 2^19 frames fewer leave 2^32 - 2^20, which
  // does. The frame counts are computed in 64 bits, since ten hours of stereo float take 36000 *
  // 44100 * 8 = 12.7e9 bytes.
  struct Case {
    const char* what;
    int64_t frames;
    int32_t channels;
    host::WavFormat format;
    bool rf64;
  } cases[] = {
      {"ten hours of stereo float at 44.1 kHz (12.7 GB)", 10LL * 3600 * 44100, 2, host::WavFormat::Float32, true},
      {"six hours of mono float at 44.1 kHz (3.8 GB)", 6LL * 3600 * 44100, 1, host::WavFormat::Float32, false},
      {"an hour of 64 channels of 24 bits at 48 kHz (33 GB)", 3600LL * 48000, 64, host::WavFormat::Pcm24, true},
      {"4 GiB of 16-bit samples exactly", 1LL << 31, 1, host::WavFormat::Pcm16, true},
      {"4 GiB less a MiB of 16-bit samples", (1LL << 31) - (1 << 19), 1, host::WavFormat::Pcm16, false},
      {"4 GiB less a MiB in 1024 float channels", ((1LL << 32) - (1 << 20)) / 4096, 1024, host::WavFormat::Float32,
       false},
      {"nothing", 0, 2, host::WavFormat::Float32, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::needsRf64(c.frames, c.channels, c.format), c.rf64) << c.what;

  // An RF64 file is read back as any WAV is; a small file stays plain RIFF WAVE.
  const float samples[4] = {0.5f, -0.25f, 0.125f, 1.0f};
  for (const int64_t expected : {int64_t{2}, int64_t{1} << 31}) {
    const std::string path = (dir / "f.wav").string();
    {
      // The last argument announces the length in advance, and the kind of file follows from it:
      // both rounds write the same two frames, yet the large announcement has to give RF64. This
      // tests the large format without writing gigabytes.
      host::WavWriter w(path, 1000, 2, host::WavFormat::Float32, expected * 2);
      w.write(samples, 2);
      w.close();
    }
    const std::string bytes = testsupport::readFile(path);
    EXPECT_EQ(bytes.substr(0, 4), expected > 2 ? "RF64" : "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    // Checked for plain RIFF alone, because RF64 keeps its real sizes in a separate 64-bit chunk.
    // Two frames of two floats are 16 bytes; the RIFF size leaves out the 8 bytes of its own name
    // and size field, and the data chunk has to be the last thing in the file.
    if (expected == 2) {
      EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
      const size_t data = bytes.find("data");
      EXPECT_EQ(le32(bytes, data + 4), 16u);
      EXPECT_EQ(data + 8 + 16, bytes.size());
    }
    const auto back = host::readSoundFile(path);
    // Two frames in both rounds: the length read back is what was written, not what was announced.
    // The four values are exact in binary, so they can be compared without a tolerance.
    ASSERT_EQ(back->frames, 2);
    EXPECT_EQ(back->samples, std::vector<float>(samples, samples + 4));
  }
}

TEST_F(Outputs, OutputsThatMustNotBeReplacedAreRefused) {
  write("in.wav", "");
  {
    host::WavWriter w((dir / "in.wav").string(), 1000, 1);
    const float x[2] = {0.5f, 0.25f};
    w.write(x, 2);
    w.close();
  }
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "deep" / "inner");
  fs::create_symlink(dir / "deep" / "inner", dir / "lnk");
  // This link dangles until the first case writes p.json. alink.wav below dangles throughout,
  // since no case gets as far as writing a.wav; two outputs must be recognised as one file even
  // when that file does not exist yet.
  fs::create_symlink(dir / "p.json", dir / "patchlink.wav");
  fs::create_symlink(dir / "a.wav", dir / "alink.wav");
  // The path of the built module itself, not of a copy: if the refusal stopped working, this test
  // would overwrite a library that other tests load.
  const std::string library = host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler");
  // Nodes of the test's own, never the system's: a pipe, and (for root) a null device.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  // Making a device node needs privileges. Without them `device` is false, and the null case, its
  // check and its name in the final listing all drop out together.
  const bool device = mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    std::string outputs;
    std::string expect;
  };
  std::vector<Case> cases = {
      {R"({"file": "pipe", "signal": "s"})",
       "at /outputs/0/file: " + (dir / "pipe").string() + " is a pipe; an output replaces only a regular file"},
      {R"({"file": "folder", "signal": "s"})", "folder is a folder"},
      {R"({"file": "folder/", "signal": "s"})", "\"folder/\" names a folder, not a file"},
      {R"({"file": "..", "signal": "s"})", "\"..\" names a folder, not a file"},
      {R"({"file": "p.json", "signal": "s"})", "is the patch file"},
      {R"({"file": "patchlink.wav", "signal": "s"})", "is the patch file"},
      {R"({"file": "in.wav", "signal": "s"})", "is the input file"},
      {R"({"file": ")" + library + R"(", "signal": "s"})", "is the module library"},
      {R"({"file": "p.json/x.wav", "signal": "s"})", "cannot make the folder"},
      {R"({"file": "a.wav", "signal": "s"}, {"file": "alink.wav", "signal": "s"})",
       "at /outputs/1/file: a second output to"},
      {R"({"file": "b.wav", "signal": "s"}, {"file": "folder/../b.wav", "signal": "s"})",
       "at /outputs/1/file: a second output to"},
      // Through the link, ".." is the folder above the link's target: deep/c.wav.
      {R"({"file": "deep/c.wav", "signal": "s"}, {"file": "lnk/../c.wav", "signal": "s"})",
       "at /outputs/1/file: a second output to"},
  };
  if (device)
    cases.push_back({R"({"file": "null", "signal": "s"})",
                     (dir / "null").string() + " is a device; an output replaces only a regular file"});
  const std::string before = testsupport::readFile(dir / "in.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputs);
    // Written anew for each case. "take" makes in.wav an input of the patch and "r" makes the
    // rescaler a library in use; without them the cases that name those two files would have
    // nothing to collide with.
    const std::string patch = write("p.json", R"({"sampleRate": 1000, "duration": 0.1,
      "sources": {"s": {"type": "constant", "value": 1}, "take": {"type": "wav", "file": "in.wav"}},
      "modules": {"r": {"library": "rescaler"}}, "wires": [["take", "r.Input"]],
      "outputs": [)" + c.outputs + "]}");
    const std::string message = renderError(patch);
    EXPECT_EQ(message.rfind(patch + ": ", 0), 0u) << message;
    // One newline means one line of error, with no second message after it.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_NE(message.find(c.expect), std::string::npos) << message;
    // A sound file written over the patch would begin with R instead of the brace.
    EXPECT_EQ(testsupport::readFile(patch).substr(0, 1), "{");
  }
  EXPECT_EQ(testsupport::readFile(dir / "in.wav"), before);
  // Only the type is looked at. Opening the pipe to read it would block until something opened it
  // for writing.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(dir / "null"));
  }
  std::vector<std::string> expected = {"alink.wav", "deep",   "deep/inner",    "folder", "in.wav",
                                       "lnk",       "p.json", "patchlink.wav", "pipe"};
  if (device) expected.push_back("null");
  std::sort(expected.begin(), expected.end());
  // The complete listing also shows that the refused pairs left no a.wav, b.wav or deep/c.wav and
  // no temporary file.
  EXPECT_EQ(names(), expected);
}

TEST_F(Outputs, LinksAreWrittenThroughAndKept) {
  write("real/old.wav", "old");
  // A relative target is resolved from the folder that holds the link, so this leads to
  // real/old.wav inside `dir`; the next link uses an absolute path, so both kinds are covered.
  fs::create_symlink(fs::path("real") / "old.wav", dir / "a.wav");
  fs::create_symlink(dir / "real" / "new.wav", dir / "b.wav");  // dangling: its file is made
  const CommandResult r = run("render " + shellWord(write("p.json", kTwoOutputs)));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("a.wav: 0.500 s"), std::string::npos) << r.output;
  // Renaming a finished file onto the link's own name would turn the link into a regular file and
  // leave real/old.wav with its old content.
  EXPECT_TRUE(fs::is_symlink(dir / "a.wav"));
  EXPECT_TRUE(fs::is_symlink(dir / "b.wav"));
  EXPECT_EQ(host::readSoundFile((dir / "real" / "old.wav").string())->frames, 500);
  EXPECT_EQ(host::readSoundFile((dir / "real" / "new.wav").string())->frames, 500);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(Outputs, OutputsAreReplacedAllOrNone) {
  // The second output's name is a folder: refused before anything is rendered or replaced.
  write("a.wav", "old");
  fs::create_directories(dir / "b.wav");
  const CommandResult r = run("render " + shellWord(write("p.json", kTwoOutputs)) + plugins());
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("at /outputs/1/file: " + (dir / "b.wav").string() + " is a folder"), std::string::npos)
      << r.output;
  EXPECT_EQ(testsupport::readFile(dir / "a.wav"), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.wav", "b.wav", "p.json"}));

  // When one replacement fails (here its temporary is gone), those done are undone.
  const auto t = [&](const char* n) { return (dir / n).string(); };
  write("t1", "new1");
  write("t2", "new2");
  write("x1", "old1");
  write("x3", "old3");
  // t3 does not exist, and it comes last so that two moves are already done when it fails. The
  // undoing differs between them: x1 had a file, which must come back, while x2 had none and must
  // be gone again. x3 must keep its content.
  const std::vector<std::pair<std::string, std::string>> moves = {
      {t("t1"), t("x1")}, {t("t2"), t("x2")}, {t("t3"), t("x3")}};
  try {
    host::replaceFiles(moves);
    ADD_FAILURE() << "no error";
  } catch (const host::HostError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot put " + t("x3") +
                                         " in place: No such file or directory; no output file was replaced"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(testsupport::readFile(t("x1")), "old1");
  EXPECT_FALSE(fs::exists(t("x2")));
  EXPECT_EQ(testsupport::readFile(t("x3")), "old3");
  // The new files return to their temporary names as well, which is why the same `moves` can be
  // run again below once t3 exists.
  EXPECT_EQ(testsupport::readFile(t("t1")), "new1");
  EXPECT_EQ(testsupport::readFile(t("t2")), "new2");
  // All succeed: every target replaced, nothing else left.
  write("t3", "new3");
  host::replaceFiles(moves);
  EXPECT_EQ(testsupport::readFile(t("x1")) + testsupport::readFile(t("x2")) + testsupport::readFile(t("x3")),
            "new1new2new3");
  for (const char* n : {"t1", "t2", "t3"}) EXPECT_FALSE(fs::exists(t(n))) << n;
}

TEST_F(Outputs, LongNamesWorkAndFileErrorsSayWhy) {
  // A name of 244 bytes, which the file system takes: its temporary name stays within the limit.
  const std::string longName = std::string(240, 'n') + ".wav";
  const std::string patch = write("long.json", R"({"sampleRate": 1000, "duration": 0.1,
      "sources": {"s": {"type": "constant", "value": 1}}, "outputs": [{"file": ")" +
                                                   longName + R"(", "signal": "s"}]})");
  const CommandResult r = run("render " + shellWord(patch) + plugins());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(host::readSoundFile((dir / longName).string())->frames, 100);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // 255 bytes is the usual limit for one name on Linux. The long name of 244 bytes is cut so that
  // the temporary name fills that limit exactly; the folder's part does not count towards it.
  EXPECT_EQ(host::temporaryPath("/x/" + longName, "0").size(), std::string("/x/").size() + 255);
  // Cut between the characters of UTF-8, never inside one.
  const std::string accents = host::temporaryPath(
      "/x/" + std::string(1, 'a') +
          [] {
            // 125 characters of two bytes after the single 'a' make a name of 251 bytes, too long
            // to take the additions of a temporary name uncut.
            std::string s;
            for (int i = 0; i < 125; ++i) s += "\xC3\xA9";
            return s;
          }(),
      "0");
  EXPECT_LE(fs::path(accents).filename().string().size(), 255u);
  // C3 is the first byte of the two-byte character, so C3 directly before a dot would mean that
  // the cut had split one.
  EXPECT_EQ(accents.find("\xC3."), std::string::npos) << accents;

  // Too many channels: the limit is named.
  std::string signals;
  // One channel more than the limit of 1024, all taken from the same signal.
  for (int i = 0; i < 1025; ++i) signals += std::string(i ? ", " : "") + "\"s\"";
  const std::string wide = write("wide.json", R"({"sampleRate": 1000, "duration": 0.1,
      "sources": {"s": {"type": "constant", "value": 1}}, "outputs": [{"file": "w.wav", "signals": [)" +
                                                  signals + "]}]}");
  EXPECT_NE(renderError(wide).find("at /outputs/0/file: " + (dir / "w.wav").string() +
                                   ": cannot write the sound file: 1025 channels; a WAV file holds 1 to 1024"),
            std::string::npos)
      << renderError(wide);

  // A folder that cannot be written in: the system's reason (not for root, who may write anywhere).
  if (geteuid() != 0) {
    fs::create_directories(dir / "locked");
    // Readable and enterable but not writable, so nothing can be made inside. The folder stays
    // empty and can still be removed, as that takes write permission in its parent.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string locked = write("locked.json", R"({"sampleRate": 1000, "duration": 0.1,
        "sources": {"s": {"type": "constant", "value": 1}}, "outputs": [{"file": "locked/l.wav", "signal": "s"}]})");
    EXPECT_NE(renderError(locked).find("l.wav: cannot write the sound file: Permission denied"), std::string::npos)
        << renderError(locked);
  }
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(Outputs, AModuleThatEndsTheProgramFailsTheCommand) {
  const CommandResult r = run("render " + misbehaving("Exit") + fixtures());
  // The module calls exit(0), which by itself would look like success to the shell; the command
  // has to turn it into status 1.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("m.json: a module ended the program during the render; no output was written"),
            std::string::npos)
      << r.output;
  // Not even c.wav is there, though its constant source has nothing to do with the module that
  // ended the program.
  EXPECT_EQ(names(), std::vector<std::string>{"m.json"});

  // The module checks this variable in getPinProperties, so the program ends while its pins are
  // being read, without any processing.
  const CommandResult i = run("info misbehavingmodule" + fixtures(), "KELVANE_MISBEHAVE=exit");
  EXPECT_EQ(i.status, 1) << i.output;
  EXPECT_NE(i.output.find("the module library ended the program while it was being read"), std::string::npos)
      << i.output;
}

// patchhost run in the background, its output in a file.
class Background {
 public:
  Background(const std::string& args, const fs::path& log, const std::vector<std::string>& environment = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      // putenv keeps the pointer it is given instead of copying the text. The strings belong to
      // `environment`, which lives in the child until execl takes over, and the parent's own
      // environment is not changed.
      for (const auto& e : environment) putenv(const_cast<char*>(e.c_str()));
      // The shell's exec replaces the shell with patchhost under the same process id. Without it,
      // signals sent to pid_ could reach the shell and leave patchhost running.
      execl("/bin/sh", "sh", "-c", ("exec " + std::string(PATCHHOST) + " " + args).c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and output buffers that the
      // child inherited from the test program.
      _exit(127);
    }
  }
  ~Background() {
    // Covers a test that leaves early through a failed ASSERT as well as a wait that ran out of
    // time, so no render outlives its test and no zombie remains.
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when it ended by a signal or did not end within `limit`.
  int wait(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        // A process killed outright by a signal gives -1 here, so an expected 128 + SIGTERM, which
        // is 143, shows that patchhost handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  // Set once waitpid has collected the process. Its id may then be given to another process, so
  // the destructor must not signal it any more.
  bool done_ = false;
};

// Waits until a file whose name holds `part` is in `folder`.
bool appears(const fs::path& folder, const std::string& part) {
  // 1000 tries 20 ms apart, so it gives up after about 20 s. Subfolders are not searched.
  for (int i = 0; i < 1000; ++i) {
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Waits until `log` holds `text`.
bool logged(const fs::path& log, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (testsupport::readFile(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST_F(Outputs, SignalsRemoveTheTemporaryFilesAndFailTheCommand) {
  // The three cases take different ways out: the time limit after one signal, a second signal
  // during that wait, and an ordinary stop while the module still returns from its calls. A
  // million seconds at 1000 Hz are 1e9 frames, meant to keep that last render busy until the
  // signal.
  struct Case {
    const char* what;
    const char* misdeed;
    double seconds;
    std::vector<int> signals;
    int status;
    const char* message;
  } cases[] = {
      {"SIGTERM, a module stuck in a call",
       "Hang",
       1.0,
       {SIGTERM},
       128 + SIGTERM,
       "not stopped within 2 s of the signal"},
      {"SIGINT twice, a module stuck in a call", "Hang", 1.0, {SIGINT, SIGINT}, 128 + SIGINT, "interrupted again"},
      {"SIGHUP, a long render", "None", 1e6, {SIGHUP}, 128 + SIGHUP, "the render was interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Background p("render " + shellWord(misbehaving(c.misdeed, c.seconds)) + fixtures(), dir / "log");
    ASSERT_TRUE(appears(dir, ".partial"));
    // The temporary file can appear before the module is called. Waiting for its message makes
    // sure that the signal finds the render stuck inside the call.
    if (std::string(c.misdeed) == "Hang") {
      ASSERT_TRUE(logged(dir / "log", "hanging"));
    }
    for (int s : c.signals) {
      p.signal(s);
      // Pending signals of the same number merge into one, so the two SIGINTs need a gap. 100 ms
      // is also far below the 2 s limit, so the second arrives while the first is still being
      // waited on.
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(p.wait(20s), c.status);
    EXPECT_NE(testsupport::readFile(dir / "log").find(c.message), std::string::npos)
        << testsupport::readFile(dir / "log");
    EXPECT_EQ(names(), (std::vector<std::string>{"log", "m.json"}));
  }

  // SIGTERM while plotting: the plot program is stopped, the plot's temporaries go; the WAV files
  // were finished before and stay.
  write("slowplot", "#!/bin/sh\nexec sleep 10\n");
  // The script must be executable to stand in for the plot program. Its exec lets sleep take over
  // the script's process, so stopping that process leaves no sleep behind.
  fs::permissions(dir / "slowplot", fs::perms::owner_all);
  Background p("render --plot " + shellWord(misbehaving("None")) + fixtures(), dir / "log",
               {"KELVANE_GNUPLOT=" + (dir / "slowplot").string()});
  // The plot's own temporary file marks that plotting has begun; a signal before it would
  // interrupt the render instead.
  ASSERT_TRUE(appears(dir, "gp.partial"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 128 + SIGTERM);
  EXPECT_NE(testsupport::readFile(dir / "log").find("interrupted by signal 15"), std::string::npos)
      << testsupport::readFile(dir / "log");
  EXPECT_EQ(names(), (std::vector<std::string>{"c.wav", "log", "m.json", "m.wav", "slowplot"}));
}

TEST_F(Outputs, PlotsTakeManyChannelsAndAnyName) {
  // 130 channels: three images of at most 64 channels each.
  const std::string wide = (dir / "wide.wav").string();
  {
    host::WavWriter w(wide, 1000, 130);
    std::vector<float> frames(130 * 50);
    // Each channel holds a constant of its own, c / 130, so the values stay below 1.0.
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 130) / 130.0f;
    w.write(frames.data(), 50);
    w.close();
  }
  const std::string odd = (dir / "new\nline 'quoted' \"double\" back\\slash.wav").string();
  fs::copy_file(dir / "wide.wav", odd);
  const CommandResult r = run("plot " + shellWord(wide) + " " + shellWord(odd));
  ASSERT_EQ(r.status, 0) << r.output;
  for (const std::string stem : {"wide", "new\nline 'quoted' \"double\" back\\slash"})
    for (const std::string page : {"", "-2", "-3"}) {
      const fs::path png = dir / (stem + "_waveform" + page + ".png");
      const std::string bytes = testsupport::readFile(png);
      // The height is read from bytes 20 to 23, so a shorter file has to stop the test here. A PNG
      // has 8 bytes of signature, then the header chunk's length and type, the width at 16 and the
      // height at 20, high byte first.
      ASSERT_GT(bytes.size(), 24u) << png;
      EXPECT_EQ(bytes.substr(1, 3), "PNG");
      const auto be32 = [&](size_t at) {
        return (uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
               (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
               (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) | static_cast<unsigned char>(bytes[at + 3]);
      };
      // The height shows how many channels a page holds, at 150 pixels each plus 30: 9630 for the
      // two pages of 64 and 330 for the last page with the remaining 2.
      EXPECT_EQ(be32(20), page == "-3" ? 30u + 150u * 2u : 30u + 150u * 64u) << png;
    }
  EXPECT_FALSE(fs::exists(dir / "wide_waveform-4.png"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST(PatchHostInfoTexts, ControlCharactersAreShownEscaped) {
  const CommandResult r = run(std::string("info misbehavingmodule --plugins ") + KELVANE_FIXTURE_DIR);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Name:        Misbehaving\\ttest module\n"), std::string::npos) << r.output;
  // A newline in the about text stays a line break and the next line is indented by two spaces,
  // while tab, escape, bell and carriage return appear as visible text.
  EXPECT_NE(r.output.find(
                "\nAbout:\n  Misbehaves on request.\n  \\tA tab, an escape \\x1b[31mred\\x1b[0m and a bell \\x07.\\r\n"
                "  The end.\n"),
            std::string::npos)
      << r.output;
  // Checks the whole output, not just the two texts above; newline is the one control character
  // allowed. Without the cast, bytes of 0x80 and above would be negative where char is signed and
  // would count as control characters.
  EXPECT_EQ(std::count_if(r.output.begin(), r.output.end(),
                          [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F; }),
            0);
}

}  // namespace
