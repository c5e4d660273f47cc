#include "stream_window.h"

#include <new>

void StreamWindow::allocate() {
  if (!window) window.reset(new (std::nothrow) float[2 * kFrames]());
}

void StreamWindow::close() { reader.reset(); }

bool StreamWindow::open(const char* name) {
  windowEmpty = true;
  frames = 0;
  positionScale = 0.0;
  reader.reset(new (std::nothrow) WaveFileReader());
  if (!reader || reader->openFile(name) != WaveFileReader::Accepted) return false;
  frames = reader->frameCount();
  if (frames > 1) positionScale = 1.0 / (frames - 1);
  return true;
}

void StreamWindow::shortenFile(int32_t end) {
  if (end >= frames) return;
  frames = end < 0 ? 0 : end;
  positionScale = frames > 1 ? 1.0 / (frames - 1) : 0.0;
}

bool StreamWindow::refill(int32_t from) {
  const int32_t got = reader->seekFrame(from) ? reader->readFrames(window.get(), kFrames) : 0;
  if (got < kFrames) shortenFile(from + got);
  if (got == 0) {
    windowEmpty = true;
    return false;
  }
  windowFirst = from;
  windowLast = from + got - 1;
  return true;
}

void StreamWindow::heldFrame(int32_t n, float& left, float& right) const {
  left = window[2 * (n - windowFirst)];
  right = window[2 * (n - windowFirst) + 1];
}

StreamWindow::Read StreamWindow::readOutside(double p, bool forward, float& left, float& right) {
  // Outside the file, and any position that is not a number or infinite.
  if (!(p >= 0.0 && p < static_cast<double>(frames)) || !window || !reader) {
    left = right = 0.0f;
    return Read::OutsideFile;
  }
  float* const w = window.get();  // frame in slot k: w[2k] left, w[2k + 1] right
  const int32_t n = static_cast<int32_t>(p);

  // The file's final frame, already held: nothing follows it, so it is held for the whole frame.
  if (!windowEmpty && n == windowLast && n == frames - 1) {
    heldFrame(n, left, right);
    return Read::FromFile;
  }

  if (forward) {
    if (!windowEmpty && n == windowLast) {
      // Steady forward play: carry frame `last` to slot 0 and read the next 1023 behind it.
      w[0] = w[2 * (windowLast - windowFirst)];
      w[1] = w[2 * (windowLast - windowFirst) + 1];
      const int32_t want = kFrames - 1;
      const int32_t got = reader->seekFrame(n + 1) ? reader->readFrames(w + 2, want) : 0;
      windowFirst = n;
      windowLast = n + got;
      if (got < want) shortenFile(n + 1 + got);
    } else if (!refill(n)) {
      left = right = 0.0f;
      return Read::Failed;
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
          return Read::Failed;
        }
        windowFirst = start;
        windowLast = start + got - 1;
      }
    } else if (!refill(start)) {
      left = right = 0.0f;
      return Read::Failed;
    }
  }
  windowEmpty = false;

  if (n > windowLast) {  // the data ended before this frame
    left = right = 0.0f;
    return Read::Failed;
  }
  if (n < windowLast) {
    interpolate(p, left, right);
  } else {
    heldFrame(n, left, right);  // the last frame there is
  }
  return Read::FromFile;
}
