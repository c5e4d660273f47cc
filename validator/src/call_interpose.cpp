// Linux: the C library's entries that a process function must not call, defined by the validator
// executable so that the dynamic linker binds the module's calls to them (call_watch.h). Each notes
// the call on the calling thread and forwards to the next definition (the C library's, or a
// sanitizer's interceptor). This file includes no C library header: the definitions take their
// arguments as the ABI passes them, and no declaration of the same names gets in the way.
#if defined(__linux__)
#include <features.h>
#endif
#if defined(__linux__) && defined(__GLIBC__)

#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#include "call_kind.h"

using validator::CallKind;
using validator::noteCall;

// The body is empty because only the reference matters. installCallWatch in call_watch.cpp calls
// this function, so a linker that takes objects from an archive on demand must take this one, and
// the definitions below come with it. Without that call the program could still link, with the C
// library's own entries and nothing noted.
void validator::linkCallWrappers() {}

namespace {

// The next definition of `name`, looked up once (a race between threads looks it up twice, harmlessly).
void* next(void** slot, const char* name, const char* version = nullptr) {
  // The acquire load pairs with the release store below, so a thread that sees a non-null pointer
  // can call through it at once. No lock is taken here, since the lock functions themselves come
  // through this path.
  void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (f == nullptr) {
    // RTLD_NEXT searches only the objects after the one that holds this code. A plain lookup could
    // return the wrapper itself, which would then call itself without end. A version that the C
    // library does not export gives null here and falls through to the unversioned lookup.
    f = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : nullptr;
    if (f == nullptr) f = dlsym(RTLD_NEXT, name);
    // Two threads that both found the slot empty store the same address, so the order of their
    // stores does not matter.
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
  }
  return f;
}

// What a stream or descriptor write is: console output on stdout and stderr, file access otherwise.
extern "C" int fileno(void*);
// The stream is a plain pointer because FILE is not declared here. The kind follows the descriptor
// and not the stream's identity: a stream reopened onto descriptor 1 counts as output, while one
// with no descriptor, for which fileno gives -1, counts as file access.
CallKind streamKind(void* stream) {
  const int fd = fileno(stream);
  return fd == 1 || fd == 2 ? CallKind::Output : CallKind::File;
}

// kOTmpfile is two bits, 020000000 and the directory flag 0200000, so it has to be compared whole.
// Opening a directory with 0200000 alone leaves 0200000 after the mask, which is not kOTmpfile,
// and no mode is read.
constexpr int kOCreat = 0100, kOTmpfile = 020200000;  // Linux x86 open flags that take a mode

}  // namespace

