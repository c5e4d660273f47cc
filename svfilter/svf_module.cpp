#include "svf_module.h"

#include <cmath>

#include "svf_core.h"

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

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

const PinSpec kPins[PinCount] = {
    {"Signal", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
    {"Resonance", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Freq Scale", PinDirection::Parameter, PinDatatype::Choice, nullptr, "1 Volt/Octave,1 Volt/kHz", 0},
    {"Reso is", PinDirection::Parameter, PinDatatype::Choice, "0", "1 Volt/4 dB,Q", 0},
    {"Lowpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Highpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Bandpass", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Bandreject", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Resolution", PinDirection::Parameter, PinDatatype::Choice, "4",
     "Samplerate=1,Samplerate/2=2,Samplerate/4=4,Samplerate/8=8", 0},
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

// Until the first look finds a usable control value the filter is closed (F = 0) with the damping
// of a 0 V resonance: quiet and stable, also when the first control values are NaN.
SvfModule::SvfModule(HostCallback callback, int32_t hostHandle)
    : ModuleBase(callback, hostHandle),
      F(0.0f),
      q(svf::damping(0.0f, 0)),
      Fmax(svf::maxCoefficient(q)),
      frequency(0.0f),
      rememberedPitch(svf::kForgotten),
      rememberedResonance(svf::kForgotten) {}

bool SvfModule::getPinProperties(int32_t index, PinProperties* properties) {
  void* const members[PinCount] = {&signal, &pitch,    &resonance, &freqScale,  &resoMode,
                                   &lowpass, &highpass, &bandpass,  &bandreject, &resolution};
  if (index < 0 || index >= PinCount) return false;
  modulekit::describePin(properties, kPins[index], members[index]);
  return true;
}

void SvfModule::open() {
  ModuleBase::open();
  // Whatever the frequency scale: the first status change puts the right variant in place.
  setProcessFunction(processEntry<&SvfModule::processOctave>);
  const float rate = getSampleRate();
  angularStep = rate > 0.0f ? svf::kTwoPi / rate : 0.0f;  // no rate: a closed filter, not a division by 0
  rememberedPitch = svf::kForgotten;
  rememberedResonance = svf::kForgotten;
  updateCountdown = 1;
  resolution = 4;
}

template <float (*FrequencyRule)(float)>
void SvfModule::filterBlock(int32_t startOffset, int32_t sampleCount) {
  // States made infinite or NaN by the signal are cleared here, so the filter recovers with its
  // input; finite states carry over untouched.
  if (!(std::isfinite(low) && std::isfinite(band) && std::isfinite(high))) low = band = high = 0.0f;
  if (sampleCount <= 0) return;

  // Locals, so that the stores to the output buffers cannot be taken to touch the states.
  float lo = low, bd = band, hi = high;
  float f = F, damp = q;
  int32_t countdown = updateCountdown;
  const float* sig = signal;
  const float* pit = pitch;
  const float* res = resonance;
  float* lp = lowpass;
  float* hp = highpass;
  float* bp = bandpass;
  float* br = bandreject;

  const int32_t end = startOffset + sampleCount;
  for (int32_t i = startOffset; i < end; ++i) {
    if (--countdown <= 0) {
      // A comparison with a NaN counts as no change, so a NaN control keeps the last coefficients.
      const float p = pit[i];
      if (p < rememberedPitch || p > rememberedPitch) {
        frequency = FrequencyRule(p);
        f = svf::coefficient(frequency, angularStep, Fmax);
        rememberedPitch = p;
      }
      const float r = res[i];
      if (r < rememberedResonance || r > rememberedResonance) {
        damp = svf::damping(r, resoMode);
        Fmax = svf::maxCoefficient(damp);
        rememberedResonance = r;
        f = svf::coefficient(frequency, angularStep, Fmax);
      }
      // A Resolution outside its list (0 or negative) looks at every sample rather than never.
      countdown = resolution >= 1 ? resolution : 1;
    }
    svf::step(lo, bd, hi, sig[i], f, damp);
    lp[i] = lo;
    hp[i] = hi;
    bp[i] = bd;
    br[i] = hi + lo;
  }

  low = lo;
  band = bd;
  high = hi;
  F = f;
  q = damp;
  updateCountdown = static_cast<int16_t>(countdown);
}

void SvfModule::processOctave(int32_t startOffset, int32_t sampleCount) {
  filterBlock<svf::octaveFrequency>(startOffset, sampleCount);
}

void SvfModule::processKilohertz(int32_t startOffset, int32_t sampleCount) {
  filterBlock<svf::kilohertzFrequency>(startOffset, sampleCount);
}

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
  rememberedPitch = svf::kForgotten;
  rememberedResonance = svf::kForgotten;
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
    sleepCountdown = getBlockSize();
    setProcessFunction(runDownFunction());
  }
}
