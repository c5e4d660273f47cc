/*
 * Counts heap allocations while a caller has counting switched on, by a mechanism chosen at
 * compile time: the sanitizer's callback, replaced malloc entry points, or none. Both mechanisms
 * add to the one counter here. It is never set back to 0, so a caller reads allocationCount()
 * before and after a stretch and subtracts. With the sanitizer, installAllocationHook() has to
 * succeed first.
 */
#include "alloc_hook.h"

#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VALIDATOR_SANITIZER_HOOK 1
// The sanitizer runtime's allocation hook (its public interface; GCC installs no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#elif defined(__linux__) && defined(__GLIBC__)
#define VALIDATOR_MALLOC_INTERPOSE 1
#endif

namespace validator {
namespace {
// Plain globals: the hooks run inside malloc, where nothing may allocate or take a lock. The
// validator's child drives one module from one thread.
volatile bool counting = false;
volatile uint64_t counted = 0;
}  // namespace

#if defined(VALIDATOR_SANITIZER_HOOK)
namespace {
void onMalloc(const volatile void*, size_t) {
  if (counting) counted = counted + 1;
}
void onFree(const volatile void*) {}
bool installed = false;
}  // namespace
bool allocationCountingAvailable() { return true; }
void installAllocationHook() {
  // A result of 0 means the hooks were not taken; installed then stays false and the next call
  // tries again.
  if (!installed) installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
}
#elif defined(VALIDATOR_MALLOC_INTERPOSE)
bool allocationCountingAvailable() { return true; }
void installAllocationHook() {}
#else
bool allocationCountingAvailable() { return false; }
void installAllocationHook() {}
#endif

void setAllocationCounting(bool on) { counting = on; }
uint64_t allocationCount() { return counted; }

#if defined(VALIDATOR_MALLOC_INTERPOSE)
namespace {
inline void count() {
  if (counting) counted = counted + 1;
}
}  // namespace
#endif

}  // namespace validator

#if defined(VALIDATOR_MALLOC_INTERPOSE)
extern "C" {
// Blocks still come from glibc's own heap, so its free() takes them back and needs no replacement
// here.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t size) {
  validator::count();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  validator::count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  validator::count();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  validator::count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  validator::count();
  return __libc_memalign(alignment, size);
}
void* valloc(size_t size) {
  validator::count();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  validator::count();
  return __libc_pvalloc(size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  validator::count();
  // __libc_memalign has no error code to hand on, so both are made here. Alignment 24 is refused
  // because 24 & 23 is 16, and 0 because it is below a pointer's size.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  // Null for size 0 is a valid answer, not a lack of memory.
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
