// The host boundary: the two exports, the records that cross between host and module, and the
// opcode and code tables. Everything here is plain data and free functions with the platform's
// default (cdecl) calling convention; no class, exception or library object crosses the boundary.
//
// Layout: on the 32-bit targets (i686 Linux and Windows) every record has exactly the byte offsets
// written beside its fields, locked by static_asserts at the end of this file. The 64-bit build
// keeps the field order and the types; where a 32-bit word must carry an address (callback and
// dispatcher results, the sample clock in SetPinStatus's pointer argument) a pointer-sized integer
// is used, which is exactly 32 bits on the i686 targets.
//
// Text is 8-bit, zero-terminated, Windows code page 1252. Every string a module hands the host
// (identity, pin names, defaults, datatype texts) is static and valid while the library is loaded.
//
// Threads: the host never runs two entries (dispatcher, process, event) of one module object at
// once. Modules start no threads and take no locks.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define MK_CALL __cdecl
#define MK_EXPORT __declspec(dllexport)
#else
#define MK_CALL
#define MK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

struct PluginRecord;
struct EventRecord;

// Host to module: one request. Same signature as HostCallback. Result is an integer or an address.
typedef intptr_t(MK_CALL* Dispatcher)(PluginRecord* record, int32_t opcode, int32_t index, int32_t value,
                                      void* pointer, float opt);
// Module to host: one request (HostOpcode). `record` is the asking module's own record.
typedef intptr_t(MK_CALL* HostCallback)(PluginRecord* record, int32_t opcode, int32_t index, int32_t value,
                                        void* pointer, float opt);
// One run of the module's current process function over buffer positions
// startOffset .. startOffset + sampleCount - 1. `object` is the record's `object` field.
typedef void(MK_CALL* ProcessFunction)(void* object, int32_t startOffset, int32_t sampleCount);
// One event for the module. `object` is the record's `object` field.
typedef void(MK_CALL* EventFunction)(void* object, EventRecord* event);

// Filled by getModuleProperties; allocated by the host.
struct ModuleProperties {
  const char* id;      // +0  unique module identifier
  const char* name;    // +4  display name
  const char* about;   // +8  multi-line about and help text ("\n" line breaks)
  void* reserved0;     // +12 never written by a module
  void* reserved1;     // +16 never written by a module
  int32_t sdkVersion;  // +20 kit revision: 2230, or 2100 for the kit's earlier revision
};

// Embedded in the module object; makeModule returns its address and the host identifies the module
// by it. Valid from makeModule until the dispatcher answers Close.
struct PluginRecord {
  uint32_t tag;             // +0  constant fixed per deliverable
  int32_t version;          // +4  1
  int32_t hostHandle;       // +8  fourth argument of makeModule, kept unchanged
  void* object;             // +12 the module object; passed back as first argument of `process` and `event`
  int32_t reserved0;        // +16 0
  Dispatcher dispatcher;    // +20 entry for host requests (DispatcherOpcode)
  ProcessFunction process;  // +24 current process function; a do-nothing function until the module selects one.
                            //     The host re-reads it after every ProcessFunctionChanged.
  EventFunction event;      // +28 entry for EventRecords
  int32_t reserved1[4];     // +32 0, 0, 0, 0
  float sampleRate;         // +48 44100.0 until SetSampleRate
  int32_t blockSize;        // +52 1024 until SetBlockSize
};

// One pin property as getPinProperties answers it. The kit zeroes all 32 bytes before each query,
// so a field the module does not write reads as 0 or null.
struct PinProperties {
  void* variable;            // +0  module member holding the pin's value (PinDatatype gives its type), or null
  int32_t direction;         // +4  PinDirection
  int32_t datatype;          // +8  PinDatatype
  const char* name;          // +12 the pin's name
  const char* defaultValue;  // +16 default value as text ("0", "-5", "500"); may be null
  const char* datatypeText;  // +20 choice list, file extension or stream hint; may be null
  int32_t flags;             // +24 sum of PinFlag values
  int32_t reserved;          // +28 never written
};

