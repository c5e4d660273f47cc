/*
 * Defines the command line with CLI11, turns what was typed into a CommandLine and runs either the
 * list of checks or the validation. runValidationCommand ties the steps together: addOptions binds
 * the options to the CommandLine, parseCommandLine fills it, and runCommandLine acts on it. Errors
 * in the options go to err with the usage text and give status 2. The option callbacks write
 * through references, so the CommandLine must outlive the parse.
 */
#include "validator/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "registry.h"

namespace validator {

const char* const kUsage =
    "LIBRARY [--seed N] [--json] [--strict] [--check NAME]... [--timeout SECONDS] [--list [--format markdown]]";

namespace {

// A whole number 0 .. 2^64-1 written in decimal digits alone (no sign, no blanks).
bool parseSeed(const std::string& text, uint64_t* seed) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still fits
    // and gives 2^64-1, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *seed = v;
  return true;
}

// Each name brings its own leading space, so the result can directly follow "checks:".
std::string checkList() {
  std::string names;
  for (const auto& c : checkRegistry()) names += std::string(" ") + c.name;
  return names;
}

}  // namespace

void addOptions(CLI::App& app, CommandLine& line) {
  ValidationOptions& o = line.options;
  // Options are --name on every platform. CLI11 takes a leading '/' for a Windows-style option on
  // Windows unless told otherwise, which refuses an absolute Unix path given to the validator under wine.
  app.allow_windows_style_options(false);
  // Not marked as required, because --list works without a library; runValidationCommand tests for
  // it after the parse.
  app.add_option("LIBRARY", o.library, "the module library (.so, or .dll under wine)");
  app.add_option_function<std::string>(
         "--seed",
         [&o](const std::string& v) {
           if (!parseSeed(v, &o.seed))
             throw CLI::ValidationError("--seed", "\"" + v + "\" is not a whole number from 0 to 18446744073709551615");
           o.seedGiven = true;
         },
         "repeat the validator's own random choices (default: drawn and printed)")
      ->type_name("N");
  app.add_flag("--json", o.json, "the report as JSON");
  app.add_flag("--strict", o.strict, "file access in a process call fails the check (a warning without)");
  app.add_option_function<std::string>(
         "--check",
         [&o](const std::string& v) {
           // Unknown names are refused while parsing, before any check runs.
           if (findCheck(v) == nullptr)
             throw CLI::ValidationError("--check", "no check named \"" + v + "\"; checks:" + checkList());
           // trigger_on_parse calls this for each --check as it is read, so the names collect here
           // in the order given, repeats included.
           o.checks.push_back(v);
         },
         "run only the named check (repeatable); --list names them")
      ->type_name("NAME")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->trigger_on_parse();
  app.add_option_function<std::string>(
         "--timeout",
         [&o](const std::string& v) {
           char* end = nullptr;
           const double t = std::strtod(v.c_str(), &end);
           char limit[32];
           std::snprintf(limit, sizeof limit, "%g", kMaxTimeoutSeconds);
           // Refuses blank text, trailing characters such as in "5s", and nan: strtod accepts nan,
           // but it fails both comparisons, which is why the range test is written as a negation.
           if (v.empty() || end == v.c_str() || *end != '\0' || !(t > 0.0 && t <= kMaxTimeoutSeconds))
             throw CLI::ValidationError("--timeout",
                                        "\"" + v + "\" is not a number of seconds above 0 and at most " + limit);
           o.timeoutSeconds = t;
         },
         "seconds a check's process may take (default 20)")
      ->type_name("SECONDS");
  app.add_flag("--list", line.list, "name the checks, in the order they run");
  app.add_option("--format", line.format, "of --list: text, or markdown (the table of checks)")
      ->check(CLI::IsMember({"text", "markdown"}));
  app.footer("Exit status: 0 when no check failed, 1 when one did, 2 for unusable options.");
}

// Returns the exit status when the program should stop, or -1 to go on. CallForHelp derives from
// ParseError, so it must be caught first, or a request for help would end as an error.
int parseCommandLine(CLI::App& app, int argc, const char* const* argv, const std::string& usage, std::ostream& out,
                     std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << app.get_name() << ": " << e.what() << "\nusage: " << app.get_name() << " " << usage << "\n";
    return 2;
  }
  return -1;
}

int runCommandLine(const CommandLine& line, std::ostream& out, std::ostream& err) {
  if (line.list) {
    if (line.format == "markdown") writeCheckTable(out);
    else
      for (const auto& c : checkRegistry()) out << c.name << "\n";
    return 0;
  }
  return runValidation(line.options, out, err);
}

int runValidationCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Drives one module library through everything a host may legally do and reports each fault in one line",
               argc > 0 ? argv[0] : "kelvane-validate"};
  CommandLine line;
  addOptions(app, line);
  const int parsed = parseCommandLine(app, argc, argv, kUsage, out, err);
  if (parsed >= 0) return parsed;
  // The test comes after the parse so that help and --list are served without a library.
  if (!line.list && line.options.library.empty()) {
    err << app.get_name() << ": no LIBRARY given\nusage: " << app.get_name() << " " << kUsage << "\n";
    return 2;
  }
  return runCommandLine(line, out, err);
}

}  // namespace validator
