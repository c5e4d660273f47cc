/*
 * Holds the table of checks and the code that looks one up, runs it and prints the table. The
 * parent walks the table in order and uses inChild to choose between its own process and a child;
 * either way the check ends up in runCheckBody, which finds the entry by name, runs its function
 * on a fresh Check and sends the summary through the Reporter. Findings travel through that same
 * Reporter, so the return value of a check is only its summary text.
 */
#include "registry.h"

#include <ostream>

#include "checks.h"

namespace validator {

const std::vector<CheckDef>& checkRegistry() {
  // Built once, on the first call, and never changed, so pointers from findCheck stay valid. An
  // entry without the last value gets freshInstances 0 and no fresh runs; "shared-state" has 1, so
  // two fresh children run before its own. The name is also hashed into the check's seed: renaming
  // a check changes its random draws, reordering the table does not.
  static const std::vector<CheckDef> checks = {
      {"exports", false, false,
       "reads the export table from the file (ELF `.dynsym`, PE export directory): exactly `getModuleProperties` and "
       "`makeModule`",
       &checkExports},
      {"identity", false, true,
       "id, name, about present and zero-terminated inside the library's image; sdkVersion 2230 or 2100; index 1 "
       "writes only sdkVersion; makeModule refuses other indexes and kinds",
       &checkIdentity},
      {"pin-table", false, true,
       "directions and datatypes known, texts terminated, choice lists parse, defaults valid for their type, flags "
       "where they belong, answers stable and unchanged by Open, members distinct per object",
       &checkPinTable},
      {"lifecycle", true, true,
       "record fields; opcodes, Open and Close without a host callback; process call and event before Open ignored",
       &checkLifecycle},
      {"block-sizes", true, true, "blocks of 1, 17, 2027, a random size and 4096 samples", &checkBlockSizes},
      {"block-splits", true, true, "blocks cut at random points, events at the cuts, a clock crossing 2^31",
       &checkBlockSplits},
      {"sample-rates", true, true, "8000 to 384000 Hz", &checkSampleRates},
      {"edge-values", true, true,
       "every input and setting in turn at NaN, ±inf, ±1e30, 1e-40 and 0, every choice value and values outside the "
       "lists, texts empty, missing and too long",
       &checkEdgeValues},
      {"status-storms", true, true, "many status changes per block, bursts at one sample", &checkStatusStorms},
      {"sleep-wake", true, true, "run-down to Sleep, calls while asleep, wake-ups", &checkSleepWake},
      {"buffer-moves", true, true, "the host gives new buffer addresses between blocks", &checkBufferMoves},
      {"instances", true, true, "many instances opened and closed in random orders", &checkInstances},
      {"shared-state", true, true,
       "one instance driven alone and closed, then a second opened and driven the same way, in one process: the "
       "second's outputs equal to the first's (unless two fresh processes differ)",
       &checkSharedState, 1},
      {"threads", true, true,
       "four instances opened, driven and closed from four threads at once, in rounds drawn from the seed; each "
       "one's outputs equal to it driven alone in a fresh process (unless two fresh processes differ)",
       &checkThreads, kThreadInstances},
  };
  return checks;
}

// Exact, case-sensitive match; null when no entry has the name, which callers must test.
const CheckDef* findCheck(const std::string& name) {
  for (const auto& c : checkRegistry())
    if (name == c.name) return &c;
  return nullptr;
}

void runCheckBody(const std::string& name, const std::string& library, uint64_t seed, Reporter& reporter,
                  const ChildTask& task) {
  const CheckDef* def = findCheck(name);
  // An unknown name still gets a Check, made without the host, because the failure has to be
  // reported through it.
  Check c(library, seed, reporter, def != nullptr && def->needsHost);
  c.setTask(task);
  std::string summary;
  // A check that needs the host runs only if the module loaded; the others run regardless, as they
  // open the file or library themselves.
  if (def == nullptr) c.fail("usage", -1, -1, "no check named \"" + name + "\"");
  else if (!def->needsHost || c.loaded()) summary = def->run(c, library);  // else Check reported the load failure
  if (c.processCalls > 0) summary += "; " + std::to_string(c.processCalls) + " process calls watched";
  reporter.summary(summary);
}

// inChild is tested first, so needsHost matters only for child checks. Texts go out unescaped: a
// "|" in one would split its table cell.
void writeCheckTable(std::ostream& out) {
  out << "| Check | Runs | What it does |\n|---|---|---|\n";
  for (const auto& c : checkRegistry())
    out << "| " << c.name << " | "
        << (!c.inChild    ? "in the validator, from the file"
            : c.needsHost ? "child, through the host"
                          : "child, direct calls")
        << " | " << c.what << " |\n";
}

}  // namespace validator
