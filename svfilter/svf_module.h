// Two-integrator state-variable filter with lowpass, highpass, bandpass and band-reject outputs.
// The cutoff follows the Pitch input (1 V/octave or 1 V/kHz), the damping the Resonance input (4 dB
// per volt or the voltage as Q); both controls are looked at every Resolution samples and the
// coefficients recomputed only when a control value changed. The filter itself is svf::Filter; the
// module holds the pins, picks the process function and forwards the Signal input's status.
#pragma once

#include "modulekit/module_base.h"
#include "svf_core.h"

class SvfModule : public modulekit::ModuleBase {
 public:
  SvfModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}
  ~SvfModule() override = default;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;
  void onPinStatusChange(modulekit::Pin* pin) override;

  void processOctave(int32_t startOffset, int32_t sampleCount);
  void processKilohertz(int32_t startOffset, int32_t sampleCount);
  void processOctaveRunDown(int32_t startOffset, int32_t sampleCount);
  void processKilohertzRunDown(int32_t startOffset, int32_t sampleCount);

  // The pins in host order, each with the member the host writes.
  static const modulekit::PinBinding kPinTable[];

 private:
  template <float (*FrequencyRule)(float)>
  void filterRange(int32_t startOffset, int32_t sampleCount);
  ProcessFunction continuousFunction() const;
  ProcessFunction runDownFunction() const;

  float* signal = nullptr;
  float* pitch = nullptr;
  float* resonance = nullptr;
  float* lowpass = nullptr;
  float* highpass = nullptr;
  float* bandpass = nullptr;
  float* bandreject = nullptr;
  int16_t freqScale = 0;   // 0 "1 Volt/Octave", otherwise "1 Volt/kHz"
  int16_t resoMode = 0;    // 1 "Q", otherwise "1 Volt/4 dB"
  int16_t resolution = 4;  // samples between two looks at the controls

  svf::Filter filter;
  int32_t sleepCountdown = 0;
};
