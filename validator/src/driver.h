// Driving one module instance inside a check's child process, with every call watched: guard regions
// around each stream buffer and around the processed range, input buffers compared after each call,
// the floating-point control state compared before and after, allocations counted while a process
// function runs, status reports and the process entry checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "channel.h"
#include "fp_state.h"
#include "host/instance.h"
#include "host/library.h"
#include "validator/call_watch.h"

namespace validator {

// The validator's own random choices: splitmix64, so a seed gives the same run on every target.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in lo..hi, both included.
  int64_t range(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return unit() < p; }
  float signal() { return static_cast<float>(unit() * 2.0 - 1.0); }

 private:
  uint64_t state_;
};

// Marks every float the module must not write: a quiet NaN with a payload no computation produces.
constexpr uint32_t kMarkerBits = 0x7FC5A5A5u;
// Floats of guard space on each side of every stream buffer.
constexpr int32_t kGuardFloats = 128;

struct PinRole {
  const host::PinInfo* info = nullptr;  // null for an AutoDuplicate extra pin: `like` describes it
  const host::PinInfo* like = nullptr;
  std::string name;
  PinDirection direction = PinDirection::In;
  PinDatatype datatype = PinDatatype::Stream;
  bool streamInput() const { return datatype == PinDatatype::Stream && direction != PinDirection::Out; }
  bool streamOutput() const { return datatype == PinDatatype::Stream && direction == PinDirection::Out; }
};

// One watched stream buffer: guard, block, guard.
struct WatchedBuffer {
  int32_t pin = -1;
  bool input = false;
  std::vector<uint32_t> words;     // the memory the module sees, as bits
  std::vector<uint32_t> expected;  // inputs: what must still be there after a call
  float* data() { return reinterpret_cast<float*>(words.data() + kGuardFloats); }
};

struct RigOptions {
  float sampleRate = 44100.0f;
  int32_t blockSize = 256;
  int32_t extraPins = 0;
  int64_t startClock = 0;
  bool transport = true;  // GetTimeInfo answers a running transport; false: it answers 0
  // A random source of the rig's own, from this seed, in place of the check's: a rig driven from a
  // thread of its own repeats its run whatever the other threads do.
  bool ownRng = false;
  uint64_t rngSeed = 0;
  // Keep a hash of every block's outputs (blockHashes()).
  bool hashOutputs = false;
  // Keep every sample the module wrote to its stream outputs (keptOutputs()).
  bool keepOutputs = false;
};

// Every output sample of an instance's life, as bits: per output pin, block after block; a sample
// the module left unwritten holds kMarkerBits.
struct KeptOutputs {
  int32_t blockSize = 0;
  std::map<int32_t, std::vector<uint32_t>> samples;
};

class Check;

// One module instance, its buffers and its clock.
class Rig {
 public:
  Rig(Check& check, const RigOptions& options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return instance_ != nullptr && alive_; }
  host::ModuleInstance& instance() { return *instance_; }
  const RigOptions& options() const { return options_; }
  int32_t blockSize() const { return options_.blockSize; }
  int64_t block() const { return block_; }
  const std::vector<PinRole>& roles() const { return roles_; }

  // Settings (before or after open). A value outside the in-range rules taints the rig: from then on
  // a non-finite output is a warning, not a failure.
  void setSetting(int32_t pin, double value);
  void setText(int32_t pin, const std::string& text);
  void taint() { tainted_ = true; }
  bool tainted() const { return tainted_; }

  // Stream inputs: what the next blocks carry. A constant, or fresh random in-range signal per block.
  void setInputConstant(int32_t pin, float value);
  void setInputRandom(int32_t pin);

  bool open();
  // A status change at `offset` in the current block.
  void status(int32_t pin, int32_t value, int32_t offset = 0);
  // One process call; false once the rig can no longer be driven.
  bool process(int32_t start, int32_t count);
  // One whole block: events at their offsets, the rest split into `pieces` calls at random points.
  // Honours Sleep like the host unless `callWhileAsleep`.
  struct Event {
    int32_t pin, status, offset;
  };
  bool runBlock(std::vector<Event> events = {}, int32_t maxPieces = 1, bool callWhileAsleep = false);
  bool runBlocks(int32_t n, int32_t maxPieces = 1) {
    for (int32_t i = 0; i < n; ++i)
      if (!runBlock({}, maxPieces)) return false;
    return true;
  }
  // New addresses for every stream buffer the module holds in a member, as a host may give between
  // blocks; the old buffers stay watched, so a write through a kept pointer is seen.
  void moveBuffers();
  bool asleep() const { return instance_->asleep(); }
  // The transport as a user moves it: start and stop, another tempo, a jump in position, or no
  // transport at all for a while (GetTimeInfo answers 0).
  void changeTransport();
  int32_t sleepRequests() const { return sleepRequests_; }
  Rng& rng();
  // With hashOutputs: one hash per block of what the module wrote to its stream outputs.
  const std::vector<uint64_t>& blockHashes() const { return blockHashes_; }
  // With keepOutputs: what the module wrote to its stream outputs so far.
  const KeptOutputs& keptOutputs() const { return kept_; }

