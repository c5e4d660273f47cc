// The four synchronous file calls the wave file reader uses. On Windows they are the system's own
// (CreateFileA, ReadFile, SetFilePointer, CloseHandle). Elsewhere file_layer_posix.cpp gives the
// same calls over POSIX files; another source with the same four functions (an in-memory file for
// fuzzing, say) can be linked in its place, since the reader only ever reaches files through here.
//
// What the reader relies on:
//   CreateFileA     a handle, or INVALID_HANDLE_VALUE when the name is not a regular file that can
//                   be opened for reading;
//   ReadFile        nonzero on success with the count of bytes read; success with 0 bytes at the
//                   end of the file;
//   SetFilePointer  signed 32-bit distance, no high part, FILE_BEGIN or FILE_CURRENT; the new
//                   position, or INVALID_SET_FILE_POINTER when it would be negative or does not fit
//                   in 32 bits (distance 0 with FILE_CURRENT reports the position);
//   CloseHandle     closes the file.
#pragma once

#if defined(_WIN32) && !defined(WAVEPLAYER_FILE_LAYER_PORTABLE)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#else

#include <cstdint>

typedef void* HANDLE;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFFu))
#define GENERIC_READ (0x80000000u)
#define FILE_SHARE_READ (0x00000001u)
#define FILE_SHARE_WRITE (0x00000002u)
#define OPEN_EXISTING (3u)
#define FILE_BEGIN (0u)
#define FILE_CURRENT (1u)

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL CloseHandle(HANDLE file);

#endif
