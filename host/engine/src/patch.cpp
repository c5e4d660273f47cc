/*
 * Builds a graph of sources and modules from a description, then renders it in blocks of a fixed
 * size. The construction steps have a set order: wires need the nodes, settings need the wires,
 * and opening needs the processing order. Signals pass through buffers whose addresses are handed
 * out once, at wiring, while status changes travel as clocked events queued on the receiving
 * module. For each block the sources render first, then the modules run in dependency order, then
 * the outputs are interleaved for the sink and the shared sample clock moves on.
 */
#include "engine/patch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "engine/float_mode.h"
#include "engine/midi_source.h"
#include "host/text.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The place is a path into the description; with an empty one, as changeSource passes, the message
// stands alone.
[[noreturn]] void fail(const std::string& place, const std::string& message) {
  throw HostError(place.empty() ? message : "at " + place + ": " + message);
}

// Largest clock a patch may reach: far beyond any render, far below where doubles stop counting.
constexpr double kMaxClock = 4.0e15;

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g s", seconds);
  return text;
}

// Takes a double so that callers can multiply in floating point, where a large block size times
// the number of streams does not overflow an int.
std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  return text;
}

}  // namespace

const char* patchSourceTypeName(PatchSource::Type type) {
  using T = PatchSource::Type;
  // There is no default case, so a compiler that warns of unhandled enumerators points here when a
  // type is added.
  switch (type) {
    case T::Sine: return "sine";
    case T::Square: return "square";
    case T::Saw: return "saw";
    case T::Noise: return "noise";
    case T::Constant: return "constant";
    case T::Ramp: return "ramp";
    case T::Recording: return "wav";
    case T::Midi: return "midi";
  }
  return "unknown";
}

// sourceChange looks a name up here first and then asks the source whether it can change. A
// parameter that a source can change but that is not listed here is refused as unknown.
std::vector<std::string> patchSourceParameterNames(PatchSource::Type type) {
  using T = PatchSource::Type;
  switch (type) {
    case T::Sine:
    case T::Square:
    case T::Saw: return {"frequency", "amplitude", "offset", "phase"};
    case T::Noise: return {"amplitude", "offset", "seed"};
    case T::Constant: return {"value"};
    case T::Ramp: return {"from", "to"};
    case T::Recording: return {"file", "channel"};
    case T::Midi: return {"signal", "channel", "cc", "bendRange", "voices", "voice"};
  }
  return {};
}

// ---------------------------------------------------------------- building

Patch::Patch(const PatchDescription& d, bool logging) {
  // Goes first, because the later steps work out clocks and buffer sizes from the sample rate,
  // block size and length set here.
  setTiming(d);
  addTransport(d.transport, d.transportChanges);
  if (d.transport.followMidi) {
    midi_ = d.midiInput;
    clockFollower_.emplace(sampleRate_);
    // Room for the transport changes of one block: up to 256 of them are collected while rendering
    // without an allocation.
    midiChanges_.reserve(256);
  }
  addSources(d.sources, d.midiInput);
  addModules(d.modules, d.pluginDir, logging);
  // Wires before settings, so that a setting on a wired input is caught.
  const std::vector<std::pair<int32_t, int32_t>> edges = addWires(d.wires);
  applySettings(d.modules);
  addChanges(d.changes);
  addSourceChanges(d.sourceChanges);
  addOutputs(d.outputs);
  // A wiring loop is reported here, before any module has been opened.
  orderNodes(d.wires, edges);
  openModules(d.modules);
}

void Patch::setTiming(const PatchDescription& d) {
  // The range is tested and then negated so that NaN, which fails both comparisons, is refused
  // too.
  if (!(d.sampleRate >= 1.0 && d.sampleRate <= 1.0e7))
    fail("/sampleRate", "the sample rate must be between 1 and 10000000 Hz");
  // Modules are given the rate as a float, so the sources and clocks use the same rounded value. A
  // rate of 44100.1 becomes 44100.1015625 for all of them and nothing drifts apart.
  sampleRate_ = static_cast<double>(static_cast<float>(d.sampleRate));
  if (d.blockSize < 1 || d.blockSize > (1 << 20)) fail("/blockSize", "the block size must be between 1 and 1048576");
  blockSize_ = d.blockSize;
  // Has to come before clockOf, which turns a value out of range into 0: an endless duration would
  // otherwise become an empty render.
  if (!(d.duration >= 0.0 && d.duration * sampleRate_ <= kMaxClock))
    fail("/duration", "the duration must be 0 or more seconds, and not endless");
  totalSamples_ = clockOf(d.duration);
  baseDir_ = d.baseDir;
  outDir_ = d.outDir;
}

void Patch::addTransport(const TransportState& initial, const std::vector<PatchTransportChange>& changes) {
  if (!(std::isfinite(initial.tempo) && initial.tempo >= 0.0))
    fail("/transport/tempo", "the tempo must be 0 or more beats per minute");
  if (!std::isfinite(initial.position)) fail("/transport/position", "the position must be a finite number of beats");
  std::vector<TransportChange> tchanges;
  for (const auto& c : changes) {
    if (c.tempo && !(std::isfinite(*c.tempo) && *c.tempo >= 0.0))
      fail(c.place, "the tempo must be 0 or more beats per minute");
    if (c.position && !std::isfinite(*c.position)) fail(c.place, "the position must be a finite number of beats");
    // The transport is read at block starts: a change takes effect at the first one at or after it.
    const int64_t clock = clockOf(c.time);
    // Rounds up to a multiple of the block size. With blocks of 64, clock 100 gives (100 + 63) /
    // 64 * 64 = 128, and 128 stays 128. The rounded clock serves the check alone; the transport
    // gets the exact one.
    const int64_t effective = (clock + blockSize_ - 1) / blockSize_ * blockSize_;
    if (happens(c.time, effective, c.place, "the transport change"))
      tchanges.push_back({clock, c.tempo, c.playing, c.position});
  }
  transport_ = Transport(initial, sampleRate_, std::move(tchanges));
}

