// The validator's command line, parsed by CLI11: kelvane-validate's own, and `patchhost validate`'s,
// which adds its --plugins option to the same parser.
//   LIBRARY [--seed N] [--json] [--check NAME]... [--timeout SECONDS] [--list [--format markdown]]
#pragma once

#include <iosfwd>
#include <string>

#include "validator/validator.h"

namespace CLI {
class App;
}

namespace validator {

struct CommandLine {
  ValidationOptions options;
  bool list = false;            // name the checks instead of running them
  std::string format = "text";  // of the list: "text" (one name a line) or "markdown" (the README's table)
};

// The usage line's arguments (after the command's name).
extern const char* const kUsage;

// Adds LIBRARY and the options to `app`; parsed values land in `line`. Options are `--name` on every
// platform (no Windows-style `/name`), so LIBRARY may be any path: `/home/me/x.dll` under wine,
// `C:\...`, `Z:\...`, relative or UNC. Bad values (a seed that is no whole number from 0 to 2^64-1,
// a time limit outside 0..86400 s, an unknown check) are parse errors.
void addOptions(CLI::App& app, CommandLine& line);

// Parses; returns -1 when the command is to run, else its exit status: 0 after --help, 2 after a
// usage error (the reason, then the usage line, on `err`). `usage` is the usage line's arguments.
int parseCommandLine(CLI::App& app, int argc, const char* const* argv, const std::string& usage, std::ostream& out,
                     std::ostream& err);

// After parsing: lists the checks, or validates (runValidation).
int runCommandLine(const CommandLine& line, std::ostream& out, std::ostream& err);

}  // namespace validator
