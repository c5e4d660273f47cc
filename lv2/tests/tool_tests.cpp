// The bundle through Debian's LV2 tools, as a Linux music program would meet it: lv2_validate
// (sord_validate) on its descriptions, lv2ls and lv2info reading them, lv2apply running the rescaler
// and the filter over a WAV file against `patchhost render` of the same patch, and (built as
// lv2_jalv_tests, with KELVANE_LV2_JALV) each plug-in in jalv under a JACK server of the test's own.
//
// What the descriptions must say comes from the module libraries themselves, as `patchhost info`
// prints their pin tables: every pin but a file name is a port, in pin order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/wav_file.h"
#include "test_support.h"

#ifdef KELVANE_LV2_JALV
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "jack_harness.h"
#endif

namespace {

using testsupport::runCommand;

const std::string kBundle = KELVANE_LV2_BUNDLE;
const std::string kLv2Path = std::filesystem::path(kBundle).parent_path().string();
const std::vector<std::string> kModules = {"rescaler", "voltstofreq", "svfilter",  "stepsequencer",
                                           "bpmclock", "granulator",  "waveplayer"};

std::string uriOf(const std::string& module) { return "urn:kelvane-modules:" + module; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// ---- what the module says: `patchhost info` ----

struct Pin {
  int index = 0;
  std::string name, direction, type;  // direction: In, Out, Parameter; type: Stream, Float, Choice, Text, ...
  bool hasDefault = false, hasList = false;
  std::string defaultValue, list, flags;
};

struct ModuleInfo {
  std::string name;
  std::vector<Pin> pins;
};

ModuleInfo moduleInfo(const std::string& module) {
  const auto r = runCommand(std::string(PATCHHOST) + " info " + module);
  EXPECT_EQ(r.status, 0) << r.output;
  ModuleInfo info;
  static const std::regex pinLine(
      R"re(^\s*(\d+)\s+"([^"]*)"\s+(\S+)\s+(\S+)\s+(?:"([^"]*)"|(-))\s+(?:"([^"]*)"|(-))\s+(\S+)\s*$)re");
  bool inPins = false;
  for (const auto& line : linesOf(r.output)) {
    if (line.rfind("Name:", 0) == 0) info.name = line.substr(line.find_first_not_of(' ', 5));
    if (line.rfind("Pins (", 0) == 0) inPins = true;
    std::smatch m;
    if (inPins && std::regex_match(line, m, pinLine)) {
      Pin p;
      p.index = std::stoi(m[1]);
      p.name = m[2];
      p.direction = m[3];
      p.type = m[4];
      p.hasDefault = !m[6].matched;
      p.defaultValue = m[5];
      p.hasList = !m[8].matched;
      p.list = m[7];
      p.flags = m[9];
      info.pins.push_back(p);
    }
  }
  return info;
}

// ---- what the plug-in must show ----

enum class Kind { AudioIn, AudioOut, Control, AtomIn, AtomOut };

struct Expected {
  Kind kind = Kind::AudioIn;
  std::string symbol, name;
  bool integer = false;
  double minimum = 0, maximum = 0, defaultValue = 0;
  std::map<double, std::string> items;  // value -> label
};

// "Out High" -> "out_high": lower case, every other character than a letter or digit as "_".
std::string symbolOf(const std::string& name) {
  std::string s;
  for (unsigned char c : name) s += (c < 0x80 && std::isalnum(c)) ? static_cast<char>(std::tolower(c)) : '_';
  return s;
}

// A choice list as the pin table gives it: "a,b" (values by position) or "a=1,b=2".
std::map<double, std::string> itemsOf(const std::string& list) {
  std::map<double, std::string> items;
  std::istringstream in(list);
  int position = 0;
  for (std::string item; std::getline(in, item, ','); ++position) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      items[position] = trimmed(item);
    } else {
      items[std::stod(item.substr(eq + 1))] = trimmed(item.substr(0, eq));
    }
  }
  return items;
}

// The ports, in order, that a module's pin table gives: streams as audio ports, settings as control
// ports (choices as integer enumerations; "(ms)" settings from 0 to 10 s, all others ±10 V), no
// port for a file name, then the atom input and (with a file name) the atom output.
std::vector<Expected> expectedPorts(const ModuleInfo& info) {
  std::vector<Expected> ports;
  std::set<std::string> taken{"control", "notify"};
  bool fileName = false;
  for (const Pin& pin : info.pins) {
    if (pin.type == "Text") {
      fileName = fileName || pin.flags.find("FileName") != std::string::npos;
      continue;
    }
    Expected e;
    e.name = pin.name;
    if (pin.type == "Stream") {
      e.kind = pin.direction == "Out" ? Kind::AudioOut : Kind::AudioIn;
    } else {
      e.kind = Kind::Control;
      if (pin.type == "Choice") {
        e.integer = true;
        e.items = itemsOf(pin.list);
        e.minimum = e.items.begin()->first;
        e.maximum = e.items.rbegin()->first;
        const double wanted = pin.hasDefault ? std::stod(pin.defaultValue) : e.minimum;
        e.defaultValue = e.items.count(wanted) != 0 ? wanted : e.items.begin()->first;
      } else {
        const bool ms = pin.name.size() >= 4 && pin.name.compare(pin.name.size() - 4, 4, "(ms)") == 0;
        e.minimum = ms ? 0.0 : -10.0;
        e.maximum = ms ? 10000.0 : 10.0;
        e.defaultValue = pin.hasDefault ? std::stod(pin.defaultValue) : 0.0;
      }
    }
    e.symbol = symbolOf(pin.name);
    if (taken.count(e.symbol) != 0) e.symbol += e.kind == Kind::AudioOut ? "_out" : "_in";
    taken.insert(e.symbol);
    ports.push_back(e);
  }
  Expected control;
  control.kind = Kind::AtomIn;
  control.symbol = "control";
  control.name = "Control";
  ports.push_back(control);
  if (fileName) {
    Expected notify;
    notify.kind = Kind::AtomOut;
    notify.symbol = "notify";
    notify.name = "Notify";
    ports.push_back(notify);
  }
  return ports;
}

#ifndef KELVANE_LV2_JALV

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A command of Debian's LV2 tools, finding our bundle alone.
testsupport::CommandResult lv2Tool(const std::string& commandLine) {
  return runCommand("LV2_PATH=" + quoted(kLv2Path) + " " + commandLine);
}

// ---- what lv2info shows ----

struct Shown {
  std::set<std::string> types, properties;
  std::string symbol, name, minimum, maximum, defaultValue;
  std::map<double, std::string> points;
};

struct PluginShown {
  std::string name;
  std::map<int, Shown> ports;
};

PluginShown parseLv2info(const std::string& text) {
  PluginShown shown;
  static const std::regex portLine(R"(^\tPort (\d+):\s*$)");
  static const std::regex pointLine(R"re(^\t\t\t(\S+) = "(.*)"\s*$)re");
  Shown* port = nullptr;
  std::string key;
  for (const auto& line : linesOf(text)) {
    std::smatch m;
    if (std::regex_match(line, m, portLine)) {
      port = &shown.ports[std::stoi(m[1])];
      continue;
    }
    if (port == nullptr) {
      if (line.rfind("\tName:", 0) == 0) shown.name = line.substr(line.find_first_not_of(' ', 6));
      continue;
    }
    if (std::regex_match(line, m, pointLine)) {
      port->points[std::stod(m[1])] = m[2];
      continue;
    }
    if (line.rfind("\t\t", 0) != 0 || line.size() < 3) continue;
    std::string value;
    if (line[2] == ' ') {
      value = trimmed(line.substr(2));  // a further value of the key above
    } else {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      key = line.substr(2, colon - 2);
      value = line.size() > colon + 1 ? line.substr(line.find_first_not_of(' ', colon + 1)) : "";
    }
    if (key == "Type") port->types.insert(value);
    if (key == "Properties") port->properties.insert(value);
    if (key == "Symbol") port->symbol = value;
    if (key == "Name") port->name = value;
    if (key == "Minimum") port->minimum = value;
    if (key == "Maximum") port->maximum = value;
    if (key == "Default") port->defaultValue = value;
  }
  return shown;
}

std::string printed(double v) {  // as lv2info prints a number
  char text[64];
  std::snprintf(text, sizeof text, "%f", v);
  return text;
}

const std::string kLv2 = "http://lv2plug.in/ns/lv2core#";
const std::string kAtomPort = "http://lv2plug.in/ns/ext/atom#AtomPort";

// ---- the descriptions ----

TEST(Lv2Tools, ValidateFindsNoErrorInTheBundle) {
  std::string files = quoted(kBundle + "/manifest.ttl");
  for (const auto& m : kModules) files += " " + quoted(kBundle + "/" + m + ".ttl");
  const auto r = runCommand("lv2_validate " + files);
  EXPECT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(Found (\d+) errors among (\d+) files)"))) << r.output;
  EXPECT_EQ(m[1], "0") << r.output;
  // Every file of the bundle was among those read: LV2's own vocabularies and our eight.
  EXPECT_GE(std::stoi(m[2]), 8) << r.output;
  EXPECT_EQ(r.output.find("error:"), std::string::npos) << r.output;
}

TEST(Lv2Tools, ListsExactlyTheSevenPlugins) {
  const auto r = lv2Tool("lv2ls");
  ASSERT_EQ(r.status, 0) << r.output;
  auto listed = linesOf(r.output);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> wanted;
  for (const auto& m : kModules) wanted.push_back(uriOf(m));
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(listed, wanted) << r.output;
}

class Lv2Info : public ::testing::TestWithParam<std::string> {};

// Each port of the plug-in as lv2info reads it, against the module's pin table: its kind, symbol,
// name, range, default, and a choice's items; the plug-in's name is the module's.
TEST_P(Lv2Info, ShowsEveryPortWithItsRange) {
  const std::string module = GetParam();
  const ModuleInfo info = moduleInfo(module);
  ASSERT_FALSE(info.pins.empty());
  const auto expected = expectedPorts(info);
  const auto r = lv2Tool("lv2info " + uriOf(module));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
  const PluginShown shown = parseLv2info(r.output);
  EXPECT_EQ(shown.name, info.name);
  ASSERT_EQ(shown.ports.size(), expected.size()) << r.output;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    SCOPED_TRACE("port " + std::to_string(i) + " \"" + e.name + "\"");
    ASSERT_EQ(shown.ports.count(static_cast<int>(i)), 1u);
    const Shown& s = shown.ports.at(static_cast<int>(i));
    EXPECT_EQ(s.symbol, e.symbol);
    EXPECT_EQ(s.name, e.name);
    const bool input = e.kind == Kind::AudioIn || e.kind == Kind::Control || e.kind == Kind::AtomIn;
    EXPECT_EQ(s.types.count(kLv2 + (input ? "InputPort" : "OutputPort")), 1u);
    switch (e.kind) {
      case Kind::AudioIn:
        EXPECT_EQ(s.types.count(kLv2 + "AudioPort"), 1u);
        EXPECT_EQ(s.properties.count(kLv2 + "connectionOptional"), 1u);
        break;
      case Kind::AudioOut: EXPECT_EQ(s.types.count(kLv2 + "AudioPort"), 1u); break;
      case Kind::Control:
        EXPECT_EQ(s.types.count(kLv2 + "ControlPort"), 1u);
        EXPECT_EQ(s.minimum, printed(e.minimum));
        EXPECT_EQ(s.maximum, printed(e.maximum));
        EXPECT_EQ(s.defaultValue, printed(e.defaultValue));
        EXPECT_EQ(s.properties.count(kLv2 + "integer"), e.integer ? 1u : 0u);
        EXPECT_EQ(s.properties.count(kLv2 + "enumeration"), e.integer ? 1u : 0u);
        EXPECT_EQ(s.points, e.items);
        break;
      case Kind::AtomIn:
      case Kind::AtomOut: EXPECT_EQ(s.types.count(kAtomPort), 1u); break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2Info, ::testing::ValuesIn(kModules));

// ---- lv2apply against patchhost render ----

struct ApplyCase {
  std::string module;
  std::vector<std::string> inputs;                            // the module's stream inputs, one channel each
  std::vector<std::pair<std::string, std::string>> settings;  // pin name, value (as the patch and -c take it)
  std::vector<std::string> outputs;                           // its stream outputs, in port order
};

std::string jsonText(const std::string& s) { return "\"" + s + "\""; }

void render(const std::string& patchPath) {
  const auto r = runCommand(std::string(PATCHHOST) + " render " + quoted(patchPath));
  ASSERT_EQ(r.status, 0) << r.output;
}

void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.module; }

class Lv2Apply : public ::testing::TestWithParam<ApplyCase> {};

// The sources (saw and sines, three of them for the filter's Signal, Pitch and Resonance) are
// rendered into a float WAV; lv2apply runs the plug-in over it, one frame per run, and `patchhost
// render` runs the module over the same file (a wav source per input) in blocks of 100. The two
// files must agree channel for channel and bit for bit.
TEST_P(Lv2Apply, GivesWhatRenderGivesBitForBit) {
  const ApplyCase& c = GetParam();
  testsupport::ScratchFolder folder("lv2apply");
  const std::vector<std::string> sources = {
      R"({"type": "saw", "frequency": 220, "amplitude": 5})",
      R"({"type": "sine", "frequency": 3, "amplitude": 2, "offset": 5})",
      R"({"type": "sine", "frequency": 1.5, "amplitude": 4, "offset": 4, "phase": 30})"};
  const std::string head = R"("sampleRate": 48000, "blockSize": 100, "duration": 0.5, )";
  std::string sourceMembers, channels;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    sourceMembers += std::string(i ? ", " : "") + "\"s" + std::to_string(i) + "\": " + sources.at(i);
    channels += std::string(i ? ", " : "") + "\"s" + std::to_string(i) + "\"";
  }
  render(folder.write("input.json", "{" + head + "\"sources\": {" + sourceMembers +
                                        "}, \"outputs\": [{\"file\": \"input.wav\", \"signals\": [" + channels +
                                        "]}]}"));

  std::string wavSources, wires, settings, controls, outputs;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const std::string name = "w" + std::to_string(i);
    wavSources += std::string(i ? ", " : "") + jsonText(name) +
                  ": {\"type\": \"wav\", \"file\": \"input.wav\", \"channel\": " + std::to_string(i) + "}";
    wires += std::string(i ? ", " : "") + "[" + jsonText(name) + ", " + jsonText("m." + c.inputs[i]) + "]";
  }
  for (size_t i = 0; i < c.settings.size(); ++i) {
    settings += std::string(i ? ", " : "") + jsonText(c.settings[i].first) + ": " + c.settings[i].second;
    controls += " -c " + symbolOf(c.settings[i].first) + " " + c.settings[i].second;
  }
  for (size_t i = 0; i < c.outputs.size(); ++i) outputs += std::string(i ? ", " : "") + jsonText("m." + c.outputs[i]);
  render(folder.write("module.json",
                      "{" + head + "\"sources\": {" + wavSources + "}, \"modules\": {\"m\": {\"library\": " +
                          jsonText(c.module) + ", \"settings\": {" + settings + "}}}, \"wires\": [" + wires +
                          "], \"outputs\": [{\"file\": \"render.wav\", \"signals\": [" + outputs + "]}]}"));

