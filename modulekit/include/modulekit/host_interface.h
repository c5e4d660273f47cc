// The host boundary, as a C contract: the two exports, the records that cross between host and
// module, the entries through which the host drives a module object, and the opcode and code tables.
// Plain C11 (and C++17): fixed-width types, records and free functions with the platform's default
// (cdecl) calling convention; no class, exception or library object crosses the boundary. Every name
// carries the prefix Mk / MK_, except the two exports, whose names the host looks up.
//
// Layout: on the 32-bit targets (i686 Linux and Windows) every record has exactly the byte offsets
// written beside its fields, locked by the asserts at the end of this file. The 64-bit build keeps
// the field order and the types and has sizes of its own, locked as well. Where a 32-bit word must
// carry an address (callback and dispatcher results, the sample clock in MK_HOST_SET_PIN_STATUS's
// pointer argument) a pointer-sized integer is used, which is exactly 32 bits on the i686 targets.
//
// Text is 8-bit, zero-terminated, Windows code page 1252. Every string a module hands the host
// (identity, pin names, defaults, datatype texts) is static and valid while the library is loaded;
// the host never frees or changes it.
//
// When an entry may be called, in the manner of thread tags. Each entry and opcode below carries one:
//   [any]      host to module, at any time while the library is loaded; needs no module object.
//   [created]  host to module, on a module object after makeModule and before Close answers.
//   [in-call]  module to host, only from within one of the host's calls into that module object
//              (dispatcher, process, event): the module has no thread of its own.
//   [in-run]   module to host, only from within a process or event call of that module object.
// Threads: the host never runs two entries (dispatcher, process, event) of one module object at
// once, and calls them from one thread at a time; different module objects may run concurrently.
// Modules start no threads and take no locks. Inside process and event the module allocates
// nothing, waits for nothing and prints nothing.
//
// C++ code also gets the kit's C++ names for everything here (host_interface.hpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define MK_CALL __cdecl
#define MK_EXPORT __declspec(dllexport)
#else
#define MK_CALL
#define MK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MkPluginRecord MkPluginRecord;
typedef struct MkEventRecord MkEventRecord;

// ---- Entries ----

// Host to module: one request (MK_DISPATCH_*). [created] The host passes the record makeModule
// returned, not yet closed; the arguments an opcode does not use are 0. Result: an integer or an
// address, by opcode. Same signature as MkHostCallback.
typedef intptr_t(MK_CALL* MkDispatcher)(MkPluginRecord* record, int32_t opcode, int32_t index, int32_t value,
                                        void* pointer, float opt);
// Module to host: one request (MK_HOST_*). [in-call] `record` is the asking module's own record; the
// arguments an opcode does not use are 0. Result: an integer or an address, by opcode.
typedef intptr_t(MK_CALL* MkHostCallback)(MkPluginRecord* record, int32_t opcode, int32_t index, int32_t value,
                                          void* pointer, float opt);
// One run of the module's current process function over buffer positions
// startOffset .. startOffset + sampleCount - 1. [created] The host passes the record's `object`;
// every Stream buffer holds those positions; a call before Open does nothing.
typedef void(MK_CALL* MkProcessFunction)(void* object, int32_t startOffset, int32_t sampleCount);
// One event for the module. [created] The host passes the record's `object` and an event that stays
// valid for the duration of the call; an event before Open finds no pins and is ignored.
typedef void(MK_CALL* MkEventFunction)(void* object, MkEventRecord* event);

// ---- Records ----

// Allocated by the host, filled by getModuleProperties. [any]
typedef struct MkModuleProperties {
  const char* id;      // +0  written by the module: unique module identifier ("Rescaler", "tv:SVF")
  const char* name;    // +4  written by the module: display name
  const char* about;   // +8  written by the module: multi-line about and help text ("\n" line breaks)
  void* reserved0;     // +12 never written by a module
  void* reserved1;     // +16 never written by a module
  int32_t sdkVersion;  // +20 written by the module first, whatever the index: kit revision, 2230 or 2100
} MkModuleProperties;

