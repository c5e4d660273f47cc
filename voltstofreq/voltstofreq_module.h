// Turns a 1 volt per octave pitch stream into a frequency stream: 0 V is 13.75 Hz, 5 V is 440 Hz,
// and the output reads 1 V per hertz or, with Freq Unit at kHz, 1 V per kilohertz.
#pragma once

#include "modulekit/module_base.h"

class VoltsToFreqModule : public modulekit::ModuleBase {
 public:
  VoltsToFreqModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}
  ~VoltsToFreqModule() override = default;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;
  void onPinStatusChange(modulekit::Pin* pin) override;

  void processConvert(int32_t startOffset, int32_t sampleCount);
  void processConvertRunDown(int32_t startOffset, int32_t sampleCount);

  // The pins in host order, each with the member the host writes.
  static const modulekit::PinBinding kPinTable[];

 private:
  float* volts = nullptr;
  float* freq = nullptr;
  int16_t freqUnit = 1;   // 0 Hz, otherwise kHz
  int16_t precision = 1;  // 0 Fast, otherwise Accurate
  float outputScale = 0.001375f;
  int32_t sleepCountdown = 0;
};
