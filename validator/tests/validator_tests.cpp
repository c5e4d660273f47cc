// The validator run on modules with known faults (each must be reported, in the right check, with the
// pin and the block) and on sound modules (every check must pass).
#include <gtest/gtest.h>

#include <sstream>

#include "host/instance.h"
#include "validator/validator.h"

namespace {

using validator::Finding;
using validator::Severity;
using validator::ValidationOptions;
using validator::ValidationReport;

ValidationOptions optionsFor(const std::string& deliverable, std::vector<std::string> checks = {}) {
  ValidationOptions o;
  // The rescaler is a deliverable; the probes and broken modules are test fixtures.
  o.library = host::pluginPath(deliverable == "rescaler" ? KELVANE_PLUGIN_DIR : KELVANE_FIXTURE_DIR, deliverable);
  o.seed = 20261222;
  o.seedGiven = true;
  o.checks = std::move(checks);
  o.childExecutable = KELVANE_VALIDATE_EXE;
  return o;
}

std::string text(const ValidationReport& r) {
  std::ostringstream s;
  validator::writeReport(r, false, s);
  return s.str();
}

const Finding* find(const ValidationReport& r, const std::string& check, const std::string& kind) {
  for (const auto& c : r.checks)
    if (c.name == check)
      for (const auto& f : c.findings)
        if (f.kind == kind) return &f;
  return nullptr;
}

bool allocationsCounted() {
#if defined(_WIN32)
  return false;
#else
  return true;
#endif
}

TEST(Validator, SoundModulesPassEveryCheck) {
  for (const char* name : {"rescaler", "kitprobe", "brokenmodule_clean"}) {
    const ValidationReport r = validator::validate(optionsFor(name));
    EXPECT_EQ(r.checks.size(), validator::checkNames().size()) << name;
    EXPECT_EQ(r.failed(), 0) << text(r);
    for (const auto& c : r.checks) EXPECT_FALSE(c.summary.empty()) << name << " " << c.name;
  }
}

struct FaultCase {
  const char* deliverable;
  const char* check;
  const char* kind;
  const char* messagePart;
  const char* pinName;  // "" when the finding names no pin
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
#if defined(__SANITIZE_ADDRESS__)
      {"brokenmodule_leak", "lifecycle", "leak", "not freed after Close", ""},
#endif
  };
  for (const auto& fc : cases) {
    if (std::string(fc.kind) == "alloc" && !allocationsCounted()) continue;
    SCOPED_TRACE(std::string(fc.deliverable) + " " + fc.check);
    const ValidationReport r = validator::validate(optionsFor(fc.deliverable, {fc.check}));
    const Finding* f = find(r, fc.check, fc.kind);
    ASSERT_NE(f, nullptr) << text(r);
    EXPECT_EQ(f->severity, Severity::Failure);
    EXPECT_NE(f->message.find(fc.messagePart), std::string::npos) << f->message;
    EXPECT_EQ(f->pinName, fc.pinName);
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
}

TEST(Validator, AHangIsOneFailedCheckAfterTheTimeLimit) {
  ValidationOptions o = optionsFor("brokenmodule_hang", {"identity", "edge-values"});
  o.timeoutSeconds = 2.0;
  const ValidationReport r = validator::validate(o);
  const Finding* f = find(r, "edge-values", "hang");
  ASSERT_NE(f, nullptr) << text(r);
  EXPECT_NE(f->message.find("\"Input\" = inf"), std::string::npos) << f->message;
  EXPECT_EQ(r.failed(), 1) << text(r);  // the other check still ran, and passed
}

TEST(Validator, OneRunOnTheBrokenModuleShowsEveryFault) {
  std::ostringstream out;
  ValidationOptions o = optionsFor("brokenmodule");
  EXPECT_EQ(validator::runValidation(o, out), 1);
  const std::string report = out.str();
  for (const char* line : {"FAIL  block-sizes [guard]: ", "FAIL  block-sizes [fp-state]: ",
                           "FAIL  edge-values [crash]: "})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  if (allocationsCounted()) {
    EXPECT_NE(report.find("FAIL  block-sizes [alloc]: "), std::string::npos) << report;
  }
  EXPECT_NE(report.find("| pin 1 \"Output\" | block "), std::string::npos) << report;
  EXPECT_NE(report.find("| seed 20261222\n"), std::string::npos) << report;
  EXPECT_NE(report.find("summary: 12 checks"), std::string::npos) << report;
}

TEST(Validator, TheSeedRepeatsARun) {
  const ValidationOptions o = optionsFor("brokenmodule_overrun", {"block-splits", "status-storms"});
  const std::string first = text(validator::validate(o));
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
  const std::string json = out.str();
  for (const char* part : {"\"name\": \"exports\", \"result\": \"pass\"", "\"name\": \"block-sizes\", \"result\": \"fail\"",
                           "\"kind\": \"guard\"", "\"pin\": 1, \"pinName\": \"Output\"", "\"seed\": 20261222",
                           "\"result\": \"fail\"}"})
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
}

TEST(Validator, CommandLine) {
  std::ostringstream out, err;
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
  EXPECT_EQ(run({host::pluginPath(KELVANE_PLUGIN_DIR, "nosuchmodule"), "--check", "identity"}), 1);
  EXPECT_NE(out.str().find("FAIL  identity [load]"), std::string::npos) << out.str();
}

}  // namespace

// The test program can stand in for kelvane-validate as a check's child process (Windows starts the
// running executable unless told otherwise).
int main(int argc, char** argv) {
  if (validator::isValidationChild(argc, argv)) return validator::runValidationChild(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
