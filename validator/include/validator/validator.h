// The strict module validator: drives one module library through everything a host may legally do
// and reports each fault in one line. Boundary checks read the file and call the exports; every
// driving check runs in a child process with a time limit, so that a crash or a hang in the module is
// one failed check and not the end of the run.
//
// Children: on Linux each check is a fork() of the calling process. On Windows the validator starts
// an executable (by default the running one) with the arguments
//   --validator-child CHECK --seed N --channel HANDLE [--alone K | --fresh RUNS] LIBRARY
// (--alone: a fresh run of one of the check's instances; --fresh: what the fresh runs gave, for the
// checks that compare outputs with them) and that executable must hand them to runValidationChild before anything else
// (kelvane-validate does; see isValidationChild). The child reports on a private channel (an inherited pipe); its
// standard output and error go to another pipe, so that what the module prints is captured and
// shown with the check, never mixed into the report.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace validator {

constexpr double kMaxTimeoutSeconds = 86400.0;

struct ValidationOptions {
  std::string library;              // path of the module library
  uint64_t seed = 0;                // the validator's own random choices
  bool seedGiven = false;           // false: a seed is drawn from the clock and printed
  bool json = false;                // JSON instead of lines
  bool strict = false;              // file access in a process call is a failure, not a warning
  std::vector<std::string> checks;  // names of the checks to run; empty: all
  double timeoutSeconds = 20.0;  // per driving check (at most kMaxTimeoutSeconds); a check still running then is a hang
  std::string childExecutable;   // Windows: executable that runs a check; empty: the running one
};

enum class Severity { Pass, Warning, Failure };

// One finding inside a check: a fault (Failure) or something suspicious that is allowed (Warning).
struct Finding {
  Severity severity = Severity::Failure;
  std::string kind;     // short tag: "guard", "fp-state", "alloc", "crash", "hang", ...
  std::string message;  // the reason, for a user
  int32_t pin = -1;     // host pin number (or property index for the pin table), -1 for none
  std::string pinName;
  int64_t block = -1;  // block number since the instance was opened, -1 for none
  int64_t count = 1;   // how many times this kind was seen in the check
};

struct CheckResult {
  std::string name;
  std::string summary;            // what a passing check verified
  std::vector<Finding> findings;  // one per kind, the first occurrence
  std::string output;             // the start of what the check's process wrote to stdout and stderr
  int64_t outputBytes = 0;        // how much it wrote in all
  Severity result() const;
};

struct ValidationReport {
  std::string library;
  uint64_t seed = 0;
  // The kinds of call watched inside process calls on this target ("allocation", "locks and waits",
  // ...), those that are not, and how they are seen.
  std::vector<std::string> watched, unwatched;
  std::string watchNote;
  std::vector<CheckResult> checks;
  int failed() const;
  int warned() const;
};

// Names of all checks, in the order they run.
const std::vector<std::string>& checkNames();

// Runs the checks and collects their results (no output).
ValidationReport validate(const ValidationOptions& options);

// Writes a report as lines or as JSON.
void writeReport(const ValidationReport& report, bool json, std::ostream& out);

// Why these options cannot run (unknown check, time limit out of range, no library); empty when they can.
std::string optionsProblem(const ValidationOptions& options);

// The command's whole work: validate, write the report; 0 when no check failed, 1 otherwise, 2 when
// the options are unusable (the reason goes to `err`).
int runValidation(const ValidationOptions& options, std::ostream& out, std::ostream& err);
int runValidation(const ValidationOptions& options, std::ostream& out);

// Command-line form: LIBRARY [--seed N] [--json] [--check NAME]... [--timeout SECONDS] [--list].
int runValidationCommand(int argc, char** argv, std::ostream& out, std::ostream& err);

// Whether these arguments start a check's child process (Windows), and running it.
bool isValidationChild(int argc, char** argv);
int runValidationChild(int argc, char** argv);

}  // namespace validator
