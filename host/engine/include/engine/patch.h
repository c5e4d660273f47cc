// A patch: module instances and host sources wired output to input, run block by block as Kelvane
// runs them. This is the engine only; reading patch files and writing sound files live elsewhere, so
// the engine builds and is tested on every target.
//
// What the engine does, in the order a render sees it:
//  - loads each module's library (a deliverable name looked up in the plug-in folder, or a path),
//    creates its instance, writes its settings (volts on unwired stream inputs become volts x 0.1;
//    file names relative to the patch become absolute paths), points every wired input at the
//    upstream output's buffer, refuses a wiring loop, orders the modules so that every module runs
//    after the ones it listens to, and opens them;
//  - at the first sample clock gives every input an initial status change: Running for a varying
//    host source, Stopped for an unwired input, a setting or a constant, and for a wire from a module
//    whatever that output has reported so far;
//  - runs each block: sources first, then the modules in order. A module's block is split at the
//    clocks of its pending events (status reports from upstream, timed setting changes, the end of a
//    recording) so that each arrives at its exact sample. The transport is read once per block, as
//    Kelvane reads it: one TimeInfo for the whole block, a change taking effect at the first block
//    that starts at or after it;
//  - routes every SetPinStatus to each input wired to that output, at the clock the module gave; a
//    clock earlier than the downstream's current position is delivered at once;
//  - hands each recorded block to an OutputSink.
//
// Every failure is a HostError whose message names the place in the patch ("at /wires/2: ...").
// What is allowed but probably not meant (a change after the end) is kept in warnings().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/paths.h"
#include "engine/sources.h"
#include "engine/transport.h"
#include "host/instance.h"
#include "midi/midi_input.h"
#include "midi/midi_signal.h"

namespace host {

// A setting as a patch gives it: a number (volts, a float, a choice's value) or a text (a choice's
// label, a text, a file name).
struct PatchValue {
  enum class Kind { Number, Text };
  Kind kind = Kind::Number;
  double number = 0.0;
  std::string text;

  static PatchValue of(double v) { return {Kind::Number, v, {}}; }
  static PatchValue of(std::string t) { return {Kind::Text, 0.0, std::move(t)}; }
  static PatchValue of(const char* t) { return of(std::string(t)); }
};

// `place` in each part is where it came from (a JSON pointer, say); error messages start with it.
struct PatchSetting {
  std::string pin;
  PatchValue value;
  std::string place;
};

struct PatchModule {
  std::string name;     // no dot: "module.pin" splits at the first one
  std::string library;  // deliverable name, or a path (relative to baseDir)
  std::vector<PatchSetting> settings;
  std::string place;
};

struct PatchSource {
  enum class Type { Sine, Square, Saw, Noise, Constant, Ramp, Recording, Midi };
  std::string name;  // no dot
  Type type = Type::Sine;
  OscillatorSettings oscillator;               // Sine, Square, Saw; Noise uses amplitude and offset
  uint32_t seed = 1;                           // Noise
  double value = 0.0;                          // Constant, volts
  double from = 0.0, to = 0.0;                 // Ramp, volts
  std::shared_ptr<const AudioData> recording;  // Recording
  std::string file;                            // Recording: the file it was read from (absolute), if any
  int32_t channel = 0;                         // Recording
  MidiSourceSettings midi;                     // Midi
  std::string place;
};

// [from, to]: from is a source name or "module.pin" of an output, to is "module.pin" of a stream input.
struct PatchWire {
  std::string from, to;
  std::string place;
};

// A setting that changes at `time` seconds: the new value, then OneShot on that pin, at that sample.
struct PatchChange {
  double time = 0.0;
  std::string module, pin;
  PatchValue value;
  std::string place;
};

// A host source's parameter that changes at `time` seconds, from that sample on (what each source
// does with it: sources.h). Its inputs hear Running when the source starts to vary there, and
// OneShot when it holds a value from there.
struct PatchSourceChange {
  double time = 0.0;
  std::string source, parameter;
  double value = 0.0;
  std::string place;
};

struct PatchTransportChange {
  double time = 0.0;
  std::optional<double> tempo;
  std::optional<bool> playing;
  std::optional<double> position;
  std::string place;
};

// How an output file stores its samples: 32-bit float by default; 16- or 24-bit integer PCM for
// players that read only those (stream values beyond -1..1 are clipped there).
enum class OutputFormat { Float32, Pcm16, Pcm24 };

// One sound file: one channel per signal (a source name or "module.pin" of an output).
struct PatchOutput {
  std::string file;
  std::vector<std::string> signals;
  std::string place;
  OutputFormat format = OutputFormat::Float32;
};

struct PatchDescription {
  double sampleRate = 44100.0;
  int32_t blockSize = 256;
  double duration = 0.0;  // seconds
  TransportState transport;
  std::vector<PatchTransportChange> transportChanges;
  std::vector<PatchSource> sources;
  std::vector<PatchModule> modules;
  std::vector<PatchWire> wires;
  std::vector<PatchChange> changes;
  std::vector<PatchSourceChange> sourceChanges;
  std::vector<PatchOutput> outputs;
  // The signals live play sends to the device's channels; empty: the first output's.
  std::vector<std::string> play;
  // The messages the MIDI sources read (a file's for a render, live ones for play); null: none.
  std::shared_ptr<const MidiInput> midiInput;
  std::string baseDir = ".";  // relative library paths and file names are taken from here
  std::string outDir;         // relative input files not found in baseDir are looked for here too
  std::string pluginDir;      // where deliverable names are found
};

// A source type's name in a patch file ("sine", "wav"), and all its members but "type", in the
// format's order.
const char* patchSourceTypeName(PatchSource::Type type);
std::vector<std::string> patchSourceParameterNames(PatchSource::Type type);

// The full host clock of a 32-bit clock a module gave: the one nearest `near`, the host's moment.
inline int64_t unwrapClock(uint32_t clock, int64_t near) {
  return near + static_cast<int32_t>(clock - static_cast<uint32_t>(near));
}

// Receives the recorded frames of each output, block by block: `frames` interleaved frames of
// `channels` samples.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(size_t output, const float* interleaved, int32_t frames, int32_t channels) = 0;
};

