// The reader's four file calls over POSIX descriptors, for the Linux builds. A handle is the
// descriptor plus one, so that no valid handle equals INVALID_HANDLE_VALUE (all bits set) or null.
#define _FILE_OFFSET_BITS 64  // 32-bit positions up to 4 GiB on i686 as well
#include "file_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

namespace {

int descriptor(HANDLE file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  if (name == nullptr || name[0] == '\0') return INVALID_HANDLE_VALUE;
  int fd;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  // Only a regular file opens, as on Windows: a directory, a device or a pipe does not.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
  const int fd = descriptor(file);
  char* out = static_cast<char*>(buffer);
  DWORD done = 0;
  // A synchronous read on Windows returns everything up to the end of the file; so does this.
  while (done < bytesToRead) {
    const ssize_t got = ::read(fd, out + done, bytesToRead - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (got == 0) break;
    done += static_cast<DWORD>(got);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr || distanceHigh != nullptr) return INVALID_SET_FILE_POINTER;
  const int fd = descriptor(file);
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    const off_t now = ::lseek(fd, 0, SEEK_CUR);
    if (now < 0) return INVALID_SET_FILE_POINTER;
    base = static_cast<int64_t>(now);
  } else if (method != FILE_BEGIN) {
    return INVALID_SET_FILE_POINTER;
  }
  // Without a high part the position must fit in 32 bits (and 0xFFFFFFFF is the failure value).
  const int64_t target = base + distance;
  if (target < 0 || target >= static_cast<int64_t>(INVALID_SET_FILE_POINTER)) return INVALID_SET_FILE_POINTER;
  if (::lseek(fd, static_cast<off_t>(target), SEEK_SET) < 0) return INVALID_SET_FILE_POINTER;
  return static_cast<DWORD>(target);
}

BOOL CloseHandle(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
  return ::close(descriptor(file)) == 0 ? 1 : 0;
}
