// A benchmark's module: an instance of the named deliverable from this build's plug-in folder, with
// the host's log off (the benchmark would time the log rather than the module). The caller sets its
// pins and opens it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "host/instance.h"

namespace bench {

class BenchModule : public host::ModuleInstance {
 public:
  BenchModule(const char* deliverable, int32_t blockSize, float sampleRate = 44100.0f)
      : host::ModuleInstance(library(deliverable), host::InstanceOptions{sampleRate, blockSize}) {
    setLogging(false);
  }

 private:
  // Each deliverable is loaded once per program and kept for its lifetime.
  static std::shared_ptr<host::ModuleLibrary> library(const char* deliverable) {
    static std::map<std::string, std::shared_ptr<host::ModuleLibrary>> loaded;
    std::shared_ptr<host::ModuleLibrary>& lib = loaded[deliverable];
    if (!lib) lib = host::ModuleLibrary::load(host::pluginPath(KELVANE_PLUGIN_DIR, deliverable));
    return lib;
  }
};

}  // namespace bench
