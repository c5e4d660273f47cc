/*
 * Describes six pins to the host and maps the input stream onto the output along a straight line.
 * open() installs the continuous process function; after that, each status change picks between it
 * and a run-down that does the same mapping while counting one block of samples towards sleep. The
 * host writes buffers and settings straight into the members bound in the pin table.
 */
#include "rescaler_module.h"

#include <iterator>

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

// The order must match kPinTable row for row, since getPin() is called with these values; the
// assertion below the table compares only the counts.
enum Pins : int32_t { Input, Output, InLow, InHigh, OutLow, OutHigh, PinCount };

const char kAbout[] =
    "Tavrisk Rescaler v1.0\n"
    "\n"
    "Rescales incoming signal in the In Low - In High range to\n"
    "Out Low - Out High range.\n"
    "\n"
    "Example:\n"
    "In Low = -5\n"
    "In High = 5\n"
    "Out Low = 0\n"
    "Out High = 10\n"
    "This rescales the output of a basic Oscillator to the\n"
    "0-10 Volt range.\n"
    "\n"
    "Credits: signal design by Mira Tavrisk, module port by Jonas Eberlein.\n"
    "\n"
    "Contact: modules@tavrisk.example\n";

}  // namespace

MODULEKIT_DEFINE_MODULE(RescalerModule, 0xFF0C75FBu, "Rescaler", "Tavrisk Rescaler v1.0", kAbout)

const modulekit::PinBinding RescalerModule::kPinTable[] = {
    {{"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&RescalerModule::input>},
    {{"Output", PinDirection::Out, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&RescalerModule::output>},
    {{"In Low", PinDirection::Parameter, PinDatatype::Float, "-5", nullptr, 0}, pinMember<&RescalerModule::inLow>},
    {{"In High", PinDirection::Parameter, PinDatatype::Float, "5", nullptr, 0}, pinMember<&RescalerModule::inHigh>},
    {{"Out Low", PinDirection::Parameter, PinDatatype::Float, "0", nullptr, 0}, pinMember<&RescalerModule::outLow>},
    {{"Out High", PinDirection::Parameter, PinDatatype::Float, "10", nullptr, 0}, pinMember<&RescalerModule::outHigh>},
};
static_assert(std::size(RescalerModule::kPinTable) == PinCount, "one entry per pin");

bool RescalerModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void RescalerModule::open() {
  ModuleBase::open();
  setProcessFunction(processEntry<&RescalerModule::processRescale>);
}

void RescalerModule::processRescale(int32_t startOffset, int32_t sampleCount) {
  // Settings are read afresh each call, so a changed range needs no event of its own.
  const float span = inHigh - inLow;
  slope = (span != 0.0f && span == span) ? (outHigh - outLow) / span : 0.0f;  // empty or NaN range: flat
  outLowScaled = outLow * 0.1f;
  inLowScaled = inLow * 0.1f;
  if (sampleCount <= 0) return;
  const float* in = input + startOffset;
  float* out = output + startOffset;
  // Locals, because a write through out could alias the float members and force a reload for each
  // sample.
  const float k = slope, inOff = inLowScaled, outOff = outLowScaled;
  // With the default ranges k is 1 and inOff is -0.5, so 0.2 (2 V) becomes 0.7 (7 V). Nothing is
  // clipped: 1.0 gives 1.5.
  for (int32_t i = 0; i < sampleCount; ++i) out[i] = (in[i] - inOff) * k + outOff;
}

void RescalerModule::processRescaleRunDown(int32_t startOffset, int32_t sampleCount) {
  processRescale(startOffset, sampleCount);
  runDown(sleepCountdown, sampleCount);
}

// Whichever pin changed, the Input decides. A setting changed during constant input thus restarts
// the countdown, so the new level can fill the whole buffer before sleep.
void RescalerModule::onPinStatusChange(modulekit::Pin*) {
  modulekit::Pin* in = getPin(Input);
  modulekit::Pin* out = getPin(Output);
  if (in == nullptr) return;
  int32_t status = in->getStatus();
  if (status < PinStatus::Running) {
    const float v = in->getValue();
    if (v == 0.0f || v != v) status = PinStatus::OneShot;  // a silent (or not-a-number) constant reads as a one-shot
  }
  if (out != nullptr) out->sendStatus(status, sampleClock());
  if (status >= PinStatus::Running) {
    setProcessFunction(processEntry<&RescalerModule::processRescale>);
  } else {
    // A block of 1024 processed 256 samples at a time asks for sleep in the fourth call.
    sleepCountdown = getBlockSize();
    setProcessFunction(processEntry<&RescalerModule::processRescaleRunDown>);
  }
}
