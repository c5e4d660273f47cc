// Compile-only: the boundary header as a C++17 program sees it, and the kit's C++ names over it:
// the same types under both names, and every scoped code equal to the contract's value. The C++
// header first: it and the contract include each other.
#include "modulekit/host_interface.hpp"

#include "modulekit/host_interface.h"

#include <type_traits>

// Holds only for a true alias; a separate struct with identical fields would fail.
static_assert(std::is_same_v<PluginRecord, MkPluginRecord>);
static_assert(std::is_same_v<ModuleProperties, MkModuleProperties>);
static_assert(std::is_same_v<PinProperties, MkPinProperties>);
static_assert(std::is_same_v<EventRecord, MkEventRecord>);
static_assert(std::is_same_v<TimeInfo, MkTimeInfo>);
static_assert(std::is_same_v<ProcessSelection, MkProcessSelection>);
static_assert(std::is_same_v<ProcessInfo, MkProcessInfo>);
static_assert(std::is_same_v<Dispatcher, MkDispatcher>);
static_assert(std::is_same_v<HostCallback, MkHostCallback>);
static_assert(std::is_same_v<ProcessFunction, MkProcessFunction>);
static_assert(std::is_same_v<EventFunction, MkEventFunction>);
// Compares with the declared export itself, so the entry type and the prototype cannot drift
// apart. The operand of decltype is not evaluated, so no definition is needed to link.
static_assert(std::is_same_v<GetModulePropertiesEntry, decltype(&getModuleProperties)>);
static_assert(std::is_same_v<MakeModuleEntry, decltype(&makeModule)>);
// Standard layout keeps the record usable from C, and the ModuleBase constructor clears it with
// memset, which needs a trivially copyable type.
static_assert(std::is_standard_layout_v<PluginRecord> && std::is_trivially_copyable_v<PluginRecord>);
static_assert(std::is_standard_layout_v<TimeInfo> && std::is_trivially_copyable_v<TimeInfo>);

// The values the boundary fixes, written out once more: a renumbered code is an ABI break.
static_assert(static_cast<int32_t>(DispatcherOpcode::Open) == 0);
static_assert(static_cast<int32_t>(DispatcherOpcode::Close) == 1);
static_assert(static_cast<int32_t>(DispatcherOpcode::SetSampleRate) == 2);
static_assert(static_cast<int32_t>(DispatcherOpcode::SetBlockSize) == 3);
// The codes have gaps: 3 is followed by 6, then 8 and 12. A new enumerator needs its explicit
// contract value, not the next number.
static_assert(static_cast<int32_t>(DispatcherOpcode::GetPinProperties) == 6);
static_assert(static_cast<int32_t>(DispatcherOpcode::Resume) == 8);
static_assert(static_cast<int32_t>(DispatcherOpcode::Notify) == 12);
static_assert(static_cast<int32_t>(DispatcherOpcode::GetProcessInfo) == 13);
// Host requests are numbered independently of dispatcher codes: 3 is GetSampleClock here but
// SetBlockSize there, so a bare number means something only together with its direction.
static_assert(static_cast<int32_t>(HostOpcode::SetPinStatus) == 0);
static_assert(static_cast<int32_t>(HostOpcode::GetSampleClock) == 3);
static_assert(static_cast<int32_t>(HostOpcode::GetPinBuffer) == 7);
static_assert(static_cast<int32_t>(HostOpcode::GetBlockStartClock) == 8);
static_assert(static_cast<int32_t>(HostOpcode::GetTimeInfo) == 9);
static_assert(static_cast<int32_t>(HostOpcode::Sleep) == 10);
static_assert(static_cast<int32_t>(HostOpcode::GetPinCount) == 14);
static_assert(static_cast<int32_t>(HostOpcode::GetPinFilePath) == 16);
static_assert(static_cast<int32_t>(HostOpcode::ProcessFunctionChanged) == 22);
static_assert(kTimeInfoRequest == 0x600);
// Parameter is 3, not 2, so directions cannot be treated as a consecutive range.
static_assert(static_cast<int32_t>(PinDirection::In) == 0 && static_cast<int32_t>(PinDirection::Out) == 1 &&
              static_cast<int32_t>(PinDirection::Parameter) == 3);
static_assert(static_cast<int32_t>(PinDatatype::Choice) == 0 && static_cast<int32_t>(PinDatatype::Text) == 1 &&
              static_cast<int32_t>(PinDatatype::Bool) == 4 && static_cast<int32_t>(PinDatatype::Stream) == 5 &&
              static_cast<int32_t>(PinDatatype::Float) == 6 && static_cast<int32_t>(PinDatatype::Int) == 8);
// Each flag is a separate bit, so they combine with OR and are tested with AND: NoPinObject with
// KeepPinObject is 0x8400, which ModuleBase::open still counts as a host pin.
static_assert(PinFlag::AutoDuplicate == 0x8 && PinFlag::FileName == 0x10 && PinFlag::NoPinObject == 0x400 &&
              PinFlag::KeepPinObject == 0x8000);
// The order matters as well as the values: the probe module treats a status of at least Running as
// running, which leaves Stopped and OneShot below it.
static_assert(PinStatus::Stopped == 0 && PinStatus::OneShot == 1 && PinStatus::Running == 2);
// Kind 1 has no name here, and ModuleBase::handleEvent ignores it through its default case.
static_assert(static_cast<int32_t>(EventKind::StatusChange) == 0 && static_cast<int32_t>(EventKind::DataMessage) == 2);
// A mask for bit 1, so a set flag reads as 2 after masking, not 1. The unscoped enum compares
// without a cast.
static_assert(TimeInfoFlag::TransportRunning == 2);

#if defined(MK_OFFSET) || defined(MK_SIZE) || defined(MK_ASSERT)
#error "host_interface.h leaks a helper macro"
#endif