  // Context named in findings and in a crash report.
  void setContext(const std::string& context) { context_ = context; }
  // The pin a configuration is about: named by findings and crash reports that have no pin of their own.
  void setFocusPin(int32_t pin) { focusPin_ = pin; }

 private:
  friend class Check;
  void fillBlockInputs();
  void afterCall(const char* what, const FpState& before, int32_t start, int32_t count, const CallCounts& calls);
  // The after-call checks, one property each; `where` names the call in findings.
  void checkFpState(const std::string& where, const FpState& before);
  void checkCalls(const std::string& where, const CallCounts& calls);
  void checkStatusReports(const std::string& where);
  void checkProcessEntry(const std::string& where);
  void checkInput(const std::string& where, WatchedBuffer& b);
  void checkGuards(const std::string& where, WatchedBuffer& b, int32_t start, int32_t count);
  void recordOutputs(const WatchedBuffer& b, int64_t lo, int64_t hi);
  void checkFinite(const std::string& where, const WatchedBuffer& b, int64_t lo, int64_t hi);
  void onStatusReport(const host::StatusReport& report);
  // Writes into the `newest` most recently retired buffers.
  void checkRetired(const std::string& where, size_t newest);

  Check& check_;
  RigOptions options_;
  Rng ownRng_{0};
  uint64_t blockHash_ = 1469598103934665603ull;
  std::vector<uint64_t> blockHashes_;
  KeptOutputs kept_;
  std::unique_ptr<host::ModuleInstance> instance_;
  std::vector<PinRole> roles_;
  std::vector<WatchedBuffer> buffers_;
  std::vector<WatchedBuffer> retired_;  // buffers the module was given before a move
  std::vector<int32_t> bufferOf_;       // host pin -> index in buffers_, -1 for none
  std::vector<int32_t> inputMode_;      // host pin -> 0 constant, 1 random
  std::vector<float> inputValue_;       // host pin -> the constant
  TimeInfo time_{};
  bool alive_ = true;
  bool tainted_ = false;
  bool opened_ = false;
  int64_t block_ = 0;
  int32_t sleepRequests_ = 0;
  std::string context_;
  int32_t focusPin_ = -1;
  ProcessFunction lastProcess_ = nullptr;  // the process entry the host last took
  int32_t lastChanges_ = 0;                // ProcessFunctionChanged requests seen by then
  // Status reports are checked as they arrive (inside process calls: no allocation).
  int32_t badStatusPin_ = 0, badStatusValue_ = 0;
  bool badStatus_ = false;
  int64_t statusClockOff_ = 0;  // first report whose clock is outside the current moment's block
  bool badStatusClock_ = false;
};

// The state a check shares with its rigs: the library, the reporter, the random source.
class Check {
 public:
  // `load`: load the library through the host (the boundary checks load it themselves).
  Check(const std::string& library, uint64_t seed, Reporter& reporter, bool load = true);
  // What the child was asked besides the check (a fresh run of one instance, the fresh runs' results).
  void setTask(const ChildTask& task) { task_ = task; }
  const ChildTask& task() const { return task_; }
  ~Check();
  bool loaded() const { return library_ != nullptr; }
  const std::shared_ptr<host::ModuleLibrary>& library() const { return library_; }
  Reporter& reporter() { return reporter_; }
  Rng& rng() { return rng_; }
  void fail(const std::string& kind, int32_t pin, int64_t block, const std::string& message) {
    report(Severity::Failure, kind, pin, block, message);
  }
  void warn(const std::string& kind, int32_t pin, int64_t block, const std::string& message) {
    report(Severity::Warning, kind, pin, block, message);
  }
  void report(Severity severity, const std::string& kind, int32_t pin, int64_t block, const std::string& message);
  std::string pinName(int32_t pin) const;
  // Pins of this module by role.
  std::vector<int32_t> streamInputs() const;
  std::vector<int32_t> settings() const;  // Float, Int, Bool and Choice pins that are not streams
  std::vector<int32_t> textPins() const;
  std::vector<int32_t> eventPins() const;  // inputs that receive status changes
  bool autoDuplicates() const;
  // The in-range value a setting starts at: its default.
  double defaultValue(int32_t pin) const;
  // A WAV file this check may hand to FileName pins.
  const std::string& waveFile();
  // Random in-range settings for a new rig: choices anywhere in their lists, the rest at default.
  void randomChoices(Rig& rig);
  // Status Running on every stream input, and a file for FileName pins.
  void start(Rig& rig);
  std::atomic<int64_t> processCalls{0};

 private:
  std::shared_ptr<host::ModuleLibrary> library_;
  Reporter& reporter_;
  Rng rng_;
  std::string wave_;
  ChildTask task_;
};

// The text of a float for a report: "nan", "inf", "-1e+30", "1e-40".
std::string numberText(double v);

inline Rng& Rig::rng() { return options_.ownRng ? ownRng_ : check_.rng(); }

}  // namespace validator