// Embedded in the module object, written by the module; makeModule returns its address and the host
// identifies the module by it. Valid from makeModule until the dispatcher answers MK_DISPATCH_CLOSE.
// The host reads it; it writes none of it.
struct MkPluginRecord {
  uint32_t tag;               // +0  constant fixed per deliverable
  int32_t version;            // +4  1
  int32_t hostHandle;         // +8  the fourth argument of makeModule, kept unchanged
  void* object;               // +12 the module object; passed back as first argument of `process` and `event`
  int32_t reserved0;          // +16 0
  MkDispatcher dispatcher;    // +20 entry for host requests (MK_DISPATCH_*)
  MkProcessFunction process;  // +24 current process function; a do-nothing function until the module selects
                              //     one. The host re-reads it after every MK_HOST_PROCESS_FUNCTION_CHANGED.
  MkEventFunction event;      // +28 entry for MkEventRecords
  int32_t reserved1[4];       // +32 0, 0, 0, 0
  float sampleRate;           // +48 in Hz; 44100.0 until MK_DISPATCH_SET_SAMPLE_RATE
  int32_t blockSize;          // +52 in samples; 1024 until MK_DISPATCH_SET_BLOCK_SIZE
};

// One pin property as the module answers MK_DISPATCH_GET_PIN_PROPERTIES; the host owns the record.
// The kit zeroes all 32 bytes before each query of its own, so a field the module does not write
// reads as 0 or null; on a host query, fields the module does not write keep what the host put there.
typedef struct MkPinProperties {
  void* variable;            // +0  module member holding the pin's value (MK_PIN_DATATYPE_* gives its type), or null
  int32_t direction;         // +4  MK_PIN_DIRECTION_*
  int32_t datatype;          // +8  MK_PIN_DATATYPE_*
  const char* name;          // +12 the pin's name
  const char* defaultValue;  // +16 default value as text ("0", "-5", "500"); may be null
  const char* datatypeText;  // +20 choice list, file extension or stream hint; may be null
  int32_t flags;             // +24 sum of MK_PIN_FLAG_* values
  int32_t reserved;          // +28 never written
} MkPinProperties;

// Written by the host, passed to the `event` entry for the duration of the call.
struct MkEventRecord {
  int32_t sampleClock;  // +0  sample clock of the event (low 32 bits of the host clock)
  int32_t kind;         // +4  MK_EVENT_*
  int32_t value;        // +8  MK_EVENT_STATUS_CHANGE: the new MK_PIN_STATUS_*; MK_EVENT_DATA_MESSAGE: a 32-bit word
  int32_t value2;       // +12 MK_EVENT_DATA_MESSAGE: a 16-bit word in the low half
  int32_t pinIndex;     // +16 MK_EVENT_STATUS_CHANGE: host pin number of the input whose status changed
  int32_t reserved[3];  // +20 not read by modules
};

// The host transport, owned and written by the host, returned by MK_HOST_GET_TIME_INFO; valid for
// the rest of the process or event call that asked. Modules read only position, tempo and flags;
// the rest is padding that keeps their offsets fixed on every target.
typedef struct MkTimeInfo {
  uint8_t reserved0[24];
  double position;  // +24 musical position in beats of position 0 of the current block's buffers
  double tempo;     // +32 tempo in beats per minute
  uint8_t reserved1[44];
  uint8_t flags;          // +84 lowest byte of the host's flag word (MK_TIME_INFO_*)
  uint8_t reserved2[11];  // pads the record to 96 bytes
} MkTimeInfo;

// Inside the module object, written by the module: the current process function and three words
// that are always 0.
typedef struct MkProcessSelection {
  MkProcessFunction function;
  int32_t reserved[3];
} MkProcessSelection;

// One static record per deliverable, rewritten by the module on every MK_DISPATCH_GET_PROCESS_INFO.
typedef struct MkProcessInfo {
  int32_t one;                    // +0  1
  int32_t size;                   // +4  16
  MkProcessSelection* selection;  // +8  the asking module's MkProcessSelection
  int32_t zero;                   // +12 0
} MkProcessInfo;

// ---- Exports ----

// [any] Writes sdkVersion whatever the index; for index 0 also id, name and about, and returns 1;
// for any other index returns 0. The host passes a writable record (null: nothing written, 0).
MK_EXPORT int32_t MK_CALL getModuleProperties(int32_t index, MkModuleProperties* properties);
// [any] Index 0 with kind 1 creates a module and returns its record; anything else, or a failed
// allocation, returns null. `callback` may be null: every host request then yields 0. `hostHandle`
// is kept in the record unchanged.
MK_EXPORT MkPluginRecord* MK_CALL makeModule(int32_t index, int32_t kind, MkHostCallback callback, int32_t hostHandle);

// The two exports as the host finds them in a loaded library.
typedef int32_t(MK_CALL* MkGetModulePropertiesEntry)(int32_t index, MkModuleProperties* properties);
typedef MkPluginRecord*(MK_CALL* MkMakeModuleEntry)(int32_t index, int32_t kind, MkHostCallback callback,
                                                    int32_t hostHandle);

