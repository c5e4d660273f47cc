// The note the wrappers make of a call (the kinds: validator/call_kind.h). Kept free of includes
// but that one: call_interpose.cpp defines C library entries and must see no declaration of them.
#pragma once

#include "validator/call_kind.h"

namespace validator {

// Counts one call of `kind` on the calling thread while it watches; `function` names it in a report.
void noteCall(CallKind kind, const char* function);

// Defined beside the Linux wrappers, so that linking the watch links them too.
void linkCallWrappers();

}  // namespace validator
