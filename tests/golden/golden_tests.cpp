// Golden output: every module driven through the host boundary over fixed scenarios, with the bits
// of every output pin and every status report hashed and compared with golden_hashes.txt beside
// this file. A change of code that is not meant to change the output must leave every hash as it is.
//
// Hashes are kept per stretch of 512 samples: one per output pin and stretch, and one per stretch of
// the status log (the reports whose host clock falls in it), so that a mismatch names the scenario,
// the output and the first stretch that differs, with its sample range.
//
// Regenerating, only when a change of output is intended and asked for: on linux64 run
//   golden_tests --regenerate            (or KELVANE_GOLDEN_REGENERATE=1 golden_tests)
// which rewrites the entries of the scenarios that ran (all, unless --gtest_filter narrows them) and
// keeps the others; then run the test on the other presets, which must agree.
//
// The scenarios use two sample rates and two block sizes per module, split some blocks into two
// process calls at an odd offset, change settings mid-run as the host does (the member is written,
// then a OneShot status change on its pin) and change input statuses. Input signals use basic
// arithmetic only, never the maths library, so that they are the same bits on every target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "host/instance.h"
#include "host/library.h"
#include "wave_writer.h"

namespace {

// The stretch number is part of the key of each entry in the golden file, so a new value here
// makes the stored entries unusable and all scenarios have to be regenerated together.
constexpr int64_t kStretch = 512;

// ---------------------------------------------------------------- hashing

// FNV-1a, 64 bits, over little-endian bytes.
struct Fnv {
  // The running state is itself the finished hash, with no closing step. That is what lets the
  // status log in run() pick up a stored hash and go on from it.
  uint64_t h = 14695981039346656037ULL;
  void byte(uint8_t b) { h = (h ^ b) * 1099511628211ULL; }
  // Shifting takes the low byte first whatever the byte order of the machine, so the hash does not
  // depend on the target.
  void word(uint32_t w) {
    for (int k = 0; k < 4; ++k) byte(static_cast<uint8_t>(w >> (8 * k)));
  }
  // Hashes the bit pattern, not the value: 0.0 and -0.0 count as different, and there is no
  // tolerance for rounding.
  void real(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    word(bits);
  }
};

// The name of the status log among the outputs of a scenario.
const char kStatusLog[] = "(status reports)";

// scenario -> output -> stretch -> hash
using Hashes = std::map<std::string, std::map<std::string, std::map<int64_t, uint64_t>>>;

// ---------------------------------------------------------------- input signals

using Signal = std::function<float(int64_t)>;

// The signals below compute in double and round once, here, so that each sample has a single,
// well-defined rounding to float.
float toFloat(double v) { return static_cast<float>(v); }

// A rising ramp from `from` to `to` over `period` samples, then again.
Signal saw(double from, double to, int64_t period) {
  return [=](int64_t i) {
    return toFloat(from + (to - from) * static_cast<double>(i % period) / static_cast<double>(period));
  };
}
// Up and down between `from` and `to`, one cycle per `period` samples.
Signal triangle(double from, double to, int64_t period) {
  return [=](int64_t i) {
    const double p = static_cast<double>(i % period) / static_cast<double>(period);
    const double t = p < 0.5 ? 2.0 * p : 2.0 - 2.0 * p;
    return toFloat(from + (to - from) * t);
  };
}
// A sine-like wave made of two parabolas: centre + amplitude * s, s in [-1, 1].
Signal wave(double centre, double amplitude, int64_t period) {
  return [=](int64_t i) {
    const double x = 2.0 * static_cast<double>(i % period) / static_cast<double>(period) - 1.0;  // [-1, 1)
    const double s = 4.0 * x * (1.0 - (x < 0.0 ? -x : x));
    return toFloat(centre + amplitude * s);
  };
}
// `high` for the first `width` samples of every `period` (from `phase` on), `low` otherwise.
Signal pulses(double low, double high, int64_t period, int64_t width, int64_t phase = 0) {
  return [=](int64_t i) { return toFloat(((i + period - phase % period) % period) < width ? high : low); };
}
// Uniform values in [-amplitude, amplitude) from a hash of the sample number.
Signal noise(double amplitude, uint64_t seed = 1) {
  return [=](int64_t i) {
    uint64_t z = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL + seed * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const double u = static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
    return toFloat(amplitude * (2.0 * u - 1.0));
  };
}
Signal constant(double v) {
  return [=](int64_t) { return toFloat(v); };
}
Signal sum(Signal a, Signal b) {
  return [=](int64_t i) { return a(i) + b(i); };
}
// `a` before clock `at`, `b` from it on.
Signal until(int64_t at, Signal a, Signal b) {
  return [=](int64_t i) { return i < at ? a(i) : b(i); };
}
// Piecewise constant: `values[k]` from `k * hold` on, the last one kept.
Signal steps(std::vector<double> values, int64_t hold) {
  return [=](int64_t i) {
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(i / hold));
    return toFloat(values[k]);
  };
}