void Patch::addSources(const std::vector<PatchSource>& sources, const std::shared_ptr<const MidiInput>& midi) {
  for (const auto& s : sources) {
    // signalBuffer takes an endpoint with a dot for a module's output, so a source with a dot in
    // its name could not be reached.
    if (s.name.empty() || s.name.find('.') != std::string::npos)
      fail(s.place, "a source name must be non-empty and have no dot");
    if (findSource(s.name) >= 0) fail(s.place, "a second source named " + quote(s.name));
    SourceNode node;
    node.name = s.name;
    node.type = s.type;
    switch (s.type) {
      case PatchSource::Type::Sine: node.source = makeOscillator(Waveform::Sine, s.oscillator, sampleRate_); break;
      case PatchSource::Type::Square: node.source = makeOscillator(Waveform::Square, s.oscillator, sampleRate_); break;
      case PatchSource::Type::Saw: node.source = makeOscillator(Waveform::Saw, s.oscillator, sampleRate_); break;
      case PatchSource::Type::Noise:
        node.source = makeNoise(s.oscillator.amplitude, s.oscillator.offset, s.seed);
        break;
      case PatchSource::Type::Constant: node.source = makeConstant(s.value); break;
      // The ramp is given the length of the whole render, which setTiming has already worked out.
      case PatchSource::Type::Ramp: node.source = makeRamp(s.from, s.to, totalSamples_); break;
      case PatchSource::Type::Recording:
        if (!s.recording) fail(s.place, "no sound for the recording");
        if (const std::string problem =
                recordingChannelProblem(s.channel, s.recording->channels, s.file.empty() ? "the sound" : s.file);
            !problem.empty())
          fail(s.place, problem);
        node.source = makeRecording(s.recording, s.channel, sampleRate_, s.file.empty() ? "the sound" : s.file);
        break;
      case PatchSource::Type::Midi:
        if (const MidiSettingsProblem problem = midiSettingsProblem(s.midi); !problem.message.empty())
          fail(s.place, problem.message);
        {
          MidiSourceSettings settings = s.midi;
          // The patch's rate replaces the one in the description, since the source counts its
          // pulse length in samples of this rate.
          settings.sampleRate = sampleRate_;
          // Without MIDI input the source gets an input object of its own, as it reads from the
          // pointer without a null check.
          node.source = makeMidiSource(settings, midi ? midi : std::make_shared<const MidiInput>());
        }
        break;
    }
    try {
      // The buffer must keep this size, and with it its address, because signalBuffer hands the
      // address to wires and outputs. Moving the node into sources_ does no harm: a moved vector
      // takes its storage along.
      node.buffer.assign(static_cast<size_t>(blockSize_), 0.0f);
    } catch (const std::bad_alloc&) {
      fail(s.place, "not enough memory for the buffer of source " + quote(s.name) + " (" + mebibytes(4.0 * blockSize_) +
                        " for a block of " + std::to_string(blockSize_) + " samples)");
    }
    sources_.push_back(std::move(node));
  }
}

void Patch::addModules(const std::vector<PatchModule>& modules, const std::string& pluginDir, bool logging) {
  for (const auto& m : modules) {
    if (m.name.empty() || m.name.find('.') != std::string::npos)
      fail(m.place, "a module name must be non-empty and have no dot");
    if (findNode(m.name) >= 0) fail(m.place, "a second module named " + quote(m.name));
    const std::string libraryPlace = m.place.empty() ? std::string() : m.place + "/library";
    std::shared_ptr<ModuleLibrary> library;
    try {
      const std::string path = resolveLibrary(m.library, pluginDir, baseDir_);
      // Modules that resolve to the same path share one loaded library, which each instance is
      // then made from.
      auto& cached = libraries_[path];
      if (!cached) cached = ModuleLibrary::load(path);
      library = cached;
    } catch (const HostError& e) {
      // Caught and thrown again to add the place of the library in the description.
      fail(libraryPlace, e.what());
    }
    Node node;
    node.name = m.name;
    node.place = m.place;
    try {
      InstanceOptions options;
      options.sampleRate = static_cast<float>(sampleRate_);
      options.blockSize = blockSize_;
      node.instance = std::make_unique<ModuleInstance>(library, options);
    } catch (const HostError& e) {
      fail(libraryPlace, e.what());
    } catch (const std::bad_alloc&) {
      // The message counts the stream pins that have a host pin number. Three of them in blocks of
      // 1048576 samples make 4.0 * 3 * 1048576 bytes, shown as "12.0 MiB".
      int32_t streams = 0;
      for (const auto& p : library->pins()) streams += p.hostPin >= 0 && p.isStream() ? 1 : 0;
      fail(m.place, "not enough memory for module " + quote(m.name) + " (" + library->identity().id + "): its " +
                        std::to_string(streams) + " stream buffers of " + std::to_string(blockSize_) + " samples (" +
                        mebibytes(4.0 * streams * blockSize_) + ") could not be allocated");
    }
    node.instance->setLogging(logging);
    // The module is given the address once, and timeInfo_ is then rewritten in place before each
    // block, so the patch must stay where it is in memory as long as its modules live.
    node.instance->setTimeInfo(&timeInfo_);
    const size_t pins = static_cast<size_t>(library->hostPinCount());
    // Both lists are indexed by host pin number and cover inputs and outputs alike: feeds tells
    // what an input listens to, fanout tells which inputs listen to an output.
    node.feeds.resize(pins);
    node.fanout.resize(pins);
    nodes_.push_back(std::move(node));
  }
}

