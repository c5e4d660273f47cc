// Compile-only: the boundary header as a C11 program sees it. Every entry type and record is used
// once, so that a signature or name that C rejects breaks the build.
#include "modulekit/host_interface.h"

static intptr_t MK_CALL dispatch(MkPluginRecord* record, int32_t opcode, int32_t index, int32_t value, void* pointer,
                                 float opt) {
  (void)index, (void)value, (void)pointer, (void)opt;
  // Answers 1 to Close, as the kit's own dispatcher does, and 0 to other codes or a null record.
  return record != NULL && opcode == MK_DISPATCH_CLOSE ? 1 : 0;
}

static void MK_CALL process(void* object, int32_t startOffset, int32_t sampleCount) {
  (void)object, (void)startOffset, (void)sampleCount;
}

static void MK_CALL event(void* object, MkEventRecord* record) { (void)object, (void)record; }

// In C11, void makes this a real prototype; empty parentheses would leave the arguments unchecked.
int32_t hostInterfaceCompileTestC(void);
int32_t hostInterfaceCompileTestC(void) {
  MkPluginRecord record = {0};
  MkProcessSelection selection = {0};
  // Filled by position, so reordering the record's fields would change what these values
  // initialise.
  MkProcessInfo info = {1, 16, NULL, 0};
  MkPinProperties pin = {0};
  MkModuleProperties identity = {0};
  MkEventRecord status = {0};
  MkTimeInfo transport = {0};
  MkHostCallback callback = NULL;
  // Assigned without a cast, so an export whose signature differs from its entry type is diagnosed
  // here and on the next line.
  MkGetModulePropertiesEntry properties = &getModuleProperties;
  MkMakeModuleEntry make = &makeModule;
  record.dispatcher = &dispatch;
  record.process = &process;
  record.event = &event;
  selection.function = record.process;
  info.selection = &selection;
  pin.flags = MK_PIN_FLAG_FILE_NAME | MK_PIN_FLAG_KEEP_PIN_OBJECT;
  pin.datatype = MK_PIN_DATATYPE_STREAM;
  status.kind = MK_EVENT_STATUS_CHANGE;
  status.value = MK_PIN_STATUS_ONE_SHOT;
  transport.flags = MK_TIME_INFO_TRANSPORT_RUNNING;
  (void)callback, (void)properties, (void)make, (void)identity;
  // The call goes through the record's pointer, as a host would make it. Dispatch returns 1, the
  // pin flags are 0x8010 (32784), the status is 1 and the transport flag is 2, so the result is
  // 32788.
  return (int32_t)record.dispatcher(&record, MK_DISPATCH_CLOSE, 0, MK_TIME_INFO_REQUEST, &info, 0.0f) + pin.flags +
         status.value + transport.flags;
}

#if defined(MK_OFFSET) || defined(MK_SIZE) || defined(MK_ASSERT)
#error "host_interface.h leaks a helper macro"
#endif
