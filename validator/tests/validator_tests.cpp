// The validator run on modules with known faults (each must be reported, in the right check, with the
// pin and the block) and on sound modules (every check must pass).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host/instance.h"
#include "test_support.h"
#include "validator/validator.h"

namespace {

using validator::Finding;
using validator::Severity;
using validator::ValidationOptions;
using validator::ValidationReport;

ValidationOptions optionsFor(const std::string& deliverable, std::vector<std::string> checks = {}) {
  ValidationOptions o;
  // The rescaler and granulator are deliverables; the probes and broken modules are test fixtures.
  const bool fixture = deliverable != "rescaler" && deliverable != "granulator";
  o.library = host::pluginPath(fixture ? KELVANE_FIXTURE_DIR : KELVANE_PLUGIN_DIR, deliverable);
  o.seed = 20261222;
  o.seedGiven = true;
  o.checks = std::move(checks);
  o.childExecutable = KELVANE_VALIDATE_EXE;
  return o;
}

// Renders the whole report as text. It is streamed after most expectations so that a failure shows
// every finding, and TheSeedRepeatsARun compares two of these strings as they are.
std::string text(const ValidationReport& r) {
  std::ostringstream s;
  validator::writeReport(r, false, s);
  return s.str();
}

// The check's finding of that kind (of that severity, when a kind has both).
const Finding* find(const ValidationReport& r, const std::string& check, const std::string& kind,
                    Severity severity = Severity::Failure) {
  const Finding* any = nullptr;
  for (const auto& c : r.checks)
    if (c.name == check)
      for (const auto& f : c.findings)
        if (f.kind == kind) {
          if (f.severity == severity) return &f;
          any = any ? any : &f;
        }
  return any;
}

TEST(Validator, SoundModulesPassEveryCheck) {
  for (const char* name : {"rescaler", "kitprobe", "brokenmodule_clean"}) {
    const ValidationReport r = validator::validate(optionsFor(name));
    // Without the count, a run that dropped checks would still pass, since `failed()` is 0 for an
    // empty list too.
    EXPECT_EQ(r.checks.size(), validator::checkNames().size()) << name;
    EXPECT_EQ(r.failed(), 0) << text(r);
    for (const auto& c : r.checks) EXPECT_FALSE(c.summary.empty()) << name << " " << c.name;
  }
}

// One row runs one check on one library and describes the finding it must give. The defaults at
// the end let most rows stop after `pinName`; a row that expects a warning or runs strictly spells
// out the rest.
struct FaultCase {
  const char* deliverable;
  const char* check;
  const char* kind;
  const char* messagePart;
  const char* pinName;  // "" when the finding names no pin, "*" for any
  Severity severity = Severity::Failure;
  bool strict = false;
};

TEST(Validator, EachFaultIsReportedWhereItHappens) {
  const FaultCase cases[] = {
    {"brokenmodule_overrun", "block-sizes", "guard", "wrote outside the processed range", "Output"},
    {"brokenmodule_overrun", "block-splits", "guard", "wrote outside the processed range", "Output"},
    {"brokenmodule_rounding", "block-sizes", "fp-state", "SSE rounding to nearest -> toward zero", ""},
    {"brokenmodule_alloc", "block-sizes", "alloc", "allocated", ""},
    {"brokenmodule_nancrash", "edge-values", "crash", "\"Input\" = nan", "Input"},
    {"brokenmodule_exports", "exports", "extra-exports", "extraEntry", ""},
    {"brokenmodule_stale", "buffer-moves", "stale-buffer", "before it moved", "Output"},
    // Calls a process function must not make, seen on every target.
    {"brokenmodule_lock", "block-sizes", "lock", "locked or waited", ""},
#if defined(_WIN32)
    // The static pthread runtime sleeps by a timed wait on an event.
    {"brokenmodule_sleep", "block-sizes", "lock", "(first: WaitForSingleObject)", ""},
#else
    {"brokenmodule_sleep", "block-sizes", "sleep", "slept", ""},
#endif
    {"brokenmodule_print", "block-sizes", "output", "wrote to the console or a log", ""},
    {"brokenmodule_fileread", "block-sizes", "file", "accessed a file", "", Severity::Warning},
    {"brokenmodule_fileread", "block-sizes", "file", "(a failure with --strict)", "", Severity::Failure, true},
#if defined(__SANITIZE_THREAD__)
    {"brokenmodule_shared", "threads", "race", "ThreadSanitizer stopped the check", "*"},
#else
    {"brokenmodule_shared", "threads", "concurrency", "gave other outputs than alone", ""},
#endif
    // The global line carries a NaN from a run with a NaN input (a warning) into the next runs, whose
    // inputs are all in range: a failure of the same kind, reported beside the warning.
    {"brokenmodule_global", "edge-values", "non-finite", "with every input and setting in range", "Output"},
    {"brokenmodule_global", "shared-state", "shared-state",
     "instances share state: the second instance's output differs from the first's, driven identically", "Output"},
#if defined(__SANITIZE_ADDRESS__)
    {"brokenmodule_leak", "lifecycle", "leak", "not freed after Close", ""},
#endif
  };
  for (const auto& fc : cases) {
    SCOPED_TRACE(std::string(fc.deliverable) + " " + fc.check);
    ValidationOptions o = optionsFor(fc.deliverable, {fc.check});
    o.strict = fc.strict;
    const ValidationReport r = validator::validate(o);
    const Finding* f = find(r, fc.check, fc.kind, fc.severity);
    ASSERT_NE(f, nullptr) << text(r);
    EXPECT_EQ(f->severity, fc.severity);
    EXPECT_NE(f->message.find(fc.messagePart), std::string::npos) << f->message;
    if (std::string(fc.pinName) != "*") {
      EXPECT_EQ(f->pinName, fc.pinName);
    }
    if (std::string(fc.check) != "exports" && std::string(fc.kind) != "leak") {
      EXPECT_GE(f->block, 0);
    }
    // Only that fault: the variant is otherwise the sound module.
    for (const auto& c : r.checks) {
      for (const auto& g : c.findings) {
        if (g.severity == Severity::Failure) {
          EXPECT_EQ(g.kind, fc.kind) << text(r);
        }
      }
    }
  }
}

// Whether a module gives the same outputs twice is decided by runs in fresh processes alone: a module
// whose instances hand state to the next (a global delay line, never reset) is not taken for one
// seeded from the clock, and fails both checks that compare outputs.
TEST(Validator, StateOneInstanceLeavesForTheNextIsNotTakenForRandomSeeding) {
  const ValidationReport leaking = validator::validate(optionsFor("brokenmodule_global", {"shared-state", "threads"}));
  const Finding* second = find(leaking, "shared-state", "shared-state");
  ASSERT_NE(second, nullptr) << text(leaking);
  // The first difference: output, block and sample. The line starts at zero in a fresh process and
  // holds the first instance's last 64 inputs when the second opens, so the second's first sample differs.
  EXPECT_EQ(second->pinName, "Output");
  EXPECT_EQ(second->block, 0);
  EXPECT_NE(second->message.find("(output \"Output\", block 0, sample "), std::string::npos) << second->message;
#if defined(__SANITIZE_THREAD__)
  EXPECT_NE(find(leaking, "threads", "race"), nullptr) << text(leaking);
#else
  const Finding* together = find(leaking, "threads", "concurrency");
  ASSERT_NE(together, nullptr) << text(leaking);
  EXPECT_NE(together->message.find("than alone in a fresh process"), std::string::npos) << together->message;
#endif
  for (const auto& c : leaking.checks) EXPECT_EQ(c.summary.find("not compared"), std::string::npos) << c.summary;

  // Shared state reset at every Open is no leak from one instance to the next, only between
  // instances that run at once.
  const ValidationReport resetting = validator::validate(optionsFor("brokenmodule_shared", {"shared-state"}));
  EXPECT_EQ(resetting.failed(), 0) << text(resetting);

  // Sound modules: compared, and equal; the granulator, seeded from the clock at every Open, differs
  // between fresh processes and is not compared, with the reason in the summary (with seed 2 its
  // random variation reaches the outputs in both checks' runs; in some runs it does not, and then
  // they are compared).
  const struct {
    const char* module;
    uint64_t seed;
    const char* threads;
    const char* sharedState;
  } passing[] = {
      {"rescaler", 20261222, "; each instance's outputs equal to it driven alone in a fresh process",
       "; the second's outputs equal to the first's"},
      {"granulator", 2, "; outputs not compared: two fresh runs alone differ (a time-based seed)",
       "; outputs not compared: two fresh runs alone differ (a time-based seed)"},
  };
  for (const auto& p : passing) {
    ValidationOptions o = optionsFor(p.module, {"shared-state", "threads"});
    o.seed = p.seed;
    const ValidationReport r = validator::validate(o);
    ASSERT_EQ(r.checks.size(), 2u) << text(r);
    EXPECT_EQ(r.failed(), 0) << text(r);
    EXPECT_NE(r.checks[0].summary.find(p.sharedState), std::string::npos) << r.checks[0].summary;
    EXPECT_NE(r.checks[1].summary.find(p.threads), std::string::npos) << r.checks[1].summary;
  }
}

TEST(Validator, AnIncoherentPinTableIsReportedRuleByRule) {
  const ValidationReport r = validator::validate(optionsFor("brokenmodule_table", {"identity", "pin-table"}));
  const Finding* name = find(r, "identity", "text");
  ASSERT_NE(name, nullptr) << text(r);
  EXPECT_EQ(name->message, "the name is empty");
  const struct {
    const char* kind;
    const char* messagePart;
    int32_t property;
  } expected[] = {
      {"pin-flags", "AutoDuplicate on a property that is not the last", 1},
      {"pin-direction", "unknown direction 2", 2},
      {"pin-default", "default 5 is none of the list's values", 3},
      {"pin-member", "same member in two module objects", 3},
  };
  for (const auto& e : expected) {
    const Finding* f = find(r, "pin-table", e.kind);
    ASSERT_NE(f, nullptr) << e.kind << "\n" << text(r);
    EXPECT_NE(f->message.find(e.messagePart), std::string::npos) << f->message;
    EXPECT_EQ(f->pin, e.property);
  }
  EXPECT_EQ(find(r, "pin-table", "choice-list"), nullptr) << text(r);  // "a,b=2" itself is a good list

  // "x= ,=3,a=1,b=1,c=99999": the first fault of the list is the finding, the other three are counted.
  const ValidationReport choices = validator::validate(optionsFor("brokenmodule_choices", {"pin-table"}));
  const Finding* list = find(choices, "pin-table", "choice-list");
  ASSERT_NE(list, nullptr) << text(choices);
  EXPECT_EQ(list->message, "property 3 \"Mode\": choice item \"x=\" has an '=' but no number after it");
  EXPECT_EQ(list->count, 4) << text(choices);
  EXPECT_EQ(list->pin, 3);
}

TEST(Validator, AHangIsOneFailedCheckAfterTheTimeLimit) {
  ValidationOptions o = optionsFor("brokenmodule_hang", {"identity", "edge-values"});
  // Keeps the test short: the hanging check uses up the whole limit before it is reported.
  o.timeoutSeconds = 2.0;
  const ValidationReport r = validator::validate(o);
  const Finding* f = find(r, "edge-values", "hang");
  ASSERT_NE(f, nullptr) << text(r);
  // The message has to name the value that was on the pin when the module stopped answering, so
  // that the hang can be reproduced.
  EXPECT_NE(f->message.find("\"Input\" = inf"), std::string::npos) << f->message;
  EXPECT_EQ(r.failed(), 1) << text(r);  // the other check still ran, and passed
}

TEST(Validator, AModuleStuckInACallIsReportedInThatCall) {
  // shared-state: its fresh run hangs first (and ends the fresh runs), then the check itself.
  ValidationOptions o = optionsFor("brokenmodule_openhang", {"pin-table", "block-sizes", "shared-state"});
  o.timeoutSeconds = 2.0;
  const ValidationReport r = validator::validate(o);
  const struct {
    const char* check;
    const char* during;
  } cases[] = {{"pin-table", "no end after 2 s during Open of the second object"},
               {"block-sizes", "during block size 1, Open"},
               {"shared-state", "during the first instance, alone, Open"}};
  for (const auto& c : cases) {
    const Finding* f = find(r, c.check, "hang");
    ASSERT_NE(f, nullptr) << text(r);
    EXPECT_NE(f->message.find(c.during), std::string::npos) << f->message;
    EXPECT_EQ(f->message.find("GetPinProperties"), std::string::npos) << f->message;
  }
}

// Reduces a report to its distinct "check kind" pairs, for example "block-sizes guard". Warnings
// are left out, and repeated findings collapse into one entry. The separating space matters: the
// printing test searches for " output" to pick out one kind.
std::set<std::string> failures(const ValidationReport& r) {
  std::set<std::string> s;
  for (const auto& c : r.checks)
    for (const auto& f : c.findings)
      if (f.severity == Severity::Failure) s.insert(c.name + " " + f.kind);
  return s;
}

// What the command writes on its standard output, run as a process of its own.
std::string commandOutput(const std::string& arguments) {
#if defined(_WIN32)
  // cmd.exe strips the outermost pair of quotes from such a command line, so the whole command
  // gets a pair of its own; otherwise the quotes around the executable and the last argument would
  // suffer. Standard error is dropped so that only standard output is judged.
  const std::string command = "\"\"" + std::string(KELVANE_VALIDATE_EXE) + "\" " + arguments + " 2>NUL\"";
  // Binary mode, so that the bytes arrive as the command wrote them, without newline translation.
  FILE* pipe = _popen(command.c_str(), "rb");
#else
  const std::string command = "'" + std::string(KELVANE_VALIDATE_EXE) + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
#endif
  // The caller sees a failed start as empty output, which is not valid JSON, so its parse
  // assertion reports it.
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
#if defined(_WIN32)
  _pclose(pipe);
#else
  // Waits for the command to end. Its exit status is not looked at; the caller judges the output
  // alone.
  pclose(pipe);
#endif
  return out;
}

// The library's path as users write it: options are --name on every platform, so a path starting
// with '/' is a path under wine too (not a Windows-style option), and the check's children get it as given.
TEST(Validator, TheLibraryPathMayBeWrittenAnyWay) {
  namespace fs = std::filesystem;
  const std::string native = host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler");
  testsupport::ScratchFolder folder("kelvane validate paths");
  const std::string spaced =
      (folder.path() / "with spaces" / ("the rescaler" + fs::path(native).extension().string())).string();
  fs::create_directories(fs::path(spaced).parent_path());
  fs::copy_file(native, spaced);
  std::vector<std::pair<std::string, std::string>> paths = {
      {"as built", native},
      {"with spaces", spaced},
      {"relative", fs::relative(native, fs::current_path()).string()},
  };
#if defined(_WIN32)
  // KELVANE_PLUGIN_DIR is the Unix path behind drive Z:.
  ASSERT_EQ(native.rfind("Z:/", 0), 0u) << native;
  std::string backslashed = native;
  for (char& ch : backslashed)
    if (ch == '/') ch = '\\';
  paths.push_back({"absolute Unix path", native.substr(2)});
  paths.push_back({"Z:\\ path", backslashed});
  paths.push_back({"UNC path", "\\\\?\\" + backslashed});
#endif
  for (const auto& [what, path] : paths) {
    const std::string out = commandOutput("\"" + path + "\" --seed 3 --check exports --check identity");
    EXPECT_NE(out.find("summary: 2 checks, 2 passed, 0 failed"), std::string::npos) << what << ": " << path << "\n"
                                                                                    << out;
  }
}

TEST(Validator, WhatTheModulePrintsIsShownApartFromTheReport) {
  // Printing changes no other finding: the printing variant fails where the silent one does, and
  // for its output in process calls.
  const ValidationReport silent = validator::validate(optionsFor("brokenmodule_overrun"));
  const ValidationReport printing = validator::validate(optionsFor("brokenmodule_print_overrun"));
  std::set<std::string> printed;
  for (const auto& f : failures(printing))
    if (f.find(" output") == std::string::npos) printed.insert(f);
  EXPECT_EQ(printed, failures(silent)) << text(printing);
  EXPECT_EQ(failures(printing).count("block-sizes output"), 1u) << text(printing);
  EXPECT_GE(failures(silent).size(), 9u) << text(silent);
  for (const auto& c : silent.checks) EXPECT_EQ(c.outputBytes, 0) << c.name;
  // What it printed is in the report, with the check that made it print.
  const auto* blockSizes = &printing.checks[0];
  for (const auto& c : printing.checks)
    if (c.name == "block-sizes") blockSizes = &c;
  EXPECT_NE(blockSizes->output.find("BrokenModule: opened"), std::string::npos) << blockSizes->output;
  EXPECT_NE(blockSizes->output.find("BrokenModule: processed"), std::string::npos) << blockSizes->output;
  EXPECT_NE(text(printing).find("      > BrokenModule: opened\n"), std::string::npos) << text(printing);

  // The command's standard output stays valid JSON.
  const std::string json = commandOutput("\"" + host::pluginPath(KELVANE_FIXTURE_DIR, "brokenmodule_print_overrun") +
                                         "\" --json --seed 3 --check block-sizes --check lifecycle");
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json;
  EXPECT_EQ(parsed["result"], "fail");
  ASSERT_EQ(parsed["checks"].size(), 2u) << json;
  std::set<std::string> kinds;
  for (const auto& f : parsed["checks"][1]["findings"]) kinds.insert(f["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::set<std::string>{"guard", "output"})) << json;
  EXPECT_NE(parsed["checks"][1]["output"].get<std::string>().find("BrokenModule: opened"), std::string::npos) << json;
  EXPECT_GT(parsed["checks"][1]["outputBytes"].get<int64_t>(), 0) << json;
}

// The first bytes of a library file for each platform: enough for the validator to tell which.
std::vector<unsigned char> header(const std::string& kind) {
  std::vector<unsigned char> b(512, 0);
  if (kind.rfind("ELF", 0) == 0) {
    const bool is64 = kind == "ELF x86-64";
    // The fifth byte gives the word size, 2 for 64-bit and 1 for 32-bit; the two after it say
    // little-endian and format version 1. The machine number at 0x12 has to agree with the word
    // size: 62 for x86-64, 3 for i386.
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = is64 ? 2 : 1, b[5] = 1, b[6] = 1;
    b[0x10] = 3;  // a shared object
    b[0x12] = is64 ? 62 : 3;
  } else {
    const uint16_t machine = kind == "PE x86-64" ? 0x8664 : 0x14C;
    // The field at 0x3C holds the offset of the PE signature, here 0x40. The signature takes four
    // bytes, its last two left at zero, so the machine number starts at 0x44. It is stored low
    // byte first: 0x8664 becomes 0x64, 0x86.
    b[0] = 'M', b[1] = 'Z', b[0x3C] = 0x40;
    b[0x40] = 'P', b[0x41] = 'E';
    b[0x44] = static_cast<unsigned char>(machine), b[0x45] = static_cast<unsigned char>(machine >> 8);
  }
  return b;
}

TEST(Validator, ALibraryForAnotherPlatformGetsOneLineNamingTheRightValidator) {
#if defined(_WIN32)
  const std::string own = "PE i386";
#elif defined(__x86_64__)
  const std::string own = "ELF x86-64";
#else
  const std::string own = "ELF i386";
#endif
  const struct {
    const char* kind;
    const char* advice;
  } cases[] = {{"PE i386", "a 32-bit Windows DLL, and this validator loads "},
               {"PE x86-64", "no build of this validator loads it"},
               {"ELF x86-64", "validate it with kelvane-validate of the linux64 build"},
               {"ELF i386", "validate it with kelvane-validate of the linux32 build"}};
  for (const auto& c : cases) {
    // The stub of the validator's own kind would not be turned away for its platform, so three of
    // the four rows run in each build.
    if (own == c.kind) continue;
    SCOPED_TRACE(c.kind);
    const auto path = std::filesystem::temp_directory_path() / "kelvane-validator-test-platform.bin";
    {
      // The inner scope closes the stream, and so flushes the file, before the validator opens it.
      const auto bytes = header(c.kind);
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ValidationOptions o = optionsFor("rescaler");
    o.library = path.string();
    const ValidationReport r = validator::validate(o);
    // Removed before the assertions, since a failing ASSERT returns at once and would leave the
    // file behind.
    std::filesystem::remove(path);
    // `optionsFor` asked for every check, yet there must be one entry with one finding, not the
    // same complaint once per check.
    ASSERT_EQ(r.checks.size(), 1u) << text(r);
    ASSERT_EQ(r.checks[0].findings.size(), 1u) << text(r);
    EXPECT_EQ(r.checks[0].findings[0].kind, "platform");
    EXPECT_NE(r.checks[0].findings[0].message.find(c.advice), std::string::npos) << text(r);
  }
  // The validator's own kind of library is validated, not turned away.
  const ValidationReport r = validator::validate(optionsFor("rescaler", {"exports"}));
  EXPECT_EQ(r.failed(), 0) << text(r);
}

TEST(Validator, OneRunOnTheBrokenModuleShowsEveryFault) {
  std::ostringstream out;
  ValidationOptions o = optionsFor("brokenmodule");
  EXPECT_EQ(validator::runValidation(o, out), 1);
  const std::string report = out.str();
  for (const char* line :
       {"FAIL  block-sizes [guard]: ", "FAIL  block-sizes [fp-state]: ", "FAIL  edge-values [crash]: "})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  EXPECT_NE(report.find("FAIL  block-sizes [alloc]: "), std::string::npos) << report;
  EXPECT_NE(report.find("| pin 1 \"Output\" | block "), std::string::npos) << report;
  EXPECT_NE(report.find("| seed 20261222\n"), std::string::npos) << report;
  EXPECT_NE(report.find("summary: 14 checks"), std::string::npos) << report;
  // The run says which calls were watched in process calls, and how.
  EXPECT_NE(report.find("watched in process calls: allocation, locks and waits, sleeps, thread creation, console and "
                        "log output, file access ("),
            std::string::npos)
      << report;
}

TEST(Validator, TheSeedRepeatsARun) {
  const ValidationOptions o = optionsFor("brokenmodule_overrun", {"block-splits", "status-storms"});
  const std::string first = text(validator::validate(o));
  // The texts are compared whole, so anything that varies between runs, such as a duration or an
  // address, must stay out of the report.
  EXPECT_EQ(text(validator::validate(o)), first);
  ValidationOptions other = o;
  other.seed = 5;
  EXPECT_NE(text(validator::validate(other)), first);
}

TEST(Validator, JsonCarriesTheSameFindings) {
  std::ostringstream out;
  ValidationOptions o = optionsFor("brokenmodule_overrun", {"exports", "block-sizes"});
  o.json = true;
  EXPECT_EQ(validator::runValidation(o, out), 1);
  const nlohmann::json json = nlohmann::json::parse(out.str());
  EXPECT_EQ(json["seed"], 20261222u);
  EXPECT_EQ(json["result"], "fail");
  EXPECT_EQ(json["summary"]["failed"], 1);
  ASSERT_EQ(json["checks"].size(), 2u);
  EXPECT_EQ(json["checks"][0]["name"], "exports");
  EXPECT_EQ(json["checks"][0]["result"], "pass");
  const auto& blockSizes = json["checks"][1];
  EXPECT_EQ(blockSizes["name"], "block-sizes");
  EXPECT_EQ(blockSizes["result"], "fail");
  ASSERT_FALSE(blockSizes["findings"].empty());
  const auto& guard = blockSizes["findings"][0];
  EXPECT_EQ(guard["kind"], "guard");
  EXPECT_EQ(guard["severity"], "fail");
  EXPECT_EQ(guard["pin"], 1);
  EXPECT_EQ(guard["pinName"], "Output");
  EXPECT_EQ(guard["seed"], 20261222u);
  // An overrun that happens again is counted in its finding, so the count must be above 1.
  EXPECT_GT(guard["count"].get<int64_t>(), 1);
  // The same six groups that the text report lists: allocation, locks and waits, sleeps, thread
  // creation, console and log output, and file access.
  EXPECT_EQ(json["watched"]["calls"].size(), 6u) << json.dump(2);
  EXPECT_TRUE(json["watched"]["notWatched"].empty()) << json.dump(2);
}

// The README's table of checks is the registry's, as `--list --format markdown` writes it.
TEST(Validator, TheReadmeTableIsTheListOfChecks) {
  std::ifstream in(KELVANE_VALIDATOR_README);
  ASSERT_TRUE(in) << KELVANE_VALIDATOR_README;
  std::string table, line;
  // Collects the table from its "| Check |" header through the last line in a row that starts with
  // "|", then stops, so later tables in the README are not mixed in. A trailing carriage return is
  // removed first, or a checkout with Windows line ends would never match.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("| Check |", 0) == 0 || (!table.empty() && line.rfind("|", 0) == 0)) table += line + "\n";
    else if (!table.empty()) break;
  }
  std::ostringstream listed, err;
  // The command takes `char*` arguments, which string literals cannot supply, so the words live in
  // strings that outlast the call.
  std::string a0 = "kelvane-validate", a1 = "--list", a2 = "--format", a3 = "markdown";
  char* argv[] = {&a0[0], &a1[0], &a2[0], &a3[0]};
  ASSERT_EQ(validator::runValidationCommand(4, argv, listed, err), 0) << err.str();
  EXPECT_EQ(table, listed.str());
  EXPECT_NE(table.find("| edge-values | "), std::string::npos) << table;
}

TEST(Validator, CommandLine) {
  std::ostringstream out, err;
  // Runs the command in this process and returns its exit code. The program name is inserted
  // before any pointer is taken, because the insertion moves the strings. Both streams are emptied
  // first, so `out` and `err` hold the last run only.
  const auto run = [&](std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), "kelvane-validate");
    for (auto& a : args) argv.push_back(&a[0]);
    out.str("");
    err.str("");
    return validator::runValidationCommand(static_cast<int>(argv.size()), argv.data(), out, err);
  };
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"lib.so", "--seed", "x"}), 2);
  EXPECT_EQ(run({"lib.so", "--check", "nosuch"}), 2);
  EXPECT_NE(err.str().find("block-sizes"), std::string::npos);
  EXPECT_EQ(run({"--list"}), 0);
  EXPECT_NE(out.str().find("edge-values\n"), std::string::npos);
  const std::string lib = host::pluginPath(KELVANE_PLUGIN_DIR, "rescaler");
  EXPECT_EQ(run({lib, "--seed", "3", "--check", "exports", "--check", "identity"}), 0) << out.str();
  EXPECT_NE(out.str().find("summary: 2 checks, 2 passed, 0 failed"), std::string::npos) << out.str();
  // A library that cannot be loaded is a failed check with result 1, not a usage error with result
  // 2.
  EXPECT_EQ(run({host::pluginPath(KELVANE_PLUGIN_DIR, "nosuchmodule"), "--check", "identity"}), 1);
  EXPECT_NE(out.str().find("FAIL  identity [load]"), std::string::npos) << out.str();

  // Every usage error says what is wrong, then shows the usage.
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } refused[] = {
      {{}, "no LIBRARY given"},
      {{"lib.so", "--timeout", "inf"}, "--timeout: \"inf\" is not a number of seconds above 0 and at most 86400"},
      {{"lib.so", "--timeout", "1e17"}, "--timeout: \"1e17\" is not"},
      {{"lib.so", "--timeout", "nan"}, "--timeout: \"nan\" is not"},
      {{"lib.so", "--timeout", "0"}, "--timeout: \"0\" is not"},
      {{"lib.so", "--seed", "-1"}, "--seed: \"-1\" is not a whole number from 0 to 18446744073709551615"},
      {{"lib.so", "--seed", "18446744073709551616"}, "--seed: \"18446744073709551616\" is not"},
      {{"lib.so", "--seed", " 5"}, "--seed: \" 5\" is not"},
      {{"lib.so", "--seed"}, "--seed: 1 required N missing"},
      {{"lib.so", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"a.so", "b.so"}, "The following argument was not expected: b.so"},
      {{"--list", "--format", "html"}, "--format: html not in {text,markdown}"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(run(r.args), 2) << r.reason;
    // Position 0, not merely found: the reason must be the first thing on standard error, with the
    // usage after it.
    EXPECT_EQ(err.str().find(std::string("kelvane-validate: ") + r.reason), 0u) << err.str();
    EXPECT_NE(err.str().find("\nusage: kelvane-validate LIBRARY"), std::string::npos) << err.str();
  }
  // The largest seed, 2^64 - 1, is accepted and printed in full, while the table above has the
  // next number refused.
  EXPECT_EQ(run({lib, "--seed", "18446744073709551615", "--check", "exports"}), 0) << err.str();
  EXPECT_NE(out.str().find("seed 18446744073709551615\n"), std::string::npos) << out.str();

  // Options built in code are held to the same limits; the longest time limit runs.
  ValidationOptions o = optionsFor("rescaler", {"identity"});
  // NaN compares false with every number, so a plain test for "too large" would let it through; it
  // has a case of its own beside infinity and a finite value above the limit.
  for (double t : {testsupport::kInfd, 1e17, testsupport::kNaNd}) {
    o.timeoutSeconds = t;
    err.str("");
    EXPECT_EQ(validator::runValidation(o, out, err), 2) << t;
    EXPECT_NE(err.str().find("--timeout"), std::string::npos) << err.str();
  }
  // The limit itself is allowed, so this run must pass rather than be refused.
  o.timeoutSeconds = validator::kMaxTimeoutSeconds;
  const ValidationReport longest = validator::validate(o);
  EXPECT_EQ(longest.failed(), 0) << text(longest);
}

}  // namespace

// The test program can stand in for kelvane-validate as a check's child process (Windows starts the
// running executable unless told otherwise).
int main(int argc, char** argv) {
  // Must come before GoogleTest starts: a child process that went on to RUN_ALL_TESTS would run
  // the suite again instead of its one check.
  if (validator::isValidationChild(argc, argv)) return validator::runValidationChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
