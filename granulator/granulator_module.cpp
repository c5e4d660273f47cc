#include "granulator_module.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

using granulator::Grain;
using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

enum Pins : int32_t {
  Input,
  Pitch,
  GrainSize,
  GrainRate,
  PitchVar,
  GrainSizeVar,
  GrainRateVar,
  PhaseShift,
  OffOn,
  EnvelopeType,
  GlissAllowance,
  Latency,
  Output,
  MaxBuffer,
  GrainPitch,
  PinCount
};
constexpr int32_t kLastInput = GlissAllowance;

const PinSpec kPins[PinCount] = {
    {"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
    {"Grain Size (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0},
    {"Grain Rate (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0},
    {"Pitch Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Grain Size Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Grain Rate Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Phase Shift", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Off/On", PinDirection::In, PinDatatype::Choice, "1", "off,on", 0},
    {"Envelope Type", PinDirection::In, PinDatatype::Choice, "1",
     "None, Sine, Gaussian, quasi-Gaussian, Rectified Sine, Triangle, Trapezoid", 0},
    {"Gliss Allowance", PinDirection::In, PinDatatype::Choice, "1", "0=1,1=2,2=4,3=8,4=16,5=32,6=64,7=128", 0},
    {"Latency (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Max Buffer (ms)", PinDirection::Parameter, PinDatatype::Float, "500", nullptr, 0},
    {"Grain Pitch", PinDirection::Parameter, PinDatatype::Choice, "0", "Fixed,Variable", 0},
};

// Code page 1252 text: \xBA is the degree sign.
const char kAbout[] =
    "QM_Granulator v1.1\n"
    "Kelvane module collection\n"
    "Contact: modules@kelvane.example\n"
    "\n"
    "Quick Help:\n"
    "Summary: Single-stream quasi-synchronous granulator.\n"
    "Buffers the input audio and releases it in grains of a given duration at a given rate,\n"
    "pitch-shifted and shaped by a selectable envelope. One grain sounds at a time.\n"
    "\n"
    "Inputs:\n"
    "Input: audio to be granulated.\n"
    "Pitch: Pitch shift, 1 volt/octave, 5 volts = no change\n"
    "Grain Size (ms): duration of each grain, 1 volt = 1 ms.\n"
    "Grain Rate (ms): time from one grain's start to the next, 1 volt = 1 ms.\n"
    "  Set Grain Rate at least as long as Grain Size: a grain still sounding\n"
    "  when the next one starts is cut off.\n"
    "Pitch Var: random variation of each grain's pitch, 1 volt = +/-0.1 of the playback speed.\n"
    "Grain Size Var: random variation of each grain's size, 10 volts = +/-100%.\n"
    "Grain Rate Var: random variation of the grain rate, 10 volts = +/-50%.\n"
    "Phase Shift: delay of the grain clock.\n"
    "  Range: 0 (for 0\xBA) to 10 (for 180\xBA)\n"
    "Off/On: off outputs silence and stops recording.\n"
    "Envelope Type: None, Sine, Gaussian, quasi-Gaussian, Rectified Sine, Triangle or Trapezoid.\n"
    "Gliss Allowance: room for the pitch of a Variable-Pitch grain to rise while it plays.\n"
    "  Its settings correspond roughly to the number of octaves of pitch rise a grain can take.\n"
    "  Use the lowest setting that plays without glitches: each step doubles the latency.\n"
    "  Max Buffer must hold at least the milliseconds shown on Latency.\n"
    "\n"
    "Outputs:\n"
    "Latency (ms): how far the current grain plays behind the input, 1 volt = 1 ms.\n"
    "Output: the grains.\n"
    "\n"
    "Parameters:\n"
    "Max Buffer (ms): length of the recording buffer (at most 10 seconds).\n"
    "Grain Pitch: Fixed-Pitch grains keep the pitch they start with and never overtake the\n"
    "  recording; Variable-Pitch grains follow Pitch while they play, using the Gliss\n"
    "  Allowance to stay behind the recording.\n";

// Two block sizes of silence before the sleep request, without overflowing for a huge block size.
int32_t twoBlocks(int32_t blockSize) {
  const int64_t n = 2 * static_cast<int64_t>(blockSize);
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

}  // namespace

MODULEKIT_DEFINE_MODULE(GranulatorModule, 0xEBC38B10u, "QM_Granulator", "QMGranulator 1.1+", kAbout)

GranulatorModule::~GranulatorModule() {
  delete[] ring;
  ring = nullptr;
  delete[] pitchTable;
  pitchTable = nullptr;
  if (hasGrain) {
    granulator::releaseEnvelopeTables();
    hasGrain = false;
  }
}

bool GranulatorModule::getPinProperties(int32_t index, PinProperties* properties) {
  void* const members[PinCount] = {&input,        &pitch,        &grainSize, &grainRate,    &pitchVar,
                                   &grainSizeVar, &grainRateVar, &phaseShift, &offOn,       &envelopeType,
                                   &glissFactor,  &latencyOut,   &output,    &maxBufferMs, &grainPitch};
  if (index < 0 || index >= PinCount) return false;
  modulekit::describePin(properties, kPins[index], members[index]);
  return true;
}

void GranulatorModule::open() {
  ModuleBase::open();
  // Whatever Grain Pitch says: the first status change selects the function that fits.
  setProcessFunction(processEntry<&GranulatorModule::processFixedPitch>);
  resizeBuffer();
  prepareEngine();
}

void GranulatorModule::resizeBuffer() {
  const int32_t wanted = granulator::ringSizeFor(getSampleRate(), maxBufferMs);
  if (ring != nullptr && wanted != size) {
    delete[] ring;
    ring = nullptr;
  }
  size = wanted;
  mask = wanted - 1;
  if (ring == nullptr) ring = new (std::nothrow) float[static_cast<size_t>(size)];
  if (ring != nullptr) std::memset(ring, 0, sizeof(float) * static_cast<size_t>(size));
  // A smaller buffer keeps the position modulo its size; the content is cleared anyway.
  writePosition &= mask;
}

void GranulatorModule::prepareEngine() {
  grain = Grain{};
  grain.buffer = ring;
  grain.mask = mask;
  hasGrain = true;
  granulator::acquireEnvelopeTables();

  rate = getSampleRate();
  rateHundredth = static_cast<float>(static_cast<double>(rate) / 100.0);
  halfRate = static_cast<float>(static_cast<double>(rate) / 2.0);
  inverseRate = static_cast<float>(1.0 / static_cast<double>(rate));
  clock = rate;
  period = rate;

  random.seed(static_cast<uint64_t>(std::time(nullptr)));

  delete[] pitchTable;
  pitchTable = new (std::nothrow) double[granulator::kPitchSteps];
  if (pitchTable != nullptr)
    std::memcpy(pitchTable, granulator::tables::kPitchData, sizeof granulator::tables::kPitchData);
}

bool GranulatorModule::engineReady() const {
  return ring != nullptr && pitchTable != nullptr && hasGrain && granulator::envelopeTable(1) != nullptr;
}

void GranulatorModule::onPinStatusChange(modulekit::Pin* pin) {
  if (pin != nullptr && pin->getIndex() == MaxBuffer) {
    resizeBuffer();
    // The grain in progress goes on reading, now from the cleared buffer.
    grain.buffer = ring;
    grain.mask = mask;
  }

  int32_t status = PinStatus::Stopped;
  for (int32_t i = 0; i <= kLastInput; ++i)
    if (const modulekit::Pin* p = getPin(i)) status = std::max(status, p->getStatus());

  if (const modulekit::Pin* out = getPin(Latency)) out->sendStatus(status, sampleClock());
  if (const modulekit::Pin* out = getPin(Output)) out->sendStatus(status, sampleClock());

  if (status >= PinStatus::Running && offOn != 0) {
    if (grainPitch != 0)
      setProcessFunction(processEntry<&GranulatorModule::processVariablePitch>);
    else
      setProcessFunction(processEntry<&GranulatorModule::processFixedPitch>);
  } else {
    sleepCountdown = twoBlocks(getBlockSize());
    setProcessFunction(processEntry<&GranulatorModule::processSilence>);
  }
}

void GranulatorModule::processFixedPitch(int32_t startOffset, int32_t sampleCount) {
  processGrains<false>(startOffset, sampleCount);
}

void GranulatorModule::processVariablePitch(int32_t startOffset, int32_t sampleCount) {
  processGrains<true>(startOffset, sampleCount);
}

void GranulatorModule::processSilence(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount > 0) std::fill(output + startOffset, output + startOffset + sampleCount, 0.0f);
  runDown(sleepCountdown, sampleCount);
}

// The thirteen steps of a grain start at block sample i. The caller has recorded this sample
// (writePos is the position after it) and stored its clock and ratio in the members.
template <bool VariablePitch>
void GranulatorModule::startGrain(int32_t i, double currentRatio, int32_t writePos) {
  clock = static_cast<float>(static_cast<double>(clock) - period);
  phase = static_cast<float>(static_cast<double>(phaseShift[i]) * halfRate);

  const double u1 = random.unit();
  rateNumerator = static_cast<float>(100.0 + 50.0 * static_cast<double>(grainRateVar[i]) * (2.0 * u1 - 1.0));
  double inc = static_cast<double>(rateNumerator) / static_cast<double>(grainRate[i]);
  if (inc > rate) inc = rate;
  increment = static_cast<float>(inc);

  const double u2 = random.unit();
  const float length = static_cast<float>((1.0 + static_cast<double>(grainSizeVar[i]) * (2.0 * u2 - 1.0)) *
                                          static_cast<double>(grainSize[i]) * static_cast<double>(rateHundredth));
  envelopeStep = static_cast<float>(1024.0 / (static_cast<double>(length) * static_cast<double>(increment)));

  const double u3 = random.unit();
  grain.setDeviation(static_cast<float>(static_cast<double>(pitchVar[i]) * (2.0 * u3 - 1.0)));
  grain.setEnvelope(envelopeType);
  grain.baseIncrement = currentRatio;

  const double gliss = VariablePitch ? static_cast<double>(glissFactor) : 1.0;
  int32_t distance = 0;
  int32_t remaining = 0;
  // A length or distance without a 32-bit count (not a number, infinite, huge) makes a grain that
  // does not sound; it still ends the grain before it.
  if (!granulator::toCount(static_cast<double>(length) * currentRatio * gliss, distance) ||
      !granulator::toCount(static_cast<double>(length), remaining)) {
    distance = 0;
    remaining = 0;
  }
  // Unsigned arithmetic: the difference wraps exactly like the mask does.
  const uint32_t start = (static_cast<uint32_t>(writePos) - static_cast<uint32_t>(distance)) &
                         static_cast<uint32_t>(mask);
  grain.readPosition = static_cast<double>(start);
  grain.remaining = remaining;
  latencyValue = static_cast<float>(static_cast<double>(distance) * static_cast<double>(inverseRate) * 100.0);
}

template <bool VariablePitch>
void GranulatorModule::processGrains(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount <= 0) return;
  float* const out = output + startOffset;
  std::fill(out, out + sampleCount, 0.0f);
  if (offOn == 0 || !engineReady()) return;

  const float* const in = input + startOffset;
  const float* const pitchIn = pitch + startOffset;
  const float* const rateIn = grainRate + startOffset;
  float* const latencyOutBlock = latencyOut + startOffset;
  float* const buffer = ring;
  const int32_t ringMask = mask;
  const double* const steps = pitchTable;
  const double limit = rate;

  // Locals for the state the loop touches on every sample: stores to the output streams could
  // otherwise alias the members and force them through memory. A grain start, which is rare, goes
  // through the members. The float state converts exactly to double, so the double copies below
  // give the same results as converting on every sample.
  int32_t writePos = writePosition;
  float lastP = lastPitch;
  double r = ratio;
  float k = clock;
  float lastG = lastGrainRate;
  float inc = increment;
  double d = phase;
  double threshold = d + static_cast<double>(period);
  double step = envelopeStep;
  float lat = latencyValue;
  Grain g = grain;

  for (int32_t n = 0; n < sampleCount; ++n) {
    buffer[writePos] = in[n];
    writePos = (writePos + 1) & ringMask;

    const float p = pitchIn[n];
    if (!(p == lastP)) {
      lastP = p;
      r = granulator::pitchRatio(steps, p);
    }

    double kd = k;
    if (__builtin_expect(threshold <= kd, 0)) {
      clock = k;
      startGrain<VariablePitch>(startOffset + n, r, writePos);
      k = clock;
      kd = k;
      inc = increment;
      d = phase;
      threshold = d + static_cast<double>(period);
      step = envelopeStep;
      lat = latencyValue;
      g = grain;
    }

    if (g.remaining >= 1) {
      --g.remaining;
      const auto e = static_cast<float>((kd - d) * step);
      out[n] = VariablePitch ? g.nextGrainSample(e, r) : g.nextGrainSample(e);
    }

    latencyOutBlock[n] = lat;

    const float rateValue = rateIn[n];
    if (!(rateValue == lastG)) {
      double next = static_cast<double>(rateNumerator) / static_cast<double>(rateValue);
      if (next > limit) next = limit;
      inc = static_cast<float>(next);
      increment = inc;
      lastG = rateValue;
    }

    // A float sum rounds exactly like the double sum rounded to float.
    k = k + inc;
  }

  writePosition = writePos;
  lastPitch = lastP;
  ratio = r;
  clock = k;
  lastGrainRate = lastG;
  grain.readPosition = g.readPosition;
  grain.remaining = g.remaining;
}
