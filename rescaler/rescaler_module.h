// Maps a signal linearly from the In Low..In High range onto Out Low..Out High. The four range
// settings are in volts; streams carry volts / 10, so the two offsets are scaled by 0.1 while the
// slope, a ratio of two spans, is not.
#pragma once

#include "modulekit/module_base.h"

class RescalerModule : public modulekit::ModuleBase {
 public:
  RescalerModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}
  ~RescalerModule() override = default;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;
  void onPinStatusChange(modulekit::Pin* pin) override;

  void processRescale(int32_t startOffset, int32_t sampleCount);
  void processRescaleRunDown(int32_t startOffset, int32_t sampleCount);

  // The pins in host order, each with the member the host writes.
  static const modulekit::PinBinding kPinTable[];

 private:
  float* input = nullptr;
  float* output = nullptr;
  float inLowScaled = 0.0f;
  float outLowScaled = 0.0f;
  float slope = 0.0f;
  float inLow = 0.0f;
  float inHigh = 0.0f;
  float outLow = 0.0f;
  float outHigh = 0.0f;
  int32_t sleepCountdown = 0;
};
