/*
 * Keeps the per-thread counts behind a watch and the names under which the kinds are reported. The
 * interposed functions, and in sanitizer builds the allocation hooks, end in noteCall, which
 * counts only while the calling thread's flag is set. beginThreadCounts clears the counts and sets
 * the flag; endThreadCounts clears the flag and returns a copy. Outside Windows, beginWatch and
 * endWatch are just that pair.
 */
#include "validator/call_watch.h"

#include <cstddef>

#include "call_kind.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VALIDATOR_SANITIZER_HOOK 1
// The sanitizer runtime's allocation hook (its public interface; GCC installs no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace validator {

namespace {

// Per thread, plain data: the wrappers run inside malloc and lock functions, where nothing may
// allocate or lock. Initial-exec TLS in the executable needs no allocation either.
__thread bool watching __attribute__((tls_model("initial-exec"))) = false;
__thread CallCounts* counts __attribute__((tls_model("initial-exec"))) = nullptr;
__thread CallCounts threadCounts __attribute__((tls_model("initial-exec")));

#if defined(VALIDATOR_SANITIZER_HOOK)
void onMalloc(const volatile void*, size_t) { noteCall(CallKind::Alloc, "malloc"); }
void onFree(const volatile void* p) {
  if (p != nullptr) noteCall(CallKind::Alloc, "free");
}
bool hookInstalled = false;
#endif

}  // namespace

const char* callKindName(CallKind kind) {
  // Indexed by the value of the kind, so the order here and in callKindTag must follow the
  // enumeration.
  static const char* const names[kCallKinds] = {"allocation",      "locks and waits",        "sleeps",
                                                "thread creation", "console and log output", "file access"};
  return names[static_cast<int>(kind)];
}

const char* callKindTag(CallKind kind) {
  static const char* const tags[kCallKinds] = {"alloc", "lock", "sleep", "thread", "output", "file"};
  return tags[static_cast<int>(kind)];
}

void noteCall(CallKind kind, const char* function) {
  if (!watching || counts == nullptr) return;
  const int k = static_cast<int>(kind);
  // The name is kept only when the count was zero: malloc and then calloc leave a count of 2 and
  // the name malloc.
  if (counts->count[k]++ == 0) counts->first[k] = function;
}

#if !defined(_WIN32)
bool callKindWatched(CallKind) {
#if defined(__linux__) && defined(__GLIBC__)
  return true;
#else
  return false;
#endif
}

std::string watchNote() {
#if defined(VALIDATOR_SANITIZER_HOOK)
  return "the C library's entries, interposed; allocation through the sanitizer's hook";
#else
  return "the C library's entries, interposed";
#endif
}

void installCallWatch() {
#if defined(__linux__) && defined(__GLIBC__)
  linkCallWrappers();
#endif
#if defined(VALIDATOR_SANITIZER_HOOK)
  // Installed once, since a second pair of hooks would count each allocation twice.
  if (!hookInstalled) hookInstalled = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
#endif
}

void beginWatch(const void*) { beginThreadCounts(); }
CallCounts endWatch() { return endThreadCounts(); }
#endif

void beginThreadCounts() {
  threadCounts = CallCounts{};
  counts = &threadCounts;
  watching = true;
}

CallCounts endThreadCounts() {
  // Counting stops before the copy is made. Without an earlier begin, the result is empty counts.
  watching = false;
  return counts != nullptr ? *counts : CallCounts{};
}

}  // namespace validator