// ---------------------------------------------------------------- scenarios

// One change at a clock, as the host makes it.
struct Change {
  enum class Kind { Setting, Text, Status };
  // In samples from the start of the run. run() sorts changes by it, so a scenario may list them
  // in any order; those with equal clocks keep their listed order.
  int64_t clock;
  Kind kind;
  std::string pin;
  double value = 0.0;  // Setting: the member value; Status: the new status
  std::string text;    // Text: the new text (a file name: see Scenario::files)
};
Change setting(int64_t clock, std::string pin, double value) {
  return {clock, Change::Kind::Setting, std::move(pin), value, {}};
}
Change text(int64_t clock, std::string pin, std::string t) {
  return {clock, Change::Kind::Text, std::move(pin), 0.0, std::move(t)};
}
Change status(int64_t clock, std::string pin, int32_t s) {
  return {clock, Change::Kind::Status, std::move(pin), static_cast<double>(s), {}};
}

// A transport change, applied at the first block start at or after `clock`.
struct TransportChange {
  int64_t clock;
  // An empty optional leaves that part of the transport as it was, so a tempo change does not
  // restart or move the song position.
  std::optional<double> tempo;
  std::optional<bool> playing;
  std::optional<double> position;
};

struct Scenario {
  std::string name;
  std::string module;
  float rate = 44100.0f;
  int32_t block = 64;
  int32_t blocks = 0;
  int32_t split = 0;  // every third block (from the second on) is run in two calls split here
  std::vector<std::pair<std::string, double>> settings;    // before Open
  std::vector<std::pair<std::string, std::string>> texts;  // before Open
  std::map<std::string, Signal> signals;                   // stream inputs, Running from the start
  std::map<std::string, Signal> steady;                    // stream inputs held constant, Stopped from the start
  std::vector<Change> changes;
  bool transport = false;
  double tempo = 120.0;
  bool playing = true;
  std::vector<TransportChange> transportChanges;
};

Scenario scenario(std::string name, std::string module, float rate, int32_t block, int32_t blocks, int32_t split) {
  Scenario s;
  s.name = std::move(name);
  s.module = std::move(module);
  s.rate = rate;
  s.block = block;
  s.blocks = blocks;
  s.split = split;
  return s;
}

// The input pin of this name (an output of the same name is skipped).
int32_t inputPin(const host::ModuleInstance& m, const std::string& name) {
  // The lookup by name can return an output when a module uses one name for both directions. In
  // that case the pin list is searched for the input; otherwise the instance's own lookup decides.
  const host::PinInfo* p = m.library().findPin(name);
  if (p != nullptr && !p->isInput()) {
    for (const auto& q : m.library().pins())
      if (q.name == name && q.isInput()) return q.hostPin;
  }
  return m.pin(name);
}

// What one run of a scenario hashes: output -> stretch -> hash.
using RunHashes = std::map<std::string, std::map<int64_t, uint64_t>>;

// A text as the module is to see it: a file name of the scenario is replaced by its path.
using Resolve = std::function<std::string(const std::string&)>;

// What the host sends at the start (a status for every input, Running where the input varies), then the
// scenario's own changes, in clock order.
std::vector<Change> allChanges(const Scenario& s, const host::ModuleLibrary& lib) {
  std::vector<Change> changes;
  for (const auto& p : lib.pins()) {
    if (p.hostPin < 0 || !p.isInput()) continue;
    changes.push_back(
        status(0, p.name, s.signals.count(p.name) && p.isStream() ? PinStatus::Running : PinStatus::Stopped));
  }
  for (const auto& c : s.changes) changes.push_back(c);
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.clock < b.clock; });
  return changes;
}

// The stream inputs the scenario drives, as host pins with their signals.
std::vector<std::pair<int32_t, Signal>> drivenInputs(const Scenario& s, const host::ModuleInstance& m) {
  std::vector<std::pair<int32_t, Signal>> inputs;
  for (const auto* group : {&s.signals, &s.steady})
    for (const auto& [pin, signal] : *group) inputs.emplace_back(inputPin(m, pin), signal);
  return inputs;
}

// The stream outputs, by name and host pin.
std::vector<std::pair<std::string, int32_t>> streamOutputs(const host::ModuleLibrary& lib) {
  std::vector<std::pair<std::string, int32_t>> outputs;
  for (const auto& p : lib.pins())
    if (p.hostPin >= 0 && !p.isInput() && p.isStream()) outputs.emplace_back(p.name, p.hostPin);
  return outputs;
}

// The host's transport: one TimeInfo per block, changes take effect at block starts.
class Transport {
 public:
  explicit Transport(const Scenario& s) : s_(s), tempo_(s.tempo), playing_(s.playing) {
    std::memset(&info_, 0, sizeof info_);
  }
  TimeInfo* info() { return &info_; }

