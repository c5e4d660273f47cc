// The kit's C++ names for the C contract of host_interface.h: the same records and entry types under
// the names modules, the host and the validator use, and the codes as scoped enums whose values come
// from the contract. Nothing here adds to the ABI. Included by host_interface.h in C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modulekit/host_interface.h"

using ModuleProperties = MkModuleProperties;
using PluginRecord = MkPluginRecord;
using PinProperties = MkPinProperties;
using EventRecord = MkEventRecord;
using TimeInfo = MkTimeInfo;
using ProcessSelection = MkProcessSelection;
using ProcessInfo = MkProcessInfo;

using Dispatcher = MkDispatcher;
using HostCallback = MkHostCallback;
using ProcessFunction = MkProcessFunction;
using EventFunction = MkEventFunction;
using GetModulePropertiesEntry = MkGetModulePropertiesEntry;
using MakeModuleEntry = MkMakeModuleEntry;

enum class DispatcherOpcode : int32_t {
  Open = MK_DISPATCH_OPEN,
  Close = MK_DISPATCH_CLOSE,
  SetSampleRate = MK_DISPATCH_SET_SAMPLE_RATE,
  SetBlockSize = MK_DISPATCH_SET_BLOCK_SIZE,
  GetPinProperties = MK_DISPATCH_GET_PIN_PROPERTIES,
  Resume = MK_DISPATCH_RESUME,
  Notify = MK_DISPATCH_NOTIFY,
  GetProcessInfo = MK_DISPATCH_GET_PROCESS_INFO,
};

enum class HostOpcode : int32_t {
  SetPinStatus = MK_HOST_SET_PIN_STATUS,
  GetSampleClock = MK_HOST_GET_SAMPLE_CLOCK,
  GetPinBuffer = MK_HOST_GET_PIN_BUFFER,
  GetBlockStartClock = MK_HOST_GET_BLOCK_START_CLOCK,
  GetTimeInfo = MK_HOST_GET_TIME_INFO,
  Sleep = MK_HOST_SLEEP,
  GetPinCount = MK_HOST_GET_PIN_COUNT,
  GetPinFilePath = MK_HOST_GET_PIN_FILE_PATH,
  ProcessFunctionChanged = MK_HOST_PROCESS_FUNCTION_CHANGED,
};

constexpr int32_t kTimeInfoRequest = MK_TIME_INFO_REQUEST;

enum class PinDirection : int32_t {
  In = MK_PIN_DIRECTION_IN,
  Out = MK_PIN_DIRECTION_OUT,
  Parameter = MK_PIN_DIRECTION_PARAMETER,
};

enum class PinDatatype : int32_t {
  Choice = MK_PIN_DATATYPE_CHOICE,
  Text = MK_PIN_DATATYPE_TEXT,
  Bool = MK_PIN_DATATYPE_BOOL,
  Stream = MK_PIN_DATATYPE_STREAM,
  Float = MK_PIN_DATATYPE_FLOAT,
  Int = MK_PIN_DATATYPE_INT,
};

// Flags, statuses and time-info bits are plain int32_t (uint8_t) values in records and arguments:
// unscoped enums inside a struct keep the short names out of the global namespace and convert
// without casts.
struct PinFlag {
  enum : int32_t {
    AutoDuplicate = MK_PIN_FLAG_AUTO_DUPLICATE,
    FileName = MK_PIN_FLAG_FILE_NAME,
    NoPinObject = MK_PIN_FLAG_NO_PIN_OBJECT,
    KeepPinObject = MK_PIN_FLAG_KEEP_PIN_OBJECT,
  };
};

struct PinStatus {
  enum : int32_t {
    Stopped = MK_PIN_STATUS_STOPPED,
    OneShot = MK_PIN_STATUS_ONE_SHOT,
    Running = MK_PIN_STATUS_RUNNING,
  };
};

enum class EventKind : int32_t {
  StatusChange = MK_EVENT_STATUS_CHANGE,
  DataMessage = MK_EVENT_DATA_MESSAGE,
};

struct TimeInfoFlag {
  enum : uint8_t { TransportRunning = MK_TIME_INFO_TRANSPORT_RUNNING };
};
