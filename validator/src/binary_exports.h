// The symbols a module library exports, read from the file itself (not from a loaded image), so that
// the answer does not depend on the platform the validator runs on: the ELF dynamic symbol table, or
// the export directory of a PE image.
#pragma once

#include <string>
#include <vector>

namespace validator {

struct ExportTable {
  std::string format;                // "ELF" or "PE"; empty when the file is neither
  std::string machine;               // "i386", "x86-64" or "machine 0x...", from the file header
  std::vector<std::string> symbols;  // exported names, sorted
  std::string error;                 // why the table could not be read; empty on success
};

ExportTable readExportTable(const std::string& path);
ExportTable readExportTable(const std::vector<unsigned char>& image);

}  // namespace validator
