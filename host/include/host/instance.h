// One module instance driven exactly as the Kelvane host drives it: created with makeModule(0, 1,
// callback, handle), pins queried, one buffer per stream pin owned here, settings written into the
// members the pins designate, sample rate and block size set, Open sent, then process calls and
// events. Every HostCallback request is answered and recorded, so tests can check what a module asks.
//
// Clock: the host clock is 64-bit; the module sees its low 32 bits. The block start clock is the
// clock of position 0 of every buffer; inside a process call GetSampleClock answers the clock of the
// call's start offset, inside an event the event's clock.
//
// Process entry: the host takes the record's `process` once after makeModule and again at every
// ProcessFunctionChanged, and calls only the entry it took: a module that changes the record without
// telling the host keeps being called through the old entry.
//
// Threads: an instance is driven from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/event_queue.h"
#include "host/library.h"

namespace host {

struct InstanceOptions {
  float sampleRate = 44100.0f;
  int32_t blockSize = 256;
  int32_t extraPins = 0;          // pins beyond the declared ones (for AutoDuplicate), answered by GetPinCount
  int32_t reportedPinCount = -1;  // what GetPinCount answers; -1: the pins this instance holds
};

// One SetPinStatus request.
struct StatusReport {
  int32_t pin;
  int32_t status;
  uint32_t clock;     // the clock the module gave (low 32 bits)
  int64_t hostClock;  // the host clock at the moment of the request
};

// One HostCallback request, as received.
struct HostCall {
  int32_t opcode;
  int32_t index;
  int32_t value;
  intptr_t pointer;
  int64_t hostClock;
};

class ModuleInstance {
 public:
  ModuleInstance(std::shared_ptr<ModuleLibrary> library, InstanceOptions options = {});
  ~ModuleInstance();  // sends Close
  ModuleInstance(const ModuleInstance&) = delete;
  ModuleInstance& operator=(const ModuleInstance&) = delete;

  const ModuleLibrary& library() const { return *library_; }
  const InstanceOptions& options() const { return options_; }
  PluginRecord* record() const { return record_; }
  int32_t blockSize() const { return options_.blockSize; }

  // Host pin number by name; throws HostError listing the valid names when there is none.
  int32_t pin(const std::string& name) const;
  int32_t pin(const std::string& name, PinDirection direction) const;

  // The longest file path a FileName pin hands over: the wave player asks with a 300-byte buffer,
  // and Kelvane's own paths are shorter still.
  static constexpr size_t kMaxFilePathBytes = 299;

  // ---- values (any time; before open they are written again after Open) ----
  // Float, Int, Bool and Choice pins: writes the member. A Choice takes the value as its item value.
  void setValue(int32_t hostPin, double value);
  // Choice pin by label (blanks around it ignored) or by "label=value" list rule. Throws on an unknown label.
  void setChoice(int32_t hostPin, const std::string& label);
  // Text pin: the host keeps its own copy; the member receives a pointer to it. For a FileName pin the
  // text is what GetPinFilePath answers, so give a path the module can open, of at most
  // kMaxFilePathBytes bytes (a path longer than the module's buffer is answered as an empty name,
  // never cut).
  void setText(int32_t hostPin, const std::string& text);
  const std::string& text(int32_t hostPin) const;

  // ---- stream buffers ----
  // The host's own buffer of a stream pin (blockSize floats).
  float* buffer(int32_t hostPin);
  // Fills an input's own buffer with a constant stream value.
  void fill(int32_t hostPin, float streamValue);
  // Points a stream input at another buffer (a wire from another module's output); null restores
  // the pin's own buffer.
  void connect(int32_t hostPin, float* source);
  // The buffer the module currently sees for a stream pin.
  float* currentBuffer(int32_t hostPin) const;

  // ---- lifecycle ----
  // SetSampleRate, SetBlockSize, settings, Open, settings again.
  void open();
  bool isOpen() const { return opened_; }

  // ---- clock ----
  int64_t blockStartClock() const { return blockStart_; }
  void setBlockStartClock(int64_t clock) { blockStart_ = clock; }
  // Moves the block start on by one block size.
  void advanceBlock() { blockStart_ += options_.blockSize; }

