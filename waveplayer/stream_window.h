// The wave player's view of its file: the reader, and the 1024-frame window in front of it that
// steady playback streams through in either direction. `sampleAt` is the interpolated read at a
// fractional frame position, refilling the window from the file when the position leaves it.
//
// Positions are in frames of the file, as doubles. All float-to-integer conversions truncate toward
// zero.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <memory>

#include "wave_file_reader.h"

#if !defined(__SSE2__)
#error "the window's read is written for SSE2, which every target has"
#endif

class StreamWindow {
 public:
  static constexpr int32_t kFrames = 1024;

  // What a read gave: a sample from the file, silence outside the file, or silence because the file
  // held less than it claimed (which shortens it).
  enum class Read { FromFile, OutsideFile, Failed };

  StreamWindow() = default;
  StreamWindow(const StreamWindow&) = delete;
  StreamWindow& operator=(const StreamWindow&) = delete;

  // Allocates the window (zeroed) if there is none yet. Without a window every read is silent.
  void allocate();

  // Destroys the reader, closing its file.
  void close();
  // Empties the window and opens `name` with a new reader; false when the file is not playable,
  // which leaves the frame count at 0.
  bool open(const char* name);

  // Whole frames in the file as far as it has turned out to hold them, and 1 / (that - 1) (0 for a
  // file of fewer than two frames): the File Pos output's scale.
  int32_t frameCount() const { return frames; }
  double filePosScale() const { return positionScale; }
  // The open file's rate and first sampler loop (the reader's), valid after a successful open.
  int32_t fileSampleRate() const { return reader->sampleRate(); }
  int32_t loopStart() const { return reader->loopStart(); }
  int32_t loopEnd() const { return reader->loopEnd(); }

  // Frames first() .. last() are held when the window is not empty.
  bool empty() const { return windowEmpty; }
  int32_t first() const { return windowFirst; }
  int32_t last() const { return windowLast; }
  // Whether p reads from inside the window: first <= p < last (frame last is held, but its
  // neighbour is not).
  bool holds(double p) const { return !windowEmpty && p >= windowFirst && p < windowLast; }

  // The frames held, as a read from inside the window sees them: the slots and the number of the
  // frame in slot 0. A loop takes them once (they stay put until the next refill).
  struct Frames {
    const float* slots;
    double first;

    // One channel's samples at two positions, in the low half.
    struct Pair {
      __m128 left;
      __m128 right;
    };
    // The interpolated samples at two positions p = [p0, p1] (holds() true of both), both
    // channels: at p = first + k + f, frame k + (frame k+1 - frame k) * f, the difference in single
    // precision, the weighting and the sum in double, each result rounded to float. One position
    // is read as two equal ones.
    Pair interpolate(__m128d p) const {
      const __m128d offset = _mm_sub_pd(p, _mm_set1_pd(first));
      const __m128i k = _mm_cvttpd_epi32(offset);
      const __m128d f = _mm_sub_pd(offset, _mm_cvtepi32_pd(k));
      const __m128 a = _mm_loadu_ps(slots + 2 * _mm_cvtsi128_si32(k));  // frames k, k + 1 at p0: L, R, L, R
      const __m128 b = _mm_loadu_ps(slots + 2 * _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)));  // at p1
      const __m128 base = _mm_unpacklo_ps(a, b);  // both left samples, then both right
      const __m128 steps = _mm_sub_ps(_mm_unpackhi_ps(a, b), base);
      const __m128d left = _mm_add_pd(_mm_cvtps_pd(base), _mm_mul_pd(_mm_cvtps_pd(steps), f));
      const __m128d right =
          _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(base, base)), _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(steps, steps)), f));
      return {_mm_cvtpd_ps(left), _mm_cvtpd_ps(right)};
    }
  };
  Frames heldFrames() const { return {window.get(), static_cast<double>(windowFirst)}; }

  // The interpolated sample at one position (holds(p) true).
  void interpolate(double p, float& left, float& right) const {
    const Frames::Pair v = heldFrames().interpolate(_mm_set1_pd(p));
    left = _mm_cvtss_f32(v.left);
    right = _mm_cvtss_f32(v.right);
  }

  // The stereo sample at p. Outside the window it refills from the file, forward (`forward`) or
  // backward, keeping one frame of the old window where playback runs on steadily.
  Read sampleAt(double p, bool forward, float& left, float& right) {
    if (holds(p)) {
      interpolate(p, left, right);
      return Read::FromFile;
    }
    return readOutside(p, forward, left, right);
  }

 private:
  // sampleAt outside the window: the file's edges and the refills.
  Read readOutside(double p, bool forward, float& left, float& right);
  // The frame in slot n - first, held as it is (the last frame there is).
  void heldFrame(int32_t n, float& left, float& right) const;
  // Reads a whole window from frame `from` (shortening the file on a short read); false when
  // nothing could be read, which leaves the window empty.
  bool refill(int32_t from);
  // The file turned out to hold fewer frames: it now ends before frame `end`.
  void shortenFile(int32_t end);

  std::unique_ptr<WaveFileReader> reader;

  // Slot k holds frame windowFirst + k, for k = 0 .. windowLast - windowFirst, its left and right
  // samples side by side (window[2k], window[2k + 1]), so that one load takes both channels of two
  // neighbouring frames.
  std::unique_ptr<float[]> window;
  int32_t windowFirst = 0;
  int32_t windowLast = 0;
  bool windowEmpty = true;

  int32_t frames = 0;
  double positionScale = 0.0;
};
