// The bundle's descriptions in Turtle, made from what each module library reports: its identity
// and its pin table, through the same port layout the bridge runs.
#pragma once

#include <string>
#include <vector>

#include "host/library.h"

namespace lv2bridge {

// NAME.ttl: the plug-in, its ports (index, symbol, name, range, default, items) and, for a module
// with a file-name pin, its path parameter and state.
std::string pluginTtl(const host::ModuleLibrary& library, const std::string& deliverable);

// manifest.ttl: every plug-in of the bundle, with the bridge's binary and its NAME.ttl.
std::string manifestTtl(const std::vector<std::string>& deliverables, const std::string& binary);

}  // namespace lv2bridge
