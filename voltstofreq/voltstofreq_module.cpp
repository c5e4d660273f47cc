#include "voltstofreq_module.h"

#include <atomic>
#include <cfenv>
#include <iterator>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "voltstofreq_core.h"

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

enum Pins : int32_t { Volts, Freq, FreqUnit, Precision, PinCount };

const char kAbout[] =
    "http://www.tavrisk.example/modules\n"
    "modules@tavrisk.example";

}  // namespace

MODULEKIT_DEFINE_MODULE(VoltsToFreqModule, 0x5DDDF06Du, "tv:Volts2Freq", "Tavrisk Volts2Freq", kAbout)

const modulekit::PinBinding VoltsToFreqModule::kPinTable[] = {
    {{"Volts", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&VoltsToFreqModule::volts>},
    {{"Freq", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&VoltsToFreqModule::freq>},
    {{"Freq Unit", PinDirection::Parameter, PinDatatype::Choice, "1", "Hz,kHz", 0},
     pinMember<&VoltsToFreqModule::freqUnit>},
    {{"Precision", PinDirection::Parameter, PinDatatype::Choice, "1", "Fast,Accurate", 0},
     pinMember<&VoltsToFreqModule::precision>},
};
static_assert(std::size(VoltsToFreqModule::kPinTable) == PinCount, "one entry per pin");

bool VoltsToFreqModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void VoltsToFreqModule::open() {
  ModuleBase::open();
  setProcessFunction(processEntry<&VoltsToFreqModule::processConvert>);
  outputScale = voltstofreq::outputScale(freqUnit);
}

namespace {

// The block runs in round-to-nearest whatever the host's mode, and the host's mode is put back
// before returning. The arithmetic is SSE (also on i686), so its mode is the MXCSR rounding field;
// fegetround reads the x87 control word on these platforms, which a host may have left alone while
// changing MXCSR. Only the rounding field is switched and restored: exception flags raised during
// the block stay raised, and flush-to-zero and denormals-are-zero stay the host's.
class RoundToNearest {
 public:
  // Keeps the compiler from moving the block's loads and stores across the mode switches.
  static void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }
#if defined(__SSE2__)
  static constexpr unsigned kRoundingField = 0x6000u;  // 00 = to nearest
  RoundToNearest() : saved(_mm_getcsr() & kRoundingField) {
    if (saved != 0u) _mm_setcsr(_mm_getcsr() & ~kRoundingField);
    fence();
  }
  ~RoundToNearest() {
    fence();
    if (saved != 0u) _mm_setcsr((_mm_getcsr() & ~kRoundingField) | saved);
  }

 private:
  unsigned saved;
#else
  RoundToNearest() : saved(std::fegetround()) {
    if (saved != FE_TONEAREST) std::fesetround(FE_TONEAREST);
    fence();
  }
  ~RoundToNearest() {
    fence();
    if (saved != FE_TONEAREST) std::fesetround(saved);
  }

 private:
  int saved;
#endif
};

}  // namespace

void VoltsToFreqModule::processConvert(int32_t startOffset, int32_t sampleCount) {
  const RoundToNearest nearest;
  // The scale follows the Freq Unit value in force, also when the host changed it without an event.
  outputScale = voltstofreq::outputScale(freqUnit);
  if (sampleCount <= 0 || volts == nullptr || freq == nullptr) return;
  const float* in = volts + startOffset;
  float* out = freq + startOffset;
  if (precision == 0) {
    voltstofreq::convertBlock<false>(in, out, sampleCount, outputScale);
  } else {
    voltstofreq::convertBlock<true>(in, out, sampleCount, outputScale);
  }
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
  if (status >= PinStatus::Running) {
    setProcessFunction(processEntry<&VoltsToFreqModule::processConvert>);
  } else {
    sleepCountdown = getBlockSize();
    setProcessFunction(processEntry<&VoltsToFreqModule::processConvertRunDown>);
  }
}
