/*
 * Holds one patch document for a page, builds it to learn its controls and signals, plays it block
 * by block and can record the play as a WAV file with a matching patch file. Loading fills
 * controls_, endpoints_ and graph_, which the other methods read. A change of value is checked,
 * stored in doc_ and, during a play, also handed to the running patch and logged in changes_. Each
 * play starts from a fresh patch built from doc_, render advances it, and stop ends it. The
 * recorded patch is snapshot_, the document as it stood at Play, with the logged changes added.
 */
#include "serve/patch_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/float_mode.h"
#include "engine/patch.h"
#include "engine/paths.h"
#include "files/patch_json.h"
#include "files/temporary_files.h"
#include "files/wav_file.h"
#include "host/host_error.h"
#include "host/library.h"
#include "host/volts.h"
#include "midi/midi_input.h"
#include "midi/midi_message.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace serve {

namespace {

// A path that cannot be opened gives an empty string, not an error. load calls this after
// readPatchFile has already read the same path.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// These words go to the page in the "datatype" field of each control. The switch has no default
// case, so a value it does not list falls through to "unknown".
const char* datatypeName(PinDatatype d) {
  switch (d) {
    case PinDatatype::Choice: return "choice";
    case PinDatatype::Text: return "text";
    case PinDatatype::Bool: return "bool";
    case PinDatatype::Stream: return "stream";
    case PinDatatype::Float: return "float";
    case PinDatatype::Int: return "int";
  }
  return "unknown";
}

// The parameters of a host source that a page may set, with the patch format's defaults.
std::vector<std::pair<std::string, double>> sourceParameters(host::PatchSource::Type type) {
  using T = host::PatchSource::Type;
  switch (type) {
    case T::Sine:
    case T::Square:
    case T::Saw: return {{"frequency", 0.0}, {"amplitude", 5.0}, {"offset", 0.0}, {"phase", 0.0}};
    case T::Noise: return {{"amplitude", 5.0}, {"offset", 0.0}, {"seed", 1.0}};
    case T::Constant: return {{"value", 0.0}};
    case T::Ramp: return {{"from", 0.0}, {"to", 0.0}};
    // The remaining types, Midi among them, get no controls on the page.
    default: return {};
  }
}

// Tells a library given as a path from one given as a bare name: "lib/osc" and "osc.dll" count as
// paths, "osc" does not. recordedPatch makes only the paths absolute and leaves a bare name as it
// is.
bool isLibraryPath(const std::string& name) {
  return name.find('/') != std::string::npos || fs::path(name).has_extension();
}

// Splits the two outputs that play sets up: output 0 is the sound, appended to the caller's vector
// and to the WAV file if there is one, and output 1 goes to the probes. It holds references and
// plain pointers and owns none of them, so render makes one on its stack for each call.
class CollectingSink : public host::OutputSink {
 public:
  CollectingSink(std::vector<float>& out, host::WavWriter* wav, host::OutputSink* probes)
      : out_(out), wav_(wav), probes_(probes) {}
  void write(size_t output, const float* interleaved, int32_t frames, int32_t channels) override {
    if (output == 1 && probes_ != nullptr) probes_->write(output, interleaved, frames, channels);
    if (output != 0) return;
    // The samples are interleaved, so 64 frames of 2 channels append 128 floats. The casts come
    // before the product so that it is computed in size_t, not in 32 bits.
    out_.insert(out_.end(), interleaved, interleaved + static_cast<size_t>(frames) * static_cast<size_t>(channels));
    if (wav_ != nullptr) wav_->write(interleaved, frames);
    this->frames += frames;
  }
  int64_t frames = 0;

 private:
  std::vector<float>& out_;
  host::WavWriter* wav_;
  host::OutputSink* probes_;
};

}  // namespace

