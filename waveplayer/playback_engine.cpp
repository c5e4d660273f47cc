#include "playback_engine.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "modulekit/interpolation.h"

#include <emmintrin.h>

using modulekit::lerp;

namespace {

// Stored as bit patterns: exp2 differs in the last bit between C libraries.
const uint32_t kPitchRateBits[PitchRateTable::kSteps + 1] = {
#include "tables/pitch_rate_table.inc"
};
static_assert(sizeof(float) == sizeof(uint32_t), "float is 32-bit");

// The gain that eases the level to 0.75 within 1000 frames of the file start, the loop end and the
// loop start, tried in that order; 1 elsewhere (a product with 1 leaves a sample as it is). (d is
// negative only before the file start, where the sample is silence anyway; an infinite position
// must not turn that silence into a NaN.)
inline float loopPointGain(double pos, double loopStart, double loopEnd) {
  // Beyond 1001 frames of all three points no fade applies, whatever the rounding of d.
  if (pos > 1001.0 && std::fabs(pos - loopEnd) > 1001.0 && std::fabs(pos - loopStart) > 1001.0) return 1.0f;
  float d = static_cast<float>(pos);
  if (pos > 1000.0) {
    d = static_cast<float>(std::fabs(pos - loopEnd));
    if (d > 1000.0f) d = static_cast<float>(std::fabs(pos - loopStart));
  }
  return d < 1000.0f && d >= 0.0f ? d * 0.00025f + 0.75f : 1.0f;
}

// True when the stream holds one value over [from, to) (false for a NaN, which equals nothing).
inline bool streamConstant(const float* s, int32_t from, int32_t to) {
  const float v = s[from];
  const float* p = s + from;
  int32_t n = to - from;
#if defined(__SSE2__)
  const __m128 v4 = _mm_set1_ps(v);
  __m128 d0 = _mm_setzero_ps(), d1 = _mm_setzero_ps();
  for (; n >= 16; n -= 16, p += 16) {
    d0 = _mm_or_ps(d0, _mm_or_ps(_mm_cmpneq_ps(_mm_loadu_ps(p), v4), _mm_cmpneq_ps(_mm_loadu_ps(p + 4), v4)));
    d1 = _mm_or_ps(d1, _mm_or_ps(_mm_cmpneq_ps(_mm_loadu_ps(p + 8), v4), _mm_cmpneq_ps(_mm_loadu_ps(p + 12), v4)));
  }
  for (; n >= 4; n -= 4, p += 4) d0 = _mm_or_ps(d0, _mm_cmpneq_ps(_mm_loadu_ps(p), v4));
  if (_mm_movemask_ps(_mm_or_ps(d0, d1)) != 0) return false;
#endif
  bool same = true;
  for (; n > 0; --n, ++p) same &= !(*p != v);
  return same;
}

// True when each control stream holds one value over [from, to).
inline bool controlsConstant(const PlaybackEngine::Streams& io, int32_t from, int32_t to) {
  return streamConstant(io.gate, from, to) && streamConstant(io.rewind, from, to) &&
         streamConstant(io.filePos, from, to) && streamConstant(io.startAdj, from, to) &&
         streamConstant(io.endAdj, from, to) && streamConstant(io.pitch, from, to);
}

// The end of a played sample: the loop-point fade (Fade), the two audio outputs, the advance, and
// the File Pos (of the advanced position) and Play Length outputs.
template <bool Fade>
inline void finishSample(const PlaybackEngine::Streams& io, int32_t i, float left, float right, double& pos,
                         double increment, double filePosScale, float length, double loopStart, double loopEnd) {
  const float gain = Fade ? loopPointGain(pos, loopStart, loopEnd) : 1.0f;
  io.left[i] = Fade ? left * gain : left;
  io.right[i] = Fade ? right * gain : right;
  pos += increment;
  io.filePosOut[i] = static_cast<float>(pos * filePosScale);
  io.playLength[i] = length;
}

}  // namespace

PitchRateTable::PitchRateTable() { std::memcpy(rate, kPitchRateBits, sizeof rate); }

// The state a call changes on most samples, held in locals for its length.
struct PlaybackEngine::Run {
  double pos;
  double start;
  double end;
  double lengthValue;
  float lastRewind;
  float lastGate;
  float lastFilePos;
  bool isPlaying;
  bool wentIdle;  // the idle counter passed block size during the call
};