  // Applies the changes due by block start `b` and sets the TimeInfo for the block.
  void startBlock(int64_t b) {
    while (next_ < s_.transportChanges.size() && s_.transportChanges[next_].clock <= b) {
      const TransportChange& t = s_.transportChanges[next_++];
      anchorPosition_ += beatsPerSample() * static_cast<double>(b - anchorClock_);
      anchorClock_ = b;
      if (t.tempo) tempo_ = *t.tempo;
      if (t.playing) playing_ = *t.playing;
      if (t.position) anchorPosition_ = *t.position;
    }
    info_.position = anchorPosition_ + beatsPerSample() * static_cast<double>(b - anchorClock_);
    info_.tempo = tempo_;
    info_.flags = playing_ ? TimeInfoFlag::TransportRunning : 0;
  }

 private:
  double beatsPerSample() const { return playing_ ? tempo_ / (static_cast<double>(s_.rate) * 60.0) : 0.0; }

  const Scenario& s_;
  TimeInfo info_;
  double tempo_;
  bool playing_;
  double anchorPosition_ = 0.0;
  int64_t anchorClock_ = 0;
  size_t next_ = 0;
};

// Writes the input signals of the block starting at clock `b` into the input buffers.
void fillInputs(host::ModuleInstance& m, const std::vector<std::pair<int32_t, Signal>>& inputs, int64_t b, int32_t n) {
  for (const auto& [pin, signal] : inputs) {
    float* buffer = m.buffer(pin);
    for (int32_t i = 0; i < n; ++i) buffer[i] = signal(b + i);
  }
}

// Makes one change as the host does, at host clock `clock`: a setting or text is written, then a OneShot
// status on its pin; a status change is sent as it is.
void applyChange(host::ModuleInstance& m, const Change& c, int64_t clock, const Resolve& resolve) {
  const int32_t pin = inputPin(m, c.pin);
  switch (c.kind) {
    case Change::Kind::Setting:
      m.setValue(pin, c.value);
      m.sendStatusAt(pin, PinStatus::OneShot, clock);
      break;
    case Change::Kind::Text:
      m.setText(pin, resolve(c.text));
      m.sendStatusAt(pin, PinStatus::OneShot, clock);
      break;
    case Change::Kind::Status: m.sendStatusAt(pin, static_cast<int32_t>(c.value), clock); break;
  }
}

// Processes the blocks of a scenario, cut into several process calls at the changes due in each block
// (and at the scenario's split point in every third block).
class BlockRunner {
 public:
  BlockRunner(const Scenario& s, host::ModuleInstance& m, std::vector<Change> changes, Resolve resolve)
      : s_(s), m_(m), changes_(std::move(changes)), resolve_(std::move(resolve)) {}

  // Processes block `k`, which starts at host clock `b`.
  void process(int32_t k, int64_t b) {
    const int32_t n = s_.block;
    pos_ = 0;
    const bool split = s_.split > 0 && k % 3 == 1;
    while (next_ < changes_.size() && changes_[next_].clock < b + n) {
      const Change& c = changes_[next_++];
      const int32_t at = static_cast<int32_t>(std::max<int64_t>(c.clock - b, pos_));
      if (split && s_.split > pos_ && s_.split < at) processTo(s_.split);
      processTo(at);
      applyChange(m_, c, b + pos_, resolve_);
    }
    if (split && s_.split > pos_) processTo(s_.split);
    processTo(n);
  }

 private:
  void processTo(int32_t at) {
    if (at > pos_ && !m_.asleep()) m_.process(pos_, at - pos_);
    pos_ = std::max(pos_, at);
  }

  const Scenario& s_;
  host::ModuleInstance& m_;
  std::vector<Change> changes_;
  Resolve resolve_;
  size_t next_ = 0;
  int32_t pos_ = 0;
};

// Hashes the output buffers block by block, closing a stretch's hash at its end or at the end of the run.
class OutputHasher {
 public:
  OutputHasher(std::vector<std::pair<std::string, int32_t>> outputs, int64_t end)
      : outputs_(std::move(outputs)), end_(end) {}

  void add(host::ModuleInstance& m, int64_t b, int32_t n, RunHashes& result) {
    for (const auto& [name, pin] : outputs_) {
      const float* out = m.buffer(pin);
      Fnv& h = running_[name];
      for (int32_t i = 0; i < n; ++i) {
        const int64_t clock = b + i;
        h.real(out[i]);
        if ((clock + 1) % kStretch == 0 || clock + 1 == end_) {
          result[name][clock / kStretch] = h.h;
          h = Fnv();
        }
      }
    }
  }

 private:
  std::vector<std::pair<std::string, int32_t>> outputs_;
  int64_t end_;
  std::map<std::string, Fnv> running_;
};

// Hashes the status reports into the stretches their host clocks fall in.
void hashStatusReports(const host::ModuleInstance& m, RunHashes& result) {
  for (const auto& r : m.statusReports()) {
    Fnv h;
    const int64_t stretch = r.hostClock / kStretch;
    const auto old = result[kStatusLog].find(stretch);
    if (old != result[kStatusLog].end()) h.h = old->second;
    h.word(static_cast<uint32_t>(r.pin));
    h.word(static_cast<uint32_t>(r.status));
    h.word(r.clock);
    h.word(static_cast<uint32_t>(r.hostClock));
    result[kStatusLog][stretch] = h.h;
  }
  if (result[kStatusLog].empty()) result.erase(kStatusLog);
}

