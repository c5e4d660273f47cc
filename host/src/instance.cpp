/*
 * Runs one module made from a library: it keeps the pins' values and buffers, writes them into the
 * variables the module exposes, and cuts each block at the queued events. Setters change a pin's
 * state and writeMembers() carries it over, while runBlock() alternates between processing and
 * delivering. The module's own calls enter through hostCallbackEntry(), which finds the instance
 * by its handle and passes them to answer(). Both directions share now_, set before the module is
 * opened, processed or sent an event, so that clock queries and reports made inside those calls
 * carry the right time.
 */
#include "host/instance.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "host/text.h"

namespace host {

namespace {

// Instances by host handle: the callback finds its instance through the record's hostHandle.
constexpr int32_t kMaxInstances = 1 << 16;
// Slot 0 stays empty because handles start at 1, so a record whose handle is 0 belongs to no
// instance.
std::array<ModuleInstance*, kMaxInstances> registry{};
std::mutex registryMutex;
int32_t nextHandle = 1;

// The search goes on from the last handle given out, so a released handle is tried again only
// after the others have had their turn.
int32_t claimHandle(ModuleInstance* instance) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (int32_t tries = 0; tries < kMaxInstances - 1; ++tries) {
    const int32_t h = nextHandle;
    // Wraps from 65535 to 1, skipping 0.
    nextHandle = nextHandle + 1 < kMaxInstances ? nextHandle + 1 : 1;
    if (registry[h] == nullptr) {
      registry[h] = instance;
      return h;
    }
  }
  throw HostError("too many module instances");
}

void releaseHandle(int32_t handle) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (handle > 0 && handle < kMaxInstances) registry[handle] = nullptr;
}

constexpr int32_t kGuard = 64;  // floats of slack around every host buffer

// Reads the number at the start and ignores what follows, so "5 V" gives 5. Text without a number
// gives 0. strtod takes the decimal separator from the current C locale.
double parseNumber(const std::string& text) {
  if (text.empty()) return 0.0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0.0 : v;
}

}  // namespace

intptr_t MK_CALL hostCallbackEntry(PluginRecord* record, int32_t opcode, int32_t index, int32_t value, void* pointer,
                                   float opt) {
  // A call that cannot be matched to an instance is answered with 0, the same answer that an
  // unknown opcode gets.
  if (record == nullptr) return 0;
  const int32_t handle = record->hostHandle;
  if (handle <= 0 || handle >= kMaxInstances) return 0;
  ModuleInstance* instance = registry[handle];
  if (instance == nullptr) return 0;
  return instance->answer(opcode, index, value, pointer, opt);
}

std::string pluginPath(const std::string& pluginDir, const std::string& deliverable) {
  return pluginDir + "/" + pluginFileName(deliverable);
}