// Returns one edge per wire, at the wire's own index, as upstream and downstream module. A wire
// from a source keeps {-1, -1}: sources render before the modules and so have no say in their
// order. orderNodes relies on the equal indexes to name the wires of a loop.
std::vector<std::pair<int32_t, int32_t>> Patch::addWires(const std::vector<PatchWire>& wires) {
  std::vector<std::pair<int32_t, int32_t>> edges(wires.size(), {-1, -1});
  for (size_t w = 0; w < wires.size(); ++w) {
    const PatchWire& wire = wires[w];
    // Splits at the first dot. Module names have none, so a pin name may hold some: "a.b.c" is pin
    // "b.c" of module "a".
    const auto dot = wire.to.find('.');
    if (dot == std::string::npos) fail(wire.place, "a wire goes to \"module.pin\", not to " + quote(wire.to));
    const std::string moduleName = wire.to.substr(0, dot), pinName = wire.to.substr(dot + 1);
    const int32_t n = findNode(moduleName);
    if (n < 0) fail(wire.place, noModuleMessage(moduleName, moduleNames()));
    Node& node = nodes_[n];
    const PinInfo* target = nullptr;
    std::vector<std::string> inputs;
    for (const auto& p : node.instance->library().pins()) {
      if (p.hostPin < 0 || !p.isInput() || !p.isStream()) continue;
      inputs.push_back(p.name);
      // Of two inputs with the same name the first is taken. The search goes on after a match
      // because the names gathered are shown if the pin is not found.
      if (p.name == pinName && target == nullptr) target = &p;
    }
    if (target == nullptr)
      fail(wire.place, "module " + quote(moduleName) + " (" + node.instance->library().identity().id +
                           ") has no stream input " + quote(pinName) + " (stream inputs: " + joinQuoted(inputs) + ")");
    // Signals are not mixed at an input: it has one feed and is connected to one buffer, so a
    // second wire is refused.
    if (node.feeds[target->hostPin].kind != Feed::Kind::None)
      fail(wire.place, "input " + quote(wire.to) + " is wired twice");
    Feed feed;
    const float* buffer = signalBuffer(wire.from, wire.place, &feed);
    // The fanout is the feed seen from the other end. start, renderSource and route follow it to
    // tell the listening inputs of a status change.
    if (feed.kind == Feed::Kind::Source) {
      sources_[feed.index].fanout.push_back({n, target->hostPin});
    } else {
      nodes_[feed.index].fanout[feed.pin].push_back({n, target->hostPin});
      edges[w] = {feed.index, n};
    }
    node.feeds[target->hostPin] = feed;
    // No samples are copied along a wire: the input is connected to the very buffer that the
    // upstream end fills. The cast is needed because connect takes a pointer to non-const.
    node.instance->connect(target->hostPin, const_cast<float*>(buffer));
  }
  return edges;
}

void Patch::applySettings(const std::vector<PatchModule>& modules) {
  for (size_t i = 0; i < modules.size(); ++i) {
    // addModules made one node for each module in the same order, so one index serves both lists.
    Node& node = nodes_[i];
    // At offset 0 a stream value fills the whole buffer. prepare has refused wired pins, so no
    // upstream node writes over it.
    for (const auto& s : modules[i].settings) apply(node, prepare(node, s.pin, s.value, s.place, true), 0);
  }
}

// Queued at start, after the initial status changes of the same clock.
void Patch::addChanges(const std::vector<PatchChange>& changes) {
  for (const auto& c : changes) {
    const bool inTime = happens(c.time, clockOf(c.time), c.place, "the change");
    const int32_t n = findNode(c.module);
    if (n < 0) fail(c.place, noModuleMessage(c.module, moduleNames()));
    Node& node = nodes_[n];
    const Prepared change = prepare(node, c.pin, c.value, c.place, false);
    // Tested only after the module, pin and value have been checked: a change that comes too late
    // gives a warning, but a wrong one is an error at any time.
    if (!inTime) continue;
    node.changes.push_back(change);
    // The last field is the tag, the index of the change in its node's own list. renderBlock finds
    // the value by it when the event comes up, so entries of that list must not be moved or
    // removed.
    timed_.push_back({n,
                      {clockOf(c.time), node.changes.back().pin, PinStatus::OneShot,
                       static_cast<int32_t>(node.changes.size() - 1)}});
  }
}

void Patch::addSourceChanges(const std::vector<PatchSourceChange>& changes) {
  for (const auto& c : changes) {
    const bool inTime = happens(c.time, clockOf(c.time), c.place, "the change");
    const auto [s, parameter] = sourceChange(c.source, c.parameter, c.value, c.place);
    if (inTime) sources_[s].changes.push_back({clockOf(c.time), parameter, c.value});
  }
  // renderSource needs the changes in clock order. The sort is stable so that of two changes at
  // the same clock the one declared later is applied later, and its value is the one that stays.
  for (auto& src : sources_)
    std::stable_sort(src.changes.begin(), src.changes.end(),
                     [](const SourceChange& a, const SourceChange& b) { return a.clock < b.clock; });
}