void PlaybackEngine::prepare(double sampleRate, int32_t block, const PitchRateTable* table) {
  hostSampleRate = sampleRate;
  blockSize = block;
  rateTable = table;
  window.allocate();
}

void PlaybackEngine::openFile(const char* name) {
  position = 0.0;
  playing = false;
  lastFrame = 0.0;
  previousPitch = 0.0f;
  rateStale = true;  // even a Pitch of exactly 0 V must not keep the previous file's rate
  if (!window.open(name)) return;

  const int32_t frames = window.frameCount();
  if (frames > 1) lastFrame = frames - 1.0;
  const int32_t newRate = window.fileSampleRate();
  if (newRate != fileSampleRate) playLengthFactor *= static_cast<double>(fileSampleRate) / newRate;
  fileSampleRate = newRate;
  rateRatio = 1.0;
  if (hostSampleRate != 0.0) rateRatio = fileSampleRate / hostSampleRate;

  // A loop that cannot play (empty, reversed or starting before the file) is ignored, and an end
  // past the data is taken as the last frame.
  double loopStart = window.loopStart();
  double loopEnd = window.loopEnd();
  if (loopEnd <= 0.0 || loopEnd > lastFrame) loopEnd = lastFrame;
  if (loopStart < 0.0 || loopStart >= loopEnd) {
    loopStart = 0.0;
    loopEnd = lastFrame;
  }
  fileLoopStart = loopStart;
  fileLoopEnd = loopEnd;
}

void PlaybackEngine::setDirection(bool reverse) {
  if ((reverse && increment > 0.0) || (!reverse && increment < 0.0)) increment = -increment;
  if (position < playStart) {
    position = playStart;
  } else if (position > playEnd) {
    position = playEnd;
  }
}

inline void PlaybackEngine::sampleAt(double p, float& left, float& right) {
  switch (window.sampleAt(p, increment > 0.0, left, right)) {
    case StreamWindow::Read::FromFile: idleCounter = 0; break;
    case StreamWindow::Read::OutsideFile: ++idleCounter; break;
    case StreamWindow::Read::Failed: break;
  }
}

inline PlaybackEngine::Loop PlaybackEngine::loopOf(const Run& r, const Modes& m) const {
  return m.fileLoop ? Loop{fileLoopStart, fileLoopEnd} : Loop{r.start, r.end};
}

void PlaybackEngine::updateRate(float pitchValue, bool reverse) {
  previousPitch = pitchValue;
  const float y = static_cast<float>((static_cast<double>(pitchValue) + 1.0) * 256.0);
  // Only Pitch between -10.04 V and +10 V indexes the table; anything else, NaN included, keeps the
  // rate in force.
  if (!(y > -1.0f && y < static_cast<float>(PitchRateTable::kSteps)) || rateTable == nullptr) return;
  const int32_t k = static_cast<int32_t>(y);
  const float fraction = y - static_cast<float>(k);
  const float* const t = rateTable->rate;
  const double rate = static_cast<double>(lerp(t[k], t[k + 1], fraction)) * rateRatio;
  rateStale = false;
  increment = rate;
  playLengthFactor = 100.0 / (rate * hostSampleRate);
  playLengthValue = (playEnd - playStart) * playLengthFactor;
  if (reverse) increment = -rate;
}