ModuleInstance::ModuleInstance(std::shared_ptr<ModuleLibrary> library, InstanceOptions options)
    : library_(std::move(library)), options_(options) {
  if (options_.blockSize <= 0) throw HostError("block size must be positive");
  // Claimed before the module is made, since makeModule receives the handle and the callback and
  // may already call back.
  handle_ = claimHandle(this);
  record_ = library_->makeModule(0, 1, &hostCallbackEntry, handle_);
  if (record_ == nullptr) {
    // The destructor does not run when a constructor throws, so the handle has to be given back
    // here.
    releaseHandle(handle_);
    throw HostError(library_->path() + ": makeModule(0, 1) returned no module");
  }
  // process() calls this copy. A later change in the record counts only once the module reports
  // ProcessFunctionChanged.
  process_ = record_->process;

  const int32_t declared = library_->hostPinCount();
  // Extra pins follow the declared ones; a negative number of them counts as none. The module is
  // later given pointers into these entries, so the vector must not be resized after this.
  pins_.resize(static_cast<size_t>(declared) + static_cast<size_t>(std::max(0, options_.extraPins)));
  const PinInfo* last = nullptr;
  for (const auto& info : library_->pins()) {
    if (info.hostPin < 0) continue;
    // Points into the library's own list, which library_ keeps alive as long as the instance.
    pins_[info.hostPin].info = &info;
    pins_[info.hostPin].datatype = info.datatype;
    last = &info;
  }
  // Extra pins take the datatype of the last pin that has a host number, or Stream if there is
  // none.
  for (size_t i = declared; i < pins_.size(); ++i) pins_[i].datatype = last ? last->datatype : PinDatatype::Stream;

  for (auto& p : pins_) {
    if (p.datatype == PinDatatype::Stream) {
      // With a block of 512 this is 640 floats and the block starts at index 64, leaving 64 zeros
      // on either side.
      p.storage.assign(static_cast<size_t>(options_.blockSize) + 2 * kGuard, 0.0f);
      p.own = p.storage.data() + kGuard;
      p.current = p.own;
    }
    // Extra pins have no description and so no default. For a stream only an input is filled: a
    // default of "5" becomes 0.5 in every sample, while an output stays at zero.
    if (p.info == nullptr || !p.info->hasDefault) continue;
    if (p.datatype == PinDatatype::Text) {
      p.text = p.info->defaultValue;
    } else if (p.datatype == PinDatatype::Stream) {
      // A stream default is in volts; the stream carries volts / 10.
      if (p.info->isInput())
        std::fill(p.own, p.own + options_.blockSize, static_cast<float>(parseNumber(p.info->defaultValue)) * 0.1f);
    } else {
      p.value = parseNumber(p.info->defaultValue);
    }
  }
  writeMembers();
}

// Close goes out while the handle is still registered, so calls the module makes during it are
// answered. The library is released only after this body, as a member, so this instance's hold on
// it lasts through Close.
ModuleInstance::~ModuleInstance() {
  if (record_ != nullptr && record_->dispatcher != nullptr)
    record_->dispatcher(record_, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f);
  record_ = nullptr;
  releaseHandle(handle_);
}

int32_t ModuleInstance::pin(const std::string& name) const {
  if (const PinInfo* p = library_->findPin(name)) return p->hostPin;
  std::vector<std::string> names;
  for (const auto& p : library_->pins()) names.push_back(quote(p.name));
  throw HostError(library_->identity().id + ": no pin named \"" + name + "\" (pins: " + joinList(names) + ")");
}

// When nothing matches, the lookup by name alone is asked for the name with the direction added,
// so that its error tells which direction was wanted.
int32_t ModuleInstance::pin(const std::string& name, PinDirection direction) const {
  if (const PinInfo* p = library_->findPin(name, direction)) return p->hostPin;
  return pin(name + (direction == PinDirection::Out ? " (output)" : " (input)"));
}

// Null for an extra pin, for a pin without a variable and when the module answers 0.
void* ModuleInstance::member(int32_t hostPin) const {
  // The module's own answer: variables are addresses inside this object.
  const PinInfo* info = pins_[hostPin].info;
  if (info == nullptr || !info->hasVariable) return nullptr;
  PinProperties p;
  // Zeroed so that the variable reads as null if the module leaves it unset.
  std::memset(&p, 0, sizeof p);
  if (record_->dispatcher(record_, static_cast<int32_t>(DispatcherOpcode::GetPinProperties), info->property, 0, &p,
                          0.0f) == 0)
    return nullptr;
  return p.variable;
}

