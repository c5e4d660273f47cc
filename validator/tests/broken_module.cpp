// A module with deliberate faults, so that the validator's tests can see each one reported. Which
// faults it has is fixed at build time by BROKEN_FAULTS (a sum of the Fault bits below); the
// `brokenmodule` deliverable has all of them, each variant one.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "modulekit/module_base.h"

#ifndef BROKEN_FAULTS
#define BROKEN_FAULTS 0
#endif

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

enum Fault : int {
  WritesPastRange = 1,   // writes one sample after the range it was given
  ChangesRounding = 2,   // leaves the rounding mode at toward-zero
  AllocatesInProcess = 4,
  CrashesOnNaN = 8,      // a NaN input sample makes it write through a null pointer
  HangsOnInfinity = 16,  // an infinite input sample makes it loop for ever
  LeaksAtClose = 32,     // allocates a table at open and never frees it
  KeepsBufferPointer = 64,  // writes through the output address it saw first, not the member
  Prints = 128,             // writes to its standard output and error at open and in process
  HangsInOpen = 256,        // Open never returns
};
constexpr int kFaults = BROKEN_FAULTS;

#if defined(BROKEN_TABLE)
// An incoherent pin table (and an empty name): a direction no host knows, AutoDuplicate on a property that is not the
// last, a choice whose default is not in its list, and a member shared by every instance.
enum Pins : int32_t { Input, Output, Gain, Mode, PinCount };
const PinSpec kPins[PinCount] = {
    {"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, PinFlag::AutoDuplicate},
    {"Gain", static_cast<PinDirection>(2), PinDatatype::Float, "1", nullptr, 0},
    {"Mode", PinDirection::Parameter, PinDatatype::Choice, "5", "a,b=2", 0},
};
int16_t sharedMode = 0;
#else
enum Pins : int32_t { Input, Output, Gain, PinCount };
const PinSpec kPins[PinCount] = {
    {"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Gain", PinDirection::Parameter, PinDatatype::Float, "1", nullptr, 0},
};
#endif

void* volatile sink = nullptr;
int* volatile nowhere = nullptr;
float* volatile scratch = nullptr;

class BrokenModule : public modulekit::ModuleBase {
 public:
  BrokenModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}
  bool getPinProperties(int32_t index, PinProperties* p) override {
#if defined(BROKEN_TABLE)
    void* const members[PinCount] = {&input, &output, &gain, &sharedMode};
#else
    void* const members[PinCount] = {&input, &output, &gain};
#endif
    if (index < 0 || index >= PinCount) return false;
    modulekit::describePin(p, kPins[index], members[index]);
    return true;
  }
  void open() override {
    ModuleBase::open();
    if ((kFaults & HangsInOpen) != 0)
      while (sink != &sink) {
      }
    if ((kFaults & Prints) != 0) {
      std::printf("BrokenModule: opened\n");
      std::fflush(stdout);
    }
    if ((kFaults & LeaksAtClose) != 0) table = new float[256]();
    setProcessFunction(processEntry<&BrokenModule::processGain>);
  }
  void onPinStatusChange(modulekit::Pin*) override {
    if (modulekit::Pin* out = getPin(Output)) out->sendStatus(PinStatus::Running, sampleClock());
  }
  void processGain(int32_t start, int32_t count) {
    if (kept == nullptr || (kFaults & KeepsBufferPointer) == 0) kept = output;
    float* const out = kept;
    for (int32_t i = start; i < start + count; ++i) {
      const float x = input[i];
      if ((kFaults & CrashesOnNaN) != 0 && std::isnan(x)) *nowhere = 1;
      if ((kFaults & HangsOnInfinity) != 0 && std::isinf(x))
        while (sink != &sink) {
        }
      out[i] = x * gain;
    }
    if ((kFaults & WritesPastRange) != 0) output[start + count] = 0.0f;
    if ((kFaults & Prints) != 0 && printed < 3) {
      // No newline on stdout: text that would run into whatever the reader expects next.
      std::printf("{\"processed\": %d", static_cast<int>(count));
      std::fflush(stdout);
      std::fprintf(stderr, "BrokenModule: processed %d samples\n", static_cast<int>(count));
      ++printed;
    }
    if ((kFaults & ChangesRounding) != 0) std::fesetround(FE_TOWARDZERO);
    if ((kFaults & AllocatesInProcess) != 0) {
      sink = std::malloc(64);
      std::free(sink);
      scratch = new float[16];
      delete[] scratch;
    }
  }

 private:
  float* input = nullptr;
  float* output = nullptr;
  float gain = 1.0f;
  float* table = nullptr;
  float* kept = nullptr;
  int printed = 0;
};

}  // namespace

#if defined(BROKEN_TABLE)
MODULEKIT_DEFINE_MODULE(BrokenModule, 0x42524B4Eu, "BrokenTable", "", "An empty name and an incoherent pin table.\n")
#else
MODULEKIT_DEFINE_MODULE(BrokenModule, 0x42524B4Eu, "BrokenModule", "Broken module", "Faults on purpose, for the validator.\n")
#endif

#if defined(BROKEN_EXTRA_EXPORT)
// A third export, which no module of this boundary may have.
extern "C" MK_EXPORT int32_t MK_CALL extraEntry() { return 1; }
#endif