// Passed by the host to the `event` entry for the duration of the call.
struct EventRecord {
  int32_t sampleClock;  // +0  sample clock of the event (low 32 bits of the host clock)
  int32_t kind;         // +4  EventKind
  int32_t value;        // +8  StatusChange: the new PinStatus; DataMessage: a 32-bit word
  int32_t value2;       // +12 DataMessage: a 16-bit word in the low half
  int32_t pinIndex;     // +16 StatusChange: host pin number of the input whose status changed
  int32_t reserved[3];  // +20 not read by modules
};

// The host transport, owned by the host, returned by GetTimeInfo. Only position, tempo and flags are
// read by modules; the rest is padding that keeps their offsets fixed on every target.
struct TimeInfo {
  uint8_t reserved0[24];
  double position;        // +24 musical position in beats of position 0 of the current block's buffers
  double tempo;           // +32 tempo in beats per minute
  uint8_t reserved1[44];
  uint8_t flags;          // +84 lowest byte of the host's flag word (TimeInfoFlag)
  uint8_t reserved2[11];  // pads the record to 96 bytes
};

// Inside the module object: the current process function and three words that are always 0.
struct ProcessSelection {
  ProcessFunction function;
  int32_t reserved[3];
};

// One static record per deliverable, rewritten by every GetProcessInfo.
struct ProcessInfo {
  int32_t one;                  // +0  1
  int32_t size;                 // +4  16
  ProcessSelection* selection;  // +8  the asking module's ProcessSelection
  int32_t zero;                 // +12 0
};

// getModuleProperties: writes sdkVersion whatever the index; for index 0 also id, name and about and
// returns 1; for any other index returns 0. May be called at any time, without a module object.
MK_EXPORT int32_t MK_CALL getModuleProperties(int32_t index, ModuleProperties* properties);
// makeModule: index 0 with kind 1 creates a module and returns its record; anything else, or a
// failed allocation, returns null. `callback` may be null: every host request then yields 0.
MK_EXPORT PluginRecord* MK_CALL makeModule(int32_t index, int32_t kind, HostCallback callback, int32_t hostHandle);

typedef int32_t(MK_CALL* GetModulePropertiesEntry)(int32_t, ModuleProperties*);
typedef PluginRecord*(MK_CALL* MakeModuleEntry)(int32_t, int32_t, HostCallback, int32_t);

}  // extern "C"

// Dispatcher opcodes (host to module). Results in brackets.
enum class DispatcherOpcode : int32_t {
  Open = 0,               // builds the pins, selects the first process function [0]
  Close = 1,              // destroys the module; the record is invalid afterwards [1]
  SetSampleRate = 2,      // rate in `opt`; `value` ignored [0]
  SetBlockSize = 3,       // size in `value` [0]
  GetPinProperties = 6,   // `index`, PinProperties* in `pointer` [1 if declared, else 0]
  Resume = 8,             // resume hook, then resumeIndex(index) when index > 0 (2230 only) [0]
  Notify = 12,            // onNotify(value, index, pointer) [0]
  GetProcessInfo = 13,    // address of the deliverable's ProcessInfo [0 in the 2100 revision]
};

// HostCallback opcodes (module to host).
enum class HostOpcode : int32_t {
  SetPinStatus = 0,             // index = host pin, value = PinStatus, pointer = sample clock as an integer
  GetSampleClock = 3,           // -> clock of the current moment (process: the call's start offset; event: its clock)
  GetPinBuffer = 7,             // index = host pin -> buffer of a Stream pin without a module member
  GetBlockStartClock = 8,       // index = host pin -> clock of position 0 of that pin's buffer
  GetTimeInfo = 9,              // value = 1536 -> TimeInfo*, or 0
  Sleep = 10,                   // stop process calls until the module's next event
  GetPinCount = 14,             // -> number of pins the host holds for this instance
  GetPinFilePath = 16,          // index = FileName pin, value = capacity, pointer = buffer: zero-terminated path
  ProcessFunctionChanged = 22,  // the host re-reads the record's `process`
};

// The value GetTimeInfo passes in `value`.
constexpr int32_t kTimeInfoRequest = 1536;

