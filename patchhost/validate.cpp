// `patchhost validate`: the validator behind the command.
#include "command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "engine/paths.h"
#include "host/host_error.h"
#include "validator/command_line.h"

namespace patchhost {

// `validate`: the validator's own parser (validator/command_line.h) with --plugins added; a deliverable
// name becomes the library's path, as for `info`.
int validate(int argc, char** argv, std::string pluginDir) {
  CLI::App app{"Drive a module library through everything a host may legally do; one line per check",
               "patchhost validate"};
  validator::CommandLine line;
  validator::addOptions(app, line);
  app.add_option("--plugins", pluginDir, "folder of the module libraries")->capture_default_str();
  const int parsed = validator::parseCommandLine(
      app, argc - 1, argv + 1, std::string(validator::kUsage) + " [--plugins DIR]", std::cout, std::cerr);
  if (parsed >= 0) return parsed;
  std::string& library = line.options.library;
  if (!line.list && library.empty()) {
    std::fprintf(stderr, "patchhost validate: no LIBRARY given\n");
    return 2;
  }
  if (!library.empty()) {
    const bool isPath = host::namesLibraryFile(library);
    try {
      library = host::resolveLibrary(library, pluginDir, ".");
    } catch (const host::HostError& e) {
      // A missing file is the validator's to report, as a failed check; an unknown name is a usage error.
      if (!isPath) {
        std::fprintf(stderr, "patchhost: %s\n", e.what());
        return 2;
      }
    }
  }
  return validator::runCommandLine(line, std::cout, std::cerr);
}

}  // namespace patchhost
