// The processor's floating-point control state: what a module may change for a block but must
// restore before it returns. On x86 that is MXCSR (rounding, exception masks, flush-to-zero,
// denormals-are-zero) and the x87 control word (masks, precision, rounding). The sticky exception
// flags are status, not control, and are left out of the comparison.
#pragma once

#include <cstdint>
#include <string>

namespace validator {

struct FpState {
  uint32_t mxcsr = 0;
  uint16_t x87 = 0;
  bool operator==(const FpState& o) const { return mxcsr == o.mxcsr && x87 == o.x87; }
  bool operator!=(const FpState& o) const { return !(*this == o); }
};

inline FpState readFpState() {
  FpState s;
#if defined(__x86_64__) || defined(__i386__)
  uint32_t m = 0;
  uint16_t cw = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  s.mxcsr = m & 0xFFC0u;                        // DAZ, masks, rounding, FTZ; not the six sticky flags
  s.x87 = static_cast<uint16_t>(cw & 0x0F3Fu);  // masks, precision, rounding
#endif
  return s;
}

inline void writeFpState(const FpState& s) {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t m = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  m = (m & 0x3Fu) | s.mxcsr;
  uint16_t cw = 0;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<uint16_t>((cw & ~0x0F3Fu) | s.x87);
  __asm__ volatile("ldmxcsr %0" : : "m"(m));
  __asm__ volatile("fldcw %0" : : "m"(cw));
#else
  (void)s;
#endif
}

// "rounding toward zero, FTZ" and the like: what differs between two states, for a report.
std::string describeFpChange(const FpState& before, const FpState& after);

}  // namespace validator
