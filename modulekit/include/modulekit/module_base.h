// The base of every module: owns the PluginRecord, answers the dispatcher, builds one Pin per host
// pin at open, delivers status changes, switches the process function and calls the host.
//
// Kit revisions: MODULEKIT_SDK_VERSION is 2230, or 2100 for the earlier revision, which has no
// GetProcessInfo and no resumeIndex slot. A deliverable and its kit are built with the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "modulekit/host_interface.hpp"

#ifndef MODULEKIT_SDK_VERSION
#define MODULEKIT_SDK_VERSION 2230
#endif

namespace modulekit {

class ModuleBase;

// One host pin. Built by ModuleBase::open; lives until the module is destroyed.
class Pin {
 public:
  Pin() = default;
  virtual ~Pin() = default;

  int32_t getStatus() const { return status; }
  int32_t getIndex() const { return index; }
  int32_t getDatatype() const { return datatype; }
  // The member the host writes, or the pin's own storage; null for a datatype without storage.
  void* getValuePointer() const { return valuePointer; }
  // The stream sample at the current moment (two host requests: for status handling, not per sample).
  float getValue() const;
  // Reports `newStatus` on this (output) pin at `sampleClock`. The pin's own status is unchanged.
  void sendStatus(int32_t newStatus, int32_t sampleClock) const;

  void bind(ModuleBase* owner, int32_t number, int32_t type, void* variable);
  void receiveStatus(int32_t newStatus) { status = newStatus; }

 private:
  void* valuePointer = nullptr;  // module member, or `storage`; null for a datatype without storage
  ModuleBase* module = nullptr;
  int32_t index = 0;  // host pin number
  int32_t status = PinStatus::Stopped;
  int32_t datatype = 0;
  union {
    int16_t choice;
    uint8_t flag;
    float* buffer;
    float real;
    int32_t integer;
    uint32_t raw;
  } storage{};
};

class ModuleBase {
 public:
  ModuleBase(HostCallback hostCallback, int32_t hostHandle);
  ModuleBase(const ModuleBase&) = delete;
  ModuleBase& operator=(const ModuleBase&) = delete;

  // Virtual operations in the kit's slot order.
  virtual ~ModuleBase();
  virtual void onPinStatusChange(Pin* pin);
  virtual void handleEvent(EventRecord* event);
  virtual intptr_t dispatch(int32_t opcode, int32_t index, int32_t value, void* pointer, float opt);
  virtual void open();
  virtual void close();
  virtual void reservedHook(int32_t, int32_t);
  virtual void setSampleRate(float rate);
  virtual void setBlockSize(int32_t size);
  virtual float getSampleRate();
  virtual int32_t getBlockSize();
  virtual bool getPinProperties(int32_t index, PinProperties* properties);
  virtual bool reservedQueryA(int32_t);
  virtual bool reservedQueryB(int32_t);
  virtual void resume();
#if MODULEKIT_SDK_VERSION >= 2230
  virtual void resumeIndex(int32_t index);
#endif
  virtual void onDataMessage(int32_t sampleClock, int32_t value, int16_t value2);
  virtual void onNotify(int32_t value, int32_t index, void* pointer);

  // One request to the host; 0 without calling when the host gave no callback.
  intptr_t callHost(HostOpcode opcode, int32_t index = 0, int32_t value = 0, void* pointer = nullptr, float opt = 0.0f);
  // The current sample clock, as the host reports it.
  int32_t sampleClock() { return static_cast<int32_t>(callHost(HostOpcode::GetSampleClock)); }
  // The Pin with that host pin number, or null (before open, negative, or not bound).
  Pin* getPin(int32_t number) const;
  int32_t getPinCount() const { return pinCount; }
  // Makes `function` the process function; tells the host only when it changes.
  void setProcessFunction(ProcessFunction function);

