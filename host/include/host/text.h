// Texts the host, its engine and its command share: trimming, quoting, datatype names and the
// messages that name a missing module.
#pragma once

#include <string>
#include <vector>

#include "modulekit/host_interface.h"

namespace host {

// `s` without the blanks and tabs around it.
std::string trim(const std::string& s);
// `s` in double quotes.
std::string quote(const std::string& s);
// The items with `separator` between them ("a, b"), or `empty` when there are none.
std::string joinList(const std::vector<std::string>& items, const std::string& empty = "",
                     const std::string& separator = ", ");
// "\"a\", \"b\"", or "none" when there are no names.
std::string joinQuoted(const std::vector<std::string>& names);

// A pin direction as the boundary names it: "In", "Out", "Parameter".
const char* directionName(PinDirection d);
// A datatype as the boundary names it: "Choice", "Text", "Bool", "Stream", "Float", "Int".
const char* datatypeName(PinDatatype t);
// A datatype as a message words it: "choice", "text", "on/off", "stream", "number", "whole number".
const char* datatypeNoun(PinDatatype t);

// "no module \"name\" (modules: \"a\", \"b\")": a name that is not one of a patch's modules.
std::string noModuleMessage(const std::string& name, const std::vector<std::string>& modules);

}  // namespace host
