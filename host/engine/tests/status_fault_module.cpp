// A module that breaks the boundary's rules on request: its output follows its input, and while
// "Fail" is not 0 every process call reports the status 7 (no status at all) on that output. The
// host takes that for the module's failure.
#include "modulekit/module_base.h"

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

enum Pins : int32_t { Input, Output, Fail };

class StatusFaultModule : public modulekit::ModuleBase {
 public:
  StatusFaultModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}

  bool getPinProperties(int32_t index, PinProperties* p) override;

  void open() override {
    ModuleBase::open();
    setProcessFunction(processEntry<&StatusFaultModule::processFollow>);
  }

  void onPinStatusChange(modulekit::Pin*) override {
    if (modulekit::Pin* out = getPin(Output)) out->sendStatus(PinStatus::Running, sampleClock());
  }

  void processFollow(int32_t start, int32_t count) {
    for (int32_t i = start; i < start + count; ++i) output[i] = input[i];
    if (fail != 0.0f)
      if (modulekit::Pin* out = getPin(Output)) out->sendStatus(7, sampleClock());
  }

 private:
  static const modulekit::PinBinding kPinTable[];

  float* input = nullptr;
  float* output = nullptr;
  float fail = 0.0f;
};

const modulekit::PinBinding StatusFaultModule::kPinTable[] = {
    {{"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&StatusFaultModule::input>},
    {{"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&StatusFaultModule::output>},
    {{"Fail", PinDirection::Parameter, PinDatatype::Float, "0", nullptr, 0}, pinMember<&StatusFaultModule::fail>},
};

bool StatusFaultModule::getPinProperties(int32_t index, PinProperties* p) {
  return modulekit::describePinFrom(kPinTable, *this, index, p);
}

}  // namespace

MODULEKIT_DEFINE_MODULE(StatusFaultModule, 0x53464c54u, "StatusFault", "Status fault",
                        "Follows its input; while Fail is not 0 it reports a status that does not exist.\n")
