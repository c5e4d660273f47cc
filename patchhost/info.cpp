// `patchhost info`: a module library's identity, about text and pins, as text or as the manual's
// Markdown tables.
#include "command.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/paths.h"
#include "host/library.h"
#include "host/text.h"
#include "pin_table_markdown.h"

namespace patchhost {

namespace {

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continuation bytes
// have, so the result is the number of code points: "é" is two bytes and counts 1.
size_t displayWidth(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::string pad(const std::string& s, size_t width) {
  const size_t w = displayWidth(s);
  // The comparison comes first because the subtraction is unsigned: a text wider than the column
  // would wrap it to a huge count.
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Joins the names of the set bits with "|", in table order; "-" stands for no flags at all.
std::string flagNames(int32_t flags) {
  std::string out;
  const std::pair<int32_t, const char*> names[] = {{PinFlag::AutoDuplicate, "AutoDuplicate"},
                                                   {PinFlag::FileName, "FileName"},
                                                   {PinFlag::NoPinObject, "NoPinObject"},
                                                   {PinFlag::KeepPinObject, "KeepPinObject"}};
  for (const auto& n : names)
    if (flags & n.first) out += (out.empty() ? "" : "|") + std::string(n.second);
  const int32_t known = PinFlag::AutoDuplicate | PinFlag::FileName | PinFlag::NoPinObject | PinFlag::KeepPinObject;
  // Bits without a name are kept as one hexadecimal number at the end, so 0x300 beside a named
  // flag would add "|0x300" if neither bit has a name.
  if (flags & ~known) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(flags & ~known));
    out += (out.empty() ? "" : "|") + std::string(hex);
  }
  return out.empty() ? "-" : out;
}

// A module's text for a terminal: UTF-8, with control characters shown as escapes (\t, \x1b) and
// not acted on.
std::string printable(const std::string& cp1252) {
  std::string out;
  for (char ch : host::cp1252ToUtf8(cp1252)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so they pass here whole.
    // The test needs the unsigned value: as a signed char they would be negative and end up
    // escaped.
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

int info(const std::string& libraryName, const std::string& pluginDir, const std::string& format) {
  const std::string path = host::resolveLibrary(libraryName, pluginDir, ".");
  // Declared before lib, so it is destroyed after it: the message also covers the release of this
  // reference to the library.
  const Activity running(shown(path) + ": the module library ended the program while it was being read");
  const auto lib = host::ModuleLibrary::load(path);
  // Any other format, even an unknown one, gives the text form.
  if (format == "markdown") {
    std::cout << host::pinTableMarkdown(*lib);
    return 0;
  }
  const auto& id = lib->identity();
  const auto utf8 = printable;
  std::cout << "Library:     " << shown(path) << "\n"
            << "Id:          " << utf8(id.id) << "\n"
            << "Name:        " << utf8(id.name) << "\n"
            << "sdkVersion:  " << id.sdkVersion << "\n"
            << "\nAbout:\n";
  // Line by line, so that the about text's line breaks stay line breaks.
  std::istringstream about(id.about);
  // getline takes the "\n" away, so only a "\r" before it would show as an escape. Empty lines get
  // no indent.
  for (std::string line; std::getline(about, line);) std::cout << (line.empty() ? "" : "  ") << utf8(line) << "\n";

  // Names and texts are quoted, so that blanks at their ends show.
  std::vector<std::vector<std::string>> rows = {{"pin", "name", "direction", "type", "default", "list", "flags"}};
  for (const auto& p : lib->pins()) {
    // An unquoted "-" means absent, while an empty default shows as a pair of quotes.
    rows.push_back({p.hostPin >= 0 ? std::to_string(p.hostPin) : "-", "\"" + utf8(p.name) + "\"",
                    host::directionName(p.direction), host::datatypeName(p.datatype),
                    p.hasDefault ? "\"" + utf8(p.defaultValue) + "\"" : "-",
                    p.hasDatatypeText ? "\"" + utf8(p.datatypeText) + "\"" : "-", flagNames(p.flags)});
  }
  // The titles are row 0, so they count towards the widths; each row must have as many cells as
  // they do.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], displayWidth(r[c]));
  std::cout << "\nPins (" << lib->hostPinCount() << "):\n";
  for (const auto& r : rows) {
    std::string line;
    // The last column is not padded, which keeps padding blanks off the line ends.
    for (size_t c = 0; c < r.size(); ++c) line += "  " + (c + 1 < r.size() ? pad(r[c], widths[c]) : r[c]);
    std::cout << line << "\n";
  }
  return 0;
}

}  // namespace patchhost