enum class PinDirection : int32_t { In = 0, Out = 1, Parameter = 3 };

// The member a pin's `variable` designates, by datatype.
enum class PinDatatype : int32_t {
  Choice = 0,  // int16: the selected item's value (position, or the number of a "label=value" item)
  Text = 1,    // pointer-sized: the host's copy of the text, kept by the host
  Bool = 4,    // 8-bit
  Stream = 5,  // float*: the pin's sample buffer, written by the host
  Float = 6,   // float
  Int = 8,     // int32
};

// Pin flags, summed in PinProperties::flags. Scoped, so that these short names stay out of the
// global namespace of every file that includes the boundary.
struct PinFlag {
  enum : int32_t {
    AutoDuplicate = 0x8,     // on the last pin: further host pins of its kind, with the kit's own storage
    FileName = 0x10,         // on a Text pin: a file name; datatypeText is the extension without dot
    NoPinObject = 0x400,     // the property is no host pin: no Pin object, no pin number
    KeepPinObject = 0x8000,  // cancels NoPinObject
  };
};

// Status carried with every stream, as an int32_t. Compared numerically: 2 or more counts as Running.
struct PinStatus {
  enum : int32_t { Stopped = 0, OneShot = 1, Running = 2 };
};

enum class EventKind : int32_t { StatusChange = 0, DataMessage = 2 };

// Bits of TimeInfo::flags.
struct TimeInfoFlag {
  enum : uint8_t { TransportRunning = 2 };
};

// Layout locks. The offsets are the boundary's on 32-bit x86; the 64-bit build only keeps order.
#define MK_OFFSET(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset")
MK_OFFSET(TimeInfo, position, 24);
MK_OFFSET(TimeInfo, tempo, 32);
MK_OFFSET(TimeInfo, flags, 84);
MK_OFFSET(EventRecord, sampleClock, 0);
MK_OFFSET(EventRecord, kind, 4);
MK_OFFSET(EventRecord, value, 8);
MK_OFFSET(EventRecord, value2, 12);
MK_OFFSET(EventRecord, pinIndex, 16);
#if UINTPTR_MAX == 0xFFFFFFFFu
MK_OFFSET(ModuleProperties, id, 0);
MK_OFFSET(ModuleProperties, name, 4);
MK_OFFSET(ModuleProperties, about, 8);
MK_OFFSET(ModuleProperties, sdkVersion, 20);
MK_OFFSET(PluginRecord, tag, 0);
MK_OFFSET(PluginRecord, version, 4);
MK_OFFSET(PluginRecord, hostHandle, 8);
MK_OFFSET(PluginRecord, object, 12);
MK_OFFSET(PluginRecord, reserved0, 16);
MK_OFFSET(PluginRecord, dispatcher, 20);
MK_OFFSET(PluginRecord, process, 24);
MK_OFFSET(PluginRecord, event, 28);
MK_OFFSET(PluginRecord, reserved1, 32);
MK_OFFSET(PluginRecord, sampleRate, 48);
MK_OFFSET(PluginRecord, blockSize, 52);
static_assert(sizeof(PluginRecord) == 56, "PluginRecord size");
MK_OFFSET(PinProperties, variable, 0);
MK_OFFSET(PinProperties, direction, 4);
MK_OFFSET(PinProperties, datatype, 8);
MK_OFFSET(PinProperties, name, 12);
MK_OFFSET(PinProperties, defaultValue, 16);
MK_OFFSET(PinProperties, datatypeText, 20);
MK_OFFSET(PinProperties, flags, 24);
MK_OFFSET(PinProperties, reserved, 28);
static_assert(sizeof(PinProperties) == 32, "PinProperties size");
static_assert(sizeof(ProcessSelection) == 16, "ProcessSelection size");
MK_OFFSET(ProcessInfo, one, 0);
MK_OFFSET(ProcessInfo, size, 4);
MK_OFFSET(ProcessInfo, selection, 8);
MK_OFFSET(ProcessInfo, zero, 12);
static_assert(sizeof(ProcessInfo) == 16, "ProcessInfo size");
#endif