// Output 1 of a play is every signal of the patch; the watched ones are kept.
class ProbeSink : public host::OutputSink {
 public:
  explicit ProbeSink(PatchSession& s) : s_(s) {}
  void write(size_t, const float* interleaved, int32_t frames, int32_t channels) override {
    // Channel k is endpoints_[k], because play gives endpoints_ as the signal list of output 1.
    // The order of endpoints_ must therefore not change while a patch plays.
    for (size_t k = 0; k < s_.endpoints_.size() && k < static_cast<size_t>(channels); ++k) {
      auto it = s_.watched_.find(s_.endpoints_[k]);
      if (it == s_.watched_.end()) continue;
      PatchSession::History& h = it->second;
      for (int32_t f = 0; f < frames; ++f) {
        // Picks channel k out of the interleaved frames: with 4 channels, frame 2 of channel 1 is
        // at index 2 * 4 + 1 = 9.
        h.samples[h.next] = interleaved[static_cast<size_t>(f) * static_cast<size_t>(channels) + k];
        // samples is a ring: next is where the next sample goes, and once the ring is full that is
        // also the oldest one. filled stops at the ring's size, so recent can tell written samples
        // from the initial zeros.
        h.next = (h.next + 1) % h.samples.size();
        if (h.filled < h.samples.size()) ++h.filled;
      }
    }
  }

 private:
  PatchSession& s_;
};

// Replaces the set of watched signals. A signal that was watched before keeps its history, a new
// one starts with an empty ring, and those not named again are dropped. The names are checked
// against endpoints_, so the patch has to be loaded first.
void PatchSession::watch(const std::vector<std::string>& endpoints) {
  std::map<std::string, History> kept;
  for (const auto& e : endpoints) {
    if (std::find(endpoints_.begin(), endpoints_.end(), e) == endpoints_.end())
      throw SessionError("no output \"" + e + "\" to probe");
    auto it = watched_.find(e);
    if (it != watched_.end()) {
      kept[e] = std::move(it->second);
    } else {
      History h;
      // The extra 1 keeps the ring from having size zero, which the modulo in ProbeSink::write
      // could not take.
      h.samples.assign(static_cast<size_t>(std::ceil(sampleRate_ * kProbeSeconds)) + 1, 0.0f);
      kept[e] = std::move(h);
    }
  }
  watched_ = std::move(kept);
}

// Returns the latest samples, oldest first. There may be fewer than asked for, as only those
// written since the last Play or since watching began count, and a signal that is not watched
// gives an empty vector.
std::vector<float> PatchSession::recent(const std::string& endpoint, size_t frames) const {
  auto it = watched_.find(endpoint);
  if (it == watched_.end()) return {};
  const History& h = it->second;
  const size_t n = std::min(frames, h.filled);
  std::vector<float> r(n);
  const size_t size = h.samples.size();
  // Starts n samples behind next; size is added before n is subtracted so that the unsigned index
  // cannot go below zero. With size 5, next 2 and n 3 the indices are 4, 0, 1, and 1 is the sample
  // written last.
  for (size_t i = 0; i < n; ++i) r[i] = h.samples[(h.next + size - n + i) % size];
  return r;
}

// One value the page can move. name is the key in control(), defaults_ and the messages to the
// page, while owner and pin say where the value sits in the document: modules/owner/settings/pin
// for a module, sources/owner/pin for a source.
struct PatchSession::Control {
  enum class Kind { ModuleInput, SourceParameter } kind = Kind::ModuleInput;
  std::string name;   // "module.pin" or "source.parameter"
  std::string owner;  // module or source
  std::string pin;    // pin or parameter
  PinDatatype datatype = PinDatatype::Float;
  std::vector<host::ChoiceItem> choices;
  // A wire feeds this input, so set refuses a value for it.
  bool wired = false;
  bool fileName = false;
};

// A patch that fails to load does not make the constructor throw for it: the message is kept in
// loadError_, and set and play refuse to work while it is there.
PatchSession::PatchSession(SessionOptions options) : options_(std::move(options)) {
  fileName_ = options_.patchPath;
  baseDir_ = fs::absolute(fs::path(options_.patchPath)).parent_path().string();
  try {
    load();
  } catch (const host::HostError& e) {
    // As `patchhost render` says it: the patch file first.
    const std::string what = e.what();
    // rfind with position 0 only tests whether the text starts with the path, so a message that
    // already names the file does not get the name twice.
    loadError_ = what.rfind(options_.patchPath + ": ", 0) == 0 ? what : options_.patchPath + ": " + what;
  } catch (const std::exception& e) {
    loadError_ = options_.patchPath + ": " + e.what();
  }
}

