// The kinds of call a process function must not make. Kept free of includes: the Linux wrappers
// (call_interpose.cpp) define C library entries and must see no declaration of them.
#pragma once

namespace validator {

enum class CallKind : int { Alloc, Lock, Sleep, Thread, Output, File };
constexpr int kCallKinds = 6;

}  // namespace validator