// Runs a scenario and hashes what came out.
RunHashes run(const Scenario& s, const std::map<std::string, std::string>& files) {
  const auto lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, s.module));
  host::InstanceOptions options;
  options.sampleRate = s.rate;
  options.blockSize = s.block;
  host::ModuleInstance m(lib, options);
  m.setLogging(true);  // the status reports are hashed
  const Resolve resolve = [&files](const std::string& t) {
    const auto f = files.find(t);
    return f != files.end() ? f->second : t;
  };

  for (const auto& [pin, value] : s.settings) m.setValue(inputPin(m, pin), value);
  for (const auto& [pin, t] : s.texts) m.setText(inputPin(m, pin), resolve(t));
  m.open();

  Transport transport(s);
  if (s.transport) m.setTimeInfo(transport.info());

  BlockRunner blocks(s, m, allChanges(s, *lib), resolve);
  const auto inputs = drivenInputs(s, m);
  const int32_t n = s.block;
  OutputHasher outputs(streamOutputs(*lib), static_cast<int64_t>(s.blocks) * n);
  RunHashes result;
  for (int32_t k = 0; k < s.blocks; ++k) {
    const int64_t b = static_cast<int64_t>(k) * n;
    m.setBlockStartClock(b);
    if (s.transport) transport.startBlock(b);
    fillInputs(m, inputs, b, n);
    blocks.process(k, b);
    outputs.add(m, b, n, result);
  }
  hashStatusReports(m, result);
  return result;
}

// ---------------------------------------------------------------- wave files for the player

using wavetest::Bytes;

// A PCM WAVE file with a smpl chunk holding one forward loop (frames loopStart..loopEnd).
Bytes waveFile(uint16_t channels, uint32_t rate, uint16_t bits, const std::vector<int32_t>& interleaved,
               uint32_t loopStart, uint32_t loopEnd) {
  wavetest::Format format;
  format.channels = channels;
  format.rate = rate;
  format.bits = bits;
  return wavetest::riff(
      {wavetest::chunk("fmt ", wavetest::fmtBody(format)),
       wavetest::chunk("smpl", wavetest::smplBody(static_cast<int32_t>(loopStart), static_cast<int32_t>(loopEnd), 1,
                                                  1000000000u / rate)),
       wavetest::chunk("data", wavetest::samples(interleaved, bits))});
}

// Frame values that move at every frame and reach both ends of the format's range.
std::vector<int32_t> waveFrames(int32_t frames, int32_t channels, int32_t fullScale) {
  std::vector<int32_t> v;
  const Signal left = sum(wave(0.0, 0.7, 331), noise(0.25, 7));
  const Signal right = triangle(-1.0, 1.0, 2000);
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t c = 0; c < channels; ++c) {
      double x = c == 0 ? left(i) : right(i);
      if (i % 1500 == 10) x = c == 0 ? 1.0 : -1.0;  // full-scale frames now and then
      const double scaled = x * fullScale;
      const int32_t q = static_cast<int32_t>(scaled < -fullScale - 1.0 ? -fullScale - 1.0
                                                                       : (scaled > fullScale ? fullScale : scaled));
      v.push_back(q);
    }
  }
  return v;
}

// The files every waveplayer scenario may name, written in a folder of this process's own.
class WaveFiles {
 public:
  WaveFiles() {
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    // The process number keeps test processes running side by side from overwriting or deleting
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kelvane_golden_" + std::to_string(pid));
    std::filesystem::create_directories(dir_);
    // The two files differ in channels, sample rate, sample width and loop points, so swapping one
    // for the other mid-run changes all of these at once.
    write("mono16", waveFile(1, 44100, 16, waveFrames(20000, 1, 32767), 5000, 12000));
    write("stereo24", waveFile(2, 48000, 24, waveFrames(15000, 2, 8388607), 3000, 9000));
  }
  ~WaveFiles() {
    std::error_code ec;
    // The overload with an error code does not throw when the folder cannot be removed, which
    // matters in a destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::map<std::string, std::string>& names() const { return names_; }

 private:
  void write(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir_ / (name + ".wav")).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, since buffered data may fail to reach the disk only at this point.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    names_[name] = path;
  }
  std::filesystem::path dir_;
  std::map<std::string, std::string> names_;
};

// ---------------------------------------------------------------- the scenarios