// ---- Codes ----
// Carried in int32_t fields and arguments (uint8_t for MK_TIME_INFO_*); the enums only name them.

// Dispatcher opcodes (host to module), each [created]. Result in brackets.
enum {
  MK_DISPATCH_OPEN = 0,                // builds the pins, selects the first process function. Once, after the
                                       // sample rate and block size are set [0]
  MK_DISPATCH_CLOSE = 1,               // destroys the module; the record is invalid afterwards [1]
  MK_DISPATCH_SET_SAMPLE_RATE = 2,     // rate in Hz in `opt`; `value` ignored. Before Open [0]
  MK_DISPATCH_SET_BLOCK_SIZE = 3,      // size in samples in `value`. Before Open [0]
  MK_DISPATCH_GET_PIN_PROPERTIES = 6,  // `index`, MkPinProperties* in `pointer`; answers come from static
                                       // tables, before or after Open [1 if declared, else 0]
  MK_DISPATCH_RESUME = 8,              // resume hook, then resumeIndex(index) when index > 0 (2230 only) [0]
  MK_DISPATCH_NOTIFY = 12,             // onNotify(value, index, pointer) [0]
  MK_DISPATCH_GET_PROCESS_INFO = 13    // address of the deliverable's MkProcessInfo [0 in the 2100 revision]
};

// Host callback opcodes (module to host). Result after the arrow.
enum {
  MK_HOST_SET_PIN_STATUS = 0,            // [in-call] index = host pin, value = MK_PIN_STATUS_*, pointer = sample
                                         // clock as an integer; the host delivers a status change there
  MK_HOST_GET_SAMPLE_CLOCK = 3,          // [in-call] -> clock of the current moment (process: the call's start
                                         // offset; event: the event's clock; open: the host's)
  MK_HOST_GET_PIN_BUFFER = 7,            // [in-call] index = host pin -> buffer of a Stream pin without a member
  MK_HOST_GET_BLOCK_START_CLOCK = 8,     // [in-run] index = host pin -> clock of position 0 of that pin's buffer
  MK_HOST_GET_TIME_INFO = 9,             // [in-run] value = MK_TIME_INFO_REQUEST -> MkTimeInfo*, or 0
  MK_HOST_SLEEP = 10,                    // [in-run] stop process calls until the module's next event
  MK_HOST_GET_PIN_COUNT = 14,            // [in-call] -> number of pins the host holds for this instance
  MK_HOST_GET_PIN_FILE_PATH = 16,        // [in-call] index = FileName pin, value = capacity in bytes, pointer =
                                         // buffer: the host writes a zero-terminated path of at most value bytes
  MK_HOST_PROCESS_FUNCTION_CHANGED = 22  // [in-call] the host re-reads the record's `process`
};

// The value MK_HOST_GET_TIME_INFO passes in `value`.
enum { MK_TIME_INFO_REQUEST = 1536 };

// MkPinProperties::direction.
enum {
  MK_PIN_DIRECTION_IN = 0,
  MK_PIN_DIRECTION_OUT = 1,
  MK_PIN_DIRECTION_PARAMETER = 3  // a setting (range, unit, mode); the module reads it like an input
};

// MkPinProperties::datatype: the member a pin's `variable` designates.
enum {
  MK_PIN_DATATYPE_CHOICE = 0,  // int16: the selected item's value (position, or the number of a "label=value" item)
  MK_PIN_DATATYPE_TEXT = 1,    // pointer-sized: the host's copy of the text, kept by the host
  MK_PIN_DATATYPE_BOOL = 4,    // 8-bit
  MK_PIN_DATATYPE_STREAM = 5,  // float*: the pin's sample buffer, written by the host
  MK_PIN_DATATYPE_FLOAT = 6,   // float
  MK_PIN_DATATYPE_INT = 8      // int32
};

// MkPinProperties::flags, summed.
enum {
  MK_PIN_FLAG_AUTO_DUPLICATE = 0x8,     // on the last pin: further host pins of its kind, with the kit's own storage
  MK_PIN_FLAG_FILE_NAME = 0x10,         // on a Text pin: a file name; datatypeText is the extension without dot
  MK_PIN_FLAG_NO_PIN_OBJECT = 0x400,    // the property is no host pin: no Pin object, no pin number
  MK_PIN_FLAG_KEEP_PIN_OBJECT = 0x8000  // cancels MK_PIN_FLAG_NO_PIN_OBJECT
};

// Status carried with every stream. Compared numerically: 2 or more counts as running.
enum { MK_PIN_STATUS_STOPPED = 0, MK_PIN_STATUS_ONE_SHOT = 1, MK_PIN_STATUS_RUNNING = 2 };

