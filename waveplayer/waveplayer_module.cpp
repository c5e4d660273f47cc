#include "waveplayer_module.h"

#include <cmath>
#include <cstring>
#include <new>

#include "wave_file_reader.h"

using modulekit::PinSpec;
using modulekit::processEntry;

namespace {

// Eases the level to 0.75 within 1000 frames of the file start, the loop end and the loop start,
// tried in that order. (d is negative only before the file start, where the sample is silence
// anyway; an infinite position must not turn that silence into a NaN.)
inline void loopPointFade(double pos, double loopStart, double loopEnd, float& left, float& right) {
  float d = static_cast<float>(pos);
  if (pos > 1000.0) {
    d = static_cast<float>(std::fabs(pos - loopEnd));
    if (d > 1000.0f) d = static_cast<float>(std::fabs(pos - loopStart));
  }
  if (d < 1000.0f && d >= 0.0f) {
    const float gain = d * 0.00025f + 0.75f;
    left *= gain;
    right *= gain;
  }
}

enum Pins : int32_t {
  Gate,
  Rewind,
  WaveFileIn,
  FilePosIn,
  StartAdj,
  EndAdj,
  Pitch,
  Direction,
  Repeat,
  UseFileLoop,
  RewindMode,
  GateMode,
  OutputL,
  OutputR,
  FilePosOut,
  PlayLength,
  PinCount
};

// Input and output "File Pos" share this one string.
const char kFilePos[] = "File Pos";

const PinSpec kPins[PinCount] = {
    {"Gate", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Rewind", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Wave File in", PinDirection::In, PinDatatype::Text, nullptr, "wav", PinFlag::FileName},
    {kFilePos, PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"Start Adj", PinDirection::In, PinDatatype::Stream, "0", nullptr, 0},
    {"End Adj", PinDirection::In, PinDatatype::Stream, "10", nullptr, 0},
    {"Pitch", PinDirection::In, PinDatatype::Stream, "5", nullptr, 0},
    {"Direction", PinDirection::In, PinDatatype::Choice, "0", "Fwd,Rev", 0},
    {"Repeat", PinDirection::In, PinDatatype::Choice, "1", "Off,On", 0},
    {"Use File Loop", PinDirection::In, PinDatatype::Choice, "0", "Off,On", 0},
    {"Rewind Mode", PinDirection::In, PinDatatype::Choice, "0", "Full,File Pos", 0},
    {"Gate Mode", PinDirection::In, PinDatatype::Choice, "0", "Off/On,Trigger", 0},
    {"Output L", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Output R", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {kFilePos, PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
    {"Play Length (ms)", PinDirection::Out, PinDatatype::Stream, nullptr, nullptr, 0},
};

const char kAbout[] =
    "QM WavePlayer2+ V1.1.3\n"
    "Plays 16-bit and 24-bit PCM WAVE files recorded at any sample rate.\n"
    "Gated start and stop, rewind, variable play position and variable pitch,\n"
    "forward and reverse play, adjustable start and end points, and repeat\n"
    "that can use the loop points stored in the file.\n"
    "\n"
    "Inputs:\n"
    "Gate - plays while not 0 (Off/On), or starts play on a rising edge (Trigger).\n"
    "Rewind - a rising edge goes back to the start (Fwd) or the end (Rev),\n"
    "  or to the File Pos position in File Pos rewind mode.\n"
    "Wave File in - the WAVE file to play.\n"
    "File Pos - play position, 0-10 volts over the whole file; a change jumps there.\n"
    "Start Adj - start of the play range, 0-10 volts over the whole file.\n"
    "End Adj - end of the play range, 0-10 volts over the whole file.\n"
    "Pitch - 1 volt/octave, 5 volts = as recorded.\n"
    "Direction - Fwd or Rev.\n"
    "Repeat - Off plays the range once, On repeats it.\n"
    "Use File Loop - On repeats between the loop points stored in the file.\n"
    "Rewind Mode - Full rewinds to the range start or end; File Pos to File Pos,\n"
    "  also at each repeat without file loop.\n"
    "Gate Mode - Off/On or Trigger.\n"
    "\n"
    "Outputs:\n"
    "Output L - left channel (a mono file feeds both).\n"
    "Output R - right channel.\n"
    "File Pos - play position, 0-10 volts over the whole file.\n"
    "Play Length (ms) - duration of the play range at the current pitch, 1 volt per millisecond.\n";

// Generated from tables/make_pitch_rate_table.cpp: 2^x in double precision, stored as float bits.
const uint32_t kPitchRateBits[513] = {
#include "tables/pitch_rate_table.inc"
};

// pitchRateTable: shared by every instance that has been opened; built by the first, freed after the
// last of them is destroyed.
float* pitchRateTable = nullptr;
int32_t pitchRateTableUsers = 0;

void acquirePitchRateTable() {
  if (pitchRateTableUsers++ == 0) {
    pitchRateTable = new (std::nothrow) float[513];
    if (pitchRateTable != nullptr) std::memcpy(pitchRateTable, kPitchRateBits, sizeof kPitchRateBits);
  }
}

void releasePitchRateTable() {
  if (pitchRateTableUsers > 0 && --pitchRateTableUsers == 0) {
    delete[] pitchRateTable;
    pitchRateTable = nullptr;
  }
}

static_assert(sizeof(float) == sizeof(uint32_t), "float is 32-bit");

}  // namespace

MODULEKIT_DEFINE_MODULE(WavePlayerModule, 0x760C8D08u, "QM_WavePlayer2+", "quillam WavePlayer2+ module ", kAbout)

WavePlayerModule::WavePlayerModule(HostCallback callback, int32_t hostHandle) : ModuleBase(callback, hostHandle) {}

WavePlayerModule::~WavePlayerModule() {
  delete reader;
  delete[] windowLeft;
  delete[] windowRight;
  // Only an instance that counted itself in at open counts itself out.
  if (countedInTable) releasePitchRateTable();
}

bool WavePlayerModule::getPinProperties(int32_t index, PinProperties* properties) {
  void* const members[PinCount] = {&gate,        &rewind,     &filePinText, &filePosIn, &startAdj, &endAdj,
                                   &pitch,       &direction,  &repeat,      &useFileLoop, &rewindMode,
                                   &gateMode,    &outputL,    &outputR,     &filePosOut, &playLengthOut};
  if (index < 0 || index >= PinCount) return false;
  modulekit::describePin(properties, kPins[index], members[index]);
  return true;
}

void WavePlayerModule::open() {
  setProcessFunction(processEntry<&WavePlayerModule::processPlayOnce>);
  ModuleBase::open();
  blockSize = getBlockSize();
  hostSampleRate = static_cast<double>(getSampleRate());
  if (windowLeft == nullptr) windowLeft = new (std::nothrow) float[kWindowFrames]();
  if (windowRight == nullptr) windowRight = new (std::nothrow) float[kWindowFrames]();
  if (!countedInTable) {
    acquirePitchRateTable();
    countedInTable = true;
  }
}

void WavePlayerModule::loadWaveFile() {
  delete reader;
  reader = nullptr;

  // The host writes an openable path for pin 2; whatever it writes, the name ends in the buffer.
  fileName[0] = '\0';
  callHost(HostOpcode::GetPinFilePath, WaveFileIn, kFileNameSize, fileName, 0.0f);
  fileName[kFileNameSize - 1] = '\0';

  position = 0.0;
  windowEmpty = true;
  playing = false;
  lastFrame = 0.0;
  filePosScale = 0.0;
  frameCount = 0;
  previousPitch = 0.0f;
  rateStale = true;  // even a Pitch of exactly 0 V must not keep the previous file's rate

  reader = new (std::nothrow) WaveFileReader();
  if (reader == nullptr) return;
  if (reader->openFile(fileName) != WaveFileReader::Accepted) return;

  frameCount = reader->frameCount();
  if (frameCount > 1) {
    lastFrame = frameCount - 1.0;
    filePosScale = 1.0 / (frameCount - 1);
  }
  const int32_t newRate = reader->sampleRate();
  if (newRate != fileSampleRate) playLengthFactor *= static_cast<double>(fileSampleRate) / newRate;
  fileSampleRate = newRate;
  rateRatio = 1.0;
  if (hostSampleRate != 0.0) rateRatio = fileSampleRate / hostSampleRate;

  // A loop that cannot play (empty, reversed or starting before the file) is ignored, and an end
  // past the data is taken as the last frame.
  double loopStart = reader->loopStart();
  double loopEnd = reader->loopEnd();
  if (loopEnd <= 0.0 || loopEnd > lastFrame) loopEnd = lastFrame;
  if (loopStart < 0.0 || loopStart >= loopEnd) {
    loopStart = 0.0;
    loopEnd = lastFrame;
  }
  fileLoopStart = loopStart;
  fileLoopEnd = loopEnd;
}

void WavePlayerModule::shortenFile(int32_t end) {
  if (end >= frameCount) return;
  frameCount = end < 0 ? 0 : end;
  filePosScale = frameCount > 1 ? 1.0 / (frameCount - 1) : 0.0;
}

bool WavePlayerModule::refillWindow(int32_t first) {
  const int32_t got = reader->seekFrame(first) ? reader->readFrames(windowLeft, windowRight, kWindowFrames) : 0;
  if (got < kWindowFrames) shortenFile(first + got);
  if (got == 0) {
    windowEmpty = true;
    return false;
  }
  windowFirst = first;
  windowLast = first + got - 1;
  return true;
}

void WavePlayerModule::sampleAt(double p, float& left, float& right) {
  float* const wl = windowLeft;
  float* const wr = windowRight;
  if (!windowEmpty && p >= windowFirst && p < windowLast) {
    const double offset = p - windowFirst;
    const int32_t k = static_cast<int32_t>(offset);
    const double f = offset - k;
    left = static_cast<float>(wl[k] + (wl[k + 1] - wl[k]) * f);
    right = static_cast<float>(wr[k] + (wr[k + 1] - wr[k]) * f);
    idleCounter = 0;
    return;
  }
  // Outside the file, and any position that is not a number or infinite.
  if (!(p >= 0.0 && p < static_cast<double>(frameCount)) || wl == nullptr || wr == nullptr || reader == nullptr) {
    left = right = 0.0f;
    ++idleCounter;
    return;
  }
  const int32_t n = static_cast<int32_t>(p);
  const double f = p - n;

  // The file's final frame, already held: nothing follows it, so it is held for the whole frame.
  if (!windowEmpty && n == windowLast && n == frameCount - 1) {
    left = wl[n - windowFirst];
    right = wr[n - windowFirst];
    idleCounter = 0;
    return;
  }

  if (increment > 0.0) {
    if (!windowEmpty && n == windowLast) {
      // Steady forward play: carry frame `last` to slot 0 and read the next 1023 behind it.
      wl[0] = wl[windowLast - windowFirst];
      wr[0] = wr[windowLast - windowFirst];
      const int32_t want = kWindowFrames - 1;
      const int32_t got = reader->seekFrame(n + 1) ? reader->readFrames(wl + 1, wr + 1, want) : 0;
      windowFirst = n;
      windowLast = n + got;
      if (got < want) shortenFile(n + 1 + got);
    } else if (!refillWindow(n)) {
      left = right = 0.0f;
      return;
    }
  } else {
    const int32_t start = n > 1022 ? n - 1022 : 0;
    if (!windowEmpty && n == windowFirst - 1) {
      // Steady reverse play: read frames start .. n and put frame `first` right after them.
      const float carriedL = wl[0];
      const float carriedR = wr[0];
      const int32_t want = n - start + 1;
      const int32_t got = reader->seekFrame(start) ? reader->readFrames(wl, wr, want) : 0;
      if (got == want) {
        wl[got] = carriedL;
        wr[got] = carriedR;
        windowFirst = start;
        windowLast = n + 1;
      } else {
        shortenFile(start + got);
        if (got == 0) {
          windowEmpty = true;
          left = right = 0.0f;
          return;
        }
        windowFirst = start;
        windowLast = start + got - 1;
      }
    } else if (!refillWindow(start)) {
      left = right = 0.0f;
      return;
    }
  }
  windowEmpty = false;

  if (n > windowLast) {  // the data ended before this frame
    left = right = 0.0f;
    return;
  }
  const int32_t k = n - windowFirst;
  if (n < windowLast) {
    left = static_cast<float>(wl[k] + (wl[k + 1] - wl[k]) * f);
    right = static_cast<float>(wr[k] + (wr[k + 1] - wr[k]) * f);
  } else {
    left = wl[k];  // the last frame there is: held
    right = wr[k];
  }
  idleCounter = 0;
}

inline void WavePlayerModule::sampleAtInline(double p, float& left, float& right) {
  if (!windowEmpty && p >= windowFirst && p < windowLast) {
    const double offset = p - windowFirst;
    const int32_t k = static_cast<int32_t>(offset);
    const double f = offset - k;
    const float* wl = windowLeft + k;
    const float* wr = windowRight + k;
    left = static_cast<float>(wl[0] + (wl[1] - wl[0]) * f);
    right = static_cast<float>(wr[0] + (wr[1] - wr[0]) * f);
    idleCounter = 0;
    return;
  }
  sampleAt(p, left, right);
}

void WavePlayerModule::updateRate(float pitchValue) {
  previousPitch = pitchValue;
  const float y = static_cast<float>((static_cast<double>(pitchValue) + 1.0) * 256.0);
  // Only Pitch between -10.04 V and +10 V indexes the table; anything else, NaN included, keeps the
  // rate in force.
  if (!(y > -1.0f && y < 512.0f) || pitchRateTable == nullptr) return;
  const int32_t k = static_cast<int32_t>(y);
  const float fraction = y - static_cast<float>(k);
  const float* t = pitchRateTable;
  const double rate = static_cast<double>(t[k] + (t[k + 1] - t[k]) * fraction) * rateRatio;
  rateStale = false;
  increment = rate;
  playLengthFactor = 100.0 / (rate * hostSampleRate);
  playLengthValue = (playEnd - playStart) * playLengthFactor;
  if (direction == 1) increment = -rate;
}

// True when x[from .. to) all equal x[from] (false for a NaN, which equals nothing); written as a
// reduction without early exit so that it vectorises.
inline bool constantOver(const float* __restrict x, int32_t from, int32_t to) {
  const float first = x[from];
  int32_t differs = 0;
  for (int32_t j = from; j < to; ++j) differs |= (x[j] != first);
  return differs == 0;
}

// The sample loop of both playing functions. Hot state lives in locals for the length of the call
// and goes back to the members around the rare calls that use them (rate update, window refill).
template <bool Repeat>
inline void WavePlayerModule::playSamples(int32_t startOffset, int32_t sampleCount) {
  const float* __restrict gateIn = gate;
  const float* __restrict rewindIn = rewind;
  const float* __restrict filePosInput = filePosIn;
  const float* __restrict startIn = startAdj;
  const float* __restrict endIn = endAdj;
  const float* __restrict pitchIn = pitch;
  float* __restrict outL = outputL;
  float* __restrict outR = outputR;
  float* __restrict outPos = filePosOut;
  float* __restrict outLength = playLengthOut;

  const double last = lastFrame;
  const bool reverse = direction == 1;
  const bool rewindToFilePos = rewindMode == 1;
  const bool trigger = gateMode == 1;
  const bool fileLoop = useFileLoop == 1;
  double pos = position;
  double start = playStart;
  double end = playEnd;
  double lengthValue = playLengthValue;
  float lastRewind = previousRewind;
  float lastGate = previousGate;
  float lastFilePos = previousFilePos;
  bool isPlaying = playing;

  // With every control input constant over the call, the controls can only act on its first
  // sample: afterwards the range is fixed, Rewind and Gate have no edge, File Pos does not move and
  // Pitch is unchanged. Those samples then take the short loop below for as long as they play
  // from inside the window without reaching a loop point or a range end.
  const int32_t stop = startOffset + sampleCount;
  const bool steadyControls = sampleCount > 1 && constantOver(startIn, startOffset, stop) &&
                              constantOver(endIn, startOffset, stop) && constantOver(rewindIn, startOffset, stop) &&
                              constantOver(gateIn, startOffset, stop) &&
                              constantOver(filePosInput, startOffset, stop) && constantOver(pitchIn, startOffset, stop);

  for (int32_t i = startOffset; i < stop; ++i) {
    if (steadyControls && i > startOffset && isPlaying && (trigger || gateIn[i] != 0.0f) &&
        filePosInput[i] == lastFilePos && pitchIn[i] == previousPitch && !rateStale && !windowEmpty) {
      const double inc = increment;
      const double first = windowFirst;
      const double lastHeld = windowLast;
      const float* wl = windowLeft;
      const float* wr = windowRight;
      const double scale = filePosScale;
      const float length = static_cast<float>(lengthValue);
      double loopStart = 0.0, loopEnd = 0.0;
      if (Repeat) {
        loopStart = fileLoop ? fileLoopStart : start;
        loopEnd = fileLoop ? fileLoopEnd : end;
      }
      const int32_t from = i;
      // One sample of the steady run (the same steps as the sample loop below takes).
      auto steadySample = [&](int32_t at) {
        const double offset = pos - first;
        const int32_t k = static_cast<int32_t>(offset);
        const double f = offset - k;
        float left = static_cast<float>(wl[k] + (wl[k + 1] - wl[k]) * f);
        float right = static_cast<float>(wr[k] + (wr[k + 1] - wr[k]) * f);
        // Beyond 1001 frames of all three points no fade applies (whatever the rounding of d).
        if (Repeat && !(pos > 1001.0 && std::fabs(pos - loopEnd) > 1001.0 && std::fabs(pos - loopStart) > 1001.0))
          loopPointFade(pos, loopStart, loopEnd, left, right);
        outL[at] = left;
        outR[at] = right;
        pos += inc;
        outPos[at] = static_cast<float>(pos * scale);
        outLength[at] = length;
      };
      // While this holds, the sample plays from inside the window with no loop point or range end
      // to handle.
      auto clear = [&] {
        return pos >= first && pos < lastHeld &&
               (Repeat ? (reverse ? pos > loopStart : pos < loopEnd) : (pos >= start && pos <= end));
      };
      // As many samples as certainly stay clear (with a margin for the rounding of the position
      // sum) run without the checks; the rest check each sample.
      if (clear()) {
        // The distance to the nearest bound the motion approaches.
        const double step = std::fabs(inc);
        double room = inc > 0.0 ? lastHeld - pos : pos - first;
        double bound;
        if (Repeat) {
          bound = inc > 0.0 ? (reverse ? room : loopEnd - pos) : (reverse ? pos - loopStart : room);
        } else {
          bound = inc > 0.0 ? end - pos : pos - start;
        }
        if (bound < room) room = bound;
        const double steps = step > 0.0 ? std::floor((room - 0.001) / step) - 1.0 : static_cast<double>(stop - i);
        if (steps > 0.0) {
          const int32_t n = steps < static_cast<double>(stop - i) ? static_cast<int32_t>(steps) : stop - i;
          for (const int32_t runEnd = i + n; i < runEnd; ++i) steadySample(i);
        }
      }
      while (i < stop && clear()) {
        steadySample(i);
        ++i;
      }
      if (i > from) idleCounter = 0;
      if (i >= stop) break;
    }

    // Play range, Rewind and Gate, every sample.
    start = startIn[i] * last;
    if (start < 0.0) start = 0.0;
    end = endIn[i] * last;
    if (end > last) end = last;
    lengthValue = (end - start) * playLengthFactor;

    const float rw = rewindIn[i];
    if (rw != 0.0f && lastRewind == 0.0f) {
      pos = start;
      if (rewindToFilePos) {
        pos = filePosInput[i] * last;
      } else if (reverse) {
        pos = end;
      }
    }
    lastRewind = rw;

    const float g = gateIn[i];
    if (g != 0.0f && (lastGate == 0.0f || !trigger)) isPlaying = true;
    if (g == 0.0f && !trigger) isPlaying = false;
    lastGate = g;

    const float fp = filePosInput[i];
    const bool plays = Repeat ? (isPlaying && fp == lastFilePos)
                              : (isPlaying && fp == lastFilePos && pos >= start && pos <= end);
    if (plays) {
      double loopStart = 0.0, loopEnd = 0.0;
      if (Repeat) {
        loopStart = fileLoop ? fileLoopStart : start;
        loopEnd = fileLoop ? fileLoopEnd : end;
        if ((!reverse && pos >= loopEnd) || (reverse && pos <= loopStart)) {
          if (rewindToFilePos && !fileLoop) {
            pos = fp * last;
          } else {
            pos = reverse ? loopEnd : loopStart;
          }
        }
      }
      const float pv = pitchIn[i];
      if (pv != previousPitch || rateStale) {
        playStart = start;
        playEnd = end;
        playLengthValue = lengthValue;
        updateRate(pv);
        lengthValue = playLengthValue;
      }
      float left, right;
      sampleAtInline(pos, left, right);
      if (Repeat) loopPointFade(pos, loopStart, loopEnd, left, right);
      outL[i] = left;
      outR[i] = right;
      pos += increment;
    } else {
      if (fp != lastFilePos) {
        pos = Repeat ? fp * last : static_cast<double>(frameCount - 1) * fp;
        lastFilePos = fp;
      }
      if (!Repeat) isPlaying = false;
      outL[i] = 0.0f;
      outR[i] = 0.0f;
      if (++idleCounter > blockSize) setProcessFunction(processEntry<&WavePlayerModule::processPlayRunDown>);
    }
    outPos[i] = static_cast<float>(pos * filePosScale);
    outLength[i] = static_cast<float>(lengthValue);
  }

  position = pos;
  playStart = start;
  playEnd = end;
  playLengthValue = lengthValue;
  previousRewind = lastRewind;
  previousGate = lastGate;
  previousFilePos = lastFilePos;
  playing = isPlaying;
}

void WavePlayerModule::processPlayOnce(int32_t startOffset, int32_t sampleCount) {
  playSamples<false>(startOffset, sampleCount);
}

void WavePlayerModule::processPlayRepeat(int32_t startOffset, int32_t sampleCount) {
  playSamples<true>(startOffset, sampleCount);
}

void WavePlayerModule::processPlayRunDown(int32_t startOffset, int32_t sampleCount) {
  if (repeat == 1) {
    processPlayRepeat(startOffset, sampleCount);
  } else {
    processPlayOnce(startOffset, sampleCount);
  }
  if (idleCounter > static_cast<int64_t>(getBlockSize()) + 1000) {
    idleCounter = 0;
    for (int32_t p = OutputL; p <= PlayLength; ++p) {
      if (modulekit::Pin* pin = getPin(p)) pin->sendStatus(PinStatus::OneShot, sampleClock());
    }
    callHost(HostOpcode::Sleep);
  }
}

void WavePlayerModule::onPinStatusChange(modulekit::Pin* pin) {
  const int32_t index = pin != nullptr ? pin->getIndex() : -1;
  if (index == WaveFileIn) {
    loadWaveFile();
  } else if (index == Direction) {
    if ((direction == 1 && increment > 0.0) || (direction != 1 && increment < 0.0)) increment = -increment;
    if (position < playStart) {
      position = playStart;
    } else if (position > playEnd) {
      position = playEnd;
    }
  }

  int32_t status = PinStatus::OneShot;
  for (int32_t p = Gate; p <= GateMode; ++p) {
    if (modulekit::Pin* in = getPin(p)) {
      if (in->getStatus() > status) status = in->getStatus();
    }
  }
  if (status < PinStatus::Running) {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRunDown>);
  } else if (repeat == 1) {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayRepeat>);
  } else {
    setProcessFunction(processEntry<&WavePlayerModule::processPlayOnce>);
  }

  for (int32_t p = OutputL; p <= PlayLength; ++p) {
    if (modulekit::Pin* out = getPin(p)) out->sendStatus(PinStatus::Running, sampleClock());
  }
}