std::vector<Scenario> rescalerScenarios() {
  Scenario a = scenario("rescaler 44100 64", "rescaler", 44100.0f, 64, 200, 37);
  a.signals["Input"] = sum(wave(0.0, 0.9, 441), saw(-0.1, 0.1, 3001));
  a.changes = {setting(2000, "In Low", -10.0),
               setting(2000, "In High", 10.0),
               setting(4131, "Out Low", -3.5),
               setting(6007, "Out High", 7.25),
               setting(7777, "In Low", 2.0),
               setting(7777, "In High", 2.0),
               setting(9001, "In Low", 5.0),
               setting(9001, "In High", -5.0),
               status(10500, "Input", PinStatus::Stopped),
               status(11300, "Input", PinStatus::Running)};
  a.signals["Input"] = until(10500, a.signals["Input"], until(11300, constant(0.25), wave(0.1, 0.5, 97)));

  Scenario b = scenario("rescaler 96000 1000", "rescaler", 96000.0f, 1000, 20, 501);
  b.settings = {{"In Low", 0.0}, {"In High", 10.0}, {"Out Low", 10.0}, {"Out High", -10.0}};
  b.signals["Input"] = sum(triangle(-1.0, 1.0, 7919), noise(0.05));
  b.changes = {setting(5003, "Out Low", 0.0), setting(5003, "Out High", 1.0), setting(12345, "In Low", -1.0),
               status(15000, "Input", PinStatus::OneShot), status(15001, "Input", PinStatus::Running)};
  return {a, b};
}

std::vector<Scenario> voltstofreqScenarios() {
  Scenario a = scenario("voltstofreq 48000 64", "voltstofreq", 48000.0f, 64, 250, 21);
  a.settings = {{"Freq Unit", 0}, {"Precision", 0}};
  a.signals["Volts"] =
      until(12000, sum(saw(-1.0, 1.0, 4999), wave(0.0, 0.01, 64)), until(13000, constant(0.33), saw(-0.5, 0.9, 777)));
  a.changes = {setting(3001, "Precision", 1),  setting(6005, "Freq Unit", 1),
               setting(9009, "Precision", 0),  status(12000, "Volts", PinStatus::Stopped),
               setting(12500, "Freq Unit", 0), status(13000, "Volts", PinStatus::Running)};

  Scenario b = scenario("voltstofreq 22050 1000", "voltstofreq", 22050.0f, 1000, 16, 333);
  b.settings = {{"Freq Unit", 1}, {"Precision", 1}};
  b.signals["Volts"] = sum(triangle(-1.2, 1.2, 3333), noise(0.001, 3));
  b.changes = {setting(4100, "Precision", 0), setting(8200, "Freq Unit", 0), setting(12001, "Precision", 1)};
  return {a, b};
}

std::vector<Scenario> svfilterScenarios() {
  Scenario a = scenario("svfilter 44100 64", "svfilter", 44100.0f, 64, 260, 29);
  a.settings = {{"Freq Scale", 0}, {"Reso is", 0}, {"Resolution", 1}};
  a.signals["Signal"] = until(11000, sum(noise(0.4, 11), pulses(-0.3, 0.3, 200, 100)),
                              until(12500, constant(0.0), sum(wave(0.0, 0.5, 150), noise(0.1, 12))));
  a.signals["Pitch"] = triangle(0.05, 0.95, 8000);
  a.signals["Resonance"] = sum(triangle(0.0, 1.0, 5000), wave(0.0, 0.02, 100));
  a.changes = {setting(3001, "Resolution", 2),
               setting(5003, "Resolution", 8),
               setting(7005, "Reso is", 1),
               setting(9011, "Resolution", 4),
               status(11000, "Signal", PinStatus::Stopped),
               setting(11700, "Reso is", 0),
               status(12500, "Signal", PinStatus::Running),
               setting(14003, "Freq Scale", 1)};

  Scenario b = scenario("svfilter 96000 1000", "svfilter", 96000.0f, 1000, 24, 417);
  b.settings = {{"Freq Scale", 1}, {"Reso is", 1}, {"Resolution", 8}};
  b.signals["Signal"] = sum(saw(-0.8, 0.8, 97), noise(0.1, 5));
  b.signals["Pitch"] = saw(0.0, 1.5, 9000);
  b.signals["Resonance"] = wave(0.5, 0.5, 6000);
  b.changes = {setting(6001, "Resolution", 1),
               setting(9003, "Freq Scale", 0),
               setting(12005, "Reso is", 0),
               setting(15007, "Resolution", 2),
               status(18000, "Pitch", PinStatus::Stopped),
               setting(20001, "Resolution", 4)};
  return {a, b};
}

