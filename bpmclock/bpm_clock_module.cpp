#include "bpm_clock_module.h"

#include <cfloat>
#include <cmath>
#include <iterator>

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

// Host pin numbers.
enum Pins : int32_t { kPulseOut = 0, kBarStart = 1, kTempoOut = 2, kTransportRun = 3, kPulseDivide = 4, kPinCount = 5 };

constexpr float kHigh = 0.5f;           // 5 V
constexpr float kIdleTempoOut = 10.0f;  // what Tempo Out reads when there is no tempo to show
constexpr int32_t kMaxDivide = 64;
// The longest half period the schedule takes, and the longest interval it counts down: both stay far
// inside the range of the 32-bit countdown. A slower tempo counts as no tempo at all.
constexpr float kMaxHalfPeriod = 1073741824.0f;  // 2^30 samples
constexpr float kMaxInterval = 1073741824.0f;
// Pulses per sample: anything above 0.25 already gives the 2-sample shortest interval. Capping the
// product keeps the half period, and the phase arithmetic that divides by it, finite at absurd tempos.
constexpr float kMaxPulsesPerSample = 1.0e6f;
// Host positions whose whole beats the beat counter can hold, with room for its increment.
constexpr double kMinPosition = -2147483648.0;
constexpr double kMaxPosition = 2147483647.0;

}  // namespace

MODULEKIT_DEFINE_MODULE(BpmClockModule, 0x6ACC0000u, "BPM Clock2", "Kelvane BPM Clock V2",
                        "BPM Clock by Ilse Varga and the Kelvane module team")

BpmClockModule::BpmClockModule(HostCallback callback, int32_t hostHandle)
    : ModuleBase(callback, hostHandle),
      tempoOut(this, kTempoOut),
      pulseOut(this, kPulseOut),
      barStart(this, kBarStart),
      transportRun(this, kTransportRun) {}

