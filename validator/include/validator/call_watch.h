// The calls a process function must not make, counted while one runs: allocation, locks and waits,
// sleeps, thread creation, console and log output, and file access. The validator's checks use it
// around every process call; a test of another part (live play's device callback) may use it around
// any code it runs on one thread (installCallWatch, then beginThreadCounts and endThreadCounts), in a
// program linked with the validator library (which, on Linux, links the program with -rdynamic so
// that the wrappers take the module's calls).
//
// Linux: the validator executable defines the C library's entries (malloc and its relatives, the
// pthread lock, condition and semaphore waits, sleeps, pthread_create, stdio output, open, read and
// seek; call_interpose.cpp). The dynamic linker prefers them for every loaded object, the module
// included; they count on the calling thread while it watches and forward to the C library (malloc to
// glibc's __libc_* entries, the rest through dlsym(RTLD_NEXT)). With a sanitizer, which owns malloc,
// allocations come from its allocation hook instead.
//
// Windows: the module carries its own C++ runtime, linked statically, but imports the C runtime
// (msvcrt.dll) and KERNEL32.dll. For the length of each process call the validator points the
// module's import address table at counting wrappers (call_watch_win.cpp), and restores it after.
// Calls that bypass the table (through GetProcAddress, or that stay inside the static runtime, as an
// uncontended std::mutex lock does) are not seen; watchNote() says so in the report.
#pragma once

#include <cstdint>
#include <string>

#include "validator/call_kind.h"

namespace validator {

// "allocation", "locks and waits", ...
const char* callKindName(CallKind kind);
// The finding's kind: "alloc", "lock", "sleep", "thread", "output", "file".
const char* callKindTag(CallKind kind);

struct CallCounts {
  uint64_t count[kCallKinds] = {};
  const char* first[kCallKinds] = {};  // the first function of each kind seen, e.g. "pthread_mutex_lock"
  uint64_t operator[](CallKind k) const { return count[static_cast<int>(k)]; }
};

// Whether this build sees calls of this kind at all.
bool callKindWatched(CallKind kind);
// How the calls are seen on this target, for the report's summary.
std::string watchNote();

// Makes watching possible (the sanitizer's hook, the forwarders). Idempotent.
void installCallWatch();

// The calling thread watches from here, its counts starting at zero, until endWatch, which answers
// what it saw. `module` (Windows): an address inside the module library whose imports are to be
// watched; its import table is pointed at the wrappers while any thread watches.
void beginWatch(const void* module);
CallCounts endWatch();

// The calling thread's counting alone (beginWatch and endWatch add the import table on Windows).
void beginThreadCounts();
CallCounts endThreadCounts();

}  // namespace validator