// Returns the index of the source and that of the parameter within changeable(), which is the
// numbering changeProblem and change go by, not that of patchSourceParameterNames. For the pitch
// of a midi source, "bendRange" is 3 in the list of names but 0 here.
std::pair<int32_t, size_t> Patch::sourceChange(const std::string& source, const std::string& parameter, double value,
                                               const std::string& place) const {
  const int32_t s = findSource(source);
  if (s < 0) {
    std::vector<std::string> names;
    for (const auto& src : sources_) names.push_back(src.name);
    std::string hint;
    if (findNode(source) >= 0) hint = "; a module's setting changes with \"module\" and \"pin\"";
    fail(place, "no source " + quote(source) + " (sources: " + joinQuoted(names) + ")" + hint);
  }
  const SourceNode& src = sources_[s];
  const std::string who = "source " + quote(source) + " (" + patchSourceTypeName(src.type) + ")";
  const std::vector<std::string> all = patchSourceParameterNames(src.type);
  if (std::find(all.begin(), all.end(), parameter) == all.end())
    fail(place, who + " has no parameter " + quote(parameter) + " (parameters: " + joinQuoted(all) + ")");
  const std::vector<std::string> changeable = src.source->changeable();
  const auto it = std::find(changeable.begin(), changeable.end(), parameter);
  if (it == changeable.end())
    fail(place, "the " + quote(parameter) + " of " + who + " cannot change while it plays (" +
                    (changeable.empty() ? std::string("none of its parameters can")
                                        : "it can change " + joinQuoted(changeable)) +
                    ")");
  const size_t index = static_cast<size_t>(it - changeable.begin());
  if (const std::string problem = src.source->changeProblem(index, value); !problem.empty()) {
    char text[32];
    // printf spells NaN and the infinities differently from one C library to another, so the
    // message writes them out itself.
    if (std::isnan(value)) std::snprintf(text, sizeof text, "NaN");
    else if (std::isinf(value)) std::snprintf(text, sizeof text, value > 0 ? "infinity" : "-infinity");
    else std::snprintf(text, sizeof text, "%.9g", value);
    fail(place, "the " + quote(parameter) + " of " + who + " cannot be " + text + ": " + problem);
  }
  return {s, index};
}

void Patch::changeSource(const std::string& source, const std::string& parameter, double value) {
  // The initial status changes come first, as they do before a patch file's changes.
  if (!started_) start();
  const auto [s, index] = sourceChange(source, parameter, value, "");
  SourceNode& src = sources_[s];
  // The change goes behind those waiting at or before the current clock and ahead of later ones.
  // The list stays sorted, and repeated calls between two blocks take effect in the order they
  // were made, from the first sample of the next block. Entries before nextChange are already
  // applied, so the search skips them.
  auto at = src.changes.begin() + static_cast<std::ptrdiff_t>(src.nextChange);
  while (at != src.changes.end() && at->clock <= clock_) ++at;
  src.changes.insert(at, {clock_, index, value});
}

void Patch::addOutputs(const std::vector<PatchOutput>& outputs) {
  for (const auto& o : outputs) {
    if (o.signals.empty()) fail(o.place, "an output records at least one signal");
    std::vector<Signal> signals;
    for (size_t k = 0; k < o.signals.size(); ++k) {
      // The address of the buffer is enough to record a signal; the feed matters for wires alone.
      Feed ignored;
      signals.push_back({signalBuffer(o.signals[k], o.place, &ignored)});
    }
    // Made here, so that rendering allocates nothing.
    const size_t frames = static_cast<size_t>(blockSize_) * signals.size();
    try {
      // The outputs share this one buffer, which must hold the widest of them: with blocks of 512
      // and outputs of 2 and 6 signals it reserves 3072 samples. renderBlock then resizes it
      // within that capacity.
      interleaved_.reserve(std::max(interleaved_.capacity(), frames));
    } catch (const std::bad_alloc&) {
      fail(o.place, "not enough memory to record " + std::to_string(signals.size()) + " signals in blocks of " +
                        std::to_string(blockSize_) + " samples (" + mebibytes(4.0 * static_cast<double>(frames)) + ")");
    }
    outputs_.push_back(std::move(signals));
  }
}

// In processing order, once everything is wired and set.
void Patch::openModules(const std::vector<PatchModule>& modules) {
  // A module that reads the transport while it opens gets the one its first block will see.
  transport_.describe(&timeInfo_, 0);
  for (int32_t i : order_) {
    try {
      nodes_[i].instance->open();
    } catch (const std::bad_alloc&) {
      fail(modules[static_cast<size_t>(i)].place, "not enough memory to open module " + quote(nodes_[i].name));
    }
  }
}

// Tells whether something timed falls within the render; if not, it leaves a warning and returns
// false. The effective clock is where it takes hold, which for a transport change can be later
// than its own time. A negative or NaN time throws instead.
bool Patch::happens(double time, int64_t effective, const std::string& place, const char* what) {
  if (!(time >= 0.0)) fail(place, "the time must be 0 or more seconds");
  // A time beyond the largest clock is caught by the first test. clockOf gives 0 for it, so by the
  // second test alone it could pass for a change at the very start.
  const bool late = !(time * sampleRate_ <= kMaxClock) || effective >= totalSamples_;
  if (!late) return true;
  const std::string end = secondsText(static_cast<double>(totalSamples_) / sampleRate_);
  std::string message = std::string(what) + " at " + secondsText(time);
  // Explains a change that lies inside the render and still comes too late: with 100 samples in
  // blocks of 64, one at sample 70 takes effect at 128.
  if (time * sampleRate_ <= kMaxClock && effective != clockOf(time))
    message += " takes effect at the next block start, " + secondsText(static_cast<double>(effective) / sampleRate_) +
               ", which";
  message += " is at or after the end of the render (" + end + "): it never happens";
  warnings_.push_back(place.empty() ? message : "at " + place + ": " + message);
  return false;
}