const modulekit::PinBinding BpmClockModule::kPinTable[] = {
    {{"Pulse Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&BpmClockModule::pulseOut>},
    {{"Bar Start", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&BpmClockModule::barStart>},
    {{"Tempo Out", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&BpmClockModule::tempoOut>},
    {{"Transport Run", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&BpmClockModule::transportRun>},
    {{"Pulse Divide", PinDirection::In, PinDatatype::Choice, "4",
      "64=64,32=32,24=24,16=16,12=12,8=8,6=6,4=4,3=3,2=2,1=1", 0},
     pinMember<&BpmClockModule::pulseDivide>},
};
static_assert(std::size(BpmClockModule::kPinTable) == kPinCount, "one entry per pin");

bool BpmClockModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void BpmClockModule::open() {
  setProcessFunction(processEntry<&BpmClockModule::processClock>);
  ModuleBase::open();
  tempoOut.setValue(sampleClock(), kIdleTempoOut);
}

namespace {

// Pulse Divide as the clock uses it. The host writes one of the list values; anything else is held
// to the list's range (1 to 64) so that the pulse count never divides by zero or a negative number.
int32_t usableDivide(int16_t value) { return value < 1 ? 1 : (value > kMaxDivide ? kMaxDivide : value); }

}  // namespace

float BpmClockModule::readTransport(const TimeInfo& info, int32_t eventClock, int32_t bufferPosition) {
  const double tempo = info.tempo;
  const bool playing = (info.flags & TimeInfoFlag::TransportRunning) != 0;
  const int32_t divide = usableDivide(pulseDivide);

  // A tempo of 0, a negative one or one that is not a number gives no schedule: the clock waits.
  const bool tempoUsable = tempo > 0.0 && tempo <= DBL_MAX;
  float h = -1.0f;
  double m = 0.0;
  const double rate = getSampleRate();
  if (tempoUsable && rate > 0.0 && rate <= DBL_MAX) {
    m = tempo / (rate * 60.0);  // beats per sample
    if (m <= DBL_MAX) {
      const double product = divide * m;
      const float p = product < kMaxPulsesPerSample ? static_cast<float>(product) : kMaxPulsesPerSample;
      if (p > 0.0f) {  // a product too small for a float is a tempo too slow to schedule
        h = 0.5f / p;
        if (!(h <= kMaxHalfPeriod)) h = -1.0f;
      }
    }
  }

  if (playing && h > 0.0f) {
    // The host's position at the event sample; `position` belongs to buffer position 0.
    const double pos = info.position + m * static_cast<double>(bufferPosition);
    if (pos >= kMinPosition && pos < kMaxPosition) {  // also refuses NaN and infinities
      beatCounter = static_cast<int32_t>(pos);        // truncation toward zero
      // The clock's own position within the beat at this sample, in pulses and then in beats: a
      // rising edge starts a pulse, a falling one is half-way through it, and the edge came -carry
      // samples after its ideal time.
      float a = static_cast<float>(pulseCounter) + (pulseOut.getHeldValue() == 0.0f ? 0.5f : 0.0f);
      a = a - carry * 0.5f / h;
      const float b = a / static_cast<float>(divide);
      float error = static_cast<float>((pos - std::floor(pos)) - static_cast<double>(b));
      // Only the position within a beat matters: fold whole beats away. One beat either way is all
      // it takes in steady running; more happens only while a lowered Pulse Divide has not yet
      // entered the pulse count, and folding a single beat then would take the rest off one
      // interval, silencing the clock for as many beats.
      if (error < -0.5f) error += std::ceil(-0.5f - error);
      if (error > 0.5f) error -= std::ceil(error - 0.5f);
      phaseError = error;
      // The whole error, in samples, comes off the next interval: a host ahead brings the edge earlier.
      carry = carry - 2.0f * static_cast<float>(divide) * phaseError * h;
    }
  }

  float tempoValue = kIdleTempoOut;
  if (tempoUsable) {
    tempoValue = static_cast<float>(tempo < FLT_MAX ? tempo : FLT_MAX) * 0.1f;
    if (tempoValue == 0.0f) tempoValue = kIdleTempoOut;
  }
  tempoOut.setValue(eventClock, tempoValue);
  transportRun.setValue(eventClock, playing ? 1.0f : 0.0f);
  return h;
}

void BpmClockModule::processClock(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount <= 0) return;
  int32_t remaining = sampleCount;
  int32_t position = startOffset;
  bool transportRead = false;
  float h = -1.0f;  // half period in samples, from the call's first transport read
  bool haveClock = false;
  uint32_t callClock = 0;

  for (;;) {
    const int32_t n = samplesToNextEvent < remaining ? samplesToNextEvent : remaining;
    tempoOut.fill(position, n);
    pulseOut.fill(position, n);
    barStart.fill(position, n);
    transportRun.fill(position, n);
    remaining -= n;
    samplesToNextEvent -= n;
    if (remaining == 0) return;
    position += n;

    const int32_t processed = sampleCount - remaining;
    if (!haveClock) {
      callClock = static_cast<uint32_t>(sampleClock());
      haveClock = true;
    }
    const int32_t eventClock =
        static_cast<int32_t>(callClock + static_cast<uint32_t>(processed));  // wraps as the host clock does

    // A pulse edge; while waiting for a tempo, only a pulse still high is ended.
    if (!waiting || pulseOut.getHeldValue() != 0.0f) {
      float pulse = 0.0f;
      float bar = 0.0f;
      if (pulseOut.getHeldValue() == 0.0f) {
        pulseCounter = (pulseCounter + 1) % usableDivide(pulseDivide);
        if (pulseCounter == 0) {
          beatCounter = (beatCounter + 1) % beatsPerBar;
          if (beatCounter == 0) bar = kHigh;
        }
        pulse = kHigh;
      }
      pulseOut.setValue(eventClock, pulse);
      barStart.setValue(eventClock, bar);
    }

    if (!transportRead) {
      const auto* info = reinterpret_cast<const TimeInfo*>(callHost(HostOpcode::GetTimeInfo, 0, kTimeInfoRequest));
      if (info != nullptr) {
        transportRead = true;
        h = readTransport(*info, eventClock, startOffset + processed);
      }
    }

    if (h > 0.0f) {
      waiting = false;
      carry = carry + h;
      if (carry < 2.0f) carry = 2.0f;  // the shortest interval between two edges
      if (!(carry <= kMaxInterval)) carry = kMaxInterval;
      samplesToNextEvent = static_cast<int32_t>(std::ceil(carry));
      carry = carry - static_cast<float>(samplesToNextEvent);
    } else {
      // No TimeInfo, or no usable tempo: hold the outputs for the rest of the call and look again
      // at the start of the next one.
      waiting = true;
      samplesToNextEvent = remaining;
    }
  }
}
