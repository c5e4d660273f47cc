#include "playback_window.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "modulekit/interpolation.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using modulekit::lerp;

namespace {

// Stored as bit patterns: exp2 differs in the last bit between C libraries.
const uint32_t kPitchRateBits[PitchRateTable::kSteps + 1] = {
#include "tables/pitch_rate_table.inc"
};
static_assert(sizeof(float) == sizeof(uint32_t), "float is 32-bit");

// Eases the level to 0.75 within 1000 frames of the file start, the loop end and the loop start,
// tried in that order. (d is negative only before the file start, where the sample is silence
// anyway; an infinite position must not turn that silence into a NaN.)
inline void loopPointFade(double pos, double loopStart, double loopEnd, float& left, float& right) {
  // Beyond 1001 frames of all three points no fade applies, whatever the rounding of d.
  if (pos > 1001.0 && std::fabs(pos - loopEnd) > 1001.0 && std::fabs(pos - loopStart) > 1001.0) return;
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
inline bool controlsConstant(const PlaybackWindow::Streams& io, int32_t from, int32_t to) {
  return streamConstant(io.gate, from, to) && streamConstant(io.rewind, from, to) &&
         streamConstant(io.filePos, from, to) && streamConstant(io.startAdj, from, to) &&
         streamConstant(io.endAdj, from, to) && streamConstant(io.pitch, from, to);
}

}  // namespace

PitchRateTable::PitchRateTable() { std::memcpy(rate, kPitchRateBits, sizeof rate); }

// The state a call changes on most samples, held in locals for its length.
struct PlaybackWindow::Run {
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

void PlaybackWindow::prepare(double sampleRate, int32_t block, const PitchRateTable* table) {
  hostSampleRate = sampleRate;
  blockSize = block;
  rateTable = table;
  if (!window) window.reset(new (std::nothrow) float[2 * kFrames]());
}

void PlaybackWindow::closeFile() { reader.reset(); }

void PlaybackWindow::openFile(const char* name) {
  position = 0.0;
  windowEmpty = true;
  playing = false;
  lastFrame = 0.0;
  filePosScale = 0.0;
  frameCount = 0;
  previousPitch = 0.0f;
  rateStale = true;  // even a Pitch of exactly 0 V must not keep the previous file's rate

  reader.reset(new (std::nothrow) WaveFileReader());
  if (!reader || reader->openFile(name) != WaveFileReader::Accepted) return;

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

void PlaybackWindow::setDirection(bool reverse) {
  if ((reverse && increment > 0.0) || (!reverse && increment < 0.0)) increment = -increment;
  if (position < playStart) {
    position = playStart;
  } else if (position > playEnd) {
    position = playEnd;
  }
}

void PlaybackWindow::shortenFile(int32_t end) {
  if (end >= frameCount) return;
  frameCount = end < 0 ? 0 : end;
  filePosScale = frameCount > 1 ? 1.0 / (frameCount - 1) : 0.0;
}

bool PlaybackWindow::refillWindow(int32_t first) {
  const int32_t got = reader->seekFrame(first) ? reader->readFrames(window.get(), kFrames) : 0;
  if (got < kFrames) shortenFile(first + got);
  if (got == 0) {
    windowEmpty = true;
    return false;
  }
  windowFirst = first;
  windowLast = first + got - 1;
  return true;
}

// frame k + (frame k+1 - frame k) * f, both channels at once: the difference in single precision,
// the weighting and the sum in double, the result rounded to float.
inline void PlaybackWindow::readInWindow(double p, float& left, float& right) const {
  typedef float Four __attribute__((vector_size(16)));
  typedef float Two __attribute__((vector_size(8)));
  typedef double Wide __attribute__((vector_size(32)));
  typedef double Pair __attribute__((vector_size(16)));
  const double offset = p - windowFirst;
  const int32_t k = static_cast<int32_t>(offset);
  const double f = offset - k;
  Four frames;  // frame k, then frame k + 1: left, right, left, right
  std::memcpy(&frames, window.get() + 2 * k, sizeof frames);
  const Four steps = __builtin_shufflevector(frames, frames, 2, 3, 2, 3) - frames;
  const Wide wide = __builtin_convertvector(__builtin_shufflevector(frames, steps, 0, 1, 4, 5), Wide);
  const Pair base = {wide[0], wide[1]};
  const Pair step = {wide[2], wide[3]};
  const Two v = __builtin_convertvector(base + step * f, Two);
  left = v[0];
  right = v[1];
}

inline void PlaybackWindow::sampleAt(double p, float& left, float& right) {
  if (inWindow(p)) {
    readInWindow(p, left, right);
    idleCounter = 0;
    return;
  }
  readOutsideWindow(p, left, right);
}

void PlaybackWindow::readOutsideWindow(double p, float& left, float& right) {
  // Outside the file, and any position that is not a number or infinite.
  if (!(p >= 0.0 && p < static_cast<double>(frameCount)) || !window || !reader) {
    left = right = 0.0f;
    ++idleCounter;
    return;
  }
  float* const w = window.get();  // frame in slot k: w[2k] left, w[2k + 1] right
  const int32_t n = static_cast<int32_t>(p);

  // The file's final frame, already held: nothing follows it, so it is held for the whole frame.
  if (!windowEmpty && n == windowLast && n == frameCount - 1) {
    left = w[2 * (n - windowFirst)];
    right = w[2 * (n - windowFirst) + 1];
    idleCounter = 0;
    return;
  }

  if (increment > 0.0) {
    if (!windowEmpty && n == windowLast) {
      // Steady forward play: carry frame `last` to slot 0 and read the next 1023 behind it.
      w[0] = w[2 * (windowLast - windowFirst)];
      w[1] = w[2 * (windowLast - windowFirst) + 1];
      const int32_t want = kFrames - 1;
      const int32_t got = reader->seekFrame(n + 1) ? reader->readFrames(w + 2, want) : 0;
      windowFirst = n;
      windowLast = n + got;
      if (got < want) shortenFile(n + 1 + got);
    } else if (!refillWindow(n)) {
      left = right = 0.0f;
      return;
    }
  } else {
    const int32_t start = n > kFrames - 2 ? n - (kFrames - 2) : 0;
    if (!windowEmpty && n == windowFirst - 1) {
      // Steady reverse play: read frames start .. n and put frame `first` right after them.
      const float carriedL = w[0];
      const float carriedR = w[1];
      const int32_t want = n - start + 1;
      const int32_t got = reader->seekFrame(start) ? reader->readFrames(w, want) : 0;
      if (got == want) {
        w[2 * got] = carriedL;
        w[2 * got + 1] = carriedR;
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
  if (n < windowLast) {
    readInWindow(p, left, right);
  } else {
    left = w[2 * (n - windowFirst)];  // the last frame there is: held
    right = w[2 * (n - windowFirst) + 1];
  }
  idleCounter = 0;
}

void PlaybackWindow::updateRate(float pitchValue, bool reverse) {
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

// One output sample. The general form runs the whole state machine: play range, Rewind, Gate, the
// play decision, the wrap, the rate and the read through the window. The steady form is the same
// sample where the caller has established (steadySamples) that the controls stand as at the
// previous sample and the position plays from inside the window with no loop point or range end to
// meet: then only the read, the fade and the outputs remain. (Steady samples clear of every fade,
// more than 1001 frames from each point that fades, are playUnfaded's.)
template <bool Repeat, PlaybackWindow::Path P>
inline void PlaybackWindow::playSample(Run& r, const Streams& io, const Modes& m, int32_t i) {
  double loopStart = 0.0, loopEnd = 0.0;
  float left, right;
  if constexpr (P != Path::General) {
    if (Repeat) {
      loopStart = m.fileLoop ? fileLoopStart : r.start;
      loopEnd = m.fileLoop ? fileLoopEnd : r.end;
    }
    readInWindow(r.pos, left, right);
  } else {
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
        r.pos = Repeat ? fp * last : static_cast<double>(frameCount - 1) * fp;
        r.lastFilePos = fp;
      }
      if (!Repeat) r.isPlaying = false;
      io.left[i] = 0.0f;
      io.right[i] = 0.0f;
      if (++idleCounter > blockSize) r.wentIdle = true;
      io.filePosOut[i] = static_cast<float>(r.pos * filePosScale);
      io.playLength[i] = static_cast<float>(r.lengthValue);
      return;
    }

    if (Repeat) {
      loopStart = m.fileLoop ? fileLoopStart : r.start;
      loopEnd = m.fileLoop ? fileLoopEnd : r.end;
      if ((!m.reverse && r.pos >= loopEnd) || (m.reverse && r.pos <= loopStart)) {
        if (m.rewindToFilePos && !m.fileLoop) {
          r.pos = fp * last;
        } else {
          r.pos = m.reverse ? loopEnd : loopStart;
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
    sampleAt(r.pos, left, right);
  }
  if (Repeat) loopPointFade(r.pos, loopStart, loopEnd, left, right);
  io.left[i] = left;
  io.right[i] = right;
  r.pos += increment;
  io.filePosOut[i] = static_cast<float>(r.pos * filePosScale);
  io.playLength[i] = static_cast<float>(r.lengthValue);
}

// Steady samples clear of every fade. Two at a time, these are the operations of the steady sample
// lane by lane (the read, the weighting, the conversions and the File Pos product), with the
// position still advanced by one addition after the other; Play Length holds one value over the run.
int32_t PlaybackWindow::playUnfaded(Run& r, const Streams& io, int32_t i, int32_t end) {
  const float length = static_cast<float>(r.lengthValue);
  for (int32_t j = i; j < end; ++j) io.playLength[j] = length;
  const double inc = increment;
  double pos = r.pos;
#if defined(__SSE2__)
  const float* const w = window.get();
  const __m128d first = _mm_set1_pd(static_cast<double>(windowFirst));
  const __m128d scale = _mm_set1_pd(filePosScale);
  float* const outL = io.left;
  float* const outR = io.right;
  float* const outPos = io.filePosOut;
  for (; i + 2 <= end; i += 2) {
    const double p1 = pos + inc;
    const double p2 = p1 + inc;
    const __m128d offset = _mm_sub_pd(_mm_set_pd(p1, pos), first);
    const __m128i k = _mm_cvttpd_epi32(offset);
    const __m128d f = _mm_sub_pd(offset, _mm_cvtepi32_pd(k));
    const __m128 a = _mm_loadu_ps(w + 2 * _mm_cvtsi128_si32(k));  // frames k and k + 1 of the first sample
    const __m128 b = _mm_loadu_ps(w + 2 * _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)));  // of the second
    // Left samples of both in the low half, right samples in the high half.
    const __m128 base = _mm_unpacklo_ps(a, b);
    const __m128 steps = _mm_sub_ps(_mm_unpackhi_ps(a, b), base);
    const __m128d left2 = _mm_add_pd(_mm_cvtps_pd(base), _mm_mul_pd(_mm_cvtps_pd(steps), f));
    const __m128d right2 =
        _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(base, base)), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(steps, steps)), f));
    _mm_storel_pi(reinterpret_cast<__m64*>(outL + i), _mm_cvtpd_ps(left2));
    _mm_storel_pi(reinterpret_cast<__m64*>(outR + i), _mm_cvtpd_ps(right2));
    _mm_storel_pi(reinterpret_cast<__m64*>(outPos + i), _mm_cvtpd_ps(_mm_mul_pd(_mm_set_pd(p2, p1), scale)));
    pos = p2;
  }
#endif
  for (; i < end; ++i) {
    readInWindow(pos, io.left[i], io.right[i]);
    pos += inc;
    io.filePosOut[i] = static_cast<float>(pos * filePosScale);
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
PlaybackWindow::SteadyRun PlaybackWindow::steadySamples(const Run& r, const Streams& io, const Modes& m, int32_t i,
                                                        int32_t stop) const {
  if (!r.isPlaying || !(m.trigger || io.gate[i] != 0.0f) || io.filePos[i] != r.lastFilePos ||
      io.pitch[i] != previousPitch || rateStale || windowEmpty)
    return {0, false};
  const double pos = r.pos;
  const double first = windowFirst;
  const double lastHeld = windowLast;
  double loopStart = 0.0, loopEnd = 0.0;
  if (Repeat) {
    loopStart = m.fileLoop ? fileLoopStart : r.start;
    loopEnd = m.fileLoop ? fileLoopEnd : r.end;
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
bool PlaybackWindow::play(const Streams& io, const Modes& m, int32_t from, int32_t count) {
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
        if (Repeat && !run.unfaded) {
          for (; i < runEnd; ++i) playSample<Repeat, Path::Steady>(r, io, m, i);
        } else {
          i = playUnfaded(r, io, i, runEnd);
        }
        idleCounter = 0;
        if (i >= stop) break;
      }
    }
    playSample<Repeat, Path::General>(r, io, m, i);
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

template bool PlaybackWindow::play<false>(const Streams&, const Modes&, int32_t, int32_t);
template bool PlaybackWindow::play<true>(const Streams&, const Modes&, int32_t, int32_t);
