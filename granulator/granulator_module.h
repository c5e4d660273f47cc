// Single-stream quasi-synchronous granulator: records its input into a ring buffer without pause and
// plays it back as one stream of grains, each read from a point behind the recording at a speed set
// by Pitch, for a duration set by Grain Size, shaped by an envelope, and started at intervals set by
// Grain Rate. Exactly one grain sounds at a time: a new start replaces the grain in progress.
//
// Numbers: the engine state keeps the widths below (float or double); every expression is evaluated
// in double and rounded to float only where it is stored in a float.
#pragma once

#include <cstdint>

#include "grain_engine.h"
#include "grain_random.h"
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

 private:
  // Sizes, allocates and clears the ring buffer from Max Buffer (ms) and the current sample rate.
  void resizeBuffer();
  // The engine's part of open: the Grain, the shared envelopes, the rate constants, the random
  // source and the pitch table.
  void prepareEngine();
  // Everything the running functions need exists (a failed allocation leaves the module silent).
  bool engineReady() const;
  template <bool VariablePitch>
  void processGrains(int32_t startOffset, int32_t sampleCount);
  template <bool VariablePitch>
  __attribute__((noinline)) void startGrain(int32_t i, double ratio, int32_t writePos);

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

  // Ring buffer.
  float* ring = nullptr;
  int32_t size = 4096;
  int32_t mask = 4095;
  int32_t writePosition = 0;

  // Pitch.
  double* pitchTable = nullptr;
  float lastPitch = 5.0f;
  double ratio = 1.0;

  // Grain clock: a grain starts when clock reaches phase + period.
  float clock = 0.0f;
  float period = 0.0f;
  float phase = 0.0f;
  float rateNumerator = 1.0f;
  float increment = 1.0f;
  float lastGrainRate = 0.0f;
  float envelopeStep = 0.0f;
  float latencyValue = 0.0f;

  // Sample-rate constants taken at open.
  float rate = 44100.0f;
  float halfRate = 22050.0f;
  float rateHundredth = 441.0f;
  float inverseRate = 0.0f;

  granulator::Grain grain;
  bool hasGrain = false;
  bool hasEnvelopes = false;
  granulator::GrainRandom random;
};