// Swaps in an edited document, and a new path if one is given; an empty patchPath keeps the old
// one.
void PatchSession::reload(const json& document, const std::string& patchPath) {
  // This has to come before anything is cleared: stop may write a recording, and recordedPatch
  // still needs the old baseDir_, fileNamePins_ and playSignals_.
  if (playing()) stop();
  if (!patchPath.empty()) {
    options_.patchPath = fileName_ = patchPath;
    baseDir_ = fs::absolute(fs::path(patchPath)).parent_path().string();
  }
  loadError_.clear();
  // load appends to these lists, so they must be empty first. Entries of pending_ point into
  // controls_, but with the play stopped render does not reach them, and the next play clears
  // them.
  controls_.clear();
  endpoints_.clear();
  fileNamePins_.clear();
  defaults_.clear();
  playSignals_.clear();
  hasMidi_ = false;
  graph_ = json::object();
  try {
    load(&document);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    loadError_ = what.rfind(options_.patchPath + ": ", 0) == 0 ? what : options_.patchPath + ": " + what;
    // The document is kept even when it does not build, so that the session holds what the page
    // sent and not the patch before it.
    doc_ = document;
  }
}

PatchSession::~PatchSession() {
  // A writer still here means the play was never stopped. Its temporary file is removed and the
  // recording's final file is left untouched.
  if (wav_) {
    wav_.reset();
    std::error_code ec;
    fs::remove(wavTemp_, ec);
  }
}

// A host source's box: its parameters as controls, its one output.
json PatchSession::sourceNode(const host::PatchSource& s) {
  if (s.type == host::PatchSource::Type::Midi) hasMidi_ = true;
  json node = {{"name", s.name}, {"kind", "source"}, {"type", host::patchSourceTypeName(s.type)}};
  json params = json::array();
  for (const auto& p : sourceParameters(s.type)) {
    Control c;
    c.kind = Control::Kind::SourceParameter;
    c.name = s.name + "." + p.first;
    c.owner = s.name;
    c.pin = p.first;
    // seed is the one whole-number parameter; set gives it the range 0 to 4294967295.
    c.datatype = p.first == "seed" ? PinDatatype::Int : PinDatatype::Float;
    controls_.push_back(c);
    params.push_back({{"name", p.first},
                      {"control", c.name},
                      {"datatype", datatypeName(c.datatype)},
                      {"unit", p.first == "frequency" ? "Hz"
                               : p.first == "phase"   ? "degrees"
                               : p.first == "seed"    ? ""
                                                      : "V"}});
  }
  node["parameters"] = params;
  node["outputs"] = json::array({json{{"pin", ""}, {"endpoint", s.name}}});
  // A source's signal goes by the bare source name, without a pin, and this is also the name that
  // watch and recent take for it.
  endpoints_.push_back(s.name);
  return node;
}

// An input or setting of a module: its control, its default.
json PatchSession::moduleInput(const std::string& module, const host::PinInfo& p, bool wired) {
  const std::string endpoint = module + "." + p.name;
  Control c;
  c.name = endpoint;
  c.owner = module;
  c.pin = p.name;
  c.datatype = p.datatype;
  c.choices = p.choices;
  c.wired = wired;
  c.fileName = p.datatype == PinDatatype::Text && (p.flags & PinFlag::FileName) != 0;
  // recordedPatch looks pins up here to find the settings that are file names and need an absolute
  // path.
  if (c.fileName) fileNamePins_[endpoint] = true;
  json in = {{"pin", p.name},
             {"control", c.name},
             {"datatype", datatypeName(p.datatype)},
             {"wired", c.wired},
             {"parameter", p.direction == PinDirection::Parameter}};
  if (p.datatype == PinDatatype::Stream) in["unit"] = "V";
  if (!p.choices.empty()) {
    json items = json::array();
    for (const auto& ch : p.choices) items.push_back({{"label", ch.label}, {"value", ch.value}});
    in["choices"] = items;
  }
  if (p.hasDefault) {
    in["default"] = p.defaultValue;
    char* end = nullptr;
    const double v = std::strtod(p.defaultValue.c_str(), &end);
    // The whole text has to be a finite number: "2.5" is taken, while "2.5 V" stops at the space
    // and is not. An empty text fails the first test, since strtod then consumes nothing.
    if (end != p.defaultValue.c_str() && *end == '\0' && std::isfinite(v)) {
      defaults_[endpoint] = v;
      // A default that matches a choice is kept as its label: default "1" with choices Off = 0 and
      // On = 1 becomes "On".
      for (const auto& ch : p.choices)
        if (static_cast<double>(ch.value) == v) defaults_[endpoint] = ch.label;
    } else if (p.datatype == PinDatatype::Text) {
      defaults_[endpoint] = p.defaultValue;
    }
  }
  controls_.push_back(c);
  return in;
}

