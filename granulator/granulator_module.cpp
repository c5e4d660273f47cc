/*
 * Connects the grain engine to the host: it publishes the pins, owns the recording buffer and the
 * pitch table, and hands each block to the engine. Opening sizes and clears the buffer first, then
 * points the engine at it and seeds its random source. From then on a status change on any pin
 * picks the process function: fixed pitch, variable pitch or plain silence. The engine keeps bare
 * pointers to the memory owned here, so each reallocation has to be passed on before the next
 * block. A failed allocation is not reported; it shows up as a silent Output.
 */
#include "granulator_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

#include "modulekit/shared_table.h"

using modulekit::pinMember;
using modulekit::processEntry;
using EnvelopeShare = modulekit::SharedTable<granulator::EnvelopeTables>;

namespace {

// Pin numbers, which are also the row positions in kPinTable. A pin added or moved here must be
// added or moved there too.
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
// Inputs have to stay together from 0 up to this one, since the status loop scans exactly that
// range and must not pick up the module's own outputs.
constexpr int32_t kLastInput = GlissAllowance;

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

// A seed for an open: the current time in the clock's finest unit plus a number of the open's own,
// spread by an odd 64-bit constant. Two instances opened in the same second, or on two host threads
// in the same clock tick, get different seeds and so different grain patterns.
uint64_t seedForOpen() {
  // Shared by all instances in the process. Relaxed order is enough because only the uniqueness of
  // the number matters; no other data is published through it.
  static std::atomic<uint64_t> opens{0};
  const uint64_t number = opens.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Unsigned arithmetic wraps modulo 2^64, and an odd factor keeps the products of different
  // numbers different. The first open adds 0, the second the constant itself.
  return ticks + number * 0x9E3779B97F4A7C15ULL;
}

// Two block sizes of silence before the sleep request, without overflowing for a huge block size.
int32_t twoBlocks(int32_t blockSize) {
  // Doubled in 64 bits and then limited: a block size of 2^30 gives 2147483648, one too many for
  // int32, and becomes 2147483647.
  const int64_t n = 2 * static_cast<int64_t>(blockSize);
  return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

}  // namespace

MODULEKIT_DEFINE_MODULE(GranulatorModule, 0xEBC38B10u, "QM_Granulator", "QMGranulator 1.1+", kAbout)

using M = GranulatorModule;
// Row order follows Pins. Gliss Allowance pairs a label with a factor, so label 3 means 8: a 20 ms
// grain at 44100 Hz and ratio 1 is 882 samples long and starts reading 8 x 882 = 7056 samples
// back, a Latency of 160 ms.
const modulekit::PinBinding GranulatorModule::kPinTable[] = {
    {{"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::input>},
    {{"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0}, pinMember<&M::pitch>},
    {{"Grain Size (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0}, pinMember<&M::grainSize>},
    {{"Grain Rate (ms)", PinDirection::In, PinDatatype::Stream, "20", "200,0,200,0", 0}, pinMember<&M::grainRate>},
    {{"Pitch Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::pitchVar>},
    {{"Grain Size Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::grainSizeVar>},
    {{"Grain Rate Var", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::grainRateVar>},
    {{"Phase Shift", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0}, pinMember<&M::phaseShift>},
    {{"Off/On", PinDirection::In, PinDatatype::Choice, "1", "off,on", 0}, pinMember<&M::offOn>},
    {{"Envelope Type", PinDirection::In, PinDatatype::Choice, "1",
      "None, Sine, Gaussian, quasi-Gaussian, Rectified Sine, Triangle, Trapezoid", 0},
     pinMember<&M::envelopeType>},
    {{"Gliss Allowance", PinDirection::In, PinDatatype::Choice, "1", "0=1,1=2,2=4,3=8,4=16,5=32,6=64,7=128", 0},
     pinMember<&M::glissFactor>},
    {{"Latency (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::latencyOut>},
    {{"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&M::output>},
    {{"Max Buffer (ms)", PinDirection::Parameter, PinDatatype::Float, "500", nullptr, 0}, pinMember<&M::maxBufferMs>},
    {{"Grain Pitch", PinDirection::Parameter, PinDatatype::Choice, "0", "Fixed,Variable", 0},
     pinMember<&M::grainPitch>},
};
// Catches a missing or extra row, but not two rows in the wrong order.
static_assert(std::size(GranulatorModule::kPinTable) == PinCount, "one entry per pin");

GranulatorModule::~GranulatorModule() {
  ring.reset();
  pitchTable.reset();
}

bool GranulatorModule::getPinProperties(int32_t index, PinProperties* properties) {
  return modulekit::describePinFrom(kPinTable, *this, index, properties);
}

void GranulatorModule::open() {
  ModuleBase::open();
  // Whatever Grain Pitch says: the first status change selects the function that fits.
  setProcessFunction(processEntry<&GranulatorModule::processFixedPitch>);
  resizeBuffer();
  // Must follow resizeBuffer, because the engine is given the buffer and the mask derived from its
  // size.
  prepareEngine();
}

// Leaves a zeroed buffer of the right size, or none if the allocation fails. At 44100 Hz, 500 ms
// is 22050 samples, so the size becomes 32768 and the mask 32767.
void GranulatorModule::resizeBuffer() {
  const int32_t wanted = granulator::ringSizeFor(getSampleRate(), maxBufferMs);
  // The old buffer is freed before the new one is requested, so the two never exist together. An
  // unchanged size reuses the memory and only clears it.
  if (ring != nullptr && wanted != size) ring.reset();
  size = wanted;
  // Also taken when an earlier allocation failed, so each later call tries again even at the same
  // size.
  if (ring == nullptr) ring.reset(new (std::nothrow) float[static_cast<size_t>(size)]);
  if (ring != nullptr) std::memset(ring.get(), 0, sizeof(float) * static_cast<size_t>(size));
  // A smaller buffer keeps the write position modulo its size; the content is cleared anyway.
  engine.attachBuffer(ring.get(), size - 1);
}

void GranulatorModule::prepareEngine() {
  // Once per instance, however often the host opens it.
  if (envelopes == nullptr) envelopes = &EnvelopeShare::acquire();
  // Without this table the engine does not report ready, and processGrains writes silence.
  pitchTable.reset(new (std::nothrow) double[granulator::kPitchSteps]);
  if (pitchTable != nullptr)
    std::memcpy(pitchTable.get(), granulator::tables::kPitchData, sizeof granulator::tables::kPitchData);
  engine.init(getSampleRate(), ring.get(), size - 1, pitchTable.get(), *envelopes);
  engine.seed(seedForOpen());
}

// Reacts to any pin, and a null pin just repeats the choice of process function.
void GranulatorModule::onPinStatusChange(modulekit::Pin* pin) {
  if (pin != nullptr && pin->getIndex() == MaxBuffer) {
    resizeBuffer();  // the grain in progress goes on reading, now from the cleared buffer
  }

  int32_t status = PinStatus::Stopped;
  // The highest status wins, so one running input is enough to keep grains going while the others
  // are static.
  for (int32_t i = 0; i <= kLastInput; ++i)
    if (const modulekit::Pin* p = getPin(i)) status = std::max(status, p->getStatus());

  if (const modulekit::Pin* out = getPin(Latency)) out->sendStatus(status, sampleClock());
  if (const modulekit::Pin* out = getPin(Output)) out->sendStatus(status, sampleClock());

  // Both grain functions drive the same engine, so changing Grain Pitch keeps the recording, the
  // clock and the grain in progress.
  if (status >= PinStatus::Running && offOn != 0) {
    if (grainPitch != 0) setProcessFunction(processEntry<&GranulatorModule::processVariablePitch>);
    else setProcessFunction(processEntry<&GranulatorModule::processFixedPitch>);
  } else {
    // Every status change that ends here starts the countdown afresh.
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

// Only Output is cleared; Latency is not written, and the engine stands still with nothing
// recorded.
void GranulatorModule::processSilence(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount > 0) std::fill(output + startOffset, output + startOffset + sampleCount, 0.0f);
  runDown(sleepCountdown, sampleCount);
}

template <bool VariablePitch>
void GranulatorModule::processGrains(int32_t startOffset, int32_t sampleCount) {
  if (sampleCount <= 0) return;
  float* const out = output + startOffset;
  // Needed although the status change also checks Off/On, since open installs a grain function
  // before any status has arrived.
  if (offOn == 0 || !engine.ready()) {
    std::fill(out, out + sampleCount, 0.0f);
    return;
  }
  // Filled by position with pointers of one type, so a swapped pair would still compile. The order
  // is that of GrainInputs.
  const granulator::GrainInputs in = {input + startOffset,        pitch + startOffset,     grainSize + startOffset,
                                      grainRate + startOffset,    pitchVar + startOffset,  grainSizeVar + startOffset,
                                      grainRateVar + startOffset, phaseShift + startOffset};
  // The engine carries its state from call to call, so a grain may span several blocks.
  engine.process<VariablePitch>(in, out, latencyOut + startOffset, sampleCount, {envelopeType, glissFactor});
}
