/*
 * Counts the allocations and pthread lock calls a thread makes while its own flag is set.
 * section() flips that thread-local flag; the allocation and lock entries, or the sanitizer's
 * malloc hook, test it and add to totals shared by all threads, which counts() reads. On glibc the
 * entries forward to the library's own functions after counting. The totals are never reset, so
 * one section's share is the difference between two readings.
 */
#include "realtime_watch.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define WATCH_SANITIZER_HOOK 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#elif defined(__GLIBC__)
// Chosen only without AddressSanitizer, so one allocation is never counted by both mechanisms.
#define WATCH_MALLOC_INTERPOSE 1
#endif

namespace realtime_watch {
namespace {
// Plain thread-local flag (initial-exec TLS of the program itself: reading it never allocates).
thread_local bool watching = false;
std::atomic<uint64_t> sections{0}, allocations{0}, locks{0};

// Runs inside malloc itself, so anything added here that allocates would recurse. Relaxed order is
// enough because the totals publish no other data.
inline void countAllocation() {
  if (watching) allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void countLock() {
  if (watching) locks.fetch_add(1, std::memory_order_relaxed);
}

#if defined(WATCH_SANITIZER_HOOK)
void onMalloc(const volatile void*, size_t) { countAllocation(); }
void onFree(const volatile void*) {}
// The call returns 0 when the hooks could not be registered, and available() then reports false.
const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
#endif
}  // namespace

bool locksAvailable() {
#if defined(WATCH_MALLOC_INTERPOSE)
  return true;
#else
  return false;
#endif
}

bool available() {
#if defined(WATCH_SANITIZER_HOOK)
  return installed;
#elif defined(WATCH_MALLOC_INTERPOSE)
  return true;
#else
  return false;
#endif
}

// The flag is not a nesting depth: enter, enter, leave adds 2 to sections and already stops the
// watching.
void section(bool entering) {
  if (entering) sections.fetch_add(1, std::memory_order_relaxed);
  watching = entering;
}

// Three separate loads, so the values may not belong to one instant while another thread is still
// counting.
Counts counts() { return {sections.load(), allocations.load(), locks.load()}; }

}  // namespace realtime_watch

// Lock entries: counted, then glibc's own, reached through the aliases glibc keeps under older
// names (a program cannot link them by name, only by this version). AddressSanitizer puts its own
// interceptors there; its builds count allocations only.
#if defined(WATCH_MALLOC_INTERPOSE)
extern "C" {
int glibc_mutex_lock(pthread_mutex_t*);
int glibc_mutex_trylock(pthread_mutex_t*);
int glibc_rwlock_rdlock(pthread_rwlock_t*);
int glibc_rwlock_wrlock(pthread_rwlock_t*);
__asm__(".symver glibc_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver glibc_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__(".symver glibc_rwlock_rdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver glibc_rwlock_wrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");

int pthread_mutex_lock(pthread_mutex_t* m) {
  realtime_watch::countLock();
  return glibc_mutex_lock(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  // Counted before the attempt, so a trylock that finds the mutex busy counts too.
  realtime_watch::countLock();
  return glibc_mutex_trylock(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  realtime_watch::countLock();
  return glibc_rwlock_rdlock(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  realtime_watch::countLock();
  return glibc_rwlock_wrlock(l);
}
}
#endif

#if defined(WATCH_MALLOC_INTERPOSE)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
  realtime_watch::countAllocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  realtime_watch::countAllocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  realtime_watch::countAllocation();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  realtime_watch::countAllocation();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  realtime_watch::countAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  realtime_watch::countAllocation();
  void* p = __libc_memalign(alignment, size);
  // A null result for size 0 is passed on as success; for any other size it is a failure, and *out
  // stays untouched.
  if (p == nullptr && size != 0) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif
