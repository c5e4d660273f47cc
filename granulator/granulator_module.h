// Single-stream quasi-synchronous granulator: the module around the grain engine (grain_engine.h).
// It holds the pins, the ring buffer and pitch steps the engine works in, the choice among the
// fixed-pitch, variable-pitch and silent process functions, and the run-down towards sleep.
#pragma once

#include <cstdint>
#include <memory>

#include "grain_engine.h"
#include "modulekit/module_base.h"

class GranulatorModule : public modulekit::ModuleBase {
 public:
  GranulatorModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}
  ~GranulatorModule() override;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;
  void onPinStatusChange(modulekit::Pin* pin) override;

  void processFixedPitch(int32_t startOffset, int32_t sampleCount);
  void processVariablePitch(int32_t startOffset, int32_t sampleCount);
  void processSilence(int32_t startOffset, int32_t sampleCount);

  // The pins in host order, each with the member the host writes.
  static const modulekit::PinBinding kPinTable[];

 private:
  // Sizes, allocates and clears the ring buffer from Max Buffer (ms) and the current sample rate.
  void resizeBuffer();
  // The engine's part of open: the shared envelopes, the pitch steps, the grain, the rate
  // constants and the random seed.
  void prepareEngine();
  template <bool VariablePitch>
  void processGrains(int32_t startOffset, int32_t sampleCount);

  // Pin members.
  float* input = nullptr;
  float* pitch = nullptr;
  float* grainSize = nullptr;
  float* grainRate = nullptr;
  float* pitchVar = nullptr;
  float* grainSizeVar = nullptr;
  float* grainRateVar = nullptr;
  float* phaseShift = nullptr;
  int16_t offOn = 0;
  int16_t envelopeType = 1;
  int16_t glissFactor = 1;
  float* latencyOut = nullptr;
  float* output = nullptr;
  float maxBufferMs = 500.0f;
  int16_t grainPitch = 0;

  int32_t sleepCountdown = 0;

  // What the engine works in: the ring buffer (size samples), the pitch steps, and the shared
  // envelope tables this instance holds from open to destruction.
  std::unique_ptr<float[]> ring;
  int32_t size = 4096;
  std::unique_ptr<double[]> pitchTable;
  const granulator::EnvelopeTables* envelopes = nullptr;

  granulator::GrainEngine engine;
};
