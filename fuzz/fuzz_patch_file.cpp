// Patch text on arbitrary bytes: the patch file reader (JSON, then the checks of structure and
// kinds), and for what it accepts the patch's own checks as building a Patch makes them: sources,
// libraries and their pin tables, wires, settings, timed changes, outputs and the wiring order.
// Nothing is rendered. The modules are the built linux64 plug-ins (KELVANE_FUZZ_PLUGIN_DIR), loaded
// once at start so that each run finds them loaded; relative file names are taken from fuzz/data,
// which holds one small WAV file for "wav" sources and file name settings.
//
// Beyond the sanitizers: every failure must be a HostError, and its message must name the file
// (reader) or the place in the patch (patch checks), as patch files promise their users.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/patch.h"
#include "files/patch_json.h"
#include "host/library.h"

namespace {

const char kFileName[] = "fuzz.json";
// The deliverables of modules.txt (the build passes them).
const char* const kDeliverables[] = {KELVANE_FUZZ_DELIVERABLES};
// Buffers of up to this many samples per pin are made for each instance. A patch may ask for far
// larger blocks, legitimately; the checks do not depend on the size, and a few hundred instances of
// megabyte blocks per run would only measure the allocator.
constexpr int32_t kMaxCheckedBlock = 1024;

std::vector<std::shared_ptr<host::ModuleLibrary>>& loaded() {
  static std::vector<std::shared_ptr<host::ModuleLibrary>> libraries;
  return libraries;
}

[[noreturn]] void fault(const char* stage, const std::string& what) {
  std::fprintf(stderr, "fuzz_patch_file: %s: %s\n", stage, what.c_str());
  std::abort();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* name : kDeliverables) {
    const std::string path = host::pluginPath(KELVANE_FUZZ_PLUGIN_DIR, name);
    try {
      loaded().push_back(host::ModuleLibrary::load(path));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fuzz_patch_file: cannot load %s (build the linux64 preset first): %s\n", path.c_str(),
                   e.what());
      std::exit(1);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  host::PatchDescription description;
  try {
    description = host::parsePatchText(text, kFileName, KELVANE_FUZZ_DATA_DIR, KELVANE_FUZZ_PLUGIN_DIR);
  } catch (const host::HostError& e) {
    if (!startsWith(e.what(), std::string(kFileName) + ": ")) fault("reader error without the file name", e.what());
    return 0;
  } catch (const std::exception& e) {
    fault("reader threw something other than a HostError", e.what());
  }

  if (description.blockSize > kMaxCheckedBlock) description.blockSize = kMaxCheckedBlock;
  try {
    host::Patch patch(description);
  } catch (const host::HostError& e) {
    if (!startsWith(e.what(), "at /")) fault("patch error without its place", e.what());
  } catch (const std::exception& e) {
    fault("patch threw something other than a HostError", e.what());
  }
  return 0;
}