// Writes every pin, not just a changed one, so each call also puts back whatever the module has
// altered in its variables.
void ModuleInstance::writeMembers() {
  for (int32_t i = 0; i < static_cast<int32_t>(pins_.size()); ++i) {
    PinState& p = pins_[i];
    void* m = member(i);
    if (m == nullptr) continue;
    switch (p.datatype) {
      case PinDatatype::Stream: *static_cast<float**>(m) = p.current; break;
      case PinDatatype::Choice: {
        // Converting a double that does not fit an integer is undefined in C++, hence the limits
        // and the 0 for NaN. 40000 is stored as 32767; fractions are cut toward zero.
        const double v = std::isnan(p.value) ? 0.0 : std::clamp(p.value, -32768.0, 32767.0);
        *static_cast<int16_t*>(m) = static_cast<int16_t>(v);
        break;
      }
      case PinDatatype::Float: *static_cast<float*>(m) = static_cast<float>(p.value); break;
      case PinDatatype::Int: {
        // Both limits are exact in a double, so the cast stays within range.
        const double v = std::isnan(p.value) ? 0.0 : std::clamp(p.value, -2147483648.0, 2147483647.0);
        *static_cast<int32_t*>(m) = static_cast<int32_t>(v);
        break;
      }
      case PinDatatype::Bool: *static_cast<uint8_t*>(m) = p.value != 0.0 ? 1 : 0; break;
      // The module gets a pointer into the pin's string, valid until that string changes.
      case PinDatatype::Text: *static_cast<const char**>(m) = p.text.c_str(); break;
    }
  }
}

// For a stream the value is in stream units, not volts, and fills the pin's own buffer; a source
// set by connect() is not touched. A pin number out of range throws.
void ModuleInstance::setValue(int32_t hostPin, double value) {
  PinState& p = pins_.at(hostPin);
  if (p.datatype == PinDatatype::Stream) {
    fill(hostPin, static_cast<float>(value));
    return;
  }
  p.value = value;
  writeMembers();
}

// The label is trimmed and must then match exactly, case included. An unknown one throws with the
// list of choices.
void ModuleInstance::setChoice(int32_t hostPin, const std::string& label) {
  PinState& p = pins_.at(hostPin);
  if (p.info == nullptr || p.datatype != PinDatatype::Choice)
    throw HostError("pin " + std::to_string(hostPin) + " is not a choice");
  const std::string wanted = trim(label);
  std::vector<std::string> known;
  for (const auto& c : p.info->choices) {
    if (c.label == wanted) {
      setValue(hostPin, c.value);
      return;
    }
    known.push_back(quote(c.label));
  }
  throw HostError("\"" + p.info->name + "\": no choice \"" + label + "\" (choices: " + joinList(known) + ")");
}

void ModuleInstance::setText(int32_t hostPin, const std::string& text) {
  PinState& p = pins_.at(hostPin);
  p.text = text;
  // Needed after each assignment, because the string may have moved and the module still has the
  // old address.
  writeMembers();
}

const std::string& ModuleInstance::text(int32_t hostPin) const { return pins_.at(hostPin).text; }

// The pin's own buffer even while another source is connected; null for a pin that is not a
// stream.
float* ModuleInstance::buffer(int32_t hostPin) { return pins_.at(hostPin).own; }

void ModuleInstance::fill(int32_t hostPin, float streamValue) {
  PinState& p = pins_.at(hostPin);
  if (p.own != nullptr) std::fill(p.own, p.own + options_.blockSize, streamValue);
}

// Null goes back to the pin's own buffer. The source is not copied, so it must outlive the
// connection. The member is written as a buffer pointer, so the pin has to be a stream.
void ModuleInstance::connect(int32_t hostPin, float* source) {
  PinState& p = pins_.at(hostPin);
  p.current = source != nullptr ? source : p.own;
  if (void* m = member(hostPin)) *static_cast<float**>(m) = p.current;
}

float* ModuleInstance::currentBuffer(int32_t hostPin) const { return pins_.at(hostPin).current; }

// The module learns rate and block size and finds its variables filled in before Open reaches it.
void ModuleInstance::open() {
  dispatch(DispatcherOpcode::SetSampleRate, 0, 0, nullptr, options_.sampleRate);
  dispatch(DispatcherOpcode::SetBlockSize, 0, options_.blockSize);
  writeMembers();
  now_ = blockStart_;
  dispatch(DispatcherOpcode::Open);
  // A module's open may reset a member; the host's values stand.
  writeMembers();
  opened_ = true;
}

intptr_t ModuleInstance::dispatch(DispatcherOpcode opcode, int32_t index, int32_t value, void* pointer, float opt) {
  return dispatchRaw(static_cast<int32_t>(opcode), index, value, pointer, opt);
}

