// The reader's four file calls over a file held in memory, for fuzzing and for tests that need a
// read or a seek to fail. Link file_layer_memory.cpp in place of file_layer_posix.cpp (on Windows,
// also define WAVEPLAYER_FILE_LAYER_PORTABLE so that file_layer.h declares the calls itself).
//
// One file at a time: CreateFileA opens it under the name given to setFile, and fails for any
// other name. Each handle has its own position; reads end at the end of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace memoryfile {

// The file `name` now holds a copy of `size` bytes from `data`; the fault counters are cleared.
void setFile(const std::string& name, const uint8_t* data, size_t size);
// The n-th ReadFile (or SetFilePointer) call from now on fails, counting from 1; 0: none fails.
void failRead(int n);
void failSeek(int n);
// Handles still open (for checking that the reader closes its file).
int openHandles();

}  // namespace memoryfile