template <bool Repeat>
inline void PlaybackEngine::playGeneral(Run& r, const Streams& io, const Modes& m, int32_t i) {
  const double last = lastFrame;
  r.start = io.startAdj[i] * last;
  if (r.start < 0.0) r.start = 0.0;
  r.end = io.endAdj[i] * last;
  if (r.end > last) r.end = last;
  r.lengthValue = (r.end - r.start) * playLengthFactor;

  const float rw = io.rewind[i];
  if (rw != 0.0f && r.lastRewind == 0.0f) {
    r.pos = r.start;
    if (m.rewindToFilePos) {
      r.pos = io.filePos[i] * last;
    } else if (m.reverse) {
      r.pos = r.end;
    }
  }
  r.lastRewind = rw;

  const float g = io.gate[i];
  if (g != 0.0f && (r.lastGate == 0.0f || !m.trigger)) r.isPlaying = true;
  if (g == 0.0f && !m.trigger) r.isPlaying = false;
  r.lastGate = g;

  const float fp = io.filePos[i];
  const bool plays = Repeat ? (r.isPlaying && fp == r.lastFilePos)
                            : (r.isPlaying && fp == r.lastFilePos && r.pos >= r.start && r.pos <= r.end);
  if (!plays) {
    if (fp != r.lastFilePos) {
      r.pos = Repeat ? fp * last : static_cast<double>(window.frameCount() - 1) * fp;
      r.lastFilePos = fp;
    }
    if (!Repeat) r.isPlaying = false;
    io.left[i] = 0.0f;
    io.right[i] = 0.0f;
    if (++idleCounter > blockSize) r.wentIdle = true;
    io.filePosOut[i] = static_cast<float>(r.pos * window.filePosScale());
    io.playLength[i] = static_cast<float>(r.lengthValue);
    return;
  }

  Loop loop{0.0, 0.0};
  if (Repeat) {
    loop = loopOf(r, m);
    if ((!m.reverse && r.pos >= loop.end) || (m.reverse && r.pos <= loop.start)) {
      if (m.rewindToFilePos && !m.fileLoop) {
        r.pos = fp * last;
      } else {
        r.pos = m.reverse ? loop.end : loop.start;
      }
    }
  }
  const float pv = io.pitch[i];
  if (pv != previousPitch || rateStale) {
    playStart = r.start;
    playEnd = r.end;
    playLengthValue = r.lengthValue;
    updateRate(pv, m.reverse);
    r.lengthValue = playLengthValue;
  }
  float left, right;
  sampleAt(r.pos, left, right);
  finishSample<Repeat>(io, i, left, right, r.pos, increment, window.filePosScale(), static_cast<float>(r.lengthValue),
                       loop.start, loop.end);
}

// The steady sample is the general one where the caller has established (steadySamples) that the
// controls stand as at the previous sample and the position plays from inside the window with no
// loop point or range end to meet: only the read, the fade and the outputs remain, and Play Length
// holds one value over the run.
template <bool Fade>
int32_t PlaybackEngine::playSteady(Run& r, const Streams& io, Loop loop, int32_t i, int32_t end) const {
  const float length = static_cast<float>(r.lengthValue);
  const double inc = increment;
  const double scale = window.filePosScale();
  double pos = r.pos;
  for (int32_t j = i; j < end; ++j) io.playLength[j] = length;
  // Two samples to a read; the position still advances by one addition after the other. (The
  // pair stores may alias anything, so what the loop reads stays in locals.)
  const StreamWindow::Frames held = window.heldFrames();
  float* const outL = io.left;
  float* const outR = io.right;
  float* const outPos = io.filePosOut;
  const __m128d scale2 = _mm_set1_pd(scale);
  for (; i + 2 <= end; i += 2) {
    const double next = pos + inc;
    const double after = next + inc;
    StreamWindow::Frames::Pair v = held.interpolate(_mm_set_pd(next, pos));
    if (Fade) {
      const __m128 gains =
          _mm_set_ps(0.0f, 0.0f, loopPointGain(next, loop.start, loop.end), loopPointGain(pos, loop.start, loop.end));
      v.left = _mm_mul_ps(v.left, gains);
      v.right = _mm_mul_ps(v.right, gains);
    }
    _mm_storel_pi(reinterpret_cast<__m64*>(outL + i), v.left);
    _mm_storel_pi(reinterpret_cast<__m64*>(outR + i), v.right);
    _mm_storel_pi(reinterpret_cast<__m64*>(outPos + i), _mm_cvtpd_ps(_mm_mul_pd(_mm_set_pd(after, next), scale2)));
    pos = after;
  }
  if (i < end) {
    float left, right;
    window.interpolate(pos, left, right);
    finishSample<Fade>(io, i, left, right, pos, inc, scale, length, loop.start, loop.end);
    ++i;
  }
  r.pos = pos;
  return i;
}

