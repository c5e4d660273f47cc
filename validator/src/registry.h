// The one list of checks: the order they run in, `--list`, the dispatcher in the child process and
// the README's table (`--list --format markdown`) all come from it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "channel.h"
#include "driver.h"

namespace validator {

struct CheckDef {
  const char* name;
  // Loads the module through the host (host::ModuleInstance); false: reads the file or loads the
  // library itself and calls its entries directly.
  bool needsHost;
  // Runs in a child process with a time limit; false: in the validator's own process (file reading only).
  bool inChild;
  const char* what;  // what it does, for the table
  std::string (*run)(Check& c, const std::string& library);
  // Instances the check compares with fresh processes: the validator first runs each of them alone
  // twice, each time in a fresh child process (ChildTask::alone), and hands the check what they
  // gave (ChildTask::fresh). 0 for a check that needs none.
  int32_t freshInstances = 0;
};

const std::vector<CheckDef>& checkRegistry();
const CheckDef* findCheck(const std::string& name);

// Runs one named check's body and reports its summary; an unknown name is reported as a failure.
void runCheckBody(const std::string& name, const std::string& library, uint64_t seed, Reporter& reporter,
                  const ChildTask& task = ChildTask{});

// The checks as a Markdown table (the README's).
void writeCheckTable(std::ostream& out);

}  // namespace validator