// A forwarder: NAME(PARAMS) notes KIND and returns the next NAME(ARGS).
// `ret` and `params` are a type and a parameter list: they cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FORWARD(ret, name, kind, params, args)                       \
  extern "C" ret name params {                                       \
    static void* slot = nullptr;                                     \
    noteCall(kind, #name);                                           \
    return reinterpret_cast<ret(*) params>(next(&slot, #name)) args; \
  }
#define FORWARD_VERSIONED(ret, name, version, kind, params, args)             \
  extern "C" ret name params {                                                \
    static void* slot = nullptr;                                              \
    noteCall(kind, #name);                                                    \
    return reinterpret_cast<ret(*) params>(next(&slot, #name, version)) args; \
  }
// NOLINTEND(bugprone-macro-parentheses)

// ---------------------------------------------------------------- allocation
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
// These are glibc's own names for its allocator, bound at link time. The allocation wrappers call
// them instead of next() because dlsym may allocate: malloc would enter next(), next() would enter
// dlsym, and dlsym would come back to malloc or calloc before any slot is filled. In sanitizer
// builds this whole block is left out, since the runtime brings its own allocator; the hooks in
// call_watch.cpp note allocations there.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);

// From the first allocation of the process on, every call to malloc that binds to the executable
// arrives here, long before any watch begins. The wrapper therefore relies on nothing that needs
// construction at startup; noteCall returns at once while the thread is not watching.
void* malloc(size_t size) {
  noteCall(CallKind::Alloc, "malloc");
  return __libc_malloc(size);
}
void free(void* p) {
  // Freeing null does nothing, so it is not noted, but it is still forwarded. The sanitizer's
  // onFree hook keeps the same rule, so both builds count alike.
  if (p != nullptr) noteCall(CallKind::Alloc, "free");
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  noteCall(CallKind::Alloc, "calloc");
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  noteCall(CallKind::Alloc, "realloc");
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  noteCall(CallKind::Alloc, "memalign");
  return __libc_memalign(alignment, size);
}
// This shares memalign's entry because glibc has no separate __libc_ name for aligned_alloc. The
// note still carries the name that the caller used.
void* aligned_alloc(size_t alignment, size_t size) {
  noteCall(CallKind::Alloc, "aligned_alloc");
  return __libc_memalign(alignment, size);
}
void* valloc(size_t size) {
  noteCall(CallKind::Alloc, "valloc");
  return __libc_valloc(size);
}
void* pvalloc(size_t size) {
  noteCall(CallKind::Alloc, "pvalloc");
  return __libc_pvalloc(size);
}
// Built on memalign, which reports failure only by returning null, so the argument checks and the
// error codes of posix_memalign are made here. The result is the code itself, and *out is written
// only on success.
int posix_memalign(void** out, size_t alignment, size_t size) {
  noteCall(CallKind::Alloc, "posix_memalign");
  // The mask test is zero only for powers of two: 16 & 15 is 0 and passes, 24 & 23 is 16 and
  // fails. Zero would pass the mask as well, but the size test before it already rejects it, as it
  // does 4 where pointers take 8 bytes.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(alignment, size);
  // Null for a size of zero is not a failure: the caller then gets 0 and a null pointer in *out.
  if (p == nullptr && size != 0) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

// ---------------------------------------------------------------- locks and waits
FORWARD(int, pthread_mutex_lock, CallKind::Lock, (void* m), (m))
FORWARD(int, pthread_mutex_timedlock, CallKind::Lock, (void* m, const void* t), (m, t))
FORWARD(int, pthread_mutex_clocklock, CallKind::Lock, (void* m, int c, const void* t), (m, c, t))
FORWARD(int, pthread_rwlock_rdlock, CallKind::Lock, (void* l), (l))
FORWARD(int, pthread_rwlock_wrlock, CallKind::Lock, (void* l), (l))
FORWARD(int, pthread_rwlock_timedrdlock, CallKind::Lock, (void* l, const void* t), (l, t))
FORWARD(int, pthread_rwlock_timedwrlock, CallKind::Lock, (void* l, const void* t), (l, t))
FORWARD(int, pthread_spin_lock, CallKind::Lock, (void* l), (l))
FORWARD_VERSIONED(int, pthread_cond_wait, "GLIBC_2.3.2", CallKind::Lock, (void* c, void* m), (c, m))
FORWARD_VERSIONED(int, pthread_cond_timedwait, "GLIBC_2.3.2", CallKind::Lock, (void* c, void* m, const void* t),
                  (c, m, t))
FORWARD(int, pthread_cond_clockwait, CallKind::Lock, (void* c, void* m, int k, const void* t), (c, m, k, t))
FORWARD(int, pthread_barrier_wait, CallKind::Lock, (void* b), (b))
FORWARD(int, pthread_join, CallKind::Lock, (unsigned long t, void** r), (t, r))
FORWARD(int, sem_wait, CallKind::Lock, (void* s), (s))
FORWARD(int, sem_timedwait, CallKind::Lock, (void* s, const void* t), (s, t))
FORWARD(int, sem_clockwait, CallKind::Lock, (void* s, int c, const void* t), (s, c, t))

// ---------------------------------------------------------------- sleeps
FORWARD(unsigned, sleep, CallKind::Sleep, (unsigned s), (s))
FORWARD(int, usleep, CallKind::Sleep, (unsigned u), (u))
FORWARD(int, nanosleep, CallKind::Sleep, (const void* t, void* r), (t, r))
FORWARD(int, clock_nanosleep, CallKind::Sleep, (int c, int f, const void* t, void* r), (c, f, t, r))

// ---------------------------------------------------------------- thread creation
FORWARD(int, pthread_create, CallKind::Thread, (void* t, const void* a, void* (*f)(void*), void* arg), (t, a, f, arg))

// ---------------------------------------------------------------- console and log output
extern "C" int vprintf(const char* format, va_list ap) {
  // Each wrapper has a slot of its own. A slot caches one function's address, so two names that
  // shared one would both go to whichever was looked up first.
  static void* slot = nullptr;
  noteCall(CallKind::Output, "vprintf");
  return reinterpret_cast<int (*)(const char*, va_list)>(next(&slot, "vprintf"))(format, ap);
}
extern "C" int vfprintf(void* stream, const char* format, va_list ap) {
  static void* slot = nullptr;
  // The kind is settled per call from the stream, before forwarding: the same function is output
  // for stderr and file access for a log file.
  noteCall(streamKind(stream), "vfprintf");
  return reinterpret_cast<int (*)(void*, const char*, va_list)>(next(&slot, "vfprintf"))(stream, format, ap);
}
extern "C" int __vfprintf_chk(void* stream, int flag, const char* format, va_list ap) {
  static void* slot = nullptr;
  // The _chk names are what the compiler emits for the printf family when _FORTIFY_SOURCE is on. A
  // module built that way never calls vfprintf by its plain name, so both forms need a wrapper.
  noteCall(streamKind(stream), "__vfprintf_chk");
  return reinterpret_cast<int (*)(void*, int, const char*, va_list)>(next(&slot, "__vfprintf_chk"))(stream, flag,
                                                                                                    format, ap);
}
extern "C" int __vprintf_chk(int flag, const char* format, va_list ap) {
  static void* slot = nullptr;
  noteCall(CallKind::Output, "__vprintf_chk");
  return reinterpret_cast<int (*)(int, const char*, va_list)>(next(&slot, "__vprintf_chk"))(flag, format, ap);
}
extern "C" int printf(const char* format, ...) {
  static void* slot = nullptr;
  // The note says printf, the name in the module's source, although the slot below holds vprintf.
  noteCall(CallKind::Output, "printf");
  va_list ap;
  va_start(ap, format);
  // Variable arguments cannot be passed on to another variadic function, so they go as a va_list
  // to the v- form. It is reached through next() and not by calling vprintf, which would enter the
  // wrapper above and note the call a second time.
  const int n = reinterpret_cast<int (*)(const char*, va_list)>(next(&slot, "vprintf"))(format, ap);
  va_end(ap);
  return n;
}
extern "C" int __printf_chk(int flag, const char* format, ...) {
  static void* slot = nullptr;
  noteCall(CallKind::Output, "__printf_chk");
  va_list ap;
  va_start(ap, format);
  // Forwarding to __vprintf_chk and not to vprintf keeps the flag, and with it the runtime's
  // checks of the format.
  const int n = reinterpret_cast<int (*)(int, const char*, va_list)>(next(&slot, "__vprintf_chk"))(flag, format, ap);
  va_end(ap);
  return n;
}
extern "C" int fprintf(void* stream, const char* format, ...) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "fprintf");
  va_list ap;
  va_start(ap, format);
  // As in printf, the slot holds the next vfprintf, which bypasses the wrapper of that name, so
  // one fprintf makes one note.
  const int n = reinterpret_cast<int (*)(void*, const char*, va_list)>(next(&slot, "vfprintf"))(stream, format, ap);
  va_end(ap);
  return n;
}
extern "C" int __fprintf_chk(void* stream, int flag, const char* format, ...) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "__fprintf_chk");
  va_list ap;
  va_start(ap, format);
  const int n = reinterpret_cast<int (*)(void*, int, const char*, va_list)>(next(&slot, "__vfprintf_chk"))(stream, flag,
                                                                                                           format, ap);
  va_end(ap);
  return n;
}
// These three take no stream and write to stdout or stderr by definition, so their kind is fixed.
// The functions after them take a stream and ask streamKind.
FORWARD(int, puts, CallKind::Output, (const char* s), (s))
FORWARD(int, putchar, CallKind::Output, (int c), (c))
FORWARD(void, perror, CallKind::Output, (const char* s), (s))
extern "C" int fputs(const char* s, void* stream) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "fputs");
  return reinterpret_cast<int (*)(const char*, void*)>(next(&slot, "fputs"))(s, stream);
}
extern "C" int fputc(int c, void* stream) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "fputc");
  return reinterpret_cast<int (*)(int, void*)>(next(&slot, "fputc"))(c, stream);
}
extern "C" int putc(int c, void* stream) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "putc");
  return reinterpret_cast<int (*)(int, void*)>(next(&slot, "putc"))(c, stream);
}
extern "C" size_t fwrite(const void* p, size_t size, size_t n, void* stream) {
  static void* slot = nullptr;
  noteCall(streamKind(stream), "fwrite");
  return reinterpret_cast<size_t (*)(const void*, size_t, size_t, void*)>(next(&slot, "fwrite"))(p, size, n, stream);
}
extern "C" ssize_t write(int fd, const void* p, size_t n) {
  static void* slot = nullptr;
  // The descriptor is at hand, so the rule of streamKind is applied to it directly. A pipe or
  // socket also counts as file access, since only 1 and 2 are output.
  noteCall(fd == 1 || fd == 2 ? CallKind::Output : CallKind::File, "write");
  return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(next(&slot, "write"))(fd, p, n);
}
extern "C" void vsyslog(int priority, const char* format, va_list ap) {
  static void* slot = nullptr;
  // The system log counts as output whatever the priority, including messages that the log mask
  // then drops, because the note is made before the call.
  noteCall(CallKind::Output, "vsyslog");
  reinterpret_cast<void (*)(int, const char*, va_list)>(next(&slot, "vsyslog"))(priority, format, ap);
}
extern "C" void syslog(int priority, const char* format, ...) {
  static void* slot = nullptr;
  noteCall(CallKind::Output, "syslog");
  va_list ap;
  va_start(ap, format);
  // Like printf, this goes to the v- form through next(), so the vsyslog wrapper is not entered
  // and the call is noted once.
  reinterpret_cast<void (*)(int, const char*, va_list)>(next(&slot, "vsyslog"))(priority, format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- file access
// The open family: the mode is a third argument, there only when the flags create a file. The *at
// forms lead with a directory: AT_DIR and AT_DIR_ARG, empty for the others.
#define AT_DIR int dir,
// The trailing comma belongs to the macro, so an empty argument leaves no stray comma behind: open
// becomes (const char* path, int flags, ...) and openat (int dir, const char* path, int flags,
// ...). A comma written out in the use of FORWARD_OPEN would instead split the argument in two.
#define AT_DIR_ARG dir,
// The mode may be read only when the caller passed one, since va_arg on an absent argument is
// undefined. With flags 0101 the bit 0100 is set and the mode is read; with flags 0 it stays 0.
// The next function gets three arguments either way and ignores the mode when the flags create
// nothing.
#define FORWARD_OPEN(name, dirParam, dirArg)                                     \
  extern "C" int name(dirParam const char* path, int flags, ...) {               \
    static void* slot = nullptr;                                                 \
    noteCall(CallKind::File, #name);                                             \
    unsigned mode = 0;                                                           \
    if ((flags & kOCreat) != 0 || (flags & kOTmpfile) == kOTmpfile) {            \
      va_list ap;                                                                \
      va_start(ap, flags);                                                       \
      mode = va_arg(ap, unsigned);                                               \
      va_end(ap);                                                                \
    }                                                                            \
    using Real = int (*)(dirParam const char*, int, unsigned);                   \
    return reinterpret_cast<Real>(next(&slot, #name))(dirArg path, flags, mode); \
  }
// The 64-bit names are separate symbols that a module built with large file support calls, so each
// gets its own wrapper and looks up its own name.
FORWARD_OPEN(open, , )
FORWARD_OPEN(open64, , )
FORWARD_OPEN(openat, AT_DIR, AT_DIR_ARG)
FORWARD_OPEN(openat64, AT_DIR, AT_DIR_ARG)
FORWARD(int, __open_2, CallKind::File, (const char* p, int f), (p, f))
FORWARD(int, __open64_2, CallKind::File, (const char* p, int f), (p, f))
FORWARD(void*, fopen, CallKind::File, (const char* p, const char* m), (p, m))
FORWARD(void*, fopen64, CallKind::File, (const char* p, const char* m), (p, m))
FORWARD(ssize_t, read, CallKind::File, (int fd, void* p, size_t n), (fd, p, n))
FORWARD(ssize_t, __read_chk, CallKind::File, (int fd, void* p, size_t n, size_t b), (fd, p, n, b))
FORWARD(ssize_t, pread, CallKind::File, (int fd, void* p, size_t n, long o), (fd, p, n, o))
FORWARD(ssize_t, pread64, CallKind::File, (int fd, void* p, size_t n, long long o), (fd, p, n, o))
FORWARD(size_t, fread, CallKind::File, (void* p, size_t s, size_t n, void* f), (p, s, n, f))
FORWARD(size_t, __fread_chk, CallKind::File, (void* p, size_t b, size_t s, size_t n, void* f), (p, b, s, n, f))
FORWARD(char*, fgets, CallKind::File, (char* s, int n, void* f), (s, n, f))
FORWARD(int, fgetc, CallKind::File, (void* f), (f))
FORWARD(long, lseek, CallKind::File, (int fd, long o, int w), (fd, o, w))
FORWARD(long long, lseek64, CallKind::File, (int fd, long long o, int w), (fd, o, w))
FORWARD(int, fseek, CallKind::File, (void* f, long o, int w), (f, o, w))
FORWARD(int, fseeko, CallKind::File, (void* f, long o, int w), (f, o, w))
FORWARD(int, fseeko64, CallKind::File, (void* f, long long o, int w), (f, o, w))

#endif
