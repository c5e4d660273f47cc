// The kinds of call a process function must not make, and the note the wrappers make of one. Kept
// free of includes: call_interpose.cpp defines C library entries and must see no declaration of them.
#pragma once

namespace validator {

enum class CallKind : int { Alloc, Lock, Sleep, Thread, Output, File };
constexpr int kCallKinds = 6;

// Counts one call of `kind` on the calling thread while it watches; `function` names it in a report.
void noteCall(CallKind kind, const char* function);

// Defined beside the Linux wrappers, so that linking the watch links them too.
void linkCallWrappers();

}  // namespace validator