intptr_t ModuleInstance::dispatchRaw(int32_t opcode, int32_t index, int32_t value, void* pointer, float opt) {
  // The destructor sends Close itself, so letting it through here would close the module twice.
  if (opcode == static_cast<int32_t>(DispatcherOpcode::Close)) {
    throw HostError("Close is sent by the instance's destructor");
  }
  return record_->dispatcher(record_, opcode, index, value, pointer, opt);
}

// The offset counts from the start of the block, and the clock is moved to it before the module
// runs.
void ModuleInstance::process(int32_t startOffset, int32_t count) {
  now_ = blockStart_ + startOffset;
  if (process_ != nullptr) process_(record_->object, startOffset, count);
}

void ModuleInstance::deliver(int32_t hostPin, int32_t status, int64_t clock) {
  now_ = clock;
  EventRecord ev;
  std::memset(&ev, 0, sizeof ev);
  // The record holds the low 32 bits of the clock; going through unsigned makes it wrap.
  ev.sampleClock = static_cast<int32_t>(static_cast<uint32_t>(clock));
  ev.kind = static_cast<int32_t>(EventKind::StatusChange);
  ev.value = status;
  ev.pinIndex = hostPin;
  // An event wakes the module. The flag is cleared before the call, so a Sleep asked for while
  // handling the event stands.
  asleep_ = false;
  record_->event(record_->object, &ev);
}

void ModuleInstance::sendStatus(int32_t hostPin, int32_t status) { deliver(hostPin, status, blockStart_); }

void ModuleInstance::sendStatusAt(int32_t hostPin, int32_t status, int64_t clock) { deliver(hostPin, status, clock); }

// The distance to the block start is taken in 32 bits with wrapping: for a block start of
// 4294967290 and a sampleClock of 4 it is 10, so now_ becomes 4294967300.
void ModuleInstance::sendEvent(EventRecord event) {
  // The module gives 32 bits; the event is at the full clock nearest the block start.
  now_ =
      blockStart_ + static_cast<int32_t>(static_cast<uint32_t>(event.sampleClock) - static_cast<uint32_t>(blockStart_));
  asleep_ = false;
  record_->event(record_->object, &event);
}

void ModuleInstance::queueStatus(int32_t hostPin, int32_t status, int64_t clock, int32_t tag) {
  pending_.push({clock, hostPin, status, tag});
}

// Handles the queued events up to the end of the block, processing the samples between them. With
// a block of 64 and events at offsets 10, 10 and 40 it processes 0 to 9, delivers two, processes
// 10 to 39, delivers one and processes 40 to 63. The queue is asked again after each delivery, so
// an event queued meanwhile can still fall in this block.
void ModuleInstance::runBlock(const BeforeDelivery& beforeDelivery) {
  const int32_t n = options_.blockSize;
  int32_t pos = 0;
  QueuedEvent ev;
  while (pending_.popBefore(blockStart_ + n, &ev)) {
    // An event whose time has passed is delivered at the current position, so the offset never
    // goes back.
    const int32_t at = static_cast<int32_t>(std::clamp<int64_t>(ev.clock - blockStart_, pos, n - 1));
    // Sleep is checked for each stretch, since an event may wake the module in mid-block.
    // Stretches slept through are not processed, and their output samples keep what they held.
    if (at > pos && !asleep_) process(pos, at - pos);
    pos = at;
    // Gets the offset really used, which differs from the event's own clock when that was late.
    if (beforeDelivery) beforeDelivery(ev, pos);
    deliver(ev.pin, ev.status, blockStart_ + pos);
  }
  if (pos < n && !asleep_) process(pos, n - pos);
  advanceBlock();
}

// The recorded fault, the last status of each pin and the sleeping state are kept.
void ModuleInstance::clearLog() {
  statusReports_.clear();
  calls_.clear();
  sleepRequests_ = 0;
  processFunctionChanges_ = 0;
}