// The callbacks hold a pointer to this patch and reach other nodes through route. They are cleared
// first, so that a module that reports while the nodes are being destroyed does not call into
// nodes already gone. Only start sets them, so a constructor that throws leaves none behind.
Patch::~Patch() {
  for (auto& node : nodes_) node.instance->onStatusReport = nullptr;
}

// Rounds to the nearest sample: at 48000 Hz, 0.00001 s is 0.48 and gives 0, while 0.00002 s is
// 0.96 and gives 1. NaN, negative and too large values also give 0, which looks like a real clock,
// so the caller has to check the range itself.
int64_t Patch::clockOf(double seconds) const {
  const double c = std::nearbyint(seconds * sampleRate_);
  return c >= 0.0 && c <= kMaxClock ? static_cast<int64_t>(c) : 0;
}

// Gives an index rather than a pointer, which stays valid while nodes_ grows. Returns -1 when no
// module has the name.
int32_t Patch::findNode(const std::string& name) const {
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].name == name) return static_cast<int32_t>(i);
  return -1;
}

int32_t Patch::findSource(const std::string& name) const {
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].name == name) return static_cast<int32_t>(i);
  return -1;
}

std::vector<std::string> Patch::moduleNames() const {
  std::vector<std::string> names;
  for (const auto& node : nodes_) names.push_back(node.name);
  return names;
}

std::vector<std::string> Patch::order() const {
  std::vector<std::string> names;
  for (int32_t i : order_) names.push_back(nodes_[i].name);
  return names;
}

ModuleInstance& Patch::instance(const std::string& module) {
  const int32_t n = findNode(module);
  if (n < 0) throw HostError(noModuleMessage(module, moduleNames()));
  return *nodes_[n].instance;
}

// Finds the buffer behind "source" or "module.pin" and describes its origin in the feed; the
// feed's pin is set for a module alone. Callers keep the address for the life of the patch, so the
// buffer must not be reallocated later.
const float* Patch::signalBuffer(const std::string& endpoint, const std::string& place, Feed* feed) {
  const auto dot = endpoint.find('.');
  if (dot == std::string::npos) {
    const int32_t s = findSource(endpoint);
    if (s < 0) {
      std::vector<std::string> names;
      for (const auto& src : sources_) names.push_back(src.name);
      std::string hint;
      if (findNode(endpoint) >= 0) hint = "; a module's output is written \"" + endpoint + ".pin\"";
      fail(place, "no source " + quote(endpoint) + " (sources: " + joinQuoted(names) + ")" + hint);
    }
    feed->kind = Feed::Kind::Source;
    feed->index = s;
    return sources_[s].buffer.data();
  }
  const std::string moduleName = endpoint.substr(0, dot), pinName = endpoint.substr(dot + 1);
  const int32_t n = findNode(moduleName);
  if (n < 0) fail(place, noModuleMessage(moduleName, moduleNames()));
  ModuleInstance& m = *nodes_[n].instance;
  std::vector<std::string> outputs;
  for (const auto& p : m.library().pins()) {
    // Inputs are passed over, so a wire that starts at an input is reported as naming no output.
    if (p.hostPin < 0 || p.direction != PinDirection::Out || !p.isStream()) continue;
    if (p.name == pinName) {
      feed->kind = Feed::Kind::Module;
      feed->index = n;
      feed->pin = p.hostPin;
      return m.buffer(p.hostPin);
    }
    outputs.push_back(p.name);
  }
  fail(place, "module " + quote(moduleName) + " (" + m.library().identity().id + ") has no output " + quote(pinName) +
                  " (outputs: " + joinQuoted(outputs) + ")");
}

