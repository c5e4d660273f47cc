#include "voltstofreq_module.h"

#include <cfenv>

#include "voltstofreq_core.h"

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

enum Pins : int32_t { Volts, Freq, FreqUnit, Precision, PinCount };

const PinSpec kPins[PinCount] = {
    {"Volts", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Freq", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Freq Unit", PinDirection::Parameter, PinDatatype::Choice, "1", "Hz,kHz", 0},
    {"Precision", PinDirection::Parameter, PinDatatype::Choice, "1", "Fast,Accurate", 0},
};

const char kAbout[] =
    "http://www.tavrisk.example/modules\n"
    "modules@tavrisk.example";

}  // namespace

MODULEKIT_DEFINE_MODULE(VoltsToFreqModule, 0x5DDDF06Du, "tv:Volts2Freq", "Tavrisk Volts2Freq", kAbout)

bool VoltsToFreqModule::getPinProperties(int32_t index, PinProperties* properties) {
  void* const members[PinCount] = {&volts, &freq, &freqUnit, &precision};
  if (index < 0 || index >= PinCount) return false;
  modulekit::describePin(properties, kPins[index], members[index]);
  return true;
}

void VoltsToFreqModule::open() {
  ModuleBase::open();
  setProcessFunction(processEntry<&VoltsToFreqModule::processConvert>);
  outputScale = voltstofreq::outputScale(freqUnit);
}

void VoltsToFreqModule::processConvert(int32_t startOffset, int32_t sampleCount) {
  // The rounding of the voltage and of every product assumes round-to-nearest; the host's own mode
  // is put back before returning. (Single precision is simply float arithmetic on SSE.)
  const int savedRounding = std::fegetround();
  const bool switchRounding = savedRounding != FE_TONEAREST;
  if (switchRounding) std::fesetround(FE_TONEAREST);

  // The scale follows the Freq Unit value in force, also when the host changed it without an event.
  outputScale = voltstofreq::outputScale(freqUnit);
  if (sampleCount > 0 && volts != nullptr && freq != nullptr) {
    const float* in = volts + startOffset;
    float* out = freq + startOffset;
    if (precision == 0) {
      voltstofreq::convertBlock<false>(in, out, sampleCount, outputScale);
    } else {
      voltstofreq::convertBlock<true>(in, out, sampleCount, outputScale);
    }
  }

  if (switchRounding) std::fesetround(savedRounding);
}

void VoltsToFreqModule::processConvertRunDown(int32_t startOffset, int32_t sampleCount) {
  processConvert(startOffset, sampleCount);
  runDown(sleepCountdown, sampleCount);
}

void VoltsToFreqModule::onPinStatusChange(modulekit::Pin* pin) {
  if (pin->getIndex() == FreqUnit) {
    outputScale = voltstofreq::outputScale(freqUnit);
    return;
  }
  modulekit::Pin* in = getPin(Volts);
  if (in == nullptr) return;
  const int32_t status = in->getStatus();
  if (modulekit::Pin* out = getPin(Freq)) out->sendStatus(status, sampleClock());
  if (status >= Running) {
    setProcessFunction(processEntry<&VoltsToFreqModule::processConvert>);
  } else {
    sleepCountdown = getBlockSize();
    setProcessFunction(processEntry<&VoltsToFreqModule::processConvertRunDown>);
  }
}
