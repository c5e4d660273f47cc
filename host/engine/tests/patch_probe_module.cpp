// A module that shows on its outputs what the host tells it, so that the patch engine can be tested
// through the real boundary: the transport as GetTimeInfo answers it, the floating-point mode of the
// processing thread, the value of a choice, whether the path GetPinFilePath answers can be opened,
// the sample clock the host gives inside an event, and the transport as it stood at open. Its "Untold Switch" changes
// the record's process entry without telling the host, as a faulty module might.
#include <cstdio>

#include "modulekit/module_base.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

using modulekit::pinMember;
using modulekit::processEntry;

namespace {

enum Pins : int32_t {
  Position,
  Tempo,
  Playing,
  Flushing,
  FileOpened,
  ModeValue,
  File,
  Mode,
  EventClock,
  UntoldSwitch,
  OpenTempo,
  OpenPlaying,
  PinCount
};

class PatchProbeModule : public modulekit::ModuleBase {
 public:
  PatchProbeModule(HostCallback cb, int32_t handle) : ModuleBase(cb, handle) {}

  bool getPinProperties(int32_t index, PinProperties* p) override;

  void open() override {
    ModuleBase::open();
    // What the transport says while the module opens, for a module that sets itself up from it.
    if (const auto* info = reinterpret_cast<const TimeInfo*>(callHost(HostOpcode::GetTimeInfo, 0, kTimeInfoRequest))) {
      tempoAtOpen = static_cast<float>(info->tempo);
      playingAtOpen = (info->flags & TimeInfoFlag::TransportRunning) != 0 ? 1.0f : 0.0f;
    }
    setProcessFunction(processEntry<&PatchProbeModule::processProbe>);
  }

  void onPinStatusChange(modulekit::Pin* pin) override {
    if (pin->getIndex() == UntoldSwitch && untoldSwitch != 0.0f) {
      // The entry changes in the record, and ProcessFunctionChanged is not sent.
      pluginRecord()->process = processEntry<&PatchProbeModule::processSilence>;
      return;
    }
    if (pin->getIndex() != File) return;
    char path[300] = {0};
    callHost(HostOpcode::GetPinFilePath, File, sizeof path, path);
    opened = 0.0f;
    if (FILE* f = std::fopen(path, "rb")) {
      opened = 1.0f;
      std::fclose(f);
    }
  }

  void onDataMessage(int32_t, int32_t, int16_t) override { lastEventClock = static_cast<float>(sampleClock()); }

  void processSilence(int32_t start, int32_t count) {
    for (int32_t i = start; i < start + count; ++i) modeValue[i] = -1.0f;
  }

  // Position is the beat of every sample: the record's position plus beats per sample times the
  // buffer position, as a module that follows the host's beat computes it.
  void processProbe(int32_t start, int32_t count) {
    const auto* info = reinterpret_cast<const TimeInfo*>(callHost(HostOpcode::GetTimeInfo, 0, kTimeInfoRequest));
    float flush = 0.0f;
#if defined(__SSE__) || defined(__x86_64__)
    flush = (_mm_getcsr() & 0x8040u) == 0x8040u ? 1.0f : 0.0f;
#endif
    for (int32_t i = start; i < start + count; ++i) {
      double beat = -1.0, bpm = -1.0, run = -1.0;
      if (info != nullptr) {
        run = (info->flags & TimeInfoFlag::TransportRunning) != 0 ? 1.0 : 0.0;
        bpm = info->tempo;
        beat = info->position + (run != 0.0 ? info->tempo / (getSampleRate() * 60.0) * i : 0.0);
      }
      position[i] = static_cast<float>(beat);
      tempo[i] = static_cast<float>(bpm);
      playing[i] = static_cast<float>(run);
      flushing[i] = flush;
      fileOpened[i] = opened;
      modeValue[i] = mode;
      eventClock[i] = lastEventClock;
      openTempo[i] = tempoAtOpen;
      openPlaying[i] = playingAtOpen;
    }
  }

 private:
  static const modulekit::PinBinding kPinTable[];

  float* position = nullptr;
  float* tempo = nullptr;
  float* playing = nullptr;
  float* flushing = nullptr;
  float* fileOpened = nullptr;
  float* modeValue = nullptr;
  const char* file = nullptr;
  int16_t mode = 0;
  float* eventClock = nullptr;
  float untoldSwitch = 0.0f;
  float* openTempo = nullptr;
  float* openPlaying = nullptr;
  float tempoAtOpen = -1.0f;
  float playingAtOpen = -1.0f;
  float opened = 0.0f;
  float lastEventClock = -1.0f;
};

const modulekit::PinBinding PatchProbeModule::kPinTable[] = {
    {{"Position", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&PatchProbeModule::position>},
    {{"Tempo", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&PatchProbeModule::tempo>},
    {{"Playing", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&PatchProbeModule::playing>},
    {{"Flushing", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0}, pinMember<&PatchProbeModule::flushing>},
    {{"File Opened", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&PatchProbeModule::fileOpened>},
    {{"Mode Value", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&PatchProbeModule::modeValue>},
    {{"File", PinDirection::In, PinDatatype::Text, "", "wav", PinFlag::FileName}, pinMember<&PatchProbeModule::file>},
    {{"Mode", PinDirection::Parameter, PinDatatype::Choice, "0", "Off, Slow = 4 ,Fast=8", 0},
     pinMember<&PatchProbeModule::mode>},
    {{"Event Clock", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&PatchProbeModule::eventClock>},
    {{"Untold Switch", PinDirection::Parameter, PinDatatype::Float, "0", nullptr, 0},
     pinMember<&PatchProbeModule::untoldSwitch>},
    {{"Open Tempo", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&PatchProbeModule::openTempo>},
    {{"Open Playing", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
     pinMember<&PatchProbeModule::openPlaying>},
};

bool PatchProbeModule::getPinProperties(int32_t index, PinProperties* p) {
  return modulekit::describePinFrom(kPinTable, *this, index, p);
}

}  // namespace

MODULEKIT_DEFINE_MODULE(PatchProbeModule, 0x50505242u, "PatchProbe", "Patch probe",
                        "Shows the transport, the floating-point mode and file paths the host gives.\n"
                        "Its texts are code page 1252: caf\xE9 au lait, 5 \x80.\n")