void PatchSession::load(const json* document) {
  // The checks and messages of `patchhost render`: the file (or the document edited in the page),
  // then the patch built from it.
  host::PatchDescription d =
      document != nullptr
          ? host::parsePatchText(document->dump(), fileName_, baseDir_, options_.pluginDir, options_.outDir)
          : host::readPatchFile(options_.patchPath, options_.pluginDir, options_.outDir);
  // This patch is built only to be asked for its rates and its modules' pins, and is gone when
  // load returns; play builds its own. Its construction also makes a patch that cannot be built
  // fail here, before doc_ is touched.
  host::Patch probe(d, false);
  // The last two arguments let the parser throw on bad JSON and skip comments in the file.
  doc_ = document != nullptr ? *document : json::parse(readWhole(options_.patchPath), nullptr, true, true);
  sampleRate_ = probe.sampleRate();
  blockSize_ = probe.blockSize();
  // What is heard: the patch's "play" signals, else those of its first output. If both are missing
  // the list stays empty and play refuses to start.
  playSignals_ = !d.play.empty() ? d.play : (!d.outputs.empty() ? d.outputs[0].signals : std::vector<std::string>{});

  graph_ = json::object();
  graph_["file"] = fs::path(options_.patchPath).filename().string();
  graph_["sampleRate"] = sampleRate_;
  graph_["blockSize"] = blockSize_;
  graph_["duration"] = d.duration;
  graph_["play"] = playSignals_;
  json nodes = json::array();
  std::map<std::string, bool> wiredInputs;
  json wires = json::array();
  for (const auto& w : d.wires) {
    // Collected before the modules are visited, so that moduleInput can be told whether a wire
    // ends at its pin.
    wiredInputs[w.to] = true;
    wires.push_back({w.from, w.to});
  }
  for (const auto& source : d.sources) nodes.push_back(sourceNode(source));
  for (const auto& m : d.modules) {
    const host::ModuleLibrary& lib = probe.instance(m.name).library();
    json node = {{"name", m.name}, {"kind", "module"}, {"library", m.library}, {"title", lib.identity().name}};
    json inputs = json::array(), outputs = json::array();
    for (const auto& p : lib.pins()) {
      // Pins without a host index appear neither on the page nor among the probes.
      if (p.hostPin < 0) continue;
      const std::string endpoint = m.name + "." + p.name;
      if (!p.isInput()) {
        outputs.push_back({{"pin", p.name}, {"endpoint", endpoint}});
        endpoints_.push_back(endpoint);
        continue;
      }
      inputs.push_back(moduleInput(m.name, p, wiredInputs.count(endpoint) > 0));
    }
    node["inputs"] = inputs;
    node["outputs"] = outputs;
    nodes.push_back(node);
  }
  graph_["nodes"] = nodes;
  graph_["midi"] = hasMidi_;
  graph_["wires"] = wires;
}

// After a failed load only the file name and the values are given, since graph_ may be empty or
// partly built.
json PatchSession::describe() const {
  json r = graph_;
  if (!loadError_.empty()) r = json{{"file", fs::path(options_.patchPath).filename().string()}};
  r["values"] = values();
  return r;
}

// The current value of each control: what the document says, else the default. Moves made by set
// show up here because set writes them to doc_. A module input with neither is null.
json PatchSession::values() const {
  json v = json::object();
  for (const auto& c : controls_) {
    const char* group = c.kind == Control::Kind::ModuleInput ? "modules" : "sources";
    const json* owner = nullptr;
    if (doc_.contains(group) && doc_[group].contains(c.owner)) owner = &doc_[group][c.owner];
    json value = nullptr;
    if (c.kind == Control::Kind::ModuleInput) {
      if (owner != nullptr && owner->contains("settings") && (*owner)["settings"].contains(c.pin))
        value = (*owner)["settings"][c.pin];
      else if (defaults_.count(c.name)) value = defaults_.at(c.name);  // what the module starts with
    } else {
      if (owner != nullptr && owner->contains(c.pin)) value = (*owner)[c.pin];
      else
        for (const auto& p : sourceParameters(host::PatchSource::Type::Sine))
          if (p.first == c.pin) value = p.second;
      if (value.is_null() && c.pin == "seed") value = 1;
      if (value.is_null()) value = 0.0;
    }
    v[c.name] = value;
  }
  return v;
}

