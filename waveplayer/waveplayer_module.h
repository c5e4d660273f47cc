// Plays one 16- or 24-bit PCM WAVE file, streamed from disk through a 1024-frame window, with gate,
// rewind, position, start and end adjustment, 1 V/octave pitch, direction and repeat (optionally over
// the file's own sampler loop).
#pragma once

#include <cstdint>

#include "modulekit/module_base.h"

class WaveFileReader;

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

  static constexpr int32_t kWindowFrames = 1024;
  static constexpr int32_t kFileNameSize = 300;

 private:
  // The interpolated stereo sample at `position` (frames), through the window.
  void sampleAt(double position, float& left, float& right);
  // The same, with the read from inside the window inlined into the sample loops.
  inline void sampleAtInline(double position, float& left, float& right);
  void loadWaveFile();
  // The sample loop of processPlayOnce (Repeat false) and processPlayRepeat (Repeat true).
  template <bool Repeat>
  void playSamples(int32_t startOffset, int32_t sampleCount);
  void updateRate(float pitchValue);
  // The file turned out to hold fewer frames: it now ends before frame `end`.
  void shortenFile(int32_t end);
  // Reads a whole window from frame `first` (shortening the file on a short read); false when
  // nothing could be read, which leaves the window empty.
  bool refillWindow(int32_t first);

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

  // Playback state.
  double playStart = 0.0;
  double lastFrame = 0.0;
  double playEnd = 1.0;
  double position = 0.0;
  double increment = 1.0;
  double playLengthValue = 0.0;
  double playLengthFactor = 0.0;
  float previousRewind = 0.0f;
  int16_t rewindMode = 0;
  int16_t direction = 0;
  float previousGate = 0.0f;
  int16_t gateMode = 0;
  bool playing = false;
  float previousFilePos = 0.0f;
  int16_t useFileLoop = 0;
  double fileLoopStart = 0.0;
  double fileLoopEnd = 0.0;
  float previousPitch = 0.5f;
  bool rateStale = false;  // set by a load: the next played sample computes the rate afresh
  double rateRatio = 1.0;
  double hostSampleRate = 44100.0;

  // Window: slot k holds frame windowFirst + k, for k = 0 .. windowLast - windowFirst.
  int32_t windowFirst = 0;
  int32_t windowLast = 0;
  bool windowEmpty = true;
  float* windowLeft = nullptr;
  float* windowRight = nullptr;

  int32_t frameCount = 0;
  WaveFileReader* reader = nullptr;
  double filePosScale = 0.0;
  int32_t idleCounter = 0;
  int32_t blockSize = 0;
  int32_t fileSampleRate = 0;
  int16_t repeat = 1;
  bool countedInTable = false;
  char fileName[kFileNameSize] = {};
  const char* filePinText = nullptr;
};
