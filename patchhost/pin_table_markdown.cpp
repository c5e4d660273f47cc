#include "pin_table_markdown.h"

#include "host/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace host {

namespace {

// Directions in lower case, as the manual's prose writes them.
std::string directionText(PinDirection d) {
  std::string text = directionName(d);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The manual calls a stream a signal; the other datatypes keep the words messages use.
const char* datatypeText(PinDatatype t) { return t == PinDatatype::Stream ? "signal" : datatypeNoun(t); }

// A code span that keeps the text exactly; a pipe would end the table cell and a control
// character its line, so they are escaped, and a blank at the end of a name is invisible, so it is
// said in words.
std::string code(const std::string& cp1252) {
  std::string text = cp1252ToUtf8(cp1252), escaped;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '|') {
      escaped += "\\|";
    } else if (u < 0x20 || u == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  std::string out = "`" + escaped + "`";
  if (!text.empty() && text.back() == ' ') out += " (ends with a blank)";
  return out;
}

std::string defaultCell(const PinInfo& pin) {
  if (!pin.hasDefault) return "—";
  if (pin.datatype == PinDatatype::Choice) {
    char* end = nullptr;
    const long value = std::strtol(pin.defaultValue.c_str(), &end, 10);
    for (const auto& item : pin.choices)
      if (end != pin.defaultValue.c_str() && *end == '\0' && item.value == value) return code(item.label);
  }
  return code(pin.defaultValue);
}

std::string itemsCell(const PinInfo& pin) {
  if (pin.datatype == PinDatatype::Choice) {
    std::vector<std::string> items;
    for (const auto& item : pin.choices) items.push_back(code(item.label));
    return joinList(items, "—");
  }
  if (!pin.hasDatatypeText) return "—";
  if (pin.flags & PinFlag::FileName) return "file name, type " + code(pin.datatypeText);
  return "host hint " + code(pin.datatypeText);
}

}  // namespace

std::string pinTableMarkdown(const ModuleLibrary& library) {
  const ModuleIdentityInfo& id = library.identity();
  std::ostringstream md;
  md << "| Identity | |\n"
     << "|---|---|\n"
     << "| Name in Kelvane | " << code(id.name) << " |\n"
     << "| Module id | " << code(id.id) << " |\n"
     << "| Kit version | " << id.sdkVersion << " |\n"
     << "\n"
     << "| Pin | Name | Direction | Type | Default | Items |\n"
     << "|---|---|---|---|---|---|\n";
  for (const PinInfo& pin : library.pins()) {
    md << "| " << (pin.hostPin >= 0 ? std::to_string(pin.hostPin) : std::string("—")) << " | " << code(pin.name)
       << " | " << directionText(pin.direction) << " | " << datatypeText(pin.datatype) << " | " << defaultCell(pin)
       << " | " << itemsCell(pin) << " |\n";
  }
  return md.str();
}

}  // namespace host
