#include "sequencer_module.h"

#include <limits>

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

// Host pin numbers.
enum Pins : int32_t {
  kTranspose = 0,
  kClock = 1,
  kReset = 2,
  kCycle = 3,
  kFirstStep = 4,    // "Step 1" .. "Step 16"
  kFirstStepA = 20,  // "Step 1a" .. "Step 16a"
  kOutput = 36,
  kOutputA = 37,
  kRunning = 38,
  kProgress = 39,
  kPinCount = 40,
};

// Thresholds in stream units: 0.1 is 1 V, 0.5 is 5 V.
constexpr float kClockThreshold = 0.1f;
constexpr float kResetThreshold = 0.5f;
constexpr float kCycleThreshold = 0.5f;
// Step settings are in volts; streams carry volts / 10.
constexpr float kVoltsToStream = 0.1f;

const char* const kStepNames[SequencerModule::kSteps] = {
    "Step 1", "Step 2",  "Step 3",  "Step 4",  "Step 5",  "Step 6",  "Step 7",  "Step 8",
    "Step 9", "Step 10", "Step 11", "Step 12", "Step 13", "Step 14", "Step 15", "Step 16"};
const char* const kStepANames[SequencerModule::kSteps] = {
    "Step 1a", "Step 2a",  "Step 3a",  "Step 4a",  "Step 5a",  "Step 6a",  "Step 7a",  "Step 8a",
    "Step 9a", "Step 10a", "Step 11a", "Step 12a", "Step 13a", "Step 14a", "Step 15a", "Step 16a"};

const PinSpec kStreamPins[] = {
    {"Transpose", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Clock", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Reset", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Cycle", PinDirection::In, PinDatatype::Stream, "1", nullptr, 0},
};
const PinSpec kOutputPins[] = {
    {"Output ", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},  // the trailing blank is the name's
    {"Output a", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Running", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Progress", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
};

const char kAbout[] =
    "Sequencer by Karel Brandt, 2004\n"
    "Free for any use, commercial or not.\n"
    "Provided as is, without warranty of any kind.\n"
    "Version 2";

}  // namespace

MODULEKIT_DEFINE_MODULE(SequencerModule, 0x00D08C3Du, "Sequencer", "KB Sequencer", kAbout)

bool SequencerModule::getPinProperties(int32_t index, PinProperties* properties) {
  if (index < 0 || index >= kPinCount) return false;
  if (index < kFirstStep) {
    float** const members[] = {&transpose, &clock, &reset, &cycle};
    modulekit::describePin(properties, kStreamPins[index], members[index]);
  } else if (index < kFirstStepA) {
    const int32_t n = index - kFirstStep;
    const PinSpec pin = {kStepNames[n], PinDirection::In, PinDatatype::Float, n == 5 ? "-5" : "5", nullptr, 0};
    modulekit::describePin(properties, pin, &steps[n]);
  } else if (index < kOutput) {
    const int32_t n = index - kFirstStepA;
    const PinSpec pin = {kStepANames[n], PinDirection::In, PinDatatype::Float, "0", nullptr, 0};
    modulekit::describePin(properties, pin, &stepsA[n]);
  } else {
    float** const members[] = {&output, &outputA, &running, &progress};
    modulekit::describePin(properties, kOutputPins[index - kOutput], members[index - kOutput]);
  }
  return true;
}

void SequencerModule::open() {
  ModuleBase::open();
  setProcessFunction(processEntry<&SequencerModule::processSteps>);
  currentStep = 1;
  previousClock = std::numeric_limits<float>::infinity();
  previousReset = std::numeric_limits<float>::infinity();
  runningLevel = 0.0f;
}

namespace {

// `!(x > t)` rather than `x <= t`: a NaN is never high, so as the previous sample it blocks nothing.
inline bool rises(float now, float before, float threshold) { return now > threshold && !(before > threshold); }

}  // namespace

void SequencerModule::processSteps(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount <= 0) return;
  // The step settings in stream units, taken afresh each call so a changed step needs no event.
  float row[kSteps];
  float rowA[kSteps];
  for (int32_t k = 0; k < kSteps; ++k) {
    row[k] = steps[k] * kVoltsToStream;
    rowA[k] = stepsA[k] * kVoltsToStream;
  }
  const float* const tr = transpose + startOffset;
  const float* const ck = clock + startOffset;
  const float* const rs = reset + startOffset;
  const float* const cy = cycle + startOffset;
  float* const out = output + startOffset;
  float* const outA = outputA + startOffset;
  float* const run = running + startOffset;
  float* const prog = progress + startOffset;
  const int32_t n = sampleCount;

  int32_t s = currentStep;
  float level = runningLevel;
  // The Clock and Reset samples before sample i. Kept here rather than read back from the buffers,
  // which may be this module's own outputs on a feedback wire.
  float lastClock = previousClock;
  float lastReset = previousReset;

  // Per sample the order is: read the inputs, detect the edges, write the outputs for the step as
  // it was, then advance or reset. Between edges nothing changes but Transpose, so the samples up to
  // the next edge are found first and written in one stretch; every input sample is still read
  // before any output sample at the same position is written.
  int32_t i = 0;
  while (i < n) {
    int32_t j = i;
    if (!rises(ck[i], lastClock, kClockThreshold) && !rises(rs[i], lastReset, kResetThreshold)) {
      j = i + 1;
      constexpr int32_t kChunk = 16;
      for (; j + kChunk <= n; j += kChunk) {
        bool any = false;
        for (int32_t k = j; k < j + kChunk; ++k)
          any |= rises(ck[k], ck[k - 1], kClockThreshold) | rises(rs[k], rs[k - 1], kResetThreshold);
        if (any) break;
      }
      while (j < n && !rises(ck[j], ck[j - 1], kClockThreshold) && !rises(rs[j], rs[j - 1], kResetThreshold)) ++j;
    }

    // Samples i .. j-1: no edge. Their last inputs are taken before any output over them is written.
    if (j > i) {
      lastClock = ck[j - 1];
      lastReset = rs[j - 1];
    }
    const float value = row[s - 1];
    const float valueA = rowA[s - 1];
    const float position = static_cast<float>(s) / 16.0f;
    for (int32_t k = i; k < j; ++k) out[k] = tr[k] + value;
    for (int32_t k = i; k < j; ++k) outA[k] = valueA;
    for (int32_t k = i; k < j; ++k) prog[k] = position;
    for (int32_t k = i; k < j; ++k) run[k] = level;
    if (j == n) break;

    // Sample j carries an edge.
    const float c = ck[j];
    const float r = rs[j];
    const float y = cy[j];
    const bool clockEdge = rises(c, lastClock, kClockThreshold);
    const bool resetEdge = rises(r, lastReset, kResetThreshold);
    lastClock = c;
    lastReset = r;
    out[j] = tr[j] + value;  // the outputs show the step as it was before this sample's edges
    outA[j] = valueA;
    prog[j] = position;
    if (clockEdge) {
      ++s;
      if (s <= kSteps) {
        level = 1.0f;
      } else if (y > kCycleThreshold) {
        s = 1;
        level = 1.0f;
      } else {
        s = kSteps;  // stopped: stays on the last step
        level = 0.0f;
      }
    }
    if (resetEdge) s = 1;  // a reset wins over a clock edge in the same sample
    run[j] = level;
    i = j + 1;
  }
  currentStep = s;
  previousClock = lastClock;
  previousReset = lastReset;
  runningLevel = level;
}