// How many samples from i on certainly play as steady samples: the controls stand as at the
// previous sample (the call's controls are constant), the player plays at a known rate, and the
// position stays inside the window and away from loop points and range ends; and whether they also
// stay clear of every fade. The counts keep a margin for the rounding of the position sum; 0
// samples when any of this does not hold.
template <bool Repeat>
PlaybackEngine::SteadyRun PlaybackEngine::steadySamples(const Run& r, const Streams& io, const Modes& m, int32_t i,
                                                        int32_t stop) const {
  if (!r.isPlaying || !(m.trigger || io.gate[i] != 0.0f) || io.filePos[i] != r.lastFilePos ||
      io.pitch[i] != previousPitch || rateStale || window.empty())
    return {0, false};
  const double pos = r.pos;
  const double first = window.first();
  const double lastHeld = window.last();
  double loopStart = 0.0, loopEnd = 0.0;
  if (Repeat) {
    const Loop loop = loopOf(r, m);
    loopStart = loop.start;
    loopEnd = loop.end;
  }
  const bool clear = pos >= first && pos < lastHeld &&
                     (Repeat ? (m.reverse ? pos > loopStart : pos < loopEnd) : (pos >= r.start && pos <= r.end));
  if (!clear) return {0, false};
  // The samples that stay within `room` of the position: whole steps less one, less a margin
  // (truncation is the floor here, the quotient being at least 2), at most the rest of the call.
  const double inc = increment;
  const double step = std::fabs(inc);
  const int32_t left = stop - i;
  auto stepsWithin = [&](double room) -> int32_t {
    if (!(step > 0.0)) return left;
    const double steps = (room - 0.001) / step;
    if (!(steps >= 2.0)) return 0;
    return steps >= left + 1.0 ? left : static_cast<int32_t>(steps) - 1;
  };
  double room = inc > 0.0 ? lastHeld - pos : pos - first;
  double bound;
  if (Repeat) {
    bound = inc > 0.0 ? (m.reverse ? room : loopEnd - pos) : (m.reverse ? pos - loopStart : room);
  } else {
    bound = inc > 0.0 ? r.end - pos : pos - r.start;
  }
  if (bound < room) room = bound;
  int32_t steps = stepsWithin(room);
  if (steps <= 0) return {0, false};
  bool unfaded = false;
  if (Repeat && pos > 1001.0 && std::fabs(pos - loopEnd) > 1001.0 && std::fabs(pos - loopStart) > 1001.0) {
    // Outside the three fade zones (within 1001 frames of frame 0 and of each loop point): the
    // distance to the nearest one ahead.
    double fadeRoom = inc > 0.0 ? HUGE_VAL : pos - 1001.0;
    for (const double point : {loopStart, loopEnd}) {
      if (inc > 0.0 && point - 1001.0 > pos && point - 1001.0 - pos < fadeRoom) fadeRoom = point - 1001.0 - pos;
      if (inc < 0.0 && point + 1001.0 < pos && pos - (point + 1001.0) < fadeRoom) fadeRoom = pos - (point + 1001.0);
    }
    const int32_t unfadedSteps = stepsWithin(fadeRoom);
    if (unfadedSteps > 0) {
      unfaded = true;
      if (unfadedSteps < steps) steps = unfadedSteps;
    }
  }
  return {steps, unfaded};
}

template <bool Repeat>
bool PlaybackEngine::play(const Streams& io, const Modes& m, int32_t from, int32_t count) {
  Run r{position, playStart, playEnd, playLengthValue, previousRewind, previousGate, previousFilePos, playing, false};
  const int32_t stop = from + count;
  // With every control input constant over the call, the controls can only act on its first
  // sample: afterwards the range is fixed, Rewind and Gate have no edge, File Pos does not move and
  // Pitch is unchanged.
  const bool steadyControls = count > 1 && controlsConstant(io, from, stop);
  for (int32_t i = from; i < stop;) {
    if (steadyControls && i > from) {
      const SteadyRun run = steadySamples<Repeat>(r, io, m, i, stop);
      if (run.samples > 0) {
        const int32_t runEnd = i + run.samples;
        if constexpr (Repeat) {
          const Loop loop = loopOf(r, m);
          i = run.unfaded ? playSteady<false>(r, io, loop, i, runEnd) : playSteady<true>(r, io, loop, i, runEnd);
        } else {
          i = playSteady<false>(r, io, Loop{0.0, 0.0}, i, runEnd);
        }
        idleCounter = 0;
        if (i >= stop) break;
      }
    }
    playGeneral<Repeat>(r, io, m, i);
    ++i;
  }
  position = r.pos;
  playStart = r.start;
  playEnd = r.end;
  playLengthValue = r.lengthValue;
  previousRewind = r.lastRewind;
  previousGate = r.lastGate;
  previousFilePos = r.lastFilePos;
  playing = r.isPlaying;
  return r.wentIdle;
}

template bool PlaybackEngine::play<false>(const Streams&, const Modes&, int32_t, int32_t);
template bool PlaybackEngine::play<true>(const Streams&, const Modes&, int32_t, int32_t);