const PatchSession::Control& PatchSession::control(const std::string& name) const {
  for (const auto& c : controls_)
    if (c.name == name) return c;
  throw SessionError("no control \"" + name + "\" in " + fs::path(options_.patchPath).filename().string());
}

// Checks a value, stores it in the document and, during a play, makes it heard. doc_ is replaced
// only at the end, so a refused value leaves the document as it was. The returned message carries
// the sample at which the move takes effect, or null when it waits for the next Play.
json PatchSession::set(const std::string& name, const json& value) {
  if (!loadError_.empty()) throw SessionError("the patch is not loaded: " + loadError_);
  const Control& c = control(name);
  if (c.wired) throw SessionError("\"" + name + "\" is wired, so it takes no setting");
  using D = PinDatatype;
  // Each kind's values, as the patch format takes them; nothing that could push an index or a
  // conversion out of its range.
  json stored = value;
  switch (c.datatype) {
    case D::Stream:
    case D::Float:
      if (!value.is_number()) throw SessionError("\"" + name + "\" takes a number");
      if (!std::isfinite(value.get<double>()) || std::fabs(value.get<double>()) > 1.0e6)
        throw SessionError("\"" + name + "\": the value is out of range (-1000000 to 1000000)");
      break;
    case D::Int: {
      if (!value.is_number()) throw SessionError("\"" + name + "\" takes a whole number");
      const double v = value.get<double>();
      // A source's whole number is an unsigned 32-bit value, a module's a signed one.
      const double low = c.kind == Control::Kind::SourceParameter ? 0.0 : -2147483648.0;
      const double high = c.kind == Control::Kind::SourceParameter ? 4294967295.0 : 2147483647.0;
      // Written as a negated "in range" test so that NaN, for which every comparison is false, is
      // refused too.
      if (!(v == std::floor(v) && v >= low && v <= high))
        throw SessionError("\"" + name + "\" takes a whole number in range");
      break;
    }
    case D::Bool:
      // The document stores a bool as 0 or 1, so true becomes 1 here; applyLive later reads the
      // value as a number.
      if (value.is_boolean()) stored = value.get<bool>() ? 1 : 0;
      else if (!(value.is_number() && (value.get<double>() == 0.0 || value.get<double>() == 1.0)))
        throw SessionError("\"" + name + "\" takes 0 or 1");
      break;
    case D::Choice: {
      bool found = false;
      // A choice may come as its label or as its number, and is stored in the form it came in.
      for (const auto& ch : c.choices)
        found = found || (value.is_string() && ch.label == value.get<std::string>()) ||
                (value.is_number() && static_cast<double>(ch.value) == value.get<double>());
      if (!found) throw SessionError("\"" + name + "\" has no such choice");
      break;
    }
    case D::Text: throw SessionError("\"" + name + "\" is a text; it is set in the patch file");
  }

  // Work goes on in a copy, and the [] calls below create a missing "settings" object on the way.
  json candidate = doc_;
  if (c.kind == Control::Kind::ModuleInput) {
    candidate["modules"][c.owner]["settings"][c.pin] = stored;
  } else {
    candidate["sources"][c.owner][c.pin] = stored;
    // A source's own checks (a frequency of 0, say) are the patch reader's.
    try {
      host::parsePatchText(candidate.dump(), fileName_, baseDir_, options_.pluginDir, options_.outDir);
    } catch (const host::HostError& e) {
      throw SessionError(e.what());
    }
  }
  json message = {{"type", "value"}, {"control", name}, {"value", stored}, {"sample", nullptr}};
  if (playing() && !ended_ && c.kind == Control::Kind::ModuleInput) {
    const int64_t at = liveSample(c.name, patch_->clock());
    if (at == patch_->clock()) applyLive(c, stored, at);
    else pending_.push_back({&c, stored, at});
    // Logged with the delayed sample, not the moment of the call, so the recording has the move
    // where it was heard. At 48000 Hz, sample 96000 is time 2.0.
    changes_.push_back({{"time", static_cast<double>(at) / sampleRate_},
                        {"module", c.owner},
                        {"pin", c.pin},
                        {"value", stored},
                        {"sample", at}});
    message["sample"] = at;
  } else if (playing() && !ended_) {
    // A source's parameter at that same sample: rendered from there with the new value.
    const int64_t at = patch_->clock();
    try {
      patch_->changeSource(c.owner, c.pin, stored.get<double>());
      changes_.push_back({{"time", static_cast<double>(at) / sampleRate_},
                          {"source", c.owner},
                          {"parameter", c.pin},
                          {"value", stored},
                          {"sample", at}});
      message["sample"] = at;
    } catch (const host::HostError& e) {
      // The running patch did not take the change, so it is not logged for the recording; the
      // document still gets it.
      message["note"] = std::string(e.what()) + ": it takes effect at the next Play";
    }
  }
  doc_ = std::move(candidate);
  return message;
}

