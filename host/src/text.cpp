/*
 * Small text helpers for messages: trimming, quoting, joining lists and naming pin directions and
 * datatypes. The list helpers build on one another, from quote through joinQuoted to the full
 * message about an unknown module.
 */
#include "host/text.h"

namespace host {

// Strips spaces and tabs only, so a line break stays. For "  Fast " first is 2 and last is 5,
// which gives 4 characters; a blank string gives an empty one.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

std::string joinList(const std::vector<std::string>& items, const std::string& empty, const std::string& separator) {
  if (items.empty()) return empty;
  std::string out = items.front();
  for (size_t i = 1; i < items.size(); ++i) out += separator + items[i];
  return out;
}

std::string joinQuoted(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(quote(n));
  return joinList(quoted, "none");
}

const char* directionName(PinDirection d) {
  switch (d) {
    case PinDirection::In: return "In";
    case PinDirection::Out: return "Out";
    case PinDirection::Parameter: return "Parameter";
  }
  // Reached only by a value outside the cases above. Having no default label lets compilers warn
  // when an enumerator is not handled.
  return "?";
}

const char* datatypeName(PinDatatype t) {
  switch (t) {
    case PinDatatype::Choice: return "Choice";
    case PinDatatype::Text: return "Text";
    case PinDatatype::Bool: return "Bool";
    case PinDatatype::Stream: return "Stream";
    case PinDatatype::Float: return "Float";
    case PinDatatype::Int: return "Int";
  }
  return "?";
}

const char* datatypeNoun(PinDatatype t) {
  switch (t) {
    case PinDatatype::Choice: return "choice";
    case PinDatatype::Text: return "text";
    case PinDatatype::Bool: return "on/off";
    case PinDatatype::Stream: return "stream";
    case PinDatatype::Float: return "number";
    case PinDatatype::Int: return "whole number";
  }
  return "value";
}

std::string noModuleMessage(const std::string& name, const std::vector<std::string>& modules) {
  return "no module " + quote(name) + " (modules: " + joinQuoted(modules) + ")";
}

}  // namespace host