std::vector<Scenario> stepsequencerScenarios() {
  Scenario a = scenario("stepsequencer 44100 64", "stepsequencer", 44100.0f, 64, 300, 33);
  for (int k = 1; k <= 16; ++k) {
    a.settings.push_back({"Step " + std::to_string(k), static_cast<double>(k) * 0.6 - 4.0});
    a.settings.push_back({"Step " + std::to_string(k) + "a", static_cast<double>(17 - k) * 0.5});
  }
  a.signals["Clock"] =
      until(14000, pulses(0.0, 0.5, 301, 40, 5), until(16000, constant(0.0), pulses(-0.2, 1.0, 150, 3)));
  a.signals["Reset"] = pulses(0.0, 1.0, 5003, 20, 4000);
  a.signals["Cycle"] = pulses(1.0, 0.0, 9000, 3000, 5000);
  a.signals["Transpose"] = triangle(-0.2, 0.3, 6000);
  a.changes = {setting(2049, "Step 3", 9.5),   setting(2049, "Step 3a", -2.0),
               setting(8000, "Step 16", -7.0), status(14000, "Clock", PinStatus::Stopped),
               setting(15000, "Step 1", 1.0),  status(16000, "Clock", PinStatus::Running)};

  Scenario b = scenario("stepsequencer 96000 1000", "stepsequencer", 96000.0f, 1000, 20, 499);
  for (int k = 1; k <= 16; ++k) {
    b.settings.push_back({"Step " + std::to_string(k), (k % 5) * 2.0 - 3.0});
    b.settings.push_back({"Step " + std::to_string(k) + "a", (k % 3) * -1.5});
  }
  b.signals["Clock"] = sum(pulses(0.0, 0.3, 777, 1), pulses(0.0, 0.2, 1999, 300, 100));
  b.steady["Transpose"] = constant(0.1);
  b.signals["Reset"] = pulses(0.2, 0.7, 7001, 2, 3000);
  b.steady["Cycle"] = until(10000, constant(0.0), constant(1.0));
  b.changes = {status(10000, "Cycle", PinStatus::OneShot), setting(11111, "Step 7", 4.25),
               setting(11111, "Step 7a", 10.0), status(15000, "Clock", PinStatus::Stopped),
               status(15000, "Reset", PinStatus::Stopped)};
  b.signals["Clock"] = until(15000, b.signals["Clock"], constant(0.0));
  b.signals["Reset"] = until(15000, b.signals["Reset"], constant(0.0));
  return {a, b};
}

std::vector<Scenario> bpmclockScenarios() {
  Scenario a = scenario("bpmclock 44100 64", "bpmclock", 44100.0f, 64, 700, 31);
  a.transport = true;
  a.tempo = 120.0;
  a.settings = {{"Pulse Divide", 4}};
  a.transportChanges = {{8000, 97.3, {}, {}},  {16000, {}, {}, 33.25},  {20000, {}, false, {}},
                        {28000, {}, true, {}}, {32000, 180.0, {}, 8.0}, {40000, 61.0, {}, {}}};
  a.changes = {setting(5000, "Pulse Divide", 24), setting(12003, "Pulse Divide", 64), setting(23001, "Pulse Divide", 3),
               setting(36000, "Pulse Divide", 16), setting(42001, "Pulse Divide", 1)};

  Scenario b = scenario("bpmclock 48000 1000", "bpmclock", 48000.0f, 1000, 60, 357);
  b.transport = true;
  b.tempo = 140.0;
  b.playing = false;
  b.settings = {{"Pulse Divide", 12}};
  b.transportChanges = {{5000, {}, true, 2.5},
                        {20000, 75.5, {}, {}},
                        {31000, {}, {}, 100.0},
                        {40000, {}, false, {}},
                        {45000, 200.0, true, 0.0}};
  b.changes = {setting(13001, "Pulse Divide", 2), setting(27777, "Pulse Divide", 8), setting(50003, "Pulse Divide", 6)};
  return {a, b};
}

std::vector<Scenario> granulatorScenarios() {
  Scenario a = scenario("granulator 44100 64", "granulator", 44100.0f, 64, 300, 23);
  a.settings = {{"Envelope Type", 1}, {"Grain Pitch", 0}, {"Gliss Allowance", 2}};
  a.signals["Input"] = sum(wave(0.0, 0.6, 200), noise(0.2, 21));
  a.signals["Pitch"] = triangle(0.3, 0.7, 7000);
  a.signals["Grain Rate (ms)"] = triangle(0.8, 2.0, 5000);
  a.signals["Grain Size (ms)"] = saw(0.5, 1.8, 9000);
  a.changes = {
      setting(3001, "Envelope Type", 2),  setting(6003, "Envelope Type", 4),  setting(8005, "Grain Pitch", 1),
      setting(10007, "Envelope Type", 6), setting(12009, "Envelope Type", 0), setting(13333, "Gliss Allowance", 0),
      setting(15011, "Envelope Type", 3), setting(17013, "Off/On", 0),        setting(17900, "Off/On", 1)};

  Scenario b = scenario("granulator 96000 1000", "granulator", 96000.0f, 1000, 30, 445);
  b.settings = {{"Envelope Type", 5}, {"Grain Pitch", 1}, {"Max Buffer (ms)", 250.0}};
  b.signals["Input"] = sum(saw(-0.5, 0.5, 300), noise(0.05, 22));
  b.signals["Pitch"] = saw(0.2, 0.8, 11000);
  b.signals["Grain Rate (ms)"] = triangle(0.5, 3.0, 13000);
  b.steady["Grain Size (ms)"] = constant(2.5);
  b.signals["Phase Shift"] = triangle(0.0, 1.0, 15000);
  b.changes = {setting(7001, "Envelope Type", 3), setting(14003, "Grain Pitch", 0), setting(21005, "Envelope Type", 1),
               status(25000, "Input", PinStatus::Stopped)};
  b.signals["Input"] = until(25000, b.signals["Input"], constant(0.0));

  // Variable pitch with a Pitch between table steps, a Gaussian envelope and a Grain Rate that holds
  // for long stretches: the grains run through whole envelopes.
  Scenario c = scenario("granulator 48000 100", "granulator", 48000.0f, 100, 120, 0);
  c.settings = {{"Envelope Type", 2}, {"Grain Pitch", 1}};
  c.signals["Input"] = [](int64_t i) { return static_cast<float>((i * 7919) % 2001 - 1000) * 0.0005f; };
  c.signals["Pitch"] = [](int64_t i) { return 0.55f + static_cast<float>(i % 4800) * 1e-5f; };
  c.signals["Grain Rate (ms)"] = [](int64_t i) { return i < 6000 ? 1.5f : 1.1f; };
  c.steady["Grain Size (ms)"] = constant(1.7);
  return {a, b, c};
}