// A move takes effect at the first sample not yet rendered, a block start: the value is put in place
// before the block and OneShot queued at its first sample, which is what a timed change of the patch
// file at that sample does, but for two cases where the patch file's own changes of the same pin
// would come between: one of them at that very sample (the file's change is delivered there after the
// move, so the file's value would win, where a render of the recording lets the move win), and one
// inside the block before (the engine fills the rest of that input's buffer with the file's value
// as the next block starts, over the move's). The move then goes to the next block start clear of
// them.
int64_t PatchSession::liveSample(const std::string& control, int64_t at) const {
  auto it = ownChanges_.find(control);
  if (it == ownChanges_.end()) return at;
  // The scan repeats until no change is in the way, because a step forward may run into one
  // checked earlier. With blocks of 64 and at = 640, a change at 600 lies after 576, so at becomes
  // 704; there 600 is no longer after 640 and the result stands.
  for (bool moved = true; moved;) {
    moved = false;
    for (int64_t c : it->second) {
      if (c > at - blockSize_ && c <= at) {
        at += blockSize_;
        moved = true;
      }
    }
  }
  return at;
}

// Puts a value into the running module and queues the status that announces it. The caller must
// make sure that at is the start of the block about to be rendered.
void PatchSession::applyLive(const Control& c, const json& value, int64_t at) {
  host::ModuleInstance& m = patch_->instance(c.owner);
  const int32_t pin = m.pin(c.pin);
  using D = PinDatatype;
  switch (c.datatype) {
    // A stream input takes a signal and not a single number, so it is filled with the value
    // converted from volts.
    case D::Stream: m.fill(pin, host::voltsToStream(value.get<double>())); break;
    case D::Choice:
      if (value.is_string()) m.setChoice(pin, value.get<std::string>());
      else m.setValue(pin, value.get<double>());
      break;
    default: m.setValue(pin, value.get<double>()); break;
  }
  m.queueStatus(pin, PinStatus::OneShot, at, -1);
}

void PatchSession::midi(int status, int data1, int data2) {
  if (status < 0x80 || status > 0xEF || data1 < 0 || data1 > 127 || data2 < 0 || data2 > 127)
    throw SessionError("a MIDI channel message: status 128 to 239, data 0 to 127");
  if (!hasMidi_) throw SessionError("the patch has no MIDI sources");
  if (!playing() || ended_ || !midiInput_) throw SessionError("MIDI plays only while the patch plays");
  host::MidiMessage m;
  m.status = static_cast<uint8_t>(status);
  m.data1 = static_cast<uint8_t>(data1);
  // Messages with one data byte, such as a program change, get 0 as their second, whatever the
  // page sent.
  m.data2 = host::midiDataBytes(m.status) == 2 ? static_cast<uint8_t>(data2) : 0;
  // Stamped with the first sample not yet rendered, so the message falls in the next block.
  midiInput_->add(patch_->clock(), m);
  keysPlayed_ = true;
}