// MkEventRecord::kind. Any other kind is ignored.
enum { MK_EVENT_STATUS_CHANGE = 0, MK_EVENT_DATA_MESSAGE = 2 };

// Bits of MkTimeInfo::flags.
enum { MK_TIME_INFO_TRANSPORT_RUNNING = 2 };

#ifdef __cplusplus
}  // extern "C"
#endif

// ---- Layout locks ----
// Offsets are the boundary's on 32-bit x86; sizes are locked per pointer size.
#ifdef __cplusplus
#define MK_ASSERT(condition, text) static_assert(condition, text)
#else
#define MK_ASSERT(condition, text) _Static_assert(condition, text)
#endif
#define MK_OFFSET(T, f, off) MK_ASSERT(offsetof(T, f) == (off), #T "." #f " offset")
#define MK_SIZE(T, size) MK_ASSERT(sizeof(T) == (size), #T " size")

// Records without pointers: one layout everywhere.
MK_OFFSET(MkTimeInfo, position, 24);
MK_OFFSET(MkTimeInfo, tempo, 32);
MK_OFFSET(MkTimeInfo, flags, 84);
MK_SIZE(MkTimeInfo, 96);
MK_OFFSET(MkEventRecord, sampleClock, 0);
MK_OFFSET(MkEventRecord, kind, 4);
MK_OFFSET(MkEventRecord, value, 8);
MK_OFFSET(MkEventRecord, value2, 12);
MK_OFFSET(MkEventRecord, pinIndex, 16);
MK_OFFSET(MkEventRecord, reserved, 20);
MK_SIZE(MkEventRecord, 32);

#if UINTPTR_MAX == 0xFFFFFFFFu
MK_OFFSET(MkModuleProperties, id, 0);
MK_OFFSET(MkModuleProperties, name, 4);
MK_OFFSET(MkModuleProperties, about, 8);
MK_OFFSET(MkModuleProperties, reserved0, 12);
MK_OFFSET(MkModuleProperties, reserved1, 16);
MK_OFFSET(MkModuleProperties, sdkVersion, 20);
MK_SIZE(MkModuleProperties, 24);
MK_OFFSET(MkPluginRecord, tag, 0);
MK_OFFSET(MkPluginRecord, version, 4);
MK_OFFSET(MkPluginRecord, hostHandle, 8);
MK_OFFSET(MkPluginRecord, object, 12);
MK_OFFSET(MkPluginRecord, reserved0, 16);
MK_OFFSET(MkPluginRecord, dispatcher, 20);
MK_OFFSET(MkPluginRecord, process, 24);
MK_OFFSET(MkPluginRecord, event, 28);
MK_OFFSET(MkPluginRecord, reserved1, 32);
MK_OFFSET(MkPluginRecord, sampleRate, 48);
MK_OFFSET(MkPluginRecord, blockSize, 52);
MK_SIZE(MkPluginRecord, 56);
MK_OFFSET(MkPinProperties, variable, 0);
MK_OFFSET(MkPinProperties, direction, 4);
MK_OFFSET(MkPinProperties, datatype, 8);
MK_OFFSET(MkPinProperties, name, 12);
MK_OFFSET(MkPinProperties, defaultValue, 16);
MK_OFFSET(MkPinProperties, datatypeText, 20);
MK_OFFSET(MkPinProperties, flags, 24);
MK_OFFSET(MkPinProperties, reserved, 28);
MK_SIZE(MkPinProperties, 32);
MK_OFFSET(MkProcessSelection, function, 0);
MK_OFFSET(MkProcessSelection, reserved, 4);
MK_SIZE(MkProcessSelection, 16);
MK_OFFSET(MkProcessInfo, one, 0);
MK_OFFSET(MkProcessInfo, size, 4);
MK_OFFSET(MkProcessInfo, selection, 8);
MK_OFFSET(MkProcessInfo, zero, 12);
MK_SIZE(MkProcessInfo, 16);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
MK_SIZE(MkModuleProperties, 48);
MK_SIZE(MkPluginRecord, 80);
MK_SIZE(MkPinProperties, 48);
MK_SIZE(MkProcessSelection, 24);
MK_SIZE(MkProcessInfo, 24);
#else
#error "host_interface.h: a 32-bit or 64-bit target is needed"
#endif

#undef MK_SIZE
#undef MK_OFFSET
#undef MK_ASSERT

#ifdef __cplusplus
#include "modulekit/host_interface.hpp"
#endif
