// The kit through the real boundary: the probe module's library loaded by the host.
#include <gtest/gtest.h>

#include <cstring>

#include "host/instance.h"
#include "kit_probe.h"
#include "test_support.h"

namespace {

std::shared_ptr<host::ModuleLibrary> probeLibrary() { return testsupport::fixture("kitprobe"); }

KitProbeReport report(host::ModuleInstance& m, int32_t pin) {
  KitProbeReport r;
  std::memset(&r, 0, sizeof r);
  m.dispatch(DispatcherOpcode::Notify, pin, 0, &r);
  return r;
}

intptr_t MK_CALL countingCallback(PluginRecord*, int32_t, int32_t, int32_t, void*, float) { return 0; }

}  // namespace

TEST(KitExports, IdentityAndFactoryAnswerOnlyIndexZero) {
  auto lib = probeLibrary();
  ModuleProperties p;
  std::memset(&p, 0, sizeof p);
  const char* untouched = "untouched";
  p.id = p.name = p.about = untouched;
  EXPECT_EQ(lib->getModuleProperties(1, &p), 0);
  EXPECT_EQ(p.sdkVersion, 2230);
  EXPECT_EQ(p.id, untouched);
  EXPECT_EQ(p.name, untouched);
  EXPECT_EQ(p.about, untouched);
  EXPECT_EQ(lib->getModuleProperties(0, &p), 1);
  EXPECT_STREQ(p.id, "KitProbe");

  EXPECT_EQ(lib->makeModule(0, 2, &countingCallback, 1), nullptr);
  EXPECT_EQ(lib->makeModule(1, 1, &countingCallback, 1), nullptr);
  PluginRecord* r = lib->makeModule(0, 1, &countingCallback, 77);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tag, 0x4B495450u);
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->hostHandle, 77);
  EXPECT_NE(r->object, nullptr);
  EXPECT_EQ(r->sampleRate, 44100.0f);
  EXPECT_EQ(r->blockSize, 1024);
  EXPECT_EQ(r->reserved0, 0);
  for (int32_t w : r->reserved1) EXPECT_EQ(w, 0);
  EXPECT_EQ(r->dispatcher(r, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0.0f), 1);
}

