/*
 * Connects the host's C calls to a module object and the module's requests back to the host. The
 * record built in the constructor carries the object's address, which the static entries turn back
 * into a ModuleBase before calling its virtual operations. Opening asks the host for its pin count
 * and matches the module's property table to it; until then getPin finds nothing and events for
 * pins are dropped. The chosen process function is held in both the record and the process
 * selection, which must stay equal. Closing destroys the object and the record inside it.
 */
#include "modulekit/module_base.h"

#include <cstring>
#include <new>

namespace modulekit {

namespace {

// The object pointer was stored from a ModuleBase pointer, so it must be cast back to exactly that
// type and not to a derived class.
intptr_t MK_CALL dispatcherEntry(PluginRecord* record, int32_t opcode, int32_t index, int32_t value, void* pointer,
                                 float opt) {
  if (record == nullptr || record->object == nullptr) return 0;
  return static_cast<ModuleBase*>(record->object)->dispatch(opcode, index, value, pointer, opt);
}

void MK_CALL eventEntry(void* object, EventRecord* event) {
  if (object == nullptr || event == nullptr) return;
  static_cast<ModuleBase*>(object)->handleEvent(event);
}

#if MODULEKIT_SDK_VERSION >= 2230
// Shared by every module object of this deliverable; rewritten by each GetProcessInfo.
ProcessInfo processInfo = {1, 16, nullptr, 0};
#endif

}  // namespace

void MK_CALL processNothing(void*, int32_t, int32_t) {}

// ---- Pin ----

void Pin::bind(ModuleBase* owner, int32_t number, int32_t type, void* variable) {
  module = owner;
  index = number;
  datatype = type;
  status = PinStatus::Stopped;
  valuePointer = variable;
  // Clears the whole union, so a pin bound to a module member leaves no stale bytes in its own
  // storage.
  storage.raw = 0;
  // A module member takes precedence: the host writes there directly, and the buffer request below
  // is made only for stream pins without a member.
  if (variable != nullptr) return;
  switch (static_cast<PinDatatype>(type)) {
    case PinDatatype::Choice: storage.choice = 0; break;
    case PinDatatype::Bool: storage.flag = 0; break;
    case PinDatatype::Stream:
      storage.buffer = reinterpret_cast<float*>(owner->callHost(HostOpcode::GetPinBuffer, number));
      break;
    case PinDatatype::Float: storage.real = 0.0f; break;
    case PinDatatype::Int: storage.integer = 0; break;
    default: return;  // no storage: valuePointer stays null
  }
  // Union members share one address, so this pointer fits whichever member the datatype selected.
  valuePointer = &storage;
}

float Pin::getValue() const {
  if (datatype != static_cast<int32_t>(PinDatatype::Stream) || valuePointer == nullptr) return 0.0f;
  // For a stream, valuePointer addresses the variable holding the buffer pointer, not the samples.
  // Reading it on each call picks up a buffer the host has changed since.
  const float* buffer = *static_cast<float* const*>(valuePointer);
  if (buffer == nullptr) return 0.0f;
  // Unsigned subtraction survives the wrap: start 0xFFFFFFF0 and now 0x00000005 give 21, the
  // sample's position in the block.
  const auto start = static_cast<uint32_t>(module->callHost(HostOpcode::GetBlockStartClock, index));
  const auto now = static_cast<uint32_t>(module->callHost(HostOpcode::GetSampleClock));
  // Clock difference modulo 2^32: the boundary's clock wraps.
  return buffer[static_cast<int32_t>(now - start)];
}

void Pin::sendStatus(int32_t newStatus, int32_t sampleClock) const {
  // The pointer argument carries the clock number itself and must not be dereferenced.
  module->callHost(HostOpcode::SetPinStatus, index, newStatus,
                   reinterpret_cast<void*>(static_cast<intptr_t>(sampleClock)));
}

// ---- ModuleBase ----

ModuleBase::ModuleBase(HostCallback hostCallback, int32_t hostHandle) : callback(hostCallback) {
  std::memset(&record, 0, sizeof record);
  record.tag = moduleIdentity.tag;
  record.version = 1;
  record.hostHandle = hostHandle;
  record.object = this;
  record.dispatcher = &dispatcherEntry;
  record.process = &processNothing;
  record.event = &eventEntry;
  record.sampleRate = 44100.0f;
  record.blockSize = 1024;
  std::memset(&processSelection, 0, sizeof processSelection);
  // Must match record.process, because setProcessFunction compares only against this copy.
  processSelection.function = &processNothing;
}

ModuleBase::~ModuleBase() = default;

void ModuleBase::onPinStatusChange(Pin*) {}

void ModuleBase::handleEvent(EventRecord* event) {
  switch (static_cast<EventKind>(event->kind)) {
    case EventKind::StatusChange: {
      Pin* pin = getPin(event->pinIndex);
      if (pin == nullptr) return;
      // Stored before the hook runs, so that the module reads the new status from the pin.
      pin->receiveStatus(event->value);
      onPinStatusChange(pin);
      // A one-shot is seen as such only while the module handles it.
      if (event->value == PinStatus::OneShot) pin->receiveStatus(PinStatus::Stopped);
      return;
    }
    case EventKind::DataMessage:
      // Keeps the low 16 bits as a signed value: 0xFFFF arrives as -1.
      onDataMessage(event->sampleClock, event->value, static_cast<int16_t>(event->value2 & 0xFFFF));
      return;
    default: return;
  }
}

intptr_t ModuleBase::dispatch(int32_t opcode, int32_t index, int32_t value, void* pointer, float opt) {
  switch (static_cast<DispatcherOpcode>(opcode)) {
    case DispatcherOpcode::Open: open(); return 0;
    case DispatcherOpcode::Close:
      close();
      // Frees the record and the pins too, so nothing after this may touch a member, and the host
      // must drop its record pointer.
      delete this;
      return 1;
    case DispatcherOpcode::SetSampleRate: setSampleRate(opt); return 0;
    case DispatcherOpcode::SetBlockSize: setBlockSize(value); return 0;
    case DispatcherOpcode::GetPinProperties:
      if (pointer == nullptr) return 0;
      return getPinProperties(index, static_cast<PinProperties*>(pointer)) ? 1 : 0;
    case DispatcherOpcode::Resume: resume();
#if MODULEKIT_SDK_VERSION >= 2230
      // Runs after the general resume; index 0 means the general resume alone.
      if (index > 0) resumeIndex(index);
#endif
      return 0;
    case DispatcherOpcode::Notify: onNotify(value, index, pointer); return 0;
#if MODULEKIT_SDK_VERSION >= 2230
    case DispatcherOpcode::GetProcessInfo:
      processInfo.one = 1;
      processInfo.size = 16;
      // Points into this module, so later process function changes show through it. The enclosing
      // structure is shared, so a caller must take this pointer out before querying another
      // module.
      processInfo.selection = &processSelection;
      processInfo.zero = 0;
      return reinterpret_cast<intptr_t>(&processInfo);
#endif
    default: return 0;
  }
}

void ModuleBase::open() {
  const intptr_t reported = callHost(HostOpcode::GetPinCount);
  // Counts outside 1 to 1048575 become 0 and leave the module without pins.
  const int32_t count = reported > 0 && reported < (1 << 20) ? static_cast<int32_t>(reported) : 0;
  if (count <= 0) return;
  pins.reset(new (std::nothrow) Pin[count]);
  if (pins == nullptr) return;

  auto query = [this](int32_t index, PinProperties* p) {
    // Zeroed first, so fields the module leaves unset read as 0 or null.
    std::memset(p, 0, sizeof *p);
    return getPinProperties(index, p);
  };
  auto isHostPin = [](const PinProperties& p) {
    return (p.flags & PinFlag::NoPinObject) == 0 || (p.flags & PinFlag::KeepPinObject) != 0;
  };

  PinProperties p;
  int32_t property = 0;
  int32_t bound = 0;
  // With an empty table, the check after the loop asks for property -1, so getPinProperties must
  // reject negative indexes.
  bool more = query(property, &p);
  // Properties and host pins are numbered separately. With properties In, Hidden (NoPinObject),
  // Out, the pins are In 0 and Out 1, while Out stays property 2.
  while (more && bound < count) {
    if (isHostPin(p)) {
      pins[bound].bind(this, bound, p.datatype, p.variable);
      ++bound;
    }
    ++property;
    more = query(property, &p);
  }
  // The last processed property may let the host add pins of its kind.
  if (query(property - 1, &p) && isHostPin(p) && (p.flags & PinFlag::AutoDuplicate) != 0) {
    // Here p again describes the last processed property; the loop had already queried one
    // further. Added pins get a null variable, since one member cannot hold several pins' values.
    // With five pins bound and a host count of 7, pins 5 and 6 are added.
    for (; bound < count; ++bound) pins[bound].bind(this, bound, p.datatype, nullptr);
  }
  // Set last, so getPin returns null while binding is still calling the host.
  pinCount = bound;
}

void ModuleBase::close() {}
void ModuleBase::reservedHook(int32_t, int32_t) {}
void ModuleBase::setSampleRate(float rate) { record.sampleRate = rate; }
void ModuleBase::setBlockSize(int32_t size) { record.blockSize = size; }
float ModuleBase::getSampleRate() { return record.sampleRate; }
int32_t ModuleBase::getBlockSize() { return record.blockSize; }
// False marks the end of the table, so a module that does not override this binds no pins.
bool ModuleBase::getPinProperties(int32_t, PinProperties*) { return false; }
bool ModuleBase::reservedQueryA(int32_t) { return false; }
bool ModuleBase::reservedQueryB(int32_t) { return false; }
void ModuleBase::resume() {}
#if MODULEKIT_SDK_VERSION >= 2230
void ModuleBase::resumeIndex(int32_t) {}
#endif
void ModuleBase::onDataMessage(int32_t, int32_t, int16_t) {}
void ModuleBase::onNotify(int32_t, int32_t, void*) {}

intptr_t ModuleBase::callHost(HostOpcode opcode, int32_t index, int32_t value, void* pointer, float opt) {
  if (callback == nullptr) return 0;
  return callback(&record, static_cast<int32_t>(opcode), index, value, pointer, opt);
}

Pin* ModuleBase::getPin(int32_t number) const {
  if (pins == nullptr || number < 0 || number >= pinCount) return nullptr;
  return &pins[number];
}

void ModuleBase::setProcessFunction(ProcessFunction function) {
  if (function == processSelection.function) return;
  processSelection.function = function;
  processSelection.reserved[0] = processSelection.reserved[1] = processSelection.reserved[2] = 0;
  record.process = function;
  // Sent after both copies are updated, so a host that reads them during this call sees the new
  // function.
  callHost(HostOpcode::ProcessFunctionChanged);
}

}  // namespace modulekit

// ---- The two exports ----
// They live in this file on purpose: every module references ModuleBase, so linking the static kit
// always pulls this object, and with it the exports, into the deliverable.

extern "C" MK_EXPORT int32_t MK_CALL getModuleProperties(int32_t index, ModuleProperties* properties) {
  if (properties == nullptr) return 0;
  // Filled in before the index check, so the kit revision is reported even when the call returns
  // 0.
  properties->sdkVersion = MODULEKIT_SDK_VERSION;
  if (index != 0) return 0;
  properties->id = modulekit::moduleIdentity.id;
  properties->name = modulekit::moduleIdentity.name;
  properties->about = modulekit::moduleIdentity.about;
  return 1;
}

extern "C" MK_EXPORT PluginRecord* MK_CALL makeModule(int32_t index, int32_t kind, HostCallback callback,
                                                      int32_t hostHandle) {
  if (index != 0 || kind != 1) return nullptr;
  modulekit::ModuleBase* module = modulekit::createModule(callback, hostHandle);
  // The record is a member of the module and is released by the Close dispatch, never separately.
  return module == nullptr ? nullptr : module->pluginRecord();
}