// Checks a value against its pin and brings it into the form that apply takes, without changing
// the module. A timed change is thus checked while the patch is built, not in the middle of a
// render. The last argument only picks a word for one message.
Patch::Prepared Patch::prepare(Node& node, const std::string& pinName, const PatchValue& value,
                               const std::string& place, bool initial) const {
  const ModuleLibrary& lib = node.instance->library();
  const PinInfo* info = nullptr;
  std::vector<std::string> names;
  for (const auto& p : lib.pins()) {
    if (p.hostPin < 0 || !p.isInput()) continue;
    names.push_back(p.name);
    if (p.name == pinName && info == nullptr) info = &p;
  }
  const std::string who = "module " + quote(node.name) + " (" + lib.identity().id + ")";
  if (info == nullptr)
    fail(place, who + " has no input or setting " + quote(pinName) + " (pins: " + joinQuoted(names) + ")");
  const std::string what = quote(pinName) + " of " + who;

  Prepared r;
  r.pin = info->hostPin;
  const bool number = value.kind == PatchValue::Kind::Number;
  const auto needNumber = [&](const char* unit) {
    if (!number)
      fail(place, what + " is a " + datatypeNoun(info->datatype) + " and takes a number" + unit + ", not the text " +
                      quote(value.text));
  };
  switch (info->datatype) {
    case PinDatatype::Stream: {
      // A wired input shares the upstream buffer, so a constant written for it would clash with
      // the signal rendered there. The test works only once addWires has filled the feeds.
      const Feed& feed = node.feeds[info->hostPin];
      if (feed.kind != Feed::Kind::None)
        fail(place, what + " is wired, so it takes no " + std::string(initial ? "setting" : "change"));
      needNumber(" (volts)");
      r.kind = Prepared::Kind::Stream;
      r.stream = voltsToStream(value.number);
      break;
    }
    case PinDatatype::Float:
    case PinDatatype::Int:
    case PinDatatype::Bool:
      needNumber("");
      r.kind = Prepared::Kind::Member;
      // The number is neither rounded nor checked against a range here; it goes on to setValue as
      // given.
      r.member = value.number;
      break;
    case PinDatatype::Choice: {
      r.kind = Prepared::Kind::Member;
      std::vector<std::string> items;
      for (const auto& c : info->choices) items.push_back(quote(c.label) + " = " + std::to_string(c.value));
      const std::string known = joinList(items);
      if (number) {
        // A number must equal the value of a listed choice. A pin that lists none takes a whole
        // number from -32767 to 32767. NaN equals nothing, itself included, and is refused both
        // ways.
        bool found =
            info->choices.empty() && value.number == std::floor(value.number) && std::fabs(value.number) <= 32767.0;
        for (const auto& c : info->choices) found = found || static_cast<double>(c.value) == value.number;
        if (!found) {
          char text[64];
          // With 17 digits a value just beside a choice can be told from it: 2.0000000000000004 is
          // shown as such and not as 2.
          std::snprintf(text, sizeof text, "%.17g", value.number);
          fail(place, what + " has no choice with the value " + text + " (choices: " + known + ")");
        }
        r.member = value.number;
      } else {
        // Blanks around the text are dropped, then it must match a label exactly, upper and lower
        // case included. Of two equal labels the first counts.
        const std::string wanted = trim(value.text);
        bool found = false;
        for (const auto& c : info->choices) {
          if (c.label == wanted) {
            r.member = c.value;
            found = true;
            break;
          }
        }
        if (!found) fail(place, what + " has no choice " + quote(value.text) + " (choices: " + known + ")");
      }
      break;
    }
    case PinDatatype::Text:
      if (number) fail(place, what + " is a text and takes a text, not a number");
      r.kind = Prepared::Kind::Text;
      r.text = value.text;
      // An empty file name skips the search and reaches the module as an empty text.
      if ((info->flags & PinFlag::FileName) != 0 && !value.text.empty()) {
        // The module opens the name it is given as it stands, so it gets an absolute path.
        r.text = findInputFile(value.text, baseDir_, outDir_);
        // With an error code, is_regular_file returns false instead of throwing when the path
        // cannot be examined, so that case is reported as a missing file too.
        std::error_code ec;
        if (!fs::is_regular_file(r.text, ec))
          fail(place, missingInputFile(value.text, baseDir_, outDir_) + "; for " + what);
        // Kelvane's paths never reach the buffer the module gives for its file name; a longer one
        // would reach the module cut, and open another file or none.
        if (r.text.size() > ModuleInstance::kMaxFilePathBytes)
          fail(place, "the path of " + quote(value.text) + " is " + std::to_string(r.text.size()) + " bytes long (" +
                          r.text + "); a module's file name takes at most " +
                          std::to_string(ModuleInstance::kMaxFilePathBytes) +
                          " bytes: move or link the file to a shorter path");
      }
      break;
  }
  return r;
}

void Patch::apply(Node& node, const Prepared& value, int32_t offset) {
  ModuleInstance& m = *node.instance;
  switch (value.kind) {
    case Prepared::Kind::Stream: {
      // From the change's sample on: the samples before it are the old value in this block, and
      // take the new one when the next block starts.
      float* buffer = m.buffer(value.pin);
      std::fill(buffer + offset, buffer + blockSize_, value.stream);
      // With blocks of 64 and offset 20, samples 20 to 63 change now, and renderBlock fills all 64
      // when the next block starts. At offset 0 the whole buffer already holds the new value.
      if (offset > 0) node.refills.emplace_back(value.pin, value.stream);
      break;
    }
    case Prepared::Kind::Member: m.setValue(value.pin, value.member); break;
    case Prepared::Kind::Text: m.setText(value.pin, value.text); break;
  }
}

