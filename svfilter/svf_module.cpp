/*
 * Connects the filter engine to the host: the pin table binds each host pin to a member, and
 * process calls hand those members on as buffers and settings. Opening starts the octave variant;
 * status changes then select one of four process functions, by frequency scale and by whether
 * Signal is running. All four run the same filter object through filterRange, so its states
 * survive a switch.
 */
#include "svf_module.h"

#include <iterator>

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

// The values are host pin indices and must follow the row order of kPinTable, whose assertion
// compares only the counts. The outputs must stay adjacent, since onPinStatusChange walks from
// Lowpass (5) to Bandreject (8).
enum Pins : int32_t {
  Signal,
  Pitch,
  Resonance,
  FreqScale,
  ResoIs,
  Lowpass,
  Highpass,
  Bandpass,
  Bandreject,
  Resolution,
  PinCount
};

const char kAbout[] =
    "Tavrisk State Variable Filter v1.0\n"
    "\n"
    "See included .txt for info.\n"
    "\n"
    "Contact:\n"
    "  http://www.tavrisk.example/modules\n"
    "  modules@tavrisk.example";

}  // namespace

MODULEKIT_DEFINE_MODULE(SvfModule, 0x000004B8u, "tv:SVF", "Tavrisk SVF", kAbout)

const modulekit::PinBinding SvfModule::kPinTable[] = {
    {{"Signal", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&SvfModule::signal>},
    {{"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0}, pinMember<&SvfModule::pitch>},
    {{"Resonance", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&SvfModule::resonance>},
    {{"Freq Scale", PinDirection::Parameter, PinDatatype::Choice, nullptr, "1 Volt/Octave,1 Volt/kHz", 0},
     pinMember<&SvfModule::freqScale>},
    {{"Reso is", PinDirection::Parameter, PinDatatype::Choice, "0", "1 Volt/4 dB,Q", 0},
     pinMember<&SvfModule::resoMode>},
    {{"Lowpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SvfModule::lowpass>},
    {{"Highpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SvfModule::highpass>},
    {{"Bandpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SvfModule::bandpass>},
    {{"Bandreject", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SvfModule::bandreject>},
    {{"Resolution", PinDirection::Parameter, PinDatatype::Choice, "4",
      "Samplerate=1,Samplerate/2=2,Samplerate/4=4,Samplerate/8=8", 0},
     pinMember<&SvfModule::resolution>},
};
static_assert(std::size(SvfModule::kPinTable) == PinCount, "one entry per pin");

bool SvfModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void SvfModule::open() {
  ModuleBase::open();
  // Whatever the frequency scale: the first status change puts the right variant in place.
  setProcessFunction(processEntry<&SvfModule::processOctave>);
  filter.init(getSampleRate());
  resolution = 4;
}

// The host's buffers and settings as they stand for this call, from sample `startOffset` on.
template <float (*FrequencyRule)(float)>
void SvfModule::filterRange(int32_t startOffset, int32_t sampleCount) {
  // Shifted pointers let the filter index from 0: offset 64 with 32 samples touches entries 64 to
  // 95. The countdown to the next look lives in the filter, so splitting a block does not move the
  // looks.
  const svf::Inputs in{signal + startOffset, pitch + startOffset, resonance + startOffset};
  const svf::Responses out{lowpass + startOffset, highpass + startOffset, bandpass + startOffset,
                           bandreject + startOffset};
  filter.process<FrequencyRule>(in, out, svf::Settings{resoMode, resolution}, sampleCount);
}

void SvfModule::processOctave(int32_t startOffset, int32_t sampleCount) {
  filterRange<svf::octaveFrequency>(startOffset, sampleCount);
}

void SvfModule::processKilohertz(int32_t startOffset, int32_t sampleCount) {
  filterRange<svf::kilohertzFrequency>(startOffset, sampleCount);
}

// Filters before counting, so the decaying tail still reaches the outputs. With a countdown of
// 256, calls of 255 and then 1 samples request sleep on the second.
void SvfModule::processOctaveRunDown(int32_t startOffset, int32_t sampleCount) {
  processOctave(startOffset, sampleCount);
  runDown(sleepCountdown, sampleCount);
}

void SvfModule::processKilohertzRunDown(int32_t startOffset, int32_t sampleCount) {
  processKilohertz(startOffset, sampleCount);
  runDown(sleepCountdown, sampleCount);
}

ProcessFunction SvfModule::continuousFunction() const {
  return freqScale != 0 ? processEntry<&SvfModule::processKilohertz> : processEntry<&SvfModule::processOctave>;
}

ProcessFunction SvfModule::runDownFunction() const {
  return freqScale != 0 ? processEntry<&SvfModule::processKilohertzRunDown>
                        : processEntry<&SvfModule::processOctaveRunDown>;
}

void SvfModule::onPinStatusChange(modulekit::Pin* pin) {
  // Any change may come with a new mode or scale: recompute both coefficients at the next look.
  filter.forgetControls();
  // While Signal is below Running, the run-down choice further down replaces this one, so a new
  // scale causes two function changes; while it runs, both choices agree.
  if (pin->getIndex() == FreqScale) setProcessFunction(continuousFunction());

  // Only the Signal input decides; the outputs carry its status.
  modulekit::Pin* in = getPin(Signal);
  if (in == nullptr) return;
  const int32_t status = in->getStatus();
  for (int32_t out = Lowpass; out <= Bandreject; ++out) {
    if (modulekit::Pin* p = getPin(out)) p->sendStatus(status, sampleClock());
  }
  if (status >= PinStatus::Running) {
    setProcessFunction(continuousFunction());
  } else {
    // Any status event in this state restarts the full countdown: at block size 256, a scale
    // change after 200 samples leaves 256 to go, not 56.
    sleepCountdown = getBlockSize();
    setProcessFunction(runDownFunction());
  }
}
