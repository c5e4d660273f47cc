// Watching what a real-time section does on its own thread: allocations and lock calls made
// between enter() and leave() on that thread. Linking realtime_watch.cpp into a test program puts
// its counting malloc and lock entries in front of the C library's for the whole process.
#pragma once

#include <cstdint>

namespace realtime_watch {

// Whether allocations can be counted in this build (glibc, or AddressSanitizer's hook).
bool available();
// Whether lock calls can be counted (glibc without AddressSanitizer, whose interceptors own them).
bool locksAvailable();
// Starts (true) or ends (false) the watched section on the calling thread; the shape of
// LiveEngine's callback observer.
void section(bool entering);

struct Counts {
  uint64_t sections = 0;
  uint64_t allocations = 0;
  uint64_t locks = 0;  // pthread mutex and rwlock acquisitions
};
Counts counts();

}  // namespace realtime_watch
