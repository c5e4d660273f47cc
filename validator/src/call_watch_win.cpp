// Windows: the module's import address table pointed at counting wrappers while a process call runs
// (call_watch.h). Each wrapper notes the call on the calling thread and calls the entry the table
// held, so that calls from threads that are not watching pass through unchanged.
#if defined(_WIN32)

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "validator/call_watch.h"

#include "call_kind.h"

namespace validator {

namespace {

// The standard handles are asked for on each call, so a later SetStdHandle is followed. Standard
// output redirected to a file is still output, because the handle is compared and not what lies
// behind it.
CallKind handleKind(HANDLE h) {
  return h == GetStdHandle(STD_OUTPUT_HANDLE) || h == GetStdHandle(STD_ERROR_HANDLE) ? CallKind::Output
                                                                                     : CallKind::File;
}
// A stream with no descriptor gives a negative number here and so counts as file access.
CallKind streamKind(FILE* stream) {
  const int fd = _fileno(stream);
  return fd == 1 || fd == 2 ? CallKind::Output : CallKind::File;
}

// Ties an import name to its replacement. `original` is the address of the wrapper's original_
// variable, which findSlots fills before any table entry points at the wrapper; a wrapper reached
// earlier would call null.
struct Hook {
  const char* name;
  void* wrapper;
  void** original;
};

// A wrapper for NAME: notes KIND, then calls what the table held. CONV is the calling convention.
#define WRAP(conv, ret, name, kind, params, args) \
  ret(conv* original_##name) params = nullptr;    \
  ret conv wrap_##name params {                   \
    noteCall(kind, #name);                        \
    return original_##name args;                  \
  }
// kindExpr is expanded inside the wrapper, so it can use the parameter names, such as `s` or `fd`,
// and is worked out anew on each call. The convention must be that of the real function: on 32-bit
// x86 a WINAPI function removes its own arguments from the stack, and a mismatch would corrupt it.
#define WRAP_KIND(conv, ret, name, kindExpr, params, args) \
  ret(conv* original_##name) params = nullptr;             \
  ret conv wrap_##name params {                            \
    noteCall(kindExpr, #name);                             \
    return original_##name args;                           \
  }

// The C runtime (msvcrt.dll): allocation, output, file access, thread creation.
WRAP(__cdecl, void*, malloc, CallKind::Alloc, (size_t n), (n))
WRAP(__cdecl, void*, calloc, CallKind::Alloc, (size_t n, size_t s), (n, s))
WRAP(__cdecl, void*, realloc, CallKind::Alloc, (void* p, size_t n), (p, n))
WRAP(__cdecl, void, free, CallKind::Alloc, (void* p), (p))
WRAP(__cdecl, void*, _aligned_malloc, CallKind::Alloc, (size_t n, size_t a), (n, a))
WRAP(__cdecl, void*, _aligned_realloc, CallKind::Alloc, (void* p, size_t n, size_t a), (p, n, a))
WRAP(__cdecl, void*, _aligned_offset_malloc, CallKind::Alloc, (size_t n, size_t a, size_t o), (n, a, o))
WRAP(__cdecl, void, _aligned_free, CallKind::Alloc, (void* p), (p))
WRAP(__cdecl, char*, _strdup, CallKind::Alloc, (const char* s), (s))
WRAP(__cdecl, int, vprintf, CallKind::Output, (const char* f, va_list a), (f, a))
WRAP_KIND(__cdecl, int, vfprintf, streamKind(s), (FILE * s, const char* f, va_list a), (s, f, a))
WRAP(__cdecl, int, puts, CallKind::Output, (const char* s), (s))
WRAP(__cdecl, int, putchar, CallKind::Output, (int c), (c))
WRAP(__cdecl, void, perror, CallKind::Output, (const char* s), (s))
WRAP_KIND(__cdecl, int, fputs, streamKind(f), (const char* s, FILE* f), (s, f))
WRAP_KIND(__cdecl, int, fputc, streamKind(f), (int c, FILE* f), (c, f))
WRAP_KIND(__cdecl, int, putc, streamKind(f), (int c, FILE* f), (c, f))
WRAP_KIND(__cdecl, size_t, fwrite, streamKind(f), (const void* p, size_t s, size_t n, FILE* f), (p, s, n, f))
WRAP_KIND(__cdecl, int, _write, fd == 1 || fd == 2 ? CallKind::Output : CallKind::File,
          (int fd, const void* p, unsigned n), (fd, p, n))
WRAP(__cdecl, FILE*, fopen, CallKind::File, (const char* p, const char* m), (p, m))
WRAP(__cdecl, FILE*, _wfopen, CallKind::File, (const wchar_t* p, const wchar_t* m), (p, m))
WRAP(__cdecl, size_t, fread, CallKind::File, (void* p, size_t s, size_t n, FILE* f), (p, s, n, f))
WRAP(__cdecl, char*, fgets, CallKind::File, (char* s, int n, FILE* f), (s, n, f))
WRAP(__cdecl, int, fgetc, CallKind::File, (FILE * f), (f))
WRAP(__cdecl, int, fseek, CallKind::File, (FILE * f, long o, int w), (f, o, w))
WRAP(__cdecl, int, _fseeki64, CallKind::File, (FILE * f, long long o, int w), (f, o, w))
WRAP(__cdecl, int, _open, CallKind::File, (const char* p, int f, int m), (p, f, m))
WRAP(__cdecl, int, _wopen, CallKind::File, (const wchar_t* p, int f, int m), (p, f, m))
WRAP(__cdecl, int, _read, CallKind::File, (int fd, void* p, unsigned n), (fd, p, n))
WRAP(__cdecl, long, _lseek, CallKind::File, (int fd, long o, int w), (fd, o, w))
WRAP(__cdecl, long long, _lseeki64, CallKind::File, (int fd, long long o, int w), (fd, o, w))
WRAP(__cdecl, uintptr_t, _beginthreadex, CallKind::Thread,
     (void* s, unsigned k, unsigned(__stdcall* f)(void*), void* a, unsigned i, unsigned* t), (s, k, f, a, i, t))
WRAP(__cdecl, uintptr_t, _beginthread, CallKind::Thread, (void(__cdecl * f)(void*), unsigned k, void* a), (f, k, a))

// printf and fprintf are variadic: they note the call and go on through the runtime's v- forms.
int(__cdecl* original_printf)(const char*, ...) = nullptr;
// WRAP cannot make this one, since the arguments after the format cannot be handed on by name.
// original_printf still has to exist, because HOOK takes the address of that variable for every
// name in the table.
int __cdecl wrap_printf(const char* format, ...) {
  noteCall(CallKind::Output, "printf");
  va_list ap;
  va_start(ap, format);
  // This vprintf is bound by the validator's own linking and not through the watched module's
  // table. While that module is another one, wrap_vprintf is not entered and one printf makes one
  // note.
  const int n = vprintf(format, ap);
  va_end(ap);
  return n;
}
int(__cdecl* original_fprintf)(FILE*, const char*, ...) = nullptr;
int __cdecl wrap_fprintf(FILE* stream, const char* format, ...) {
  noteCall(streamKind(stream), "fprintf");
  va_list ap;
  va_start(ap, format);
  const int n = vfprintf(stream, format, ap);
  va_end(ap);
  return n;
}

// KERNEL32.dll: allocation, locks and waits, sleeps, thread creation, output, file access.
WRAP(WINAPI, LPVOID, HeapAlloc, CallKind::Alloc, (HANDLE h, DWORD f, SIZE_T n), (h, f, n))
WRAP(WINAPI, LPVOID, HeapReAlloc, CallKind::Alloc, (HANDLE h, DWORD f, LPVOID p, SIZE_T n), (h, f, p, n))
WRAP(WINAPI, LPVOID, VirtualAlloc, CallKind::Alloc, (LPVOID p, SIZE_T n, DWORD t, DWORD k), (p, n, t, k))
WRAP(WINAPI, HLOCAL, LocalAlloc, CallKind::Alloc, (UINT f, SIZE_T n), (f, n))
WRAP(WINAPI, HGLOBAL, GlobalAlloc, CallKind::Alloc, (UINT f, SIZE_T n), (f, n))
WRAP(WINAPI, void, EnterCriticalSection, CallKind::Lock, (LPCRITICAL_SECTION c), (c))
WRAP(WINAPI, void, AcquireSRWLockExclusive, CallKind::Lock, (PSRWLOCK l), (l))
WRAP(WINAPI, void, AcquireSRWLockShared, CallKind::Lock, (PSRWLOCK l), (l))
WRAP(WINAPI, BOOL, SleepConditionVariableCS, CallKind::Lock, (PCONDITION_VARIABLE v, PCRITICAL_SECTION c, DWORD t),
     (v, c, t))
WRAP(WINAPI, BOOL, SleepConditionVariableSRW, CallKind::Lock, (PCONDITION_VARIABLE v, PSRWLOCK l, DWORD t, ULONG f),
     (v, l, t, f))
WRAP(WINAPI, DWORD, WaitForSingleObject, CallKind::Lock, (HANDLE h, DWORD t), (h, t))
WRAP(WINAPI, DWORD, WaitForSingleObjectEx, CallKind::Lock, (HANDLE h, DWORD t, BOOL a), (h, t, a))
WRAP(WINAPI, DWORD, WaitForMultipleObjects, CallKind::Lock, (DWORD n, const HANDLE* h, BOOL all, DWORD t),
     (n, h, all, t))
WRAP(WINAPI, DWORD, WaitForMultipleObjectsEx, CallKind::Lock, (DWORD n, const HANDLE* h, BOOL all, DWORD t, BOOL a),
     (n, h, all, t, a))
WRAP(WINAPI, DWORD, SignalObjectAndWait, CallKind::Lock, (HANDLE s, HANDLE w, DWORD t, BOOL a), (s, w, t, a))
WRAP(WINAPI, void, Sleep, CallKind::Sleep, (DWORD t), (t))
WRAP(WINAPI, DWORD, SleepEx, CallKind::Sleep, (DWORD t, BOOL a), (t, a))
WRAP(WINAPI, HANDLE, CreateThread, CallKind::Thread,
     (LPSECURITY_ATTRIBUTES s, SIZE_T k, LPTHREAD_START_ROUTINE f, LPVOID a, DWORD c, LPDWORD i), (s, k, f, a, c, i))
WRAP(WINAPI, BOOL, WriteConsoleA, CallKind::Output, (HANDLE h, const VOID* p, DWORD n, LPDWORD w, LPVOID r),
     (h, p, n, w, r))
WRAP(WINAPI, BOOL, WriteConsoleW, CallKind::Output, (HANDLE h, const VOID* p, DWORD n, LPDWORD w, LPVOID r),
     (h, p, n, w, r))
WRAP(WINAPI, void, OutputDebugStringA, CallKind::Output, (LPCSTR s), (s))
WRAP(WINAPI, void, OutputDebugStringW, CallKind::Output, (LPCWSTR s), (s))
WRAP_KIND(WINAPI, BOOL, WriteFile, handleKind(h), (HANDLE h, LPCVOID p, DWORD n, LPDWORD w, LPOVERLAPPED o),
          (h, p, n, w, o))
WRAP(WINAPI, HANDLE, CreateFileA, CallKind::File,
     (LPCSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t), (p, a, s, sa, c, f, t))
WRAP(WINAPI, HANDLE, CreateFileW, CallKind::File,
     (LPCWSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD c, DWORD f, HANDLE t), (p, a, s, sa, c, f, t))
WRAP(WINAPI, BOOL, ReadFile, CallKind::File, (HANDLE h, LPVOID p, DWORD n, LPDWORD r, LPOVERLAPPED o), (h, p, n, r, o))
WRAP(WINAPI, DWORD, SetFilePointer, CallKind::File, (HANDLE h, LONG d, PLONG hi, DWORD m), (h, d, hi, m))
WRAP(WINAPI, BOOL, SetFilePointerEx, CallKind::File, (HANDLE h, LARGE_INTEGER d, PLARGE_INTEGER n, DWORD m),
     (h, d, n, m))

#define HOOK(name) \
  { #name, reinterpret_cast < void*>(&wrap_##name), reinterpret_cast < void**>(&original_##name) }
const Hook kHooks[] = {
    HOOK(malloc),
    HOOK(calloc),
    HOOK(realloc),
    HOOK(free),
    HOOK(_aligned_malloc),
    HOOK(_aligned_realloc),
    HOOK(_aligned_offset_malloc),
    HOOK(_aligned_free),
    HOOK(_strdup),
    HOOK(printf),
    HOOK(vprintf),
    HOOK(fprintf),
    HOOK(vfprintf),
    HOOK(puts),
    HOOK(putchar),
    HOOK(perror),
    HOOK(fputs),
    HOOK(fputc),
    HOOK(putc),
    HOOK(fwrite),
    HOOK(_write),
    HOOK(fopen),
    HOOK(_wfopen),
    HOOK(fread),
    HOOK(fgets),
    HOOK(fgetc),
    HOOK(fseek),
    HOOK(_fseeki64),
    HOOK(_open),
    HOOK(_wopen),
    HOOK(_read),
    HOOK(_lseek),
    HOOK(_lseeki64),
    HOOK(_beginthreadex),
    HOOK(_beginthread),
    HOOK(HeapAlloc),
    HOOK(HeapReAlloc),
    HOOK(VirtualAlloc),
    HOOK(LocalAlloc),
    HOOK(GlobalAlloc),
    HOOK(EnterCriticalSection),
    HOOK(AcquireSRWLockExclusive),
    HOOK(AcquireSRWLockShared),
    HOOK(SleepConditionVariableCS),
    HOOK(SleepConditionVariableSRW),
    HOOK(WaitForSingleObject),
    HOOK(WaitForSingleObjectEx),
    HOOK(WaitForMultipleObjects),
    HOOK(WaitForMultipleObjectsEx),
    HOOK(SignalObjectAndWait),
    HOOK(Sleep),
    HOOK(SleepEx),
    HOOK(CreateThread),
    HOOK(WriteConsoleA),
    HOOK(WriteConsoleW),
    HOOK(OutputDebugStringA),
    HOOK(OutputDebugStringW),
    HOOK(WriteFile),
    HOOK(CreateFileA),
    HOOK(CreateFileW),
    HOOK(ReadFile),
    HOOK(SetFilePointer),
    HOOK(SetFilePointerEx),
};

// One import table entry the validator points at a wrapper.
struct Slot {
  // Keeps both values of the entry, so that switching a watch on or off is a plain store for each
  // slot, with no new walk through the headers.
  void** entry;
  void* original;
  void* wrapper;
};

// A fixed array, so recording a slot allocates nothing. Matches beyond the 256th are left as they
// are and their calls go uncounted.
constexpr int kMaxSlots = 256;
Slot slots[kMaxSlots];
int slotCount = 0;
// The module that the slots belong to. beginWatch compares against it, so repeated watches of one
// module walk its headers once.
HMODULE patchedModule = nullptr;
int watchers = 0;  // threads watching now: the table points at the wrappers while there are any
// Held for every change to the slots, the watcher count and the import table. The wrappers do not
// take it: they read only their original_ pointer.
CRITICAL_SECTION guard;
INIT_ONCE guardOnce = INIT_ONCE_STATIC_INIT;

// A critical section has no static initializer, so it is set up through the INIT_ONCE. Returning
// TRUE marks that as done; FALSE would make the next caller try again.
BOOL CALLBACK initGuard(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&guard);
  return TRUE;
}

// Finds the entries of the module's import table that a wrapper stands for; makes the table writable.
void findSlots(HMODULE module) {
  // Cleared before the header checks, so that a module with no import directory ends with zero
  // slots and not with those of the module before it. It is still remembered as the patched
  // module, and beginWatch then has nothing to write.
  slotCount = 0;
  patchedModule = module;
  // A module handle is the address at which the module is loaded, and the offsets in its headers
  // count from there, so each one is added to this base.
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return;
  // The descriptors, one for each imported DLL, carry no count; a descriptor with a zero Name ends
  // them.
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
    if (d->OriginalFirstThunk == 0) continue;  // no names to go by
    // Two parallel arrays: the first still holds the names, while the loader has overwritten the
    // second with the addresses that calls go through. They advance together, so the name at one
    // index belongs to the address at the same index.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* table = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++table) {
      // An import by ordinal carries a number in place of a name, so there is nothing to compare
      // with the hooks.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(byName->Name);
      for (const Hook& h : kHooks) {
        // Only the function name is compared, exactly and with case, and not the DLL that it comes
        // from. The same hook therefore serves whichever DLL exports the name to this module.
        if (std::strcmp(h.name, name) != 0 || slotCount == kMaxSlots) continue;
        void** entry = reinterpret_cast<void**>(&table->u1.Function);
        DWORD old = 0;
        // The loader normally leaves the import table read-only, and the store in beginWatch would
        // fault. The page stays writable afterwards because each watch writes the entries twice,
        // once to patch and once to restore. VirtualProtect fails without a place for the old
        // protection, so `old` is passed though it is not read.
        VirtualProtect(entry, sizeof(void*), PAGE_READWRITE, &old);
        *h.original = *entry;
        // The entry is only recorded here, with the address it holds now. The table itself changes
        // in beginWatch, when the first watcher arrives.
        slots[slotCount++] = {entry, *entry, h.wrapper};
      }
    }
  }
}

}  // namespace

bool callKindWatched(CallKind) { return true; }

std::string watchNote() {
  return "the module's import table (C runtime and KERNEL32 entries); calls that bypass it, through GetProcAddress "
         "or inside its static runtime (an uncontended std::mutex lock makes no call), are not seen";
}

// Can be called any number of times and from several threads: one runs initGuard while the others
// wait for it to finish.
void installCallWatch() { InitOnceExecuteOnce(&guardOnce, &initGuard, nullptr, nullptr); }

// `address` is any address inside the module to watch, such as that of one of its functions. The
// setup is repeated here, so a caller that skipped installCallWatch still finds the guard
// initialized. With a null address the module stays null, and the slots of the last scan are used
// again.
void beginWatch(const void* address) {
  installCallWatch();
  HMODULE module = nullptr;
  if (address != nullptr)
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &module);
  EnterCriticalSection(&guard);
  // A scan is allowed only while nobody watches, because the table must then hold the real
  // functions. Scanning a patched table would save a wrapper as its own original, and that wrapper
  // would call itself without end. It would also discard the slots that the running watches still
  // need to restore.
  if (module != nullptr && module != patchedModule && watchers == 0) findSlots(module);
  // Only the first watcher patches and only the last one restores. With two threads the count goes
  // 0 to 1 (patch), 1 to 2, 2 to 1, then 1 to 0 (restore), so a thread that finishes early does
  // not end the other's watch.
  if (watchers++ == 0)
    for (int i = 0; i < slotCount; ++i) *slots[i].entry = slots[i].wrapper;
  LeaveCriticalSection(&guard);
  // Comes last, so that the wait for the guard and the patching lie outside the counted span.
  beginThreadCounts();
}

CallCounts endWatch() {
  // Taken first, for the same reason: this thread stops counting before it may have to wait for
  // the guard.
  const CallCounts c = endThreadCounts();
  EnterCriticalSection(&guard);
  // Other threads may still be inside a wrapper when the entries go back. They finish normally,
  // since the original_ pointers keep their values.
  if (--watchers == 0)
    for (int i = 0; i < slotCount; ++i) *slots[i].entry = slots[i].original;
  LeaveCriticalSection(&guard);
  return c;
}

}  // namespace validator

#endif
