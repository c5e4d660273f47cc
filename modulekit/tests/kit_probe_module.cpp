// A module that exercises every kit mechanism and reports what it sees, so that the kit can be tested
// through the real boundary. Its pin table mixes plain pins, a property that is no host pin, one that
// keeps its pin anyway, and a last stream pin the host may duplicate.
#include <cstring>

#include "kit_probe.h"
#include "modulekit/module_base.h"

using modulekit::Pin;
using modulekit::pinMember;
using modulekit::processEntry;

namespace {

constexpr int32_t kOutPin = 3;  // host pin of "Out": "Hidden" takes no number

class KitProbeModule : public modulekit::ModuleBase {
 public:
  KitProbeModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}

  bool getPinProperties(int32_t index, PinProperties* p) override;

  void open() override {
    ModuleBase::open();
    setProcessFunction(processEntry<&KitProbeModule::processCopy>);
  }

  void onPinStatusChange(Pin* pin) override {
    statusSeen = pin->getStatus();
    if (Pin* first = getPin(0)) valueSeen = first->getValue();
    if (Pin* o = getPin(kOutPin)) o->sendStatus(statusSeen, sampleClock());
    if (statusSeen >= PinStatus::Running) {
      setProcessFunction(processEntry<&KitProbeModule::processCopy>);
    } else {
      sleepCountdown = getBlockSize();
      setProcessFunction(processEntry<&KitProbeModule::processCopyRunDown>);
    }
  }

  void onDataMessage(int32_t clock, int32_t value, int16_t value2) override {
    dataClock = clock;
    dataValue = value;
    dataValue2 = value2;
  }

  void onNotify(int32_t, int32_t index, void* pointer) override {
    if (pointer == nullptr) return;
    KitProbeReport r;
    std::memset(&r, 0, sizeof r);
    r.pinCount = getPinCount();
    r.statusSeen = statusSeen;
    r.valueSeen = valueSeen;
    r.dataClock = dataClock;
    r.dataValue = dataValue;
    r.dataValue2 = dataValue2;
    r.sleepCountdown = sleepCountdown;
    if (Pin* pin = getPin(index)) {
      r.found = 1;
      r.index = pin->getIndex();
      r.status = pin->getStatus();
      r.datatype = pin->getDatatype();
      void* const members[] = {&in, &kept, &mode, &out};
      r.usesMember = index < 4 && pin->getValuePointer() == members[index];
      r.hasStorage = pin->getValuePointer() != nullptr && !r.usesMember;
      if (pin->getValuePointer() != nullptr && pin->getDatatype() == static_cast<int32_t>(PinDatatype::Stream))
        r.buffer = *static_cast<float**>(pin->getValuePointer());
    }
    std::memcpy(pointer, &r, sizeof r);
  }

  void processCopy(int32_t start, int32_t count) {
    // Copies within one block only, so that a test can hand the run-down huge counts.
    const int32_t end = start + count < getBlockSize() ? start + count : getBlockSize();
    for (int32_t i = start; i < end; ++i) out[i] = in[i];
  }
  void processCopyRunDown(int32_t start, int32_t count) {
    processCopy(start, count);
    runDown(sleepCountdown, count);
  }

 private:
  static const modulekit::PinBinding kPinTable[];

  float* in = nullptr;
  float hidden = 0.0f;
  float kept = 0.0f;
  int16_t mode = 0;
  float* out = nullptr;
  int32_t sleepCountdown = 0;
  int32_t statusSeen = -1;
  float valueSeen = -1.0f;
  int32_t dataClock = 0, dataValue = 0;
  int16_t dataValue2 = 0;
};

const modulekit::PinBinding KitProbeModule::kPinTable[] = {
    {{"In", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&KitProbeModule::in>},
    {{"Hidden", PinDirection::Parameter, PinDatatype::Float, "1", nullptr, PinFlag::NoPinObject},
     pinMember<&KitProbeModule::hidden>},
    {{"Kept", PinDirection::Parameter, PinDatatype::Float, "2", nullptr, PinFlag::NoPinObject | PinFlag::KeepPinObject},
     pinMember<&KitProbeModule::kept>},
    {{"Mode", PinDirection::Parameter, PinDatatype::Choice, "0", "a,b=7", 0}, pinMember<&KitProbeModule::mode>},
    {{"Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&KitProbeModule::out>},
    {{"Extra", PinDirection::In, PinDatatype::Stream, "0", nullptr, PinFlag::AutoDuplicate}, nullptr},
};

bool KitProbeModule::getPinProperties(int32_t index, PinProperties* p) {
  return modulekit::describePinFrom(kPinTable, *this, index, p);
}

}  // namespace

MODULEKIT_DEFINE_MODULE(KitProbeModule, 0x4B495450u, "KitProbe", "Kit probe", "Exercises the module kit.\n")