struct RenderOptions {
  // Flush denormals to zero (MXCSR FTZ and DAZ) while rendering, as audio hosts do; the previous
  // mode is restored afterwards.
  bool denormalsToZero = true;
  // Called now and then with samples done and samples in all.
  std::function<void(int64_t done, int64_t total)> progress;
  // Polled once per block; true stops the render with a HostError.
  std::function<bool()> cancelled;
};

class Patch {
 public:
  // Loads, creates, wires, checks and opens everything. `logging` keeps each instance's request log
  // (off unless a test that reads it turns it on).
  explicit Patch(const PatchDescription& description, bool logging = false);
  ~Patch();
  Patch(const Patch&) = delete;
  Patch& operator=(const Patch&) = delete;

  // The sample rate the modules are given (single precision) and that every clock is counted in.
  double sampleRate() const { return sampleRate_; }
  int32_t blockSize() const { return blockSize_; }
  int64_t totalSamples() const { return totalSamples_; }
  // Seconds to the nearest sample clock of this patch.
  int64_t clockOf(double seconds) const;

  // Module names in processing order.
  std::vector<std::string> order() const;
  ModuleInstance& instance(const std::string& module);
  const TimeInfo& timeInfo() const { return timeInfo_; }
  // One line per thing in the description that is allowed but does nothing, with its place.
  const std::vector<std::string>& warnings() const { return warnings_; }
  size_t outputCount() const { return outputs_.size(); }

  // Renders the whole duration into `sink` (may be null).
  void render(OutputSink* sink, const RenderOptions& options = {});
  // One block; false once the duration is done. The first call delivers the initial status changes.
  bool renderBlock(OutputSink* sink);
  int64_t clock() const { return clock_; }

  // A source's parameter changed live: from clock(), the first sample not yet rendered, exactly as
  // a PatchSourceChange at that sample (after the description's own changes of that sample). Throws
  // HostError, without a place, for what such a change would be refused for.
  void changeSource(const std::string& source, const std::string& parameter, double value);