// Starts from the beginning with the document as it is now, including values set while stopped.
// The new patch is built in a local variable and becomes patch_ only at the end, when the state of
// the play has been reset.
void PatchSession::play() {
  if (!loadError_.empty()) throw host::HostError(loadError_);
  if (playSignals_.empty())
    throw host::HostError(options_.patchPath +
                          ": the patch has no \"play\" signals and no outputs, so there is nothing to hear");
  if (playing()) stop();
  std::unique_ptr<host::Patch> patch;
  try {
    host::PatchDescription d =
        host::parsePatchText(doc_.dump(), fileName_, baseDir_, options_.pluginDir, options_.outDir);
    // The MIDI sources follow the page's keys, as those of `patchhost play` follow its MIDI input.
    if (hasMidi_) d.midiInput = midiInput_ = std::make_shared<host::MidiInput>(true);
    // These two replace the outputs named in the document, so playing does not write the patch's
    // own output files. Their order matters: the sinks know output 0 as the sound and output 1 as
    // the probes.
    d.outputs = {host::PatchOutput{"", playSignals_, "/play", host::OutputFormat::Float32},
                 host::PatchOutput{"", endpoints_, "/probes", host::OutputFormat::Float32}};
    patch = std::make_unique<host::Patch>(d, false);
    ownChanges_.clear();
    // Keyed "module.pin" like Control::name, and turned into samples so that liveSample can
    // compare them with the clock.
    for (const auto& c : d.changes) ownChanges_[c.module + "." + c.pin].push_back(patch->clockOf(c.time));
  } catch (const host::HostError& e) {
    const std::string what = e.what();
    throw host::HostError(what.rfind(options_.patchPath + ": ", 0) == 0 ? what : options_.patchPath + ": " + what);
  }
  if (!options_.record.empty()) {
    wavTemp_ = host::temporaryPath(options_.record, "serve");
    wav_ = std::make_unique<host::WavWriter>(wavTemp_, patch->sampleRate(), channels());
  }
  // Needed beside doc_, which goes on changing with each move: the recording must start from the
  // values at Play and reach the later ones through changes_.
  snapshot_ = doc_;
  changes_ = json::array();
  pending_.clear();
  keysPlayed_ = false;
  rendered_ = 0;
  ended_ = false;
  failure_.clear();
  for (auto& [name, h] : watched_) {
    std::fill(h.samples.begin(), h.samples.end(), 0.0f);
    h.next = h.filled = 0;
  }
  if (!probeSink_) probeSink_ = std::make_unique<ProbeSink>(*this);
  patch_ = std::move(patch);
}

