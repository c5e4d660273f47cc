// A tempo clock locked to the host transport: 1 to 64 pulses per beat, a bar start on the first pulse
// of every four beats, the tempo and the transport's running state as signals. Every change of an
// output is placed at an exact sample through a ValueOutput, which also reports it to the host.
//
// While the transport plays, the pulse phase is steered to the host's musical position at the first
// edge of every block that has one. The clock never runs down or sleeps.
#pragma once

#include "modulekit/module_base.h"
#include "modulekit/value_output.h"

class BpmClockModule : public modulekit::ModuleBase {
 public:
  BpmClockModule(HostCallback callback, int32_t hostHandle);
  ~BpmClockModule() override = default;

  bool getPinProperties(int32_t index, PinProperties* properties) override;
  void open() override;

  void processClock(int32_t startOffset, int32_t sampleCount);

  // The pins in host order, each with the member the host writes. An output's member is its
  // ValueOutput, whose first member is the buffer the host keeps current.
  static const modulekit::PinBinding kPinTable[];

 private:
  // Takes the transport at an event: phase alignment, Tempo Out and Transport Run. Returns the half
  // period for the rest of the call, or a negative value when the host gives no usable tempo.
  float readTransport(const TimeInfo& info, int32_t eventClock, int32_t bufferPosition);

  modulekit::ValueOutput tempoOut;
  modulekit::ValueOutput pulseOut;
  modulekit::ValueOutput barStart;
  modulekit::ValueOutput transportRun;
  float phaseError = 0.0f;  // last measured phase error, beats
  float carry = 0.0f;       // fractional part of the schedule, samples; in (-1, 0] between events
  int32_t samplesToNextEvent = 0;
  int32_t pulseCounter = -1;  // pulses within the beat, modulo Pulse Divide
  int32_t beatCounter = -1;   // beats within the bar, modulo beatsPerBar
  int32_t beatsPerBar = 4;
  int16_t pulseDivide = 4;  // pulses per beat, written by the host
  // The schedule waits for a usable tempo: the next event is no edge but a new look at the transport,
  // made at the start of every process call until one comes.
  bool waiting = false;
};