void Patch::orderNodes(const std::vector<PatchWire>& wires, const std::vector<std::pair<int32_t, int32_t>>& edges) {
  const size_t n = nodes_.size();
  // Counts wires, not pairs of modules: two wires between the same two modules add 2 here and take
  // 2 off below, so the count still comes down to 0.
  std::vector<int32_t> indegree(n, 0);
  for (const auto& e : edges)
    if (e.first >= 0) ++indegree[e.second];
  std::vector<bool> done(n, false);
  // Kahn's order; among the modules that are ready, the one declared first runs first.
  while (order_.size() < n) {
    int32_t next = -1;
    for (size_t i = 0; i < n && next < 0; ++i)
      if (!done[i] && indegree[i] == 0) next = static_cast<int32_t>(i);
    // None is ready although some are left, so these sit in a loop or downstream of one.
    if (next < 0) break;
    done[next] = true;
    order_.push_back(next);
    for (const auto& e : edges)
      if (e.first == next) --indegree[e.second];
  }
  if (order_.size() == n) return;

  // Every module left waits on another one left: walk upstream until a module repeats.
  int32_t at = -1;
  for (size_t i = 0; i < n && at < 0; ++i)
    if (!done[i]) at = static_cast<int32_t>(i);
  // viaWire[j] is the wire that feeds path[j], and seenAt holds a module's position in path, or -1
  // before the walk gets to it.
  std::vector<int32_t> path, viaWire;
  std::vector<int32_t> seenAt(n, -1);
  // Ends after at most n steps, when a module comes up again. A wire is found each time: a module
  // that is left still has a count above 0, and what remains of it comes from modules that are not
  // done either.
  while (seenAt[at] < 0) {
    seenAt[at] = static_cast<int32_t>(path.size());
    path.push_back(at);
    int32_t wire = -1;
    for (size_t w = 0; w < edges.size() && wire < 0; ++w)
      if (edges[w].second == at && edges[w].first >= 0 && !done[edges[w].first]) wire = static_cast<int32_t>(w);
    viaWire.push_back(wire);
    at = edges[wire].first;
  }
  // path[first..] was walked upstream: path[j + 1] feeds path[j], and `at` = path[first] feeds the
  // last one. Downstream, the loop reads path[first] -> path[last] -> ... -> path[first].
  const size_t first = static_cast<size_t>(seenAt[at]);
  std::string loop = quote(nodes_[path[first]].name);
  std::vector<std::string> wireList;
  int32_t lastWire = -1;
  for (size_t j = path.size(); j-- > first;) {
    const int32_t w = viaWire[j];
    loop += " -> " + quote(nodes_[path[j]].name);
    wireList.push_back(quote(wires[w].from) + " -> " + quote(wires[w].to));
    // The error is placed at the wire of the loop that was declared last, the one that closed it.
    lastWire = std::max(lastWire, w);
  }
  fail(wires[lastWire].place,
       "wiring loop: " + loop + " (wires " + joinList(wireList) + "); a module cannot listen to itself");
}

// ---------------------------------------------------------------- running

void Patch::queue(Node& node, int64_t clock, int32_t pin, int32_t status, int32_t change) {
  node.instance->queueStatus(pin, status, clock, change);
}

void Patch::route(int32_t from, const StatusReport& report) {
  Node& up = nodes_[from];
  if (report.pin < 0 || report.pin >= static_cast<int32_t>(up.fanout.size())) return;
  // A module that broke the rules has failed (the render stops after its block): nothing more of
  // what it says goes on.
  if (!up.instance->fault().empty()) return;
  // The module gives the low 32 bits of the clock.
  const int64_t clock = unwrapClock(report.clock, report.hostClock);
  // The order has no loops, so the listening modules run after this one and can still take the
  // event within the same block.
  for (const Target& t : up.fanout[report.pin]) queue(nodes_[t.node], clock, t.pin, report.status, -1);
}

// Queues the events known before the first block: the initial statuses, then the ends of sources,
// then the timed changes. Callers test started_ first, as a second run would queue the statuses
// again.
void Patch::start() {
  started_ = true;
  for (auto& node : nodes_) {
    const ModuleLibrary& lib = node.instance->library();
    for (int32_t pin = 0; pin < lib.hostPinCount(); ++pin) {
      const PinInfo* info = lib.hostPin(pin);
      if (info == nullptr || !info->isInput()) continue;
      // An input without a wire holds a constant, so it begins as Stopped.
      int32_t status = PinStatus::Stopped;
      const Feed& feed = node.feeds[pin];
      if (feed.kind == Feed::Kind::Source)
        status = sources_[feed.index].source->varies() ? PinStatus::Running : PinStatus::Stopped;
      // Covers what the upstream module reported while it opened, when no callback was in place to
      // route it.
      if (feed.kind == Feed::Kind::Module) status = nodes_[feed.index].instance->lastReportedStatus(feed.pin);
      queue(node, 0, pin, status, -1);
    }
  }
  for (auto& src : sources_) {
    const int64_t end = src.source->endClock();
    // A source that ends within the render has its inputs told at that sample. An end clock of 0
    // or less, or one at or past the end of the render, sends nothing.
    if (end > 0 && end < totalSamples_)
      for (const Target& t : src.fanout) queue(nodes_[t.node], end, t.pin, PinStatus::Stopped, -1);
  }
  for (auto& t : timed_) queue(nodes_[t.first], t.second.clock, t.second.pin, t.second.status, t.second.tag);
  timed_.clear();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const int32_t index = static_cast<int32_t>(i);
    // Connected last: the statuses reported before this point have just been queued from
    // lastReportedStatus and would otherwise arrive twice.
    nodes_[i].instance->onStatusReport = [this, index](const StatusReport& r) { route(index, r); };
  }
}