std::vector<Scenario> waveplayerScenarios() {
  Scenario a = scenario("waveplayer 44100 64", "waveplayer", 44100.0f, 64, 500, 27);
  a.texts = {{"Wave File in", "mono16"}};
  a.settings = {{"Repeat", 1}, {"Direction", 0}};
  a.signals["Gate"] = pulses(0.0, 1.0, 7000, 6000, 64);
  a.signals["Rewind"] = pulses(0.0, 1.0, 4500, 10, 3000);
  a.signals["Pitch"] = triangle(0.4, 0.62, 9000);
  a.signals["File Pos"] = steps({0.0, 0.0, 0.3, 0.3, 0.75, 0.1, 0.1, 0.5}, 3500);
  a.steady["Start Adj"] = constant(0.05);
  a.steady["End Adj"] = constant(0.9);
  a.changes = {setting(5003, "Direction", 1),      setting(8005, "Use File Loop", 1), setting(11007, "Direction", 0),
               setting(14009, "Rewind Mode", 1),   setting(17011, "Repeat", 0),       setting(19013, "Gate Mode", 1),
               setting(21015, "Use File Loop", 0), setting(23017, "Repeat", 1),       setting(25019, "Gate Mode", 0),
               setting(27021, "Rewind Mode", 0)};

  Scenario b = scenario("waveplayer 22050 1000", "waveplayer", 22050.0f, 1000, 60, 389);
  b.texts = {{"Wave File in", "stereo24"}};
  b.settings = {{"Repeat", 1}, {"Use File Loop", 1}};
  b.signals["Gate"] = until(40000, pulses(0.0, 0.5, 12000, 10000, 500), constant(0.0));
  b.signals["Rewind"] = pulses(0.0, 0.8, 9000, 1, 7000);
  b.signals["Pitch"] = saw(0.35, 0.65, 8000);
  b.signals["Start Adj"] = steps({0.0, 0.1, 0.2}, 6000);
  b.signals["End Adj"] = steps({1.0, 0.8, 1.0, 0.6}, 5000);
  b.changes = {setting(6001, "Direction", 1),           setting(12003, "Use File Loop", 0),
               text(18005, "Wave File in", "mono16"),   setting(22007, "Direction", 0),
               setting(26009, "Gate Mode", 1),          setting(30011, "Repeat", 0),
               text(34013, "Wave File in", "stereo24"), status(40000, "Gate", PinStatus::Stopped)};
  return {a, b};
}

// ---------------------------------------------------------------- the golden file

std::string hashFilePath() {
  // The environment overrides the path built into the program, for reading and for writing alike.
  if (const char* p = std::getenv("KELVANE_GOLDEN_HASH_FILE")) return p;
  return KELVANE_GOLDEN_HASH_FILE;
}

// Set in main() before the tests run. When true, check() collects hashes in `regenerated` instead
// of comparing them, and main() writes them at the end.
bool regenerating = false;
Hashes regenerated;

// Lines: scenario <tab> output <tab> stretch <tab> hash (16 hex digits); # starts a comment.
Hashes readHashes(const std::string& path) {
  Hashes h;
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened yields no lines and so an empty map: a comparison then fails for
  // want of the scenario, and a regeneration starts from nothing.
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    // Lines without exactly four fields are skipped, but a stretch or hash that is not a number
    // makes the conversion below throw.
    if (f.size() != 4) continue;
    h[f[0]][f[1]][std::stoll(f[2])] = std::stoull(f[3], nullptr, 16);
  }
  return h;
}

void writeHashes(const std::string& path, const Hashes& h) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "# Golden output hashes, written by golden_tests --regenerate: scenario, output, stretch of " << kStretch
        << " samples, FNV-1a 64 of the float bits (status reports: pin, status, clock, host clock).\n";
    for (const auto& [scenario, outputs] : h)
      for (const auto& [output, stretches] : outputs)
        for (const auto& [stretch, hash] : stretches) {
          char hex[17];
          std::snprintf(hex, sizeof hex, "%016" PRIx64, hash);
          out << scenario << '\t' << output << '\t' << stretch << '\t' << hex << '\n';
        }
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

