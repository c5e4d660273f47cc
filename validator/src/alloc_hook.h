// Counting the allocations a module makes while one of its process functions runs.
//
// Linux without sanitizers: the validator executable defines malloc and its relatives, which the
// dynamic linker prefers over the C library's for every loaded object, the module included; they
// count while counting is on and forward to glibc's own __libc_* entries. operator new reaches them
// through libstdc++'s malloc. Linux with AddressSanitizer: the sanitizer owns malloc, so the count
// comes from its allocation hook (__sanitizer_install_malloc_and_free_hooks), which sees every
// allocation of its allocator, new included. Windows: no hook; the check reports itself unavailable.
#pragma once

#include <cstdint>

namespace validator {

// Whether allocations can be counted in this build.
bool allocationCountingAvailable();
// Makes counting possible (installs the sanitizer hook where one is needed). Idempotent.
void installAllocationHook();
// Counting on or off; the count only moves while it is on.
void setAllocationCounting(bool on);
uint64_t allocationCount();

}  // namespace validator
