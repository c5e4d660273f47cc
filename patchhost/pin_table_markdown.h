// A module library's identity and pin table as Markdown, for the user manual (docs/modules/).
#pragma once

#include <string>

#include "host/library.h"

namespace host {

// Two GitHub-flavoured Markdown tables: the identity (name, id, kit version) and every pin in
// property order (number, name, direction, type, default, choice items or the pin's text). Names
// and texts are shown exactly, in code spans.
std::string pinTableMarkdown(const ModuleLibrary& library);

}  // namespace host
