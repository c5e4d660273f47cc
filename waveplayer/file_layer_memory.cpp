/*
 * Serves the reader's file calls from one in-memory file shared by the whole process. setFile also
 * resets both fault countdowns, so failRead and failSeek must come after it. An open handle holds
 * just a position; the bytes, countdowns and open count are common to all handles.
 */
#include "file_layer_memory.h"

#include <vector>

#include "file_layer.h"

namespace {

struct MemoryFile {
  std::string name;
  std::vector<uint8_t> bytes;
  int readsUntilFailure = 0;
  int seeksUntilFailure = 0;
  // setFile leaves this count alone, so handles left open on an earlier file still show.
  int open = 0;
};
MemoryFile& current() {
  static MemoryFile file;
  return file;
}

struct Handle {
  int64_t position = 0;
};

// Counts a call down to the one that is to fail.
bool failsNow(int& countdown) { return countdown > 0 && --countdown == 0; }

}  // namespace

namespace memoryfile {

void setFile(const std::string& name, const uint8_t* data, size_t size) {
  MemoryFile& f = current();
  f.name = name;
  f.bytes.assign(data, data + size);
  f.readsUntilFailure = 0;
  f.seeksUntilFailure = 0;
}
void failRead(int n) { current().readsUntilFailure = n; }
void failSeek(int n) { current().seeksUntilFailure = n; }
int openHandles() { return current().open; }

}  // namespace memoryfile

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) {
  // Until setFile gives a name the stored one is empty, and empty names are refused, so nothing
  // opens.
  if (name == nullptr || name[0] == '\0' || current().name != name) return INVALID_HANDLE_VALUE;
  ++current().open;
  return new Handle();
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED*) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
  // After failRead(2) the first read takes the countdown to 1 and succeeds, the second reaches 0
  // and fails, and later reads succeed again.
  if (failsNow(current().readsUntilFailure)) return 0;
  Handle* h = static_cast<Handle*>(file);
  const std::vector<uint8_t>& bytes = current().bytes;
  const int64_t size = static_cast<int64_t>(bytes.size());
  // A seek may leave the position past the end; the 0 here makes such a read succeed with no
  // bytes.
  const int64_t available = h->position < size ? size - h->position : 0;
  const DWORD n = available < static_cast<int64_t>(bytesToRead) ? static_cast<DWORD>(available) : bytesToRead;
  for (DWORD i = 0; i < n; ++i) static_cast<uint8_t*>(buffer)[i] = bytes[static_cast<size_t>(h->position) + i];
  h->position += n;
  if (bytesRead != nullptr) *bytesRead = n;
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr || distanceHigh != nullptr) return INVALID_SET_FILE_POINTER;
  if (failsNow(current().seeksUntilFailure)) return INVALID_SET_FILE_POINTER;
  Handle* h = static_cast<Handle*>(file);
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = h->position;
  } else if (method != FILE_BEGIN) {
    return INVALID_SET_FILE_POINTER;
  }
  const int64_t target = base + distance;
  // 0xFFFFFFFF is refused as a position because it equals the failure value; a refused seek does
  // not move the handle.
  if (target < 0 || target >= static_cast<int64_t>(INVALID_SET_FILE_POINTER)) return INVALID_SET_FILE_POINTER;
  h->position = target;
  return static_cast<DWORD>(target);
}

BOOL CloseHandle(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
  delete static_cast<Handle*>(file);
  --current().open;
  return 1;
}