// Called only while no fault is recorded, so the first one stays, with the clock of its report.
// The pin number is checked first, then the direction, then the status, and only the first failure
// is described.
void ModuleInstance::noteFault(const StatusReport& report) {
  const int32_t index = report.pin;
  const bool valid = index >= 0 && index < static_cast<int32_t>(pins_.size());
  // An extra AutoDuplicate pin has no description to tell its direction by: it is taken as it comes.
  const PinInfo* info = valid ? pins_[static_cast<size_t>(index)].info : nullptr;
  if (!valid) fault_ = "it reported a status on pin " + std::to_string(index) + ", which it does not have";
  else if (info != nullptr && info->direction != PinDirection::Out)
    fault_ = "it reported a status on " + quote(info->name) + ", which is not an output";
  else if (report.status != PinStatus::Stopped && report.status != PinStatus::OneShot &&
           report.status != PinStatus::Running)
    fault_ = "it reported the status " + std::to_string(report.status) + " on " +
             (info != nullptr ? quote(info->name) : "pin " + std::to_string(index)) +
             " (a status is 0, Stopped; 1, OneShot; or 2, Running)";
  if (!fault_.empty()) faultClock_ = report.hostClock;
}

int32_t ModuleInstance::lastReportedStatus(int32_t hostPin) const { return pins_.at(hostPin).lastReported; }

intptr_t ModuleInstance::answer(int32_t opcode, int32_t index, int32_t value, void* pointer, float) {
  // Logged before the call is handled, so opcodes without a case are in the log too.
  if (logging_) calls_.push_back({opcode, index, value, reinterpret_cast<intptr_t>(pointer), now_});
  const auto validPin = [this](int32_t i) { return i >= 0 && i < static_cast<int32_t>(pins_.size()); };
  switch (static_cast<HostOpcode>(opcode)) {
    case HostOpcode::SetPinStatus: {
      // For this opcode the pointer argument carries a number, of which the low 32 bits are kept.
      const StatusReport report{index, value, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), now_};
      if (validPin(index)) pins_[index].lastReported = value;
      if (logging_) statusReports_.push_back(report);
      if (fault_.empty()) noteFault(report);
      if (onStatusReport) onStatusReport(report);
      return 0;
    }
    // Wraps like the clock in an event record, so the module can compare the two.
    case HostOpcode::GetSampleClock: return static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(now_)));
    // The connected source if there is one, else the pin's own buffer.
    case HostOpcode::GetPinBuffer: return validPin(index) ? reinterpret_cast<intptr_t>(pins_[index].current) : 0;
    case HostOpcode::GetBlockStartClock:
      return static_cast<intptr_t>(static_cast<int32_t>(static_cast<uint32_t>(blockStart_)));
    case HostOpcode::GetTimeInfo: return reinterpret_cast<intptr_t>(timeInfo_);
    case HostOpcode::Sleep:
      // A process call under way runs to its end; the flag takes effect at the next stretch.
      asleep_ = true;
      ++sleepRequests_;
      return 0;
    case HostOpcode::GetPinCount:
      // A count of 0 or more in the options replaces the real one.
      return options_.reportedPinCount >= 0 ? options_.reportedPinCount : static_cast<intptr_t>(pins_.size());
    case HostOpcode::GetPinFilePath: {
      if (!validPin(index) || pointer == nullptr || value <= 0) return 0;
      // A cut path names another file or none: a path that does not fit is answered as no name.
      const std::string& path = pins_[index].text;
      // The size includes the closing zero: a path of 10 characters needs a value of at least 11,
      // otherwise an empty string is written.
      const size_t n = path.size() < static_cast<size_t>(value) ? path.size() : 0;
      std::memcpy(pointer, path.data(), n);
      static_cast<char*>(pointer)[n] = '\0';
      return 0;
    }
    case HostOpcode::ProcessFunctionChanged:
      // The module has written the new entry into its record before telling.
      if (record_ != nullptr) process_ = record_->process;
      ++processFunctionChanges_;
      return 0;
    default: return 0;
  }
}

}  // namespace host