  // Run-down step shared by the run-down process functions: count the processed samples off
  // `countdown` and ask to sleep once it reaches 0, and after every later call. The countdown stops
  // moving once it is spent, so an endless run-down never overflows it.
  void runDown(int32_t& countdown, int32_t sampleCount) {
    if (countdown > 0) countdown -= sampleCount > 0 ? sampleCount : 0;
    if (countdown <= 0) callHost(HostOpcode::Sleep);
  }

  PluginRecord* pluginRecord() { return &record; }

 protected:
  HostCallback callback;
  PluginRecord record;
  std::unique_ptr<Pin[]> pins;  // one per host pin, built at open
  int32_t pinCount = 0;
  ProcessSelection processSelection;
};

// What each deliverable supplies to the kit: its identity and how to make its module.
struct ModuleIdentity {
  uint32_t tag;
  const char* id;
  const char* name;
  const char* about;
};
extern const ModuleIdentity moduleIdentity;
ModuleBase* createModule(HostCallback callback, int32_t hostHandle);

// The do-nothing process function every record starts with.
void MK_CALL processNothing(void* object, int32_t startOffset, int32_t sampleCount);

// A free ProcessFunction for a member function of a module:
//   setProcessFunction(processEntry<&RescalerModule::processRescale>);
template <auto Method>
struct ProcessEntry;
template <class M, void (M::*Method)(int32_t, int32_t)>
struct ProcessEntry<Method> {
  static void MK_CALL call(void* object, int32_t startOffset, int32_t sampleCount) {
    (static_cast<M*>(static_cast<ModuleBase*>(object))->*Method)(startOffset, sampleCount);
  }
};
template <auto Method>
inline constexpr ProcessFunction processEntry = &ProcessEntry<Method>::call;

// One pin of a module's table: how the host sees it.
struct PinSpec {
  const char* name;
  PinDirection direction;
  PinDatatype datatype;
  const char* defaultValue;
  const char* datatypeText;
  int32_t flags;
};
inline void describePin(PinProperties* p, const PinSpec& pin, void* variable) {
  p->variable = variable;
  p->direction = static_cast<int32_t>(pin.direction);
  p->datatype = static_cast<int32_t>(pin.datatype);
  p->name = pin.name;
  p->defaultValue = pin.defaultValue;
  p->datatypeText = pin.datatypeText;
  p->flags = pin.flags;
}

// The address of one member of a module object, for a pin table: pinMember<&RescalerModule::input>.
using PinMemberAddress = void* (*)(ModuleBase& module);
template <auto Member>
struct PinMemberOf;
template <class M, class T, T M::*Member>
struct PinMemberOf<Member> {
  static void* address(ModuleBase& module) { return &(static_cast<M&>(module).*Member); }
};
template <auto Member>
inline constexpr PinMemberAddress pinMember = &PinMemberOf<Member>::address;

// A module's pins declared once: each description beside the member the host writes (null for a
// pin without one). Defined as a static member of the module class, so that it may name private
// members:
//   const modulekit::PinBinding RescalerModule::kPinTable[] = {
//       {{"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&RescalerModule::input>},
//       ...};
// and answered by getPinProperties with describePinFrom(kPinTable, *this, index, properties).
struct PinBinding {
  PinSpec description;
  PinMemberAddress member;
};
template <size_t N>
bool describePinFrom(const PinBinding (&table)[N], ModuleBase& module, int32_t index, PinProperties* properties) {
  if (index < 0 || static_cast<size_t>(index) >= N) return false;
  const PinBinding& pin = table[index];
  describePin(properties, pin.description, pin.member != nullptr ? pin.member(module) : nullptr);
  return true;
}

}  // namespace modulekit

// Defines the deliverable's identity and factory for the kit's exports.
#define MODULEKIT_DEFINE_MODULE(ModuleClass, tagValue, idText, nameText, aboutText) \
  namespace modulekit {                                                             \
  const ModuleIdentity moduleIdentity = {tagValue, idText, nameText, aboutText};    \
  ModuleBase* createModule(HostCallback callback, int32_t hostHandle) {             \
    return new (std::nothrow) ModuleClass(callback, hostHandle);                    \
  }                                                                                 \
  }
