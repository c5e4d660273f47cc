// A clocked sixteen-step sequencer with two rows of step values. A rising Clock edge moves to the
// next step, a rising Reset edge returns to step 1, and Cycle decides whether the sequence wraps
// after step 16 or stops there. Every sample is examined, so steps change at exact samples.
//
// Built on the kit's earlier revision (sdkVersion 2100).
#pragma once

#include <cstddef>
#include <limits>
#include <utility>

#include "modulekit/module_base.h"

class SequencerModule : public modulekit::ModuleBase {
 public:
  static constexpr int32_t kSteps = 16;

  SequencerModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}
  ~SequencerModule() override = default;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;
  void onPinStatusChange(modulekit::Pin* pin) override;

  void processSteps(int32_t startOffset, int32_t sampleCount);
  void processStepsRunDown(int32_t startOffset, int32_t sampleCount);

  // The 40 pins in host order, each with the member the host writes; the 32 step pins are generated.
  struct PinTable;
  static const PinTable kPinTable;

 private:
  template <size_t... N>
  static constexpr PinTable makePinTable(std::index_sequence<N...>);
  // The address of step N of a row, for the pin table.
  template <float (SequencerModule::*Row)[kSteps], size_t N>
  static void* stepMember(modulekit::ModuleBase& module) {
    return &(static_cast<SequencerModule&>(module).*Row)[N];
  }

  // Whether a Clock or Reset edge falls on the sample of the current event.
  bool edgeAtThisSample() const;

  // Stream buffers, written by the host.
  float* transpose = nullptr;
  float* clock = nullptr;
  float* reset = nullptr;
  float* cycle = nullptr;
  float* output = nullptr;
  float* outputA = nullptr;
  float* running = nullptr;
  float* progress = nullptr;
  // Step values in volts, kept current by the host.
  float steps[kSteps] = {};
  float stepsA[kSteps] = {};

  int32_t currentStep = 1;  // 1..16
  // The input samples before the current one. They start above both thresholds, so that a Clock or
  // Reset already high when processing begins is taken as a level, not as an edge.
  float previousClock = std::numeric_limits<float>::infinity();
  float previousReset = std::numeric_limits<float>::infinity();
  // What Running carries: the level the last clock edge wrote (0.0 until the first edge). Written
  // into every sample, so the output is a steady level and never shows old buffer contents.
  float runningLevel = 0.0f;
  int32_t sleepCountdown = 0;
};