// Renders the next block and returns whether any samples remain after it. The modules run a full
// block even when the render ends inside it. With a null sink the block is rendered and not
// written.
bool Patch::renderBlock(OutputSink* sink) {
  if (!started_) start();
  if (clock_ >= totalSamples_) return false;
  const int64_t b = clock_;
  const int32_t n = blockSize_;
  // Sources go before the modules because the modules read their buffers, and because a source
  // change may queue events for this same block.
  for (auto& src : sources_) renderSource(src, b);
  for (auto& node : nodes_) {
    node.instance->setBlockStartClock(b);
    // Done before this block's events, so that a new change is written over the refill and not the
    // other way round.
    for (const auto& r : node.refills) node.instance->fill(r.first, r.second);
    node.refills.clear();
  }

  // One TimeInfo for the whole block, as Kelvane gives it.
  transport_.startBlock(b);
  if (clockFollower_) {
    // Takes in messages stamped exactly b, which the call at the end of the previous block left
    // out.
    followMidiClock(b, true);
    for (const TransportChange& c : midiChanges_) transport_.change(c, b);
    midiChanges_.clear();
  }
  // Written after the MIDI changes, so that the modules see them in this block already.
  transport_.describe(&timeInfo_, b);
  // Each module's block is split at its events; a timed change is applied just before its OneShot.
  for (int32_t i : order_) {
    Node& node = nodes_[i];
    node.instance->runBlock([this, &node](const QueuedEvent& ev, int32_t offset) {
      if (ev.tag >= 0) apply(node, node.changes[static_cast<size_t>(ev.tag)], offset);
    });
    // A module that broke the boundary's rules stops the render: what it says can no longer be
    // taken for what it means.
    if (const std::string& fault = node.instance->fault(); !fault.empty())
      fail(node.place, "module " + quote(node.name) + " (" + node.instance->library().identity().id +
                           ") failed at sample " + std::to_string(node.instance->faultClock()) + ": " + fault);
  }

  // The last block may be cut short: with 100 samples in blocks of 64, the second one writes 36
  // frames.
  const int32_t frames = static_cast<int32_t>(std::min<int64_t>(n, totalSamples_ - b));
  for (size_t o = 0; o < outputs_.size(); ++o) {
    const auto& signals = outputs_[o];
    const size_t ch = signals.size();
    interleaved_.resize(static_cast<size_t>(frames) * ch);
    for (int32_t f = 0; f < frames; ++f)
      for (size_t c = 0; c < ch; ++c) interleaved_[static_cast<size_t>(f) * ch + c] = signals[c].buffer[f];
    if (sink != nullptr) sink->write(o, interleaved_.data(), frames, static_cast<int32_t>(ch));
  }
  // The clock messages of this block, while the input still holds them: they take effect at the
  // next block's start.
  if (clockFollower_) followMidiClock(b + n, false);
  // Moves on by a whole block and can so pass the end of the render, which is why render clamps it
  // before reporting progress.
  clock_ += n;
  return clock_ < totalSamples_;
}

// Renders one block in pieces split at the source's changes. With changes at samples 10 and 30 of
// a block of 64, it renders 0 to 9, 10 to 29 and 30 to 63, each with the values then in force.
void Patch::renderSource(SourceNode& src, int64_t b) {
  const int32_t n = blockSize_;
  float* out = src.buffer.data();
  int32_t pos = 0;
  while (src.nextChange < src.changes.size() && src.changes[src.nextChange].clock < b + n) {
    const SourceChange& c = src.changes[src.nextChange++];
    // A change whose clock has already gone by is applied at the current position. As the result
    // is never below pos, no piece has a negative length, and two changes at one sample follow
    // each other with nothing rendered between them.
    const int32_t at = static_cast<int32_t>(std::clamp<int64_t>(c.clock - b, pos, n));
    if (at > pos) src.source->render(out + pos, b + pos, at - pos);
    pos = at;
    // Has to be asked before the change, since afterwards the source answers for its new values.
    const bool varied = src.source->varies();
    src.source->change(c.parameter, c.value, b + pos);
    // Its inputs hear of it at that sample: Running when it starts to vary, OneShot when it holds
    // a new value; a source that varies on needs no word.
    const bool varies = src.source->varies();
    if (varies && varied) continue;
    for (const Target& t : src.fanout)
      queue(nodes_[t.node], b + pos, t.pin, varies ? PinStatus::Running : PinStatus::OneShot, -1);
  }
  if (pos < n) src.source->render(out + pos, b + pos, n - pos);
}

// Passes MIDI system messages up to a clock to the follower and gathers the transport changes they
// cause in midiChanges_, which renderBlock applies at a block start. The cursor stays between
// calls, so no message is handled twice.
void Patch::followMidiClock(int64_t upTo, bool inclusive) {
  if (!midi_) return;
  const MidiInput& in = *midi_;
  midiNext_ = std::max(midiNext_, in.begin());
  for (; midiNext_ < in.end(); ++midiNext_) {
    const MidiEvent& e = in.at(midiNext_);
    // With blocks of 64, the call that ends the first block takes clocks up to 63, and the
    // inclusive one that starts the second also takes 64.
    if (inclusive ? e.clock > upTo : e.clock >= upTo) break;
    // Status bytes below 0xF0 are channel messages such as notes and controllers, which say
    // nothing about the clock.
    if (e.message.status < 0xF0) continue;
    if (auto c = clockFollower_->apply(e.message.status, e.message.data1, e.message.data2, e.clock))
      midiChanges_.push_back(*c);
  }
}

void Patch::render(OutputSink* sink, const RenderOptions& options) {
  // Lives until the method returns, so its destructor also runs when a cancelled or failed render
  // throws.
  DenormalsToZero mode(options.denormalsToZero);
  if (!started_) start();
  int64_t blocks = 0;
  while (clock_ < totalSamples_) {
    // Asked between blocks, so a block that has begun is finished first and the clock stays at a
    // block start.
    if (options.cancelled && options.cancelled()) throw HostError("the render was interrupted");
    renderBlock(sink);
    // Reports once every 64 blocks. The call after the loop gives the final state, also for a
    // render too short to get here.
    if (options.progress && ++blocks % 64 == 0) options.progress(std::min(clock_, totalSamples_), totalSamples_);
  }
  if (options.progress) options.progress(totalSamples_, totalSamples_);
}

}  // namespace host