// Renders whole blocks until rendered_ reaches upTo, which counts from the start of the play and
// is not an amount to add. The result may run past it: from 0, with blocks of 64, upTo 1000 ends
// at 1024. Returns false once the patch has ended, failed or is not playing.
bool PatchSession::render(int64_t upTo, std::vector<float>& out) {
  if (!patch_ || ended_) return false;
  // The floating-point mode of `patchhost render`, so that the recording renders again bit for bit.
  host::DenormalsToZero flush(true);
  CollectingSink sink(out, wav_.get(), probeSink_.get());
  try {
    while (rendered_ < upTo && !ended_) {
      for (size_t i = 0; i < pending_.size();) {
        // Delayed moves lie a whole number of blocks ahead of the clock, so testing for equality
        // is enough as the clock goes from block to block.
        if (pending_[i].at == patch_->clock()) {
          applyLive(*pending_[i].control, pending_[i].value, pending_[i].at);
          // i stays where it is, since erasing moves the next entry into its place. Keeping the
          // order lets the later of two moves of one control win.
          pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      if (midiInput_) midiInput_->setEarliest(patch_->clock());
      const bool more = patch_->renderBlock(&sink);
      if (midiInput_) midiInput_->discardBefore(patch_->clock());
      // The last block may reach past the patch's end, so the count is limited to its total
      // length.
      rendered_ = patch_->clock() < patch_->totalSamples() ? patch_->clock() : patch_->totalSamples();
      if (!more) ended_ = true;
    }
  } catch (const std::exception& e) {
    // As `patchhost render` says it: the patch file first.
    const std::string what = e.what();
    failure_ = what.rfind(options_.patchPath + ": ", 0) == 0 ? what : options_.patchPath + ": " + what;
    ended_ = true;
  }
  return !ended_;
}

std::map<std::string, std::string> PatchSession::statuses() const {
  std::map<std::string, std::string> r;
  if (!loadError_.empty()) return r;
  for (const auto& node : graph_["nodes"]) {
    if (node["kind"] != "module") continue;
    const std::string name = node["name"];
    std::string s = "stopped";
    // A failure is pinned on a module by finding its quoted name in the message. The others then
    // read "stopped", because a failure also sets ended_.
    if (!failure_.empty() && failure_.find("\"" + name + "\"") != std::string::npos) s = "failed";
    else if (patch_ && !ended_) s = patch_->instance(name).asleep() ? "asleep" : "running";
    r[name] = s;
  }
  return r;
}

json PatchSession::recordedPatch() const {
  json r = snapshot_;
  // The recording sits beside FILE.wav, wherever that is: the patch's own input files by absolute path.
  if (r.contains("sources") && r["sources"].is_object())
    for (auto& [name, s] : r["sources"].items())
      if (s.is_object() && s.value("type", "") == "wav" && s.contains("file") && s["file"].is_string())
        s["file"] = host::findInputFile(s["file"].get<std::string>(), baseDir_, options_.outDir);
  if (r.contains("modules") && r["modules"].is_object()) {
    for (auto& [name, m] : r["modules"].items()) {
      if (!m.is_object()) continue;
      if (m.contains("library") && m["library"].is_string() && isLibraryPath(m["library"].get<std::string>()))
        m["library"] = host::absolutePath(m["library"].get<std::string>(), baseDir_);
      if (!m.contains("settings") || !m["settings"].is_object()) continue;
      // Only non-empty texts on pins marked as file names are resolved; other texts stay as they
      // are.
      for (auto& [pin, v] : m["settings"].items())
        if (v.is_string() && !v.get<std::string>().empty() && fileNamePins_.count(name + "." + pin))
          v = host::findInputFile(v.get<std::string>(), baseDir_, options_.outDir);
    }
  }
  // The file's own changes come first and the page's moves after them, so that a move listed at
  // the same time comes last.
  json changes = r.contains("changes") && r["changes"].is_array() ? r["changes"] : json::array();
  for (const auto& c : changes_) {
    if (c["sample"].get<int64_t>() >= rendered_) continue;  // after the last recorded sample: it never sounded
    if (c.contains("source"))
      changes.push_back(
          {{"time", c["time"]}, {"source", c["source"]}, {"parameter", c["parameter"]}, {"value", c["value"]}});
    else changes.push_back({{"time", c["time"]}, {"module", c["module"]}, {"pin", c["pin"]}, {"value", c["value"]}});
  }
  if (!changes.empty()) r["changes"] = changes;
  // Cut to what was really rendered: 72000 samples at 48000 Hz give a duration of 1.5.
  r["duration"] = static_cast<double>(rendered_) / sampleRate_;
  r["outputs"] =
      json::array({json{{"file", fs::path(options_.record).filename().string()}, {"signals", playSignals_}}});
  return r;
}

// Ends the play and, if it was recorded, puts the WAV file and its patch in place. Returns a line
// for the user, empty when nothing was recorded or nothing played. Both files are first written
// under temporary names, and if that or the replacing fails, the temporary files are removed and
// the error goes to the caller.
std::string PatchSession::stop() {
  if (!patch_) return "";
  std::string said;
  if (wav_) {
    // The samples sent from Play to Stop, and the patch that renders them again.
    wav_->close();
    wav_.reset();
    // "take.wav" gets "take.json" beside it. Inside this block the variable hides the type alias
    // json.
    fs::path json = fs::path(options_.record).replace_extension(".json");
    const std::string jsonTemp = host::temporaryPath(json.string(), "serve");
    {
      std::ofstream out(jsonTemp, std::ios::binary | std::ios::trunc);
      out << recordedPatch().dump(2) << "\n";
      out.close();
      // Tested after close, because a write error may only show when the buffered text is flushed.
      if (!out) {
        std::error_code ec;
        fs::remove(jsonTemp, ec);
        fs::remove(wavTemp_, ec);
        patch_.reset();
        throw host::HostError(json.string() + ": could not be written");
      }
    }
    try {
      host::replaceFiles({{wavTemp_, options_.record}, {jsonTemp, json.string()}});
    } catch (...) {
      std::error_code ec;
      fs::remove(jsonTemp, ec);
      fs::remove(wavTemp_, ec);
      patch_.reset();
      throw;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(rendered_) / sampleRate_);
    said = "recorded " + options_.record + " (" + text + ") and " + json.string();
    if (hasMidi_)
      said += "; the patch has MIDI sources, and a patch file holds no MIDI messages: " + json.string() +
              " renders them silent, not as played";
  }
  patch_.reset();
  midiInput_.reset();
  ended_ = false;
  return said;
}

}  // namespace serve
