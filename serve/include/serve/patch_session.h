// The patch behind `patchhost serve`: its controls, its play from Play to Stop, and its recording.
// Free of any network: the server (server.h) calls it from one thread.
//
// The patch file is kept as its JSON document. A control set while stopped writes the document (the
// next Play starts with it); a control of a module or a source set while playing takes effect at
// the first sample not yet rendered, which is always a block start, as a timed change of a patch
// file does there. The recording is the patch as it was at Play with every
// such move as a timed change, so that rendering it gives the recorded samples again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {
class Patch;
class OutputSink;
class MidiInput;
struct PatchSource;
struct PinInfo;
class WavWriter;
}  // namespace host

namespace serve {

// A request the session refuses (an unknown control, a value out of its kind); the session goes on.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SessionOptions {
  std::string patchPath;
  std::string pluginDir;
  std::string outDir;  // input files not beside the patch are looked for here
  std::string record;  // FILE.wav: each play from Play to Stop is written there, FILE.json beside it
};

class PatchSession {
 public:
  // Reads the patch; a patch that cannot be loaded leaves loadError() set (the render's message).
  explicit PatchSession(SessionOptions options);
  ~PatchSession();

  const std::string& loadError() const { return loadError_; }
  // The patch as it stands (the JSON document), and the same built again from another document (an
  // edit in the page; `patchPath` when it was saved under another name). A play is stopped first.
  const nlohmann::json& document() const { return doc_; }
  void reload(const nlohmann::json& document, const std::string& patchPath = "");
  const SessionOptions& options() const { return options_; }
  // The graph and every control with its value (see PROTOCOL.md, "patch").
  nlohmann::json describe() const;
  // Every control's value by name.
  nlohmann::json values() const;

  // Sets control `name` ("module.pin" or "source.parameter"). Returns the "value" message to show
  // on every page: {"type": "value", "control", "value", "sample"} (sample: where it took effect,
  // null when stopped). Throws SessionError.
  nlohmann::json set(const std::string& name, const nlohmann::json& value);

  // Starts from sample 0 with the controls as they are. Throws host::HostError (the patch's message).
  void play();
  // Ends the play; with a recording, writes FILE.wav and FILE.json (both or neither). Returns a text
  // for the terminal (empty when nothing was recorded). Throws host::HostError when writing fails.
  std::string stop();
  bool playing() const { return patch_ != nullptr; }
  // Whole blocks while fewer than `upTo` samples are rendered; their frames are appended to `out`
  // (interleaved float32, channels() per frame). False when the play has ended (the patch's duration
  // is done, or it failed: failure() says why).
  bool render(int64_t upTo, std::vector<float>& out);
  int64_t rendered() const { return rendered_; }
  const std::string& failure() const { return failure_; }

  int32_t channels() const { return static_cast<int32_t>(playSignals_.size()); }
  double sampleRate() const { return sampleRate_; }
  int32_t blockSize() const { return blockSize_; }
  // Whether the patch has MIDI sources (the page then shows its keyboard).
  bool hasMidiSources() const { return hasMidi_; }
  // A MIDI channel message from the page (its keyboard, or the browser's MIDI input) at the first
  // sample not yet rendered. Throws SessionError when it is no channel message or nothing plays.
  void midi(int status, int data1, int data2);

  // Probes: the signals whose recent samples are kept while playing (sources and module outputs by
  // their endpoint names). Throws SessionError for a name that is no output.
  void watch(const std::vector<std::string>& endpoints);
  // Up to `frames` of the latest samples of a watched endpoint (stream values), oldest first.
  std::vector<float> recent(const std::string& endpoint, size_t frames) const;
  // Seconds of every watched signal that are kept.
  static constexpr double kProbeSeconds = 4.0;

  // Each module's status: "running", "stopped", "asleep" or "failed".
  std::map<std::string, std::string> statuses() const;

 private:
  struct Control;
  const Control& control(const std::string& name) const;
  void load(const nlohmann::json* document = nullptr);
  nlohmann::json sourceNode(const host::PatchSource& s);
  nlohmann::json moduleInput(const std::string& module, const host::PinInfo& p, bool wired);
  // The first block start at or after `at` where a change of `control` sounds as a timed change of
  // the patch file would there (see set()).
  int64_t liveSample(const std::string& control, int64_t at) const;
  void applyLive(const Control& c, const nlohmann::json& value, int64_t at);
  nlohmann::json recordedPatch() const;

  SessionOptions options_;
  std::string loadError_, failure_, fileName_, baseDir_;
  nlohmann::json doc_;                                // the patch as it stands now
  nlohmann::json snapshot_;                           // the patch as it was at Play
  nlohmann::json changes_ = nlohmann::json::array();  // the moves during this play, as timed changes
  std::vector<Control> controls_;
  std::vector<std::string> playSignals_;
  std::map<std::string, bool> fileNamePins_;
  std::map<std::string, nlohmann::json>
      defaults_;  // "module.pin" -> the module's own default  // "module.pin" of every file name setting
  double sampleRate_ = 44100.0;
  int32_t blockSize_ = 256;
  nlohmann::json graph_;
  struct History {
    std::vector<float> samples;  // a ring of kProbeSeconds
    size_t next = 0, filled = 0;
  };
  std::vector<std::string> endpoints_;      // every output of the patch: output 1 of a play
  std::map<std::string, History> watched_;  // by endpoint
  std::unique_ptr<host::OutputSink> probeSink_;
  friend class ProbeSink;
  std::map<std::string, std::vector<int64_t>> ownChanges_;  // "module.pin" -> the patch file's change clocks
  struct Pending {
    const Control* control;
    nlohmann::json value;
    int64_t at;
  };
  std::vector<Pending> pending_;  // moves placed at a later block start, applied just before it
  bool hasMidi_ = false;
  bool keysPlayed_ = false;
  std::shared_ptr<host::MidiInput> midiInput_;
  std::unique_ptr<host::Patch> patch_;
  std::unique_ptr<host::WavWriter> wav_;
  std::string wavTemp_;
  int64_t rendered_ = 0;
  bool ended_ = false;
};

}  // namespace serve