  const auto input = (folder.path() / "input.wav").string();
  const auto applied = (folder.path() / "lv2apply.wav").string();
  const auto r = lv2Tool("lv2apply -i " + quoted(input) + " -o " + quoted(applied) + controls + " " + uriOf(c.module));
  ASSERT_EQ(r.status, 0) << r.output;

  const auto want = host::readSoundFile((folder.path() / "render.wav").string());
  const auto got = host::readSoundFile(applied);
  ASSERT_EQ(want->frames, 24000);
  ASSERT_EQ(got->channels, want->channels);
  ASSERT_EQ(got->frames, want->frames);
  EXPECT_EQ(got->sampleRate, want->sampleRate);
  for (int32_t ch = 0; ch < want->channels; ++ch) {
    SCOPED_TRACE(c.outputs.at(static_cast<size_t>(ch)));
    int64_t differing = 0, first = -1;
    for (int64_t f = 0; f < want->frames; ++f) {
      const size_t k = static_cast<size_t>(f * want->channels + ch);
      if (testsupport::bitsOf(got->samples[k]) != testsupport::bitsOf(want->samples[k])) {
        if (first < 0) first = f;
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0) << "first at frame " << first << ": lv2apply "
                            << (first >= 0 ? got->samples[static_cast<size_t>(first * want->channels + ch)] : 0.0f)
                            << ", render "
                            << (first >= 0 ? want->samples[static_cast<size_t>(first * want->channels + ch)] : 0.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, Lv2Apply,
    ::testing::Values(ApplyCase{"rescaler",
                                {"Input"},
                                {{"In Low", "-2"}, {"In High", "3"}, {"Out Low", "-1"}, {"Out High", "8"}},
                                {"Output"}},
                      ApplyCase{"svfilter",
                                {"Signal", "Pitch", "Resonance"},
                                {{"Resolution", "2"}},
                                {"Lowpass", "Highpass", "Bandpass", "Bandreject"}}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.module; });

#else  // KELVANE_LV2_JALV

// ---- jalv under a JACK server of the test's own ----

// jalv with its console on a pipe of ours: closing the pipe ends it (as end of input does).
class Jalv {
 public:
  Jalv(const std::string& client, const std::string& uri, const std::string& log) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      if (std::FILE* f = std::fopen(log.c_str(), "w")) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      setenv("LV2_PATH", kLv2Path.c_str(), 1);
      execlp("jalv", "jalv", "-n", client.c_str(), "-x", uri.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[0]);
    console_ = fds[1];
  }
  ~Jalv() { stop(); }
  Jalv(const Jalv&) = delete;
  Jalv& operator=(const Jalv&) = delete;

  bool running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Ends jalv: end of its input, then SIGTERM, then SIGKILL. True when it ended by itself (exit 0).
  bool stop() {
    if (console_ >= 0) close(console_);
    console_ = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 250 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int console_ = -1;
};

// The ports jack_lsp lists under `client`, with their types.
std::map<std::string, std::string> jackPortsOf(const std::string& client) {
  std::map<std::string, std::string> ports;
  const auto r = runCommand("jack_lsp -t");
  std::string last;
  for (const auto& line : linesOf(r.output)) {
    if (!line.empty() && line[0] == '\t') {
      if (!last.empty()) ports[last] = line.substr(1);
      continue;
    }
    last = line.rfind(client + ":", 0) == 0 ? line.substr(client.size() + 1) : "";
  }
  return ports;
}

class Lv2Jalv : public ::testing::TestWithParam<std::string> {};

// jalv instantiates the plug-in at the server's rate and block, and its audio ports appear in JACK
// under jalv's client name, one per stream pin, named by their symbols; nothing else of ours does.
TEST_P(Lv2Jalv, LoadsAndShowsItsAudioPorts) {
  if (jack_harness::kUnderThreadSanitizer) GTEST_SKIP() << jack_harness::kThreadSanitizerNote;
  const std::string module = GetParam();
  std::map<std::string, std::string> wanted;
  for (const Expected& e : expectedPorts(moduleInfo(module)))
    if (e.kind == Kind::AudioIn || e.kind == Kind::AudioOut) wanted[e.symbol] = "32 bit float mono audio";
  ASSERT_FALSE(wanted.empty());

  const std::string pid = std::to_string(getpid());
  jack_harness::Server server("kelvane-lv2-" + pid, 48000, 256);
  ASSERT_TRUE(server.running()) << server.logText();
  const std::string client = "kv_" + module + "_" + pid;
  const std::string log = "/tmp/" + client + ".log";
  Jalv jalv(client, uriOf(module), log);
  std::map<std::string, std::string> shown;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    shown = jackPortsOf(client);
    if (shown == wanted || !jalv.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(shown, wanted) << testsupport::readFile(log);
  EXPECT_TRUE(jalv.running()) << testsupport::readFile(log);
  EXPECT_TRUE(jalv.stop()) << testsupport::readFile(log);
  EXPECT_TRUE(jackPortsOf(client).empty());
  std::remove(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2Jalv, ::testing::ValuesIn(kModules));

#endif  // KELVANE_LV2_JALV

}  // namespace
