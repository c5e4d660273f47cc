// The floating-point mode a render runs in: denormals flushed to zero (MXCSR flush-to-zero and
// denormals-are-zero), as audio hosts set it. Where there is no MXCSR, nothing changes.
#pragma once

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define HOST_HAVE_MXCSR 1
#endif

namespace host {

// The MXCSR bits of the mode.
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kDenormalsOff = kFlushToZero | kDenormalsAreZero;

// Turns both bits on for the calling thread, for good (a thread of its own, such as live play's
// render thread).
inline void setDenormalsToZero() {
#ifdef HOST_HAVE_MXCSR
  _mm_setcsr(_mm_getcsr() | kDenormalsOff);
#endif
}

// Turns both bits on while it lives (when `on`), then restores the mode the thread had.
class DenormalsToZero {
 public:
  explicit DenormalsToZero(bool on) : on_(on) {
#ifdef HOST_HAVE_MXCSR
    if (on_) {
      saved_ = _mm_getcsr();
      _mm_setcsr(saved_ | kDenormalsOff);
    }
#endif
  }
  ~DenormalsToZero() {
#ifdef HOST_HAVE_MXCSR
    if (on_) _mm_setcsr(saved_);
#endif
  }
  DenormalsToZero(const DenormalsToZero&) = delete;
  DenormalsToZero& operator=(const DenormalsToZero&) = delete;

 private:
  bool on_;
  unsigned saved_ = 0;
};

}  // namespace host
