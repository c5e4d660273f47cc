#include "sequencer_module.h"

#include <limits>

using modulekit::pinMember;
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

// "Step 1" .. "Step 16" and "Step 1a" .. "Step 16a", written out at compile time.
struct StepNames {
  char row[SequencerModule::kSteps][8];
  char rowA[SequencerModule::kSteps][9];
};
constexpr StepNames makeStepNames() {
  StepNames names{};
  for (int n = 0; n < SequencerModule::kSteps; ++n) {
    const char prefix[] = "Step ";
    int k = 0;
    for (; prefix[k] != '\0'; ++k) names.row[n][k] = names.rowA[n][k] = prefix[k];
    const int number = n + 1;
    if (number >= 10) {
      names.row[n][k] = names.rowA[n][k] = static_cast<char>('0' + number / 10);
      ++k;
    }
    names.row[n][k] = names.rowA[n][k] = static_cast<char>('0' + number % 10);
    names.rowA[n][k + 1] = 'a';
  }
  return names;
}
constexpr StepNames kStepNames = makeStepNames();

const char kAbout[] =
    "Sequencer by Karel Brandt, 2004\n"
    "Free for any use, commercial or not.\n"
    "Provided as is, without warranty of any kind.\n"
    "Version 2";

}  // namespace

MODULEKIT_DEFINE_MODULE(SequencerModule, 0x00D08C3Du, "Sequencer", "KB Sequencer", kAbout)

struct SequencerModule::PinTable {
  modulekit::PinBinding pins[kPinCount];
};

template <size_t... N>
constexpr SequencerModule::PinTable SequencerModule::makePinTable(std::index_sequence<N...>) {
  return PinTable{{
      {{"Transpose", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&SequencerModule::transpose>},
      {{"Clock", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&SequencerModule::clock>},
      {{"Reset", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&SequencerModule::reset>},
      {{"Cycle", PinDirection::In, PinDatatype::Stream, "1", nullptr, 0}, pinMember<&SequencerModule::cycle>},
      // Step 6 alone defaults to -5 V.
      {{kStepNames.row[N], PinDirection::In, PinDatatype::Float, N == 5 ? "-5" : "5", nullptr, 0},
       &stepMember<&SequencerModule::steps, N>}...,
      {{kStepNames.rowA[N], PinDirection::In, PinDatatype::Float, "0", nullptr, 0},
       &stepMember<&SequencerModule::stepsA, N>}...,
      // The trailing blank is the name's.
      {{"Output ", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SequencerModule::output>},
      {{"Output a", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SequencerModule::outputA>},
      {{"Running", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&SequencerModule::running>},
      {{"Progress", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
       pinMember<&SequencerModule::progress>},
  }};
}

constexpr SequencerModule::PinTable SequencerModule::kPinTable = makePinTable(std::make_index_sequence<kSteps>());
static_assert(kFirstStep == 4 && kFirstStepA == kFirstStep + SequencerModule::kSteps &&
                  kOutput == kFirstStepA + SequencerModule::kSteps && kPinCount == kOutput + 4,
              "the host pin numbers follow the table");

bool SequencerModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable.pins, *this, index, properties);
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
