// A module with deliberate faults, so that the validator's tests can see each one reported. Which
// faults it has is fixed at build time by BROKEN_FAULTS (a sum of the Fault bits below); the
// `brokenmodule` deliverable has all of them, each variant one.
#include <cfenv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "modulekit/module_base.h"

#ifndef BROKEN_FAULTS
#define BROKEN_FAULTS 0
#endif

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

enum Fault : int {
  WritesPastRange = 1,  // writes one sample after the range it was given
  ChangesRounding = 2,  // leaves the rounding mode at toward-zero
  AllocatesInProcess = 4,
  CrashesOnNaN = 8,           // a NaN input sample makes it write through a null pointer
  HangsOnInfinity = 16,       // an infinite input sample makes it loop for ever
  LeaksAtClose = 32,          // allocates a table at open and never frees it
  KeepsBufferPointer = 64,    // writes through the output address it saw first, not the member
  Prints = 128,               // writes to its standard output and error at open and in process
  HangsInOpen = 256,          // Open never returns
  LocksInProcess = 512,       // locks a mutex and waits a microsecond on a condition in process
  SleepsInProcess = 1024,     // sleeps a millisecond now and then in process
  ReadsFileInProcess = 2048,  // seeks and reads a file (opened at Open) in process
  SharesStaticBuffer = 4096,  // mixes in a delay line that every instance shares
  LeaksGlobalLine = 8192,     // a delay line in a global, never reset: each instance starts where the last stopped
};
constexpr int kFaults = BROKEN_FAULTS;

#if defined(BROKEN_TABLE) && BROKEN_TABLE == 2
// A choice list with a fault in every item but one: an '=' with no number, no label, a value twice,
// a value outside 16 bits.
enum Pins : int32_t { Input, Output, Gain, Mode, PinCount };
const PinSpec kPins[PinCount] = {
    {"Input", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Output", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Gain", PinDirection::Parameter, PinDatatype::Float, "1", nullptr, 0},
    {"Mode", PinDirection::Parameter, PinDatatype::Choice, "1", "x= ,=3,a=1,b=1,c=99999", 0},
};
#elif defined(BROKEN_TABLE)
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
std::mutex lock;
std::condition_variable signal;
float shared[64];      // a delay line every instance takes for its own (SharesStaticBuffer)
float globalLine[64];  // a delay line with its position, kept from instance to instance (LeaksGlobalLine)
uint32_t globalPosition = 0;
int* volatile nowhere = nullptr;
float* volatile scratch = nullptr;

class BrokenModule : public modulekit::ModuleBase {
 public:
  BrokenModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}
  bool getPinProperties(int32_t index, PinProperties* p) override {
#if defined(BROKEN_TABLE) && BROKEN_TABLE == 2
    void* const members[PinCount] = {&input, &output, &gain, &mode};
#elif defined(BROKEN_TABLE)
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
    if ((kFaults & SharesStaticBuffer) != 0)
      for (float& x : shared) x = 0.0f;
    if ((kFaults & LocksInProcess) != 0) {
      // Once here, so that the runtime's lazy set-up of the mutex and condition is not in process.
      std::unique_lock<std::mutex> held(lock);
      signal.wait_for(held, std::chrono::microseconds(1));
    }
    if ((kFaults & ReadsFileInProcess) != 0 && file == nullptr) {
      file = std::tmpfile();
      if (file != nullptr) std::fputs("a file the module reads in process\n", file);
    }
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
    if ((kFaults & LocksInProcess) != 0) {
      std::unique_lock<std::mutex> held(lock);
      signal.wait_for(held, std::chrono::microseconds(1));
    }
    // A millisecond every 64 calls (a shorter sleep may not reach the system's Sleep on Windows).
    if ((kFaults & SleepsInProcess) != 0 && calls++ % 64 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if ((kFaults & ReadsFileInProcess) != 0 && file != nullptr) {
      char text[16];
      std::fseek(file, 0, SEEK_SET);
      if (std::fread(text, 1, sizeof text, file) == 0) out[start] = 0.0f;
    }
    if ((kFaults & SharesStaticBuffer) != 0)
      for (int32_t i = start; i < start + count; ++i) {
        float& delayed = shared[static_cast<uint32_t>(i) % 64u];
        const float x = out[i];
        out[i] = x + 0.5f * delayed;
        delayed = x;
      }
    if ((kFaults & LeaksGlobalLine) != 0)
      for (int32_t i = start; i < start + count; ++i) {
        float& delayed = globalLine[globalPosition];
        const float x = out[i];
        out[i] = x + 0.5f * delayed;
        delayed = x;
        globalPosition = (globalPosition + 1) % 64u;
      }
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
  int16_t mode = 1;
  float* table = nullptr;
  float* kept = nullptr;
  int printed = 0;
  int calls = 0;
  std::FILE* file = nullptr;

 public:
  ~BrokenModule() override {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

#if defined(BROKEN_TABLE) && BROKEN_TABLE == 1
MODULEKIT_DEFINE_MODULE(BrokenModule, 0x42524B4Eu, "BrokenTable", "", "An empty name and an incoherent pin table.\n")
#else
MODULEKIT_DEFINE_MODULE(BrokenModule, 0x42524B4Eu, "BrokenModule", "Broken module",
                        "Faults on purpose, for the validator.\n")
#endif

#if defined(BROKEN_EXTRA_EXPORT)
// A third export, which no module of this boundary may have.
extern "C" MK_EXPORT int32_t MK_CALL extraEntry() { return 1; }
#endif