  // ---- driving ----
  // One direct call of the current process function (called even while asleep).
  void process(int32_t startOffset, int32_t count);
  // Delivers a StatusChange now, at `clock` (default: the block start clock).
  void sendStatus(int32_t hostPin, int32_t status);
  void sendStatusAt(int32_t hostPin, int32_t status, int64_t clock);
  // Queues a StatusChange for delivery by runBlock at its clock; `tag` comes back to runBlock's
  // `beforeDelivery`.
  void queueStatus(int32_t hostPin, int32_t status, int64_t clock, int32_t tag = -1);
  // Called with each queued event and its offset in the block just before the event is delivered.
  using BeforeDelivery = std::function<void(const QueuedEvent& event, int32_t offset)>;
  // One whole block as the host runs it: split at the clocks of pending events, each event delivered
  // at its sample (one already in the past at once), events of one clock in the order they were
  // queued, no process calls while asleep; then the block start moves on.
  void runBlock(const BeforeDelivery& beforeDelivery = nullptr);
  void runBlocks(int32_t count) {
    for (int32_t i = 0; i < count; ++i) runBlock();
  }
  // Any other event record (DataMessage, unknown kinds), delivered at its sampleClock (taken as the
  // clock nearest the block start).
  void sendEvent(EventRecord event);

  // ---- dispatcher ----
  intptr_t dispatch(DispatcherOpcode opcode, int32_t index = 0, int32_t value = 0, void* pointer = nullptr,
                    float opt = 0.0f);
  intptr_t dispatchRaw(int32_t opcode, int32_t index, int32_t value, void* pointer, float opt);

  // ---- transport ----
  // The TimeInfo that GetTimeInfo answers; null makes GetTimeInfo answer 0.
  void setTimeInfo(TimeInfo* info) { timeInfo_ = info; }
  TimeInfo* timeInfo() const { return timeInfo_; }

  // ---- what the module asked ----
  bool asleep() const { return asleep_; }
  int32_t sleepRequests() const { return sleepRequests_; }
  int32_t processFunctionChanges() const { return processFunctionChanges_; }
  // The record's process entry as it stands now (the module may have changed it without telling).
  ProcessFunction processFunction() const { return record_ ? record_->process : nullptr; }
  // The entry the host calls: taken after makeModule and at each ProcessFunctionChanged.
  ProcessFunction hostProcessFunction() const { return process_; }
  const std::vector<StatusReport>& statusReports() const { return statusReports_; }
  const std::vector<HostCall>& calls() const { return calls_; }
  void clearLog();
  // Keep a log of every request (off by default; tests that read the log turn it on).
  void setLogging(bool on) { logging_ = on; }
  // Called for every SetPinStatus, after it is logged (the patch routes it to wired inputs).
  std::function<void(const StatusReport&)> onStatusReport;
  // The last status reported on an output pin (Stopped before any report).
  int32_t lastReportedStatus(int32_t hostPin) const;
  // The first break of the boundary's rules the host saw while driving the module, in words (empty:
  // none), and the host clock it came at: a SetPinStatus whose status is not Stopped, OneShot or
  // Running, or on a pin that is not one of its outputs. The report itself is logged and handed to
  // onStatusReport as any other.
  const std::string& fault() const { return fault_; }
  int64_t faultClock() const { return faultClock_; }

 private:
  friend intptr_t MK_CALL hostCallbackEntry(PluginRecord*, int32_t, int32_t, int32_t, void*, float);
  intptr_t answer(int32_t opcode, int32_t index, int32_t value, void* pointer, float opt);
  void writeMembers();
  void noteFault(const StatusReport& report);
  void deliver(int32_t hostPin, int32_t status, int64_t clock);
  void* member(int32_t hostPin) const;

  struct PinState {
    const PinInfo* info = nullptr;  // null for an AutoDuplicate extra pin
    PinDatatype datatype = PinDatatype::Stream;
    std::vector<float> storage;  // own buffer, with guard space around it
    float* own = nullptr;
    float* current = nullptr;
    double value = 0.0;
    std::string text;
    int32_t lastReported = PinStatus::Stopped;
  };

  std::shared_ptr<ModuleLibrary> library_;
  InstanceOptions options_;
  PluginRecord* record_ = nullptr;
  ProcessFunction process_ = nullptr;  // the entry the host took from the record
  int32_t handle_ = -1;
  std::vector<PinState> pins_;
  EventQueue pending_;
  bool opened_ = false;
  bool asleep_ = false;
  bool logging_ = false;
  int64_t blockStart_ = 0;
  int64_t now_ = 0;
  TimeInfo* timeInfo_ = nullptr;
  int32_t sleepRequests_ = 0;
  int32_t processFunctionChanges_ = 0;
  std::string fault_;
  int64_t faultClock_ = -1;
  std::vector<StatusReport> statusReports_;
  std::vector<HostCall> calls_;
};

// Path of a built deliverable in the plug-in folder.
std::string pluginPath(const std::string& pluginDir, const std::string& deliverable);

}  // namespace host