const Hashes& golden() {
  // Read once, on first use. A regenerating run does not get here, since check() returns before
  // asking for it.
  static const Hashes h = readHashes(hashFilePath());
  return h;
}

// Compares a scenario's hashes with the golden ones; on a mismatch names the first differing stretch.
void check(const Scenario& s, const std::map<std::string, std::map<int64_t, uint64_t>>& got) {
  if (regenerating) {
    regenerated[s.name] = got;
    return;
  }
  const auto g = golden().find(s.name);
  ASSERT_NE(g, golden().end()) << "no golden hashes for scenario \"" << s.name << "\" in " << hashFilePath();
  std::map<std::string, bool> names;
  for (const auto& [o, _] : g->second) names[o] = true;
  for (const auto& [o, _] : got) names[o] = true;
  for (const auto& [output, _] : names) {
    const auto e = g->second.find(output);
    const auto a = got.find(output);
    std::map<int64_t, uint64_t> none;
    const auto& expected = e != g->second.end() ? e->second : none;
    const auto& actual = a != got.end() ? a->second : none;
    std::map<int64_t, bool> stretches;
    for (const auto& [k, _] : expected) stretches[k] = true;
    for (const auto& [k, _] : actual) stretches[k] = true;
    for (const auto& [k, _] : stretches) {
      const auto ev = expected.find(k), av = actual.find(k);
      const bool same = ev != expected.end() && av != actual.end() && ev->second == av->second;
      if (same) continue;
      char text[64];
      const auto show = [&text](const std::map<int64_t, uint64_t>& m, std::map<int64_t, uint64_t>::const_iterator it) {
        if (it == m.end()) return std::string("none");
        std::snprintf(text, sizeof text, "%016" PRIx64, it->second);
        return std::string(text);
      };
      ADD_FAILURE() << "scenario \"" << s.name << "\", "
                    << (output == kStatusLog ? "status reports" : "output \"" + output + "\"")
                    << ": first difference in stretch " << k << " (samples " << k * kStretch << ".."
                    << (k + 1) * kStretch - 1 << "): golden " << show(expected, ev) << ", now " << show(actual, av);
      break;
    }
  }
}

// Test names and failure messages show a scenario by its name.
void PrintTo(const Scenario& s, std::ostream* os) { *os << '"' << s.name << '"'; }

class Golden : public ::testing::TestWithParam<Scenario> {};

TEST_P(Golden, SameOutputBits) {
  const Scenario& s = GetParam();
  // Held until the end of the test because the folder is deleted with the object, and the module
  // needs the files throughout its run.
  std::unique_ptr<WaveFiles> files;
  if (s.module == "waveplayer") files = std::make_unique<WaveFiles>();
  const auto names = files ? files->names() : std::map<std::string, std::string>{};
  const auto got = run(s, names);
  if (s.module == "granulator") {
    // Its random variation is seeded from the time; with every variation amount 0 it must not matter.
    EXPECT_EQ(run(s, names), got) << "two runs of \"" << s.name << "\" differ";
  }
  check(s, got);
}

std::vector<Scenario> allScenarios() {
  std::vector<Scenario> all;
  // A scenario function takes part only when it is listed here. Scenario names must be unique, as
  // they are the keys of the golden file.
  for (auto make : {rescalerScenarios, voltstofreqScenarios, svfilterScenarios, stepsequencerScenarios,
                    bpmclockScenarios, granulatorScenarios, waveplayerScenarios})
    for (auto& s : make()) all.push_back(std::move(s));
  return all;
}

std::string testName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string n;
  // GoogleTest accepts letters, digits and underscores in these names: "rescaler 44100 64" becomes
  // "rescaler_44100_64". Two scenario names must not become equal through this.
  for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Modules, Golden, ::testing::ValuesIn(allScenarios()), testName);

}  // namespace

namespace {

// Takes --regenerate (or KELVANE_GOLDEN_REGENERATE) off the arguments, runs the tests and, when
// regenerating and all passed, writes the hashes of the scenarios that ran.
int runTests(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--regenerate") == 0) {
      regenerating = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (const char* e = std::getenv("KELVANE_GOLDEN_REGENERATE"); e != nullptr && *e != '\0' && std::strcmp(e, "0") != 0)
    regenerating = true;
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::testing::InitGoogleTest(&count, args.data());
  const int rc = RUN_ALL_TESTS();
  if (regenerating && rc == 0 && !regenerated.empty()) {
    Hashes all = readHashes(hashFilePath());
    for (auto& [name, outputs] : regenerated) all[name] = outputs;
    writeHashes(hashFilePath(), all);
    std::printf("wrote %zu scenario(s) to %s\n", regenerated.size(), hashFilePath().c_str());
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runTests(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "golden_tests: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "golden_tests: unknown exception\n");
  }
  return 1;
}