TEST(KitDispatcher, OpcodeResults) {
  auto lib = probeLibrary();
  PluginRecord* r = lib->makeModule(0, 1, nullptr, 0);
  ASSERT_NE(r, nullptr);
  auto call = [r](DispatcherOpcode op, int32_t index, int32_t value, void* ptr, float opt) {
    return r->dispatcher(r, static_cast<int32_t>(op), index, value, ptr, opt);
  };
  // A process call before open does nothing: the record holds the do-nothing function.
  r->process(r->object, 0, 1 << 20);

  EXPECT_EQ(call(DispatcherOpcode::SetSampleRate, 0, 12345, nullptr, 96000.0f), 0);
  EXPECT_EQ(r->sampleRate, 96000.0f);  // from the float argument; the value argument is ignored
  EXPECT_EQ(call(DispatcherOpcode::SetBlockSize, 0, 333, nullptr, 7.0f), 0);
  EXPECT_EQ(r->blockSize, 333);
  PinProperties p;
  EXPECT_EQ(call(DispatcherOpcode::GetPinProperties, 0, 0, &p, 0), 1);
  EXPECT_EQ(call(DispatcherOpcode::GetPinProperties, 6, 0, &p, 0), 0);
  EXPECT_EQ(call(DispatcherOpcode::GetPinProperties, -1, 0, &p, 0), 0);
  EXPECT_EQ(call(DispatcherOpcode::Resume, 3, 0, nullptr, 0), 0);
  for (int32_t op : {4, 5, 7, 9, 10, 11, 14, 99, -1}) EXPECT_EQ(r->dispatcher(r, op, 1, 2, &p, 0), 0) << op;

  // GetProcessInfo before open: the do-nothing function and three zero words.
  auto* info = reinterpret_cast<ProcessInfo*>(call(DispatcherOpcode::GetProcessInfo, 0, 0, nullptr, 0));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->one, 1);
  EXPECT_EQ(info->size, 16);
  EXPECT_EQ(info->zero, 0);
  EXPECT_EQ(info->selection->function, r->process);
  for (int32_t w : info->selection->reserved) EXPECT_EQ(w, 0);

  // A second module gets the same record, now pointing at its own selection.
  PluginRecord* r2 = lib->makeModule(0, 1, nullptr, 0);
  auto* info2 = reinterpret_cast<ProcessInfo*>(
      r2->dispatcher(r2, static_cast<int32_t>(DispatcherOpcode::GetProcessInfo), 0, 0, nullptr, 0));
  EXPECT_EQ(info2, info);
  EXPECT_NE(info2->selection, nullptr);
  const ProcessSelection* second = info2->selection;
  call(DispatcherOpcode::GetProcessInfo, 0, 0, nullptr, 0);
  EXPECT_NE(info->selection, second);

  // Without a callback open binds no pins and still selects a process function; events are ignored.
  EXPECT_EQ(call(DispatcherOpcode::Open, 0, 0, nullptr, 0), 0);
  EventRecord ev{0, 0, PinStatus::Running, 0, 0, {0, 0, 0}};
  r->event(r->object, &ev);
  r->process(r->object, 0, 0);
  EXPECT_EQ(call(DispatcherOpcode::Close, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(r2->dispatcher(r2, static_cast<int32_t>(DispatcherOpcode::Close), 0, 0, nullptr, 0), 1);
}

TEST(KitPins, BindingFollowsFlagsAndHostCount) {
  struct Case {
    int32_t reportedPins;
    int32_t extraPins;
    int32_t expectedBound;
  };
  // Declared host pins: In, Kept, Mode, Out, Extra (Hidden has NoPinObject).
  for (const Case c : {Case{-1, 0, 5}, Case{-1, 2, 7}, Case{3, 0, 3}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.reportedPins * 100 + c.extraPins);
    host::InstanceOptions o;
    o.extraPins = c.extraPins;
    o.reportedPinCount = c.reportedPins;
    host::ModuleInstance m(probeLibrary(), o);
    m.open();
    EXPECT_EQ(m.processFunctionChanges(), 1);  // the first selection always notifies
    KitProbeReport r0 = report(m, 0);
    EXPECT_EQ(r0.pinCount, c.expectedBound);
    for (int32_t pin = 0; pin < 8; ++pin) {
      const KitProbeReport r = report(m, pin);
      EXPECT_EQ(r.found != 0, pin < c.expectedBound) << pin;
      if (!r.found) continue;
      EXPECT_EQ(r.index, pin);
      EXPECT_EQ(r.status, PinStatus::Stopped);
      const int32_t types[] = {5, 6, 0, 5, 5, 5, 5};
      EXPECT_EQ(r.datatype, types[pin]) << pin;
      EXPECT_EQ(r.usesMember != 0, pin < 4) << pin;
      if (pin >= 4) {
        // Extra and its duplicates: own storage holding the buffer the host gave for that number.
        EXPECT_TRUE(r.hasStorage);
        EXPECT_EQ(r.buffer, m.buffer(pin)) << pin;
      }
    }
  }
}

TEST(KitEvents, OneShotIsSeenOnlyDuringTheHandler) {
  host::ModuleInstance m(probeLibrary());
  m.setLogging(true);
  m.open();
  m.sendStatus(0, PinStatus::OneShot);
  EXPECT_EQ(report(m, 0).statusSeen, PinStatus::OneShot);
  EXPECT_EQ(report(m, 0).status, PinStatus::Stopped);
  m.sendStatus(0, PinStatus::Running);
  EXPECT_EQ(report(m, 0).status, PinStatus::Running);
  // An event for a pin number without a Pin, and an unknown kind, change nothing.
  m.clearLog();
  m.sendStatus(42, PinStatus::Running);
  m.sendEvent(EventRecord{0, 7, 1, 2, 0, {0, 0, 0}});
  EXPECT_TRUE(m.statusReports().empty());
  // A data message reaches the hook with the low half of value2.
  m.sendEvent(EventRecord{1234, 2, -5, 0x7FFF8001, 0, {0, 0, 0}});
  const KitProbeReport r = report(m, 0);
  EXPECT_EQ(r.dataClock, 1234);
  EXPECT_EQ(r.dataValue, -5);
  EXPECT_EQ(r.dataValue2, static_cast<int16_t>(0x8001));
}

TEST(KitProcessSelection, NotifiesOnlyOnAChange) {
  host::ModuleInstance m(probeLibrary());
  m.open();
  m.clearLog();
  m.sendStatus(0, PinStatus::Running);  // already the continuous function
  EXPECT_EQ(m.processFunctionChanges(), 0);
  m.sendStatus(0, PinStatus::Stopped);
  EXPECT_EQ(m.processFunctionChanges(), 1);
  m.sendStatus(0, PinStatus::OneShot);
  EXPECT_EQ(m.processFunctionChanges(), 1);
  m.sendStatus(0, PinStatus::Running);
  EXPECT_EQ(m.processFunctionChanges(), 2);
}

TEST(KitRunDown, SleepsAfterOneBlockSizeAndAfterEveryLaterCall) {
  host::InstanceOptions o;
  o.blockSize = 1024;
  host::ModuleInstance m(probeLibrary(), o);
  m.open();
  m.sendStatus(0, PinStatus::Stopped);
  std::vector<int32_t> sleepsAfterCall;
  for (int32_t call = 0; call < 7; ++call) {
    m.process(call % 4 * 256, 256);
    sleepsAfterCall.push_back(m.sleepRequests());
  }
  EXPECT_EQ(sleepsAfterCall, (std::vector<int32_t>{0, 0, 0, 1, 2, 3, 4}));
  // Endless run-down keeps asking without the countdown overflowing.
  for (int32_t call = 0; call < 1000; ++call) m.process(0, 1 << 30);
  EXPECT_EQ(m.sleepRequests(), 1004);
  EXPECT_LE(report(m, 0).sleepCountdown, 0);
}

TEST(KitPinValue, ReadsTheSampleAtTheCurrentClock) {
  host::ModuleInstance m(probeLibrary());
  m.setLogging(true);
  m.open();
  float* in = m.buffer(0);
  for (int32_t i = 0; i < 256; ++i) in[i] = static_cast<float>(i);
  m.setBlockStartClock(500);
  m.sendStatusAt(0, PinStatus::Stopped, 510);
  EXPECT_EQ(report(m, 0).valueSeen, 10.0f);
  // The boundary clock wraps after 2^32 samples; the difference stays right across the wrap.
  m.setBlockStartClock((int64_t{1} << 32) - 3);
  m.sendStatusAt(0, PinStatus::Stopped, (int64_t{1} << 32) + 4);
  EXPECT_EQ(report(m, 0).valueSeen, 7.0f);
  EXPECT_EQ(m.statusReports().back().clock, 4u);
}

TEST(KitRevision2100, NoProcessInfoAndTheSameBehaviourOtherwise) {
  auto lib = testsupport::fixture("kitprobe2100");
  EXPECT_EQ(lib->identity().sdkVersion, 2100);
  ModuleProperties p;
  std::memset(&p, 0, sizeof p);
  EXPECT_EQ(lib->getModuleProperties(1, &p), 0);
  EXPECT_EQ(p.sdkVersion, 2100);
  host::ModuleInstance m(lib);
  EXPECT_EQ(m.dispatch(DispatcherOpcode::GetProcessInfo), 0);
  EXPECT_EQ(m.dispatch(DispatcherOpcode::Resume, 5), 0);
  m.open();
  m.sendStatus(0, PinStatus::OneShot);
  EXPECT_EQ(report(m, 0).statusSeen, PinStatus::OneShot);
  EXPECT_EQ(report(m, 0).status, PinStatus::Stopped);
  EXPECT_EQ(m.processFunctionChanges(), 2);
}
