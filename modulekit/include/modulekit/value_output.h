// An output pin whose signal is piecewise constant. It writes its held value into the output buffer
// as processing advances and reports each change of value to the host as OneShot at the exact sample
// clock where it happens. Once a change has been written over a whole block size, the buffer is known
// to hold the value throughout and `fill` writes nothing more (the host keeps output buffers from block
// to block).
//
// The owning module declares the ValueOutput's own address as the pin's `variable`: the first member
// is the pin's Stream member, which the host keeps current.
#pragma once

#include <cstdint>

#include "modulekit/module_base.h"

namespace modulekit {

class ValueOutput {
 public:
  ValueOutput(ModuleBase* owner, int32_t hostPin) : module(owner), pinIndex(hostPin) {}

  // Writes the held value into positions offset.. for as many samples as the budget allows.
  void fill(int32_t offset, int32_t count) {
    if (fillBudget < 0) return;
    const int32_t n = count < fillBudget ? count : fillBudget;
    if (n <= 0) return;
    float* out = buffer + offset;
    const float v = heldValue;
    for (int32_t i = 0; i < n; ++i) out[i] = v;
    fillBudget -= n;
  }

  // Makes `value` the held value from `sampleClock` on. An equal value changes nothing; a NaN never
  // compares equal, so it always counts as a change.
  void setValue(int32_t sampleClock, float value) {
    if (value == heldValue) return;
    fillBudget = module->getBlockSize();
    heldValue = value;
    if (Pin* pin = module->getPin(pinIndex)) pin->sendStatus(PinStatus::OneShot, sampleClock);
  }

  float getHeldValue() const { return heldValue; }
  int32_t remainingBudget() const { return fillBudget; }

 private:
  float* buffer = nullptr;  // must stay the first member: the host writes the buffer address here
  float heldValue = 0.0f;
  ModuleBase* module;
  int32_t pinIndex;
  int32_t fillBudget = 200;
};

}  // namespace modulekit
