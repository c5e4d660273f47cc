// Plays one 16- or 24-bit PCM WAVE file, streamed from disk through a 1024-frame window, with gate,
// rewind, position, start and end adjustment, 1 V/octave pitch, direction and repeat (optionally over
// the file's own sampler loop). The playback itself is PlaybackEngine's; this class is its boundary.
#pragma once

#include <cstdint>

#include "modulekit/module_base.h"
#include "playback_engine.h"

class WavePlayerModule : public modulekit::ModuleBase {
 public:
  WavePlayerModule(HostCallback callback, int32_t hostHandle);
  ~WavePlayerModule() override;

  void onPinStatusChange(modulekit::Pin* pin) override;
  void open() override;
  bool getPinProperties(int32_t index, PinProperties* properties) override;

  void processPlayOnce(int32_t startOffset, int32_t sampleCount);
  void processPlayRepeat(int32_t startOffset, int32_t sampleCount);
  void processPlayRunDown(int32_t startOffset, int32_t sampleCount);

  static constexpr int32_t kFileNameSize = 300;

  // The pins in host order, each with the member the host writes.
  static const modulekit::PinBinding kPinTable[];

 private:
  void loadWaveFile();
  PlaybackEngine::Streams streams() const;
  PlaybackEngine::Modes modes() const;

  // Host-written stream members.
  float* gate = nullptr;
  float* rewind = nullptr;
  float* filePosIn = nullptr;
  float* startAdj = nullptr;
  float* endAdj = nullptr;
  float* pitch = nullptr;
  float* outputL = nullptr;
  float* outputR = nullptr;
  float* filePosOut = nullptr;
  float* playLengthOut = nullptr;

  // Host-written choices.
  int16_t rewindMode = 0;
  int16_t direction = 0;
  int16_t gateMode = 0;
  int16_t useFileLoop = 0;
  int16_t repeat = 1;
  const char* filePinText = nullptr;

  PlaybackEngine playback;
  const PitchRateTable* rateTable = nullptr;  // held from open to destruction
  char fileName[kFileNameSize] = {};
};