void SequencerModule::processStepsRunDown(int32_t startOffset, int32_t sampleCount) {
  processSteps(startOffset, sampleCount);
  runDown(sleepCountdown, sampleCount);
}

bool SequencerModule::edgeAtThisSample() const {
  const modulekit::Pin* c = getPin(kClock);
  const modulekit::Pin* r = getPin(kReset);
  // The previous samples are those of the last processed sample; while the module slept its
  // inputs were constant, so they are also the samples just before this one.
  return (c != nullptr && rises(c->getValue(), previousClock, kClockThreshold)) ||
         (r != nullptr && rises(r->getValue(), previousReset, kResetThreshold));
}

void SequencerModule::onPinStatusChange(modulekit::Pin*) {
  auto status = [this](int32_t number) {
    const modulekit::Pin* p = getPin(number);
    return p != nullptr ? p->getStatus() : static_cast<int32_t>(PinStatus::Stopped);
  };
  auto silent = [this](int32_t number) {
    const modulekit::Pin* p = getPin(number);
    const float v = p != nullptr ? p->getValue() : 0.0f;
    return v == 0.0f || v != v;  // a value that is not a number counts as silence
  };

  int32_t h = status(kTranspose);
  const int32_t inputs[] = {kTranspose, kClock, kReset, kCycle};
  for (int32_t input : inputs)
    if (status(input) >= PinStatus::Running) h = PinStatus::Running;
  // A silent, non-streaming Clock and Transpose: nothing can move the outputs but a reset, so let
  // the module sleep whatever Reset and Cycle do.
  if (status(kTranspose) < PinStatus::Running && status(kClock) < PinStatus::Running && silent(kTranspose) &&
      silent(kClock))
    h = PinStatus::OneShot;

  // A clock or reset edge at this very sample shows on the outputs one sample later: the outputs
  // hold their new values from the next sample on, so that is the clock the status holds from.
  // (A clock module's pulse reaches us exactly like this: a one-shot at the edge's sample.) A
  // module downstream that runs down from the reported clock then keeps the new value, not the old.
  const int32_t late = edgeAtThisSample() ? 1 : 0;
  const int32_t outputs[] = {kOutput, kOutputA, kRunning, kProgress};
  for (int32_t out : outputs)
    if (const modulekit::Pin* p = getPin(out))
      p->sendStatus(h, static_cast<int32_t>(static_cast<uint32_t>(sampleClock()) + static_cast<uint32_t>(late)));

  if (h >= PinStatus::Running) {
    setProcessFunction(processEntry<&SequencerModule::processSteps>);
  } else {
    // For the same reason the buffer position of such an edge still carries the old step: run down
    // one sample more, so the buffer the host keeps while the module sleeps holds the new step
    // throughout.
    sleepCountdown = getBlockSize() + late;
    setProcessFunction(processEntry<&SequencerModule::processStepsRunDown>);
  }
}