 private:
  struct Prepared {  // a setting value checked against its pin and ready to apply
    enum class Kind { Stream, Member, Text } kind = Kind::Member;
    int32_t pin = -1;
    float stream = 0.0f;
    double member = 0.0;
    std::string text;
  };
  struct Feed {  // what drives one input pin
    enum class Kind { None, Source, Module } kind = Kind::None;
    int32_t index = -1;  // source or node
    int32_t pin = -1;    // upstream output pin
  };
  struct Target {
    int32_t node, pin;
  };
  struct Node {
    std::string name;
    std::string place;
    std::unique_ptr<ModuleInstance> instance;
    std::vector<Feed> feeds;                  // by host pin
    std::vector<std::vector<Target>> fanout;  // by host pin: the inputs an output drives
    std::vector<Prepared> changes;            // timed changes: an event's tag indexes them
    // Unwired stream inputs whose constant changed inside the last block: the front of the buffer
    // still holds the old value until the next block starts.
    std::vector<std::pair<int32_t, float>> refills;
  };
  struct SourceChange {
    int64_t clock;
    size_t parameter;  // in the source's changeable()
    double value;
  };
  struct SourceNode {
    std::string name;
    PatchSource::Type type = PatchSource::Type::Sine;
    std::unique_ptr<Source> source;
    std::vector<float> buffer;
    std::vector<Target> fanout;
    std::vector<SourceChange> changes;  // by clock, those of one clock in the order given
    size_t nextChange = 0;
  };
  struct Signal {
    const float* buffer;
  };

  // The constructor's steps, one per part of the description; each fails at the place it checks.
  void setTiming(const PatchDescription& d);
  void addTransport(const TransportState& initial, const std::vector<PatchTransportChange>& changes);
  void addSources(const std::vector<PatchSource>& sources, const std::shared_ptr<const MidiInput>& midi);
  void addModules(const std::vector<PatchModule>& modules, const std::string& pluginDir, bool logging);
  // Returns each wire's (upstream node, downstream node); -1 upstream for a wire from a source.
  std::vector<std::pair<int32_t, int32_t>> addWires(const std::vector<PatchWire>& wires);
  void applySettings(const std::vector<PatchModule>& modules);
  void addChanges(const std::vector<PatchChange>& changes);
  void addSourceChanges(const std::vector<PatchSourceChange>& changes);
  // The source and the index of its changeable parameter for a change; fails at `place`.
  std::pair<int32_t, size_t> sourceChange(const std::string& source, const std::string& parameter, double value,
                                          const std::string& place) const;
  // Renders one source's block, split at its changes.
  void renderSource(SourceNode& src, int64_t blockStart);
  void addOutputs(const std::vector<PatchOutput>& outputs);
  void openModules(const std::vector<PatchModule>& modules);

  int32_t findNode(const std::string& name) const;
  std::vector<std::string> moduleNames() const;  // in the description's order
  int32_t findSource(const std::string& name) const;
  // "module.pin" of an output, or a source name: the buffer it fills.
  const float* signalBuffer(const std::string& endpoint, const std::string& place, Feed* feed);
  Prepared prepare(Node& node, const std::string& pin, const PatchValue& value, const std::string& place,
                   bool initial) const;
  void apply(Node& node, const Prepared& value, int32_t offset);
  void queue(Node& node, int64_t clock, int32_t pin, int32_t status, int32_t change);
  void route(int32_t node, const StatusReport& report);
  void orderNodes(const std::vector<PatchWire>& wires, const std::vector<std::pair<int32_t, int32_t>>& edges);
  void start();
  // Checks a change's time: an error before 0; a warning, and false, when it takes effect (at clock
  // `effective`) at or after the end, so that it never happens.
  bool happens(double time, int64_t effective, const std::string& place, const char* what);

  double sampleRate_ = 44100.0;
  int32_t blockSize_ = 256;
  int64_t totalSamples_ = 0;
  std::string baseDir_, outDir_;
  std::map<std::string, std::shared_ptr<ModuleLibrary>> libraries_;
  std::vector<Node> nodes_;
  std::vector<std::pair<int32_t, QueuedEvent>> timed_;  // timed changes by node, queued at start
  std::vector<int32_t> order_;
  std::vector<SourceNode> sources_;
  std::vector<std::vector<Signal>> outputs_;
  std::vector<float> interleaved_;
  std::vector<std::string> warnings_;
  Transport transport_;
  // The transport following MIDI clock (from the patch's MIDI input), when the patch asks it to.
  void followMidiClock(int64_t upTo, bool inclusive);
  std::shared_ptr<const MidiInput> midi_;
  std::optional<MidiClockFollower> clockFollower_;
  uint64_t midiNext_ = 0;
  std::vector<TransportChange> midiChanges_;  // met before the block start they take effect at
  TimeInfo timeInfo_{};
  int64_t clock_ = 0;
  bool started_ = false;
};

}  // namespace host
