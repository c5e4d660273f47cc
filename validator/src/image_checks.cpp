// Library-image inspection: what the file itself says (binary_exports.h), read without loading it, so
// that the answer does not depend on the platform the validator runs on.
#include "binary_exports.h"
#include "checks.h"

namespace validator {

// Reads the table from the file's bytes, so it works for libraries this process could not load.
// Each finding carries -1 for pin and block, since no module runs here.
std::string checkExports(Check& c, const std::string& path) {
  const ExportTable t = readExportTable(path);
  // A read error ends the check with an empty summary. The format prefixes the message only when
  // it was recognised before the error, so a file of unknown type gives the bare error text.
  if (!t.error.empty()) {
    c.fail("exports", -1, -1, (t.format.empty() ? "" : t.format + ": ") + t.error);
    return {};
  }
  bool gmp = false, mm = false;
  std::string others;
  for (const auto& s : t.symbols) {
    if (s == "getModuleProperties") gmp = true;
    else if (s == "makeModule") mm = true;
    else others += (others.empty() ? "" : ", ") + s;
  }
  const std::string table = t.format == "ELF" ? "ELF dynamic symbol table" : "PE export directory";
  // One finding covers both entries: with neither exported the text ends "lacks
  // getModuleProperties and makeModule", with one missing it names just that one.
  if (!gmp || !mm)
    c.fail("exports", -1, -1,
           std::string("the ") + table + " lacks " + (!gmp ? "getModuleProperties" : "") +
               (!gmp && !mm ? " and " : "") + (!mm ? "makeModule" : ""));
  if (!others.empty()) c.fail("extra-exports", -1, -1, "exports more than the two entries: " + others);
  return "exactly getModuleProperties and makeModule (" + table + ", read from the file)";
}

namespace {

// What a library file is built for, in words, and which build of the validator loads it.
std::string libraryKind(const std::string& format, const std::string& machine) {
  // "PE" with "i386" gives "a 32-bit Windows DLL". Another machine name has no bit width and is
  // put at the end instead, as in "a Linux library for NAME".
  const std::string bits = machine == "i386" ? "32-bit " : machine == "x86-64" ? "64-bit " : "";
  const std::string kind = format == "PE" ? "Windows DLL" : "Linux library";
  return (bits.empty() ? "a " + kind + " for " + machine : "a " + bits + kind);
}

// An empty result, as for PE with x86-64, means no build loads such a file; platformMismatch then
// says so instead of naming one.
std::string validatorFor(const std::string& format, const std::string& machine) {
  if (format == "PE" && machine == "i386") return "kelvane-validate.exe of the win32 build, under wine";
  if (format == "ELF" && machine == "x86-64") return "kelvane-validate of the linux64 build";
  if (format == "ELF" && machine == "i386") return "kelvane-validate of the linux32 build";
  return "";
}

}  // namespace

std::string platformMismatch(const std::string& path) {
  const ExportTable t = readExportTable(path);
#if defined(_WIN32)
  const std::string ownFormat = "PE";
#else
  const std::string ownFormat = "ELF";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const std::string ownMachine = "x86-64";
#else
  const std::string ownMachine = "i386";
#endif
  // An unrecognised format or machine counts as no mismatch: validate() then goes on to the
  // checks, and checkExports can report the read error itself.
  if (t.format.empty() || t.machine.empty() || (t.format == ownFormat && t.machine == ownMachine)) return "";
  const std::string which = validatorFor(t.format, t.machine);
  const std::string own = std::string(ownMachine == "i386" ? "32-bit " : "64-bit ") +
                          (ownFormat == "PE" ? "Windows DLLs" : "Linux libraries");
  return "the file is " + libraryKind(t.format, t.machine) + ", and this validator loads " + own + ": " +
         (which.empty() ? "no build of this validator loads it" : "validate it with " + which);
}

}  // namespace validator
